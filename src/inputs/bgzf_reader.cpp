#include "inputs/bgzf_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <libdeflate.h>

namespace hapsweep {
namespace {

// A BGZF block: an 18-byte gzip header whose one extra subfield "BC" holds
// BSIZE (the block's length - 1), the deflate data, then CRC32 and ISIZE.
constexpr size_t kHeaderBytes = 18;
constexpr size_t kFooterBytes = 8;
constexpr uint32_t kMaxBlockSize = 65536;

uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The header as htslib's reader accepts a BGZF block: gzip, deflate, the
// extra-field flag, exactly one 6-byte extra field "BC" of length 2.
bool isBgzfHeader(const uint8_t* h) {
  return h[0] == 31 && h[1] == 139 && h[2] == 8 && (h[3] & 4) != 0 && le16(h + 10) == 6 && h[12] == 'B' &&
         h[13] == 'C' && le16(h + 14) == 2;
}

// Makes `bytes` compressed bytes from reader.next on available in raw;
// false when the file ends (or fails) before them.
bool haveBytes(BlockReader& reader, size_t bytes) {
  const uint64_t from = reader.next;
  if (from >= reader.rawAddress && from + bytes <= reader.rawAddress + reader.rawFilled) return true;
  // Keep what is left from `from` on, then read behind it.
  size_t kept = 0;
  if (from >= reader.rawAddress && from < reader.rawAddress + reader.rawFilled) {
    kept = static_cast<size_t>(reader.rawAddress + reader.rawFilled - from);
    std::memmove(reader.raw.get(), reader.raw.get() + (from - reader.rawAddress), kept);
  }
  reader.rawAddress = from;
  reader.rawFilled = kept;
  size_t wanted = BlockReader::kReadBytes;
  if (reader.readLimit > from) wanted = static_cast<size_t>(std::min<uint64_t>(wanted, reader.readLimit - from));
  wanted = std::max(wanted, bytes);  // a block is at most 64 KiB, far below kReadBytes
  if (!reader.raw) reader.raw.reset(new uint8_t[BlockReader::kReadBytes]);  // filled by pread, never read unfilled
  while (reader.rawFilled < bytes) {
    const ssize_t got = pread(reader.file->fd, reader.raw.get() + reader.rawFilled, wanted - reader.rawFilled,
                              static_cast<off_t>(reader.rawAddress + reader.rawFilled));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      reader.fileEnded = true;
      return false;
    }
    reader.rawFilled += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

BgzfFile::~BgzfFile() {
  if (fd >= 0) close(fd);
}

std::shared_ptr<BgzfFile> openBgzfFile(const std::string& path) {
  auto file = std::make_shared<BgzfFile>();
  file->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return nullptr;
  return file;
}

void DecompressorFreer::operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }

Decompressor newDecompressor() {
  Decompressor d(libdeflate_alloc_decompressor());
  if (!d) throw std::bad_alloc();
  return d;
}

void startBlockReader(BlockReader& reader, const BgzfFile& file, uint64_t address) {
  reader.file = &file;
  reader.next = address;
  reader.rawAddress = 0;
  reader.rawFilled = 0;
  reader.fileEnded = false;
  reader.readLimit = 0;
}

BlockResult inflateNextBlock(BlockReader& reader, Decompressor& inflater, std::vector<uint8_t>& out,
                             size_t& outFilled, BlockPlace& place) {
  if (!haveBytes(reader, kHeaderBytes)) return BlockResult::unusual;
  const uint8_t* header = reader.raw.get() + (reader.next - reader.rawAddress);
  if (!isBgzfHeader(header)) return BlockResult::unusual;
  const uint32_t length = le16(header + 16) + 1;
  if (length < kHeaderBytes + kFooterBytes) return BlockResult::unusual;
  if (!haveBytes(reader, length)) return BlockResult::unusual;
  const uint8_t* block = reader.raw.get() + (reader.next - reader.rawAddress);
  const uint32_t crc = le32(block + length - 8);
  const uint32_t size = le32(block + length - 4);
  if (size > kMaxBlockSize) return BlockResult::unusual;
  place = {reader.next, length, size};
  reader.next += length;
  if (size == 0) {
    // htslib reads an empty block as the end of the data; only the last
    // block of the file is taken for that here.
    if (haveBytes(reader, 1) || !reader.fileEnded) return BlockResult::unusual;
    return BlockResult::end;
  }
  if (out.size() < outFilled + size) out.resize(std::max(outFilled + size, 2 * out.size()));
  uint8_t* into = out.data() + outFilled;
  const libdeflate_result result = libdeflate_deflate_decompress(
      inflater.get(), block + kHeaderBytes, length - kHeaderBytes - kFooterBytes, into, size, nullptr);
  if (result != LIBDEFLATE_SUCCESS) return BlockResult::unusual;
  if (libdeflate_crc32(0, into, size) != crc) return BlockResult::unusual;
  outFilled += size;
  return BlockResult::block;
}

}  // namespace hapsweep
