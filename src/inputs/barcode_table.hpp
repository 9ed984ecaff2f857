#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hapsweep {

// The cells of the run: barcode text -> 0-based cell index, dense and in the
// order of first appearance in the barcode file. Users pass whole barcode
// whitelists of millions of barcodes, of which a few thousand have reads, so
// a listed barcode costs its text and about 12 bytes:
//   - the texts lie back to back in chunks of 1 MiB that never move (a text
//     longer than that has a chunk of its own), so loading never copies
//     what it has read;
//   - `starts` holds each cell's text as (chunk << kChunkBits) | byte, and a
//     text ends where the next one starts in its chunk, or at the chunk's end;
//   - `slots` is an open-addressing table (power-of-two size, at most 0.7
//     full, linear probing) of 32-bit words: 0 is empty, otherwise the low
//     `slotBits` bits hold cell + 1 and the high bits more bits of the
//     text's hash, so a probe compares a text only when those agree.
// Read lookups go through a string_view, so a read's "CB" value is never copied.
struct BarcodeTable {
  static constexpr unsigned kChunkBits = 20;
  static constexpr size_t kChunkBytes = size_t{1} << kChunkBits;
  std::vector<std::vector<char>> chunks;
  std::vector<uint32_t> starts;  // by cell index
  std::vector<uint32_t> slots;
  unsigned slotBits = 0;
};

inline int64_t cellCount(const BarcodeTable& table) { return static_cast<int64_t>(table.starts.size()); }

// The barcode of cell `cell` (0 <= cell < cellCount), valid while the table lives.
inline std::string_view barcodeText(const BarcodeTable& table, int64_t cell) {
  const uint32_t start = table.starts[cell];
  const std::vector<char>& chunk = table.chunks[start >> BarcodeTable::kChunkBits];
  const size_t from = start & (BarcodeTable::kChunkBytes - 1);
  size_t to = chunk.size();
  if (cell + 1 < cellCount(table)) {
    const uint32_t next = table.starts[cell + 1];
    if (next >> BarcodeTable::kChunkBits == start >> BarcodeTable::kChunkBits) {
      to = next & (BarcodeTable::kChunkBytes - 1);
    }
  }
  return {chunk.data() + from, to - from};
}

// The cell index of `barcode`, or -1 when it is not a listed cell.
int64_t findCell(const BarcodeTable& table, std::string_view barcode);

// Reads the barcode list (plain, gzip or BGZF text): one barcode per line,
// "#" lines skipped, repeats ignored, the first empty line ends the list.
// A file that cannot be opened or read ends the run with exit status 1.
BarcodeTable loadBarcodeTable(const std::string& path);

}  // namespace hapsweep
