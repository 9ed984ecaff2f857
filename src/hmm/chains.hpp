#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "counting/allele_count.hpp"
#include "hmm/model.hpp"

namespace hapsweep {

// Hidden state of a cell at a SNP.
enum SeqState : uint8_t { stateRef = 0, stateAlt = 1 };

// One count entry of a chromosome, as the backtrack and the segment scores
// need it: which SNP, the cell's entry before it, the counts and the two
// back-pointers of the forward step. The path scores themselves are not
// kept: the forward step only ever reads the cell's last ones.
struct ChainEntry {
  uint32_t rowSlot;   // index into CellChains::rowNumbers / rowPositions
  uint32_t previous;  // 1-based arena index of the cell's previous entry; 0: the cell's first
  uint8_t cRef;       // kWideCount: the counts are in CellChains::wideCounts
  uint8_t cAlt;
  // Bit s set: on the best path ending here in state s the previous entry
  // is in stateAlt (else stateRef). Meaningless on a cell's first entry.
  uint8_t pointers;
};

constexpr uint8_t kWideCount = 255;

// Counts of an entry that do not fit its two bytes, by 0-based arena index.
struct WideCount {
  uint64_t entry;
  AlleleCount counts;
};

// What the forward step of a cell needs and where its chain ends. Kept by
// the cell's active index (its place among the cells of the chromosome with
// a read that passes the read filters), so listed cells without reads have
// none.
struct ChainTail {
  std::array<double, 2> lastScore = {};  // best log-score of a path ending at the last entry, by state
  int64_t lastPos = 0;                   // 1-based position of the last entry
  int64_t cellIndex = -1;                // 0-based; -1 until the first entry
  uint32_t lastEntry = 0;                // 1-based arena index; 0: no entry yet
};

struct CellChains {
  static constexpr int kChunkBits = 16;
  static constexpr size_t kChunkEntries = size_t{1} << kChunkBits;

  std::vector<std::unique_ptr<ChainEntry[]>> chunks;
  uint64_t entryCount = 0;
  std::vector<WideCount> wideCounts;  // rising entry
  // The rows that have entries, in order: their numbers and 1-based
  // positions, shared by all the cells' entries of the row.
  std::vector<uint32_t> rowNumbers;
  std::vector<int64_t> rowPositions;
  std::vector<ChainTail> tails;  // by active index; grown as cells get entries
};

// The entry at 0-based arena index `index`.
inline ChainEntry& chainEntry(CellChains& chains, uint64_t index) {
  return chains.chunks[index >> CellChains::kChunkBits][index & (CellChains::kChunkEntries - 1)];
}
inline const ChainEntry& chainEntry(const CellChains& chains, uint64_t index) {
  return chains.chunks[index >> CellChains::kChunkBits][index & (CellChains::kChunkEntries - 1)];
}

// The counts stored for the entry at 0-based arena index `index`.
AlleleCount entryCounts(const CellChains& chains, uint64_t index);

// Adds the entry of one count entry to the chain of cell `cellIndex`
// (0-based), whose active index is `activeIndex`, and runs the forward
// Viterbi step for it. `row` must not be below
// the row of the entry added before (of any cell) and must exceed the row of
// the cell's previous entry; `pos` (1-based) must not be smaller than that
// entry's position, or the run ends with "Wrong order of snps". Prints
// "first node to <cellIndex>" on standard output for the cell's first entry.
void addViNode(CellChains& chains, int64_t activeIndex, int64_t cellIndex, int64_t row, int64_t pos,
               const AlleleCount& counts, const ModelParams& model);

// One forward Viterbi step from a chain's last entry, whose best path
// log-scores are `score`: updates them with the next entry's emissions `em`
// over the transition pair `trans` and gives the back-pointer bits of
// ChainEntry::pointers. Inline: the run's chains and the report's replays
// take it once per node.
//
// Tie rule: both comparisons are strict, so equal candidates, and any NaN
// candidate, resolve to predecessor stateAlt: for stateRef that is the
// switch, for stateAlt the stay. The decoded crossovers depend on it, as -inf
// and NaN scores are ordinary here (equal positions, cmPmb 0, thetas of 0).
inline uint8_t forwardStep(std::array<double, 2>& score, const std::array<double, 2>& em,
                           const LogTransitions& trans) {
  const double refStay = score[stateRef] + trans.logStay;
  const double refSwitch = trans.logSwitch + score[stateAlt];
  const bool refStays = refStay > refSwitch;

  const double altStay = trans.logStay + score[stateAlt];
  const double altSwitch = trans.logSwitch + score[stateRef];
  const bool altSwitches = altSwitch > altStay;

  score[stateRef] = (refStays ? refStay : refSwitch) + em[stateRef];
  score[stateAlt] = (altSwitches ? altSwitch : altStay) + em[stateAlt];
  return static_cast<uint8_t>((refStays ? 0 : 1) | (altSwitches ? 0 : 2));
}

// The decoded state of the cell's last entry: the better final score.
SeqState finalState(const ChainTail& tail);

// The state of the entry before `entry` on the best path, given `entry`'s.
inline SeqState previousState(const ChainEntry& entry, SeqState state) {
  return (entry.pointers >> state) & 1 ? stateAlt : stateRef;
}

}  // namespace hapsweep
