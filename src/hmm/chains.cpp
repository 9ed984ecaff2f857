#include "hmm/chains.hpp"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/held_output.hpp"

namespace hapsweep {
namespace {

ViNode firstNode(int64_t pos, const AlleleCount& counts, const std::array<double, 2>& em) {
  // Both states start with probability 0.5.
  const double logHalf = std::log(0.5);
  return {pos, counts.cref, counts.calt, {logHalf + em[stateRef], logHalf + em[stateAlt]},
          {stateN, stateN}, stateN};
}

// Forward Viterbi step from the chain's last node, of which `prevScore`
// holds the path scores.
//
// Tie rule: both comparisons are strict, so equal candidates, and any NaN
// candidate, resolve to predecessor stateAlt: for stateRef that is the
// switch, for stateAlt the stay. The decoded crossovers depend on it, as -inf
// and NaN scores are ordinary here (equal positions, cmPmb 0, thetas of 0).
ViNode nextNode(const std::array<double, 2>& prevScore, int64_t pos, const AlleleCount& counts,
                const std::array<double, 2>& em, const LogTransitions& trans) {
  ViNode node{pos, counts.cref, counts.calt, {}, {}, stateRef};

  const double refStay = prevScore[stateRef] + trans.logStay;
  const double refSwitch = trans.logSwitch + prevScore[stateAlt];
  const bool refStays = refStay > refSwitch;
  node.pathState[stateRef] = refStays ? stateRef : stateAlt;
  node.pathScore[stateRef] = (refStays ? refStay : refSwitch) + em[stateRef];

  const double altStay = trans.logStay + prevScore[stateAlt];
  const double altSwitch = trans.logSwitch + prevScore[stateRef];
  const bool altSwitches = altSwitch > altStay;
  node.pathState[stateAlt] = altSwitches ? stateRef : stateAlt;
  node.pathScore[stateAlt] = (altSwitches ? altSwitch : altStay) + em[stateAlt];
  return node;
}

void printFirstNode(int64_t cellIndex) {
  writeStandardOutput("first node to " + std::to_string(cellIndex) + "\n");
}

}  // namespace

int64_t chainPositionOfRow(const SpermViNodes& chain, int64_t row) {
  const auto& rows = chain.spermSnpIndexLookUp;
  auto found = std::lower_bound(rows.begin(), rows.end(), row);
  if (found == rows.end() || *found != row) return 0;
  return (found - rows.begin()) + 1;
}

void addViNode(std::vector<SpermViNodes>& cellChains, int64_t cellIndex, int64_t row, int64_t pos,
               const AlleleCount& counts, const ModelParams& model) {
  SpermViNodes& chain = cellChains[cellIndex];
  const auto em = emissionOf(model, counts.cref, counts.calt);
  if (chain.viNodeseq.empty()) {
    printFirstNode(cellIndex);
    chain.viNodeseq.push_back(firstNode(pos, counts, em));
  } else {
    assert(row > chain.spermSnpIndexLookUp.back());
    const auto trans = logTransitions(getTrans(chain.lastPos, pos, model.cmPmb));
    chain.viNodeseq.push_back(nextNode(chain.lastScore, pos, counts, em, trans));
  }
  chain.spermSnpIndexLookUp.push_back(row);
  chain.lastPos = pos;
  chain.lastScore = chain.viNodeseq.back().pathScore;
}

void decodeChain(SpermViNodes& chain) {
  auto& nodes = chain.viNodeseq;
  assert(!nodes.empty());
  ViNode& last = nodes.back();
  // Strict, like the forward step: equal or NaN final scores decode to stateAlt.
  last.state = last.pathScore[stateRef] > last.pathScore[stateAlt] ? stateRef : stateAlt;
  for (size_t k = nodes.size() - 1; k > 0; --k) {
    nodes[k - 1].state = nodes[k].pathState[nodes[k].state];
  }
}

}  // namespace hapsweep
