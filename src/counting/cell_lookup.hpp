#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "inputs/barcode_table.hpp"

namespace hapsweep {

// The barcode -> cell index answers of a BarcodeTable, laid out for the
// one question the counter asks of every read: an open-addressing table
// (power-of-two size, at most half full, linear probing) whose slots hold
// the barcode text itself as three words, so a lookup mostly reads one
// 32-byte slot where a node-based hash map chases a pointer to a node and
// another to the text.
// Barcodes longer than kInlineBytes are asked of the table itself.
// The table must outlive the lookup and stay unchanged.
struct CellLookup {
  static constexpr size_t kInlineBytes = 24;
  using Key = std::array<uint64_t, 3>;  // with the length, the barcode's bytes
  struct alignas(32) Slot {
    int32_t cell = -1;    // 0-based cell index; -1: empty slot
    uint32_t length = 0;  // bytes of the barcode
    Key key = {};
  };
  std::vector<Slot> slots;
  const BarcodeTable* source = nullptr;  // the table it was built from
  int64_t sourceCells = -1;              // its cell count then
};

// Builds `lookup` from `table` unless it was built from that very table at
// its current size already.
void prepareCellLookup(CellLookup& lookup, const BarcodeTable& table);

// The cell index of `barcode`, or -1 when it is not a listed cell; the same
// answer as findCell on the source table.
int64_t lookupCell(const CellLookup& lookup, std::string_view barcode);

}  // namespace hapsweep
