#include "counting/cell_lookup.hpp"

#include <cstring>

namespace hapsweep {
namespace {

using Key = CellLookup::Key;
using Slot = CellLookup::Slot;

constexpr size_t kFirstSlots = 64;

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

void placeSlot(std::vector<Slot>& slots, const Slot& slot) {
  const size_t mask = slots.size() - 1;
  size_t at = hashKey(slot.key, slot.length) & mask;
  while (slots[at].active != CellLookup::kEmpty) at = (at + 1) & mask;
  slots[at] = slot;
}

void growSlots(CellLookup& lookup) {
  std::vector<Slot> grown(lookup.slots.empty() ? kFirstSlots : 2 * lookup.slots.size());
  for (const Slot& slot : lookup.slots) {
    if (slot.active != CellLookup::kEmpty) placeSlot(grown, slot);
  }
  lookup.slots.swap(grown);
}

// The active index of listed cell `cell`, the next one on its first read.
int64_t activate(CellLookup& lookup, int64_t cell) {
  lookup.cells.push_back(cell);
  return static_cast<int64_t>(lookup.cells.size() - 1);
}

[[gnu::noinline]] int64_t lookupLongBarcode(CellLookup& lookup, std::string_view barcode) {
  const int64_t cell = findCell(*lookup.source, barcode);
  if (cell < 0) return -1;
  auto [found, added] = lookup.activeOfLongBarcode.try_emplace(cell, 0);
  if (added) found->second = activate(lookup, cell);
  return found->second;
}

// Remembers inline `barcode` as the barcode of `cell` (-1: unlisted).
int64_t rememberBarcode(CellLookup& lookup, std::string_view barcode, const Key& key, int64_t cell) {
  if (cell < 0 && lookup.unlisted >= CellLookup::kMaxUnlisted) return -1;
  if (2 * (lookup.filled + 1) > lookup.slots.size()) growSlots(lookup);
  Slot slot;
  slot.length = static_cast<uint32_t>(barcode.size());
  slot.key = key;
  slot.active = cell < 0 ? CellLookup::kUnlisted : static_cast<int32_t>(activate(lookup, cell));
  placeSlot(lookup.slots, slot);
  ++lookup.filled;
  if (cell < 0) ++lookup.unlisted;
  return cell < 0 ? -1 : slot.active;
}

// The first read of an inline barcode: the table's answer, remembered.
[[gnu::noinline]] int64_t learnBarcode(CellLookup& lookup, std::string_view barcode, const Key& key) {
  return rememberBarcode(lookup, barcode, key, findCell(*lookup.source, barcode));
}

}  // namespace

void prepareCellLookup(CellLookup& lookup, const BarcodeTable& table) {
  if (lookup.source == &table && lookup.sourceCells == cellCount(table)) return;
  lookup = CellLookup{};
  lookup.source = &table;
  lookup.sourceCells = cellCount(table);
  growSlots(lookup);
}

int64_t lookupActiveCell(CellLookup& lookup, std::string_view barcode) {
  if (barcode.size() > CellLookup::kInlineBytes) return lookupLongBarcode(lookup, barcode);
  const Key key = keyOf(barcode);
  const size_t mask = lookup.slots.size() - 1;
  for (size_t at = hashKey(key, barcode.size()) & mask;; at = (at + 1) & mask) {
    const Slot& slot = lookup.slots[at];
    if (slot.active == CellLookup::kEmpty) return learnBarcode(lookup, barcode, key);
    // Word by word: std::array's == would call memcmp here.
    if (slot.length == barcode.size() && slot.key[0] == key[0] && slot.key[1] == key[1] && slot.key[2] == key[2]) {
      return slot.active == CellLookup::kUnlisted ? -1 : slot.active;
    }
  }
}

int64_t adoptCell(CellLookup& lookup, std::string_view barcode, int64_t cell) {
  if (barcode.size() > CellLookup::kInlineBytes) {
    const int64_t active = activate(lookup, cell);
    lookup.activeOfLongBarcode[cell] = active;
    return active;
  }
  return rememberBarcode(lookup, barcode, keyOf(barcode), cell);
}

}  // namespace hapsweep
