#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct libdeflate_decompressor;

namespace hapsweep {

// The compressed file of a run's own BGZF reader: one descriptor, read by
// offset (pread), so any number of threads read it at once without moving
// a shared position. Opened beside htslib's handle on the same path, so it
// reads the very file that handle reads.
struct BgzfFile {
  int fd = -1;
  BgzfFile() = default;
  BgzfFile(const BgzfFile&) = delete;
  BgzfFile& operator=(const BgzfFile&) = delete;
  ~BgzfFile();
};

// The file at `path`, or null when it cannot be opened (the htslib path
// then reads it alone).
std::shared_ptr<BgzfFile> openBgzfFile(const std::string& path);

struct DecompressorFreer {
  void operator()(libdeflate_decompressor* d) const;
};
// One per thread: libdeflate's decompressor keeps state while it runs.
using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorFreer>;
Decompressor newDecompressor();  // throws std::bad_alloc when libdeflate cannot allocate

// A BGZF block as read: its compressed offset, its length in the file and
// the bytes it inflates to.
struct BlockPlace {
  uint64_t address = 0;
  uint32_t length = 0;  // BSIZE + 1
  uint32_t size = 0;    // ISIZE
};

// What reading the next block gave.
enum class BlockResult {
  block,    // a block with data, inflated
  end,      // an empty block that ends the file: its end-of-file marker
  unusual,  // anything else: a bad header, CRC or size, a short read, an
            // empty block before the end, the file's end without the marker
};

// Reads consecutive blocks from one compressed offset on, through a buffer
// of compressed bytes refilled by pread.
struct BlockReader {
  // Two blocks and more; a size no other array of the run has, so a test
  // can make this one allocation fail.
  static constexpr size_t kReadBytes = size_t{160} << 10;
  const BgzfFile* file = nullptr;
  uint64_t next = 0;           // compressed offset of the next block
  std::unique_ptr<uint8_t[]> raw;  // kReadBytes compressed bytes from rawAddress on; made on first use
  uint64_t rawAddress = 0;
  size_t rawFilled = 0;
  bool fileEnded = false;      // a read met the end of the file
  uint64_t readLimit = 0;      // reads stop short of this offset when they can; 0: no limit
};

void startBlockReader(BlockReader& reader, const BgzfFile& file, uint64_t address);

// Inflates the next block and appends its bytes to `out` (which grows as
// needed), checking the gzip and BGZF header, the inflated size against
// ISIZE and the CRC32; `place` describes it.
BlockResult inflateNextBlock(BlockReader& reader, Decompressor& inflater, std::vector<uint8_t>& out,
                             size_t& outFilled, BlockPlace& place);

}  // namespace hapsweep
