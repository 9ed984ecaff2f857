#include "counting/cell_lookup.hpp"

#include <cstring>

namespace hapsweep {
namespace {

constexpr size_t kWords = CellLookup::kInlineBytes / 8;

// The text, at most kInlineBytes long, zero-padded into words.
void padText(std::string_view text, uint64_t (&words)[kWords]) {
  std::memset(words, 0, sizeof words);
  std::memcpy(words, text.data(), text.size());
}

// A multiply-mix over the padded words and the length.
uint64_t hashWords(const uint64_t (&words)[kWords], size_t length) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  uint64_t h = length * kMul;
  for (uint64_t word : words) {
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  return h ^ (h >> 32);
}

}  // namespace

void prepareCellLookup(CellLookup& lookup, const BarcodeTable& table) {
  if (lookup.source == &table && lookup.sourceCells == cellCount(table)) return;
  size_t size = 16;
  while (size < 2 * table.barcodes.size()) size *= 2;
  lookup.slots.assign(size, {});
  const size_t mask = size - 1;
  for (size_t cell = 0; cell < table.barcodes.size(); ++cell) {
    std::string_view text = table.barcodes[cell];
    if (text.size() > CellLookup::kInlineBytes) continue;
    CellLookup::Slot slot;
    slot.cell = static_cast<int32_t>(cell);
    slot.length = static_cast<uint32_t>(text.size());
    padText(text, slot.text);
    size_t at = hashWords(slot.text, text.size()) & mask;
    while (lookup.slots[at].cell >= 0) at = (at + 1) & mask;
    lookup.slots[at] = slot;
  }
  lookup.source = &table;
  lookup.sourceCells = cellCount(table);
}

int64_t lookupCell(const CellLookup& lookup, std::string_view barcode) {
  if (barcode.size() > CellLookup::kInlineBytes) return findCell(*lookup.source, barcode);
  uint64_t words[kWords];
  padText(barcode, words);
  const size_t mask = lookup.slots.size() - 1;
  for (size_t at = hashWords(words, barcode.size()) & mask;; at = (at + 1) & mask) {
    const CellLookup::Slot& slot = lookup.slots[at];
    if (slot.cell < 0) return -1;
    // The padding is zero on both sides, so equal words and lengths mean
    // equal texts, NUL bytes inside a barcode included.
    if (slot.length == barcode.size() && slot.text[0] == words[0] && slot.text[1] == words[1] &&
        slot.text[2] == words[2]) {
      return slot.cell;
    }
  }
}

}  // namespace hapsweep
