#include "hmm/decoded_states.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "hmm/score_format.hpp"

namespace hapsweep {
namespace {

SeqState otherState(SeqState s) { return s == stateRef ? stateAlt : stateRef; }

char stateCode(SeqState s) { return s == stateRef ? '1' : '2'; }

// The run of equal decoded states that the backward walk is extending; its
// start is the entry the walk has reached.
struct Segment {
  double decodedScore;  // log-likelihood of its entries under its state
  double otherScore;    // the same under the other state
  int64_t end;          // position of its last entry
  int64_t snpCount;     // its number of entries
};

// The entry of the walk: where it is in the arena and what was decoded there.
struct Step {
  const ChainEntry* entry;
  SeqState state;
  int64_t pos;
  std::array<double, 2> em;
};

Step stepAt(const CellChains& chains, uint64_t index, SeqState state, const ModelParams& model) {
  const ChainEntry& entry = chainEntry(chains, index);
  const AlleleCount counts = entryCounts(chains, index);
  return {&entry, state, chains.rowPositions[entry.rowSlot], emissionOf(model, counts.cref, counts.calt)};
}

// The segment that ends at `step`, just left of a crossover with the switch
// pair `trans`.
Segment segmentLeftOfCrossover(const Step& step, const LogTransitions& trans) {
  return {step.em[step.state] + trans.logSwitch, step.em[otherState(step.state)] + trans.logStay, step.pos, 1};
}

// What the writer formats once per cell: `columnText` is " <column> " of
// the cell being written.
struct Lines {
  std::string columnText;
  std::string cellText;  // "ithSperm<cell> "
};

void writeEntry(std::string& line, const Lines& lines, uint32_t row, SeqState s) {
  appendInt(line, row);
  line += lines.columnText;
  line += stateCode(s);
  line += '\n';
}

void writeSegment(std::string& line, const Lines& lines, int64_t start, const Segment& segment, double score,
                  SeqState s) {
  line += lines.cellText;
  appendInt(line, start);
  line += ' ';
  appendInt(line, segment.end);
  line += ' ';
  appendScore(line, score);
  line += ' ';
  appendInt(line, segment.snpCount);
  line += ' ';
  line += stateCode(s);
  line += '\n';
}

// One backward walk over a cell's chain, decoding as it goes. A crossover
// between an entry and the one after it closes the segment that starts at
// the later entry: its score gets the boundary's ln p / ln(1 - p), and so
// does the new segment that ends at the earlier one.
void writeChain(const CellChains& chains, const ChainTail& tail, const ModelParams& model, std::string& vi,
                std::string& viSegInfo, Lines& lines) {
  lines.columnText.assign(1, ' ');
  appendInt(lines.columnText, tail.cellIndex + 1);
  lines.columnText += ' ';
  lines.cellText.assign("ithSperm");
  appendInt(lines.cellText, tail.cellIndex);
  lines.cellText += ' ';

  Step step = stepAt(chains, tail.lastEntry - 1, finalState(tail), model);
  writeEntry(vi, lines, chains.rowNumbers[step.entry->rowSlot], step.state);
  // No right boundary: the plain emissions, without adding a zero that would
  // turn a -0.0 into +0.0.
  Segment segment{step.em[step.state], step.em[otherState(step.state)], step.pos, 1};
  while (step.entry->previous != 0) {
    const Step next = step;
    step = stepAt(chains, next.entry->previous - 1, previousState(*next.entry, next.state), model);
    writeEntry(vi, lines, chains.rowNumbers[step.entry->rowSlot], step.state);
    if (step.state == next.state) {
      segment.decodedScore += step.em[step.state];
      segment.otherScore += step.em[otherState(step.state)];
      ++segment.snpCount;
      continue;
    }
    const auto trans = logTransitions(getTrans(step.pos, next.pos, model.cmPmb));
    const double score = (trans.logSwitch + segment.decodedScore) - (trans.logStay + segment.otherScore);
    writeSegment(viSegInfo, lines, next.pos, segment, score, next.state);
    segment = segmentLeftOfCrossover(step, trans);
  }
  writeSegment(viSegInfo, lines, step.pos, segment, segment.decodedScore - segment.otherScore, step.state);
}

}  // namespace

std::vector<const ChainTail*> decodedCells(const CellChains& chains) {
  // Tails are made in the order the cells first have reads.
  std::vector<const ChainTail*> cells;
  cells.reserve(chains.tails.size());
  for (const ChainTail& tail : chains.tails) {
    if (tail.lastEntry != 0) cells.push_back(&tail);
  }
  std::sort(cells.begin(), cells.end(), [](const ChainTail* a, const ChainTail* b) { return a->cellIndex < b->cellIndex; });
  return cells;
}

void appendDecodedCells(const CellChains& chains, const ModelParams& model, std::span<const ChainTail* const> cells,
                        std::string& vi, std::string& viSegInfo) {
  Lines lines;
  for (const ChainTail* tail : cells) writeChain(chains, *tail, model, vi, viSegInfo, lines);
}

void writeDecodedStates(const CellChains& chains, const ModelParams& model, OutputFile& vi, OutputFile& viSegInfo) {
  // One cell's text at a time.
  std::string viText, segmentText;
  for (const ChainTail* tail : decodedCells(chains)) {
    appendDecodedCells(chains, model, std::span(&tail, 1), viText, segmentText);
    writeText(vi, viText);
    writeText(viSegInfo, segmentText);
    viText.clear();
    segmentText.clear();
  }
}

}  // namespace hapsweep
