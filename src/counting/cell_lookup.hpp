#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "inputs/barcode_table.hpp"

namespace hapsweep {

// The barcode -> cell answers of a BarcodeTable for the barcodes that reads
// actually carry, learnt as reads come: the first read of a barcode asks the
// table, later ones find the answer in an open-addressing table of their own
// (power-of-two size, at most half full, linear probing) whose slots hold the
// barcode text itself as three words, so a lookup mostly reads one 32-byte
// slot of a table that grows with the cells that have reads, not with the
// list (users pass whole barcode whitelists).
//
// A listed cell gets an active index when its first read is looked up: its
// place among the cells seen so far. Per-cell state of a chromosome is kept
// by active index, so a listed cell without reads costs nothing beyond its
// barcode. Unlisted barcodes are remembered too, up to kMaxUnlisted of them.
// Barcodes longer than kInlineBytes are asked of the table every time.
// The table must outlive the lookup and stay unchanged.
struct CellLookup {
  static constexpr size_t kInlineBytes = 24;
  static constexpr size_t kMaxUnlisted = size_t{1} << 14;
  static constexpr int32_t kEmpty = -1;
  static constexpr int32_t kUnlisted = -2;
  using Key = std::array<uint64_t, 3>;  // with the length, the barcode's bytes
  struct alignas(32) Slot {
    int32_t active = kEmpty;  // active index, kEmpty or kUnlisted
    uint32_t length = 0;      // bytes of the barcode
    Key key = {};
  };
  std::vector<Slot> slots;
  size_t filled = 0;    // slots in use
  size_t unlisted = 0;  // of them, unlisted barcodes
  std::vector<int64_t> cells;  // cell index by active index
  std::unordered_map<int64_t, int64_t> activeOfLongBarcode;  // by cell index
  const BarcodeTable* source = nullptr;  // the table it answers for
  int64_t sourceCells = -1;              // its cell count then
};

// Makes `lookup` answer for `table` unless it answers for that very table at
// its current size already; what it learnt of another table (and the active
// indices it gave) is forgotten.
void prepareCellLookup(CellLookup& lookup, const BarcodeTable& table);

// The active index of `barcode`'s cell, or -1 when it is not a listed cell;
// lookup.cells of it is the cell index findCell gives.
int64_t lookupActiveCell(CellLookup& lookup, std::string_view barcode);

// Gives listed cell `cell`, whose barcode is `barcode` and which has no
// active index yet, the next one, as its first lookup would; returns it.
int64_t adoptCell(CellLookup& lookup, std::string_view barcode, int64_t cell);

}  // namespace hapsweep
