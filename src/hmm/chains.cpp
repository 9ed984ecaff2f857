/*
 * Builds the Viterbi chains of many cells on one chromosome in one shared, append-only store of
 * entries. addViNode advances a cell's two running scores and appends an entry linked to that
 * cell's previous one, so cells may interleave freely while each chain is still walked backwards.
 * Rows must come in rising order across the cells, since a row's slot is found by looking at the
 * last one alone. finalState gives the state where the walk back starts.
 */
#include "hmm/chains.hpp"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "common/failure.hpp"
#include "common/held_output.hpp"

namespace hapsweep {
namespace {

constexpr uint64_t kMaxEntries = std::numeric_limits<uint32_t>::max();

void printFirstNode(int64_t cellIndex) {
  writeStandardOutput("first node to " + std::to_string(cellIndex) + "\n");
}

// Rows 5, 5, 9 get slots 0, 0, 1: cells sharing a row share its slot.
uint32_t rowSlotOf(CellChains& chains, int64_t row, int64_t pos) {
  if (chains.rowNumbers.empty() || chains.rowNumbers.back() != row) {
    assert(chains.rowNumbers.empty() || row > chains.rowNumbers.back());
    if (row > static_cast<int64_t>(kMaxEntries)) fail(1, "more than 4294967295 SNP rows on one chromosome");
    chains.rowNumbers.push_back(static_cast<uint32_t>(row));
    chains.rowPositions.push_back(pos);
  }
  return static_cast<uint32_t>(chains.rowNumbers.size() - 1);
}

ChainEntry& appendEntry(CellChains& chains) {
  if (chains.entryCount == kMaxEntries) fail(1, "more than 4294967295 count entries on one chromosome");
  // The mask finds chunk starts only if kChunkEntries is a power of two.
  if ((chains.entryCount & (CellChains::kChunkEntries - 1)) == 0) {
    chains.chunks.push_back(std::make_unique_for_overwrite<ChainEntry[]>(CellChains::kChunkEntries));
  }
  return chainEntry(chains, chains.entryCount++);
}

uint8_t narrowCount(int64_t count) {
  // A negative count, or one of kWideCount or more, becomes the marker kWideCount.
  return count >= 0 && count < kWideCount ? static_cast<uint8_t>(count) : kWideCount;
}

}  // namespace

AlleleCount entryCounts(const CellChains& chains, uint64_t index) {
  const ChainEntry& entry = chainEntry(chains, index);
  if (entry.cRef != kWideCount && entry.cAlt != kWideCount) return {entry.cRef, entry.cAlt};
  // addViNode appends wide counts with rising entry indices, which this binary search relies on.
  auto wide = std::lower_bound(chains.wideCounts.begin(), chains.wideCounts.end(), index,
                               [](const WideCount& w, uint64_t at) { return w.entry < at; });
  assert(wide != chains.wideCounts.end() && wide->entry == index);
  return wide->counts;
}

void addViNode(CellChains& chains, int64_t activeIndex, int64_t cellIndex, int64_t row, int64_t pos,
               const AlleleCount& counts, const ModelParams& model) {
  if (activeIndex >= static_cast<int64_t>(chains.tails.size())) chains.tails.resize(activeIndex + 1);
  ChainTail& cell = chains.tails[activeIndex];
  const auto em = emissionOf(model, counts.cref, counts.calt);
  // Bit s is set when state s is best reached from stateAlt; a first node keeps 0.
  uint8_t pointers = 0;
  if (cell.lastEntry == 0) {
    printFirstNode(cellIndex);
    cell.cellIndex = cellIndex;
    // Both states start with probability 0.5.
    const double logHalf = std::log(0.5);
    cell.lastScore = {logHalf + em[stateRef], logHalf + em[stateAlt]};
  } else {
    assert(row > chains.rowNumbers[chainEntry(chains, cell.lastEntry - 1).rowSlot]);
    const auto trans = logTransitions(getTrans(cell.lastPos, pos, model.cmPmb));
    pointers = forwardStep(cell.lastScore, em, trans);
  }
  const uint32_t rowSlot = rowSlotOf(chains, row, pos);
  const uint64_t index = chains.entryCount;
  ChainEntry& entry = appendEntry(chains);
  entry.rowSlot = rowSlot;
  entry.previous = cell.lastEntry;
  entry.cRef = narrowCount(counts.cref);
  entry.cAlt = narrowCount(counts.calt);
  entry.pointers = pointers;
  if (entry.cRef == kWideCount || entry.cAlt == kWideCount) chains.wideCounts.push_back({index, counts});
  // Links are the index plus one, leaving 0 for no entry; the cap on entryCount keeps the largest
  // within 32 bits.
  cell.lastEntry = static_cast<uint32_t>(index + 1);
  cell.lastPos = pos;
}

SeqState finalState(const ChainTail& tail) {
  // Strict, like the forward step: equal or NaN final scores decode to stateAlt.
  return tail.lastScore[stateRef] > tail.lastScore[stateAlt] ? stateRef : stateAlt;
}

}  // namespace hapsweep
