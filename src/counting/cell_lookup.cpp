#include "counting/cell_lookup.hpp"

#include <cstring>

namespace hapsweep {
namespace {

using Key = CellLookup::Key;

uint64_t loadWord(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Three words that, together with the length, determine a text of at most
// kInlineBytes bytes. From 8 bytes on they are three overlapping unaligned
// loads at the start, the middle and the end: for lengths up to 24 the three
// 8-byte windows cover every byte, and nothing is copied or padded. Shorter
// texts are zero-padded into the first word.
Key keyOf(std::string_view text) {
  const size_t n = text.size();
  if (n >= 8) return {loadWord(text.data()), loadWord(text.data() + (n - 8) / 2), loadWord(text.data() + n - 8)};
  uint64_t word = 0;
  std::memcpy(&word, text.data(), n);
  return {word, 0, 0};
}

// The three words are mixed by independent multiplies, so the hash is not
// one long chain of dependent steps.
uint64_t hashKey(const Key& key, size_t length) {
  auto rotate = [](uint64_t x, int by) { return (x << by) | (x >> (64 - by)); };
  uint64_t h = key[0] * 0x9e3779b97f4a7c15ULL;
  h ^= rotate(key[1] * 0xc2b2ae3d27d4eb4fULL, 21);
  h ^= rotate(key[2] * 0x165667b19e3779f9ULL, 42);
  h ^= length;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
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
    slot.key = keyOf(text);
    size_t at = hashKey(slot.key, text.size()) & mask;
    while (lookup.slots[at].cell >= 0) at = (at + 1) & mask;
    lookup.slots[at] = slot;
  }
  lookup.source = &table;
  lookup.sourceCells = cellCount(table);
}

int64_t lookupCell(const CellLookup& lookup, std::string_view barcode) {
  if (barcode.size() > CellLookup::kInlineBytes) return findCell(*lookup.source, barcode);
  const Key key = keyOf(barcode);
  const size_t mask = lookup.slots.size() - 1;
  for (size_t at = hashKey(key, barcode.size()) & mask;; at = (at + 1) & mask) {
    const CellLookup::Slot& slot = lookup.slots[at];
    if (slot.cell < 0) return -1;
    // Word by word: std::array's == would call memcmp here.
    if (slot.length == barcode.size() && slot.key[0] == key[0] && slot.key[1] == key[1] && slot.key[2] == key[2]) {
      return slot.cell;
    }
  }
}

}  // namespace hapsweep
