#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hapsweep {

struct BarcodeHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The cells of the run: barcode text -> 0-based cell index, dense and in the
// order of first appearance in the barcode file. Read lookups go through a
// string_view, so a read's "CB" value is never copied.
struct BarcodeTable {
  std::unordered_map<std::string, int64_t, BarcodeHash, std::equal_to<>> indexOf;
  std::vector<std::string> barcodes;  // by cell index
};

inline int64_t cellCount(const BarcodeTable& table) {
  return static_cast<int64_t>(table.barcodes.size());
}

// The cell index of `barcode`, or -1 when it is not a listed cell.
inline int64_t findCell(const BarcodeTable& table, std::string_view barcode) {
  auto found = table.indexOf.find(barcode);
  return found == table.indexOf.end() ? -1 : found->second;
}

// Reads the barcode list (plain, gzip or BGZF text): one barcode per line,
// "#" lines skipped, repeats ignored, the first empty line ends the list.
// A file that cannot be opened or read ends the run with exit status 1.
BarcodeTable loadBarcodeTable(const std::string& path);

}  // namespace hapsweep
