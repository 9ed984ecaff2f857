#include "genetics/layout_decoding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "hmm/chains.hpp"

namespace hapsweep {
namespace {

constexpr double kLeftOutShare = 0.01;

struct Run {
  size_t first;
  size_t last;
  int state;     // 0 stateRef, 1 stateAlt
  double score;  // as hapsweep scores a segment in _viSegInfo.txt
};

std::vector<int> viterbiStates(const LayoutChain& chain, const std::vector<std::array<double, 2>>& em) {
  const size_t n = chain.nodes.size();
  std::vector<uint8_t> pointers(n, 0);
  const double logHalf = std::log(0.5);
  std::array<double, 2> score{logHalf + em[0][0], logHalf + em[0][1]};
  for (size_t k = 1; k < n; ++k) pointers[k] = forwardStep(score, em[k], chain.trans[k - 1]);
  std::vector<int> states(n);
  states[n - 1] = score[stateRef] > score[stateAlt] ? stateRef : stateAlt;
  for (size_t k = n - 1; k > 0; --k) states[k - 1] = (pointers[k] >> states[k]) & 1 ? stateAlt : stateRef;
  return states;
}

// Each segment's log-likelihood under its state minus that under the
// other, each crossover at its bounds adding ln p to the first and
// ln(1 - p) to the second.
std::vector<Run> runsOf(const LayoutChain& chain, const std::vector<int>& states,
                        const std::vector<std::array<double, 2>>& em) {
  std::vector<Run> runs;
  for (size_t k = 0; k < states.size(); ++k) {
    if (runs.empty() || runs.back().state != states[k]) runs.push_back({k, k, states[k], 0});
    runs.back().last = k;
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    Run& r = runs[i];
    double decoded = 0, other = 0;
    for (size_t k = r.first; k <= r.last; ++k) {
      decoded += em[k][r.state];
      other += em[k][1 - r.state];
    }
    if (i > 0) {
      decoded += chain.trans[r.first - 1].logSwitch;
      other += chain.trans[r.first - 1].logStay;
    }
    if (i + 1 < runs.size()) {
      decoded += chain.trans[r.last].logSwitch;
      other += chain.trans[r.last].logStay;
    }
    r.score = decoded - other;
  }
  return runs;
}

bool passes(const Run& left, const Run& right, double posterior, const DecodingRules& rules) {
  const auto snps = [](const Run& r) { return static_cast<int64_t>(r.last - r.first + 1); };
  return posterior >= rules.minPosterior && snps(left) >= rules.minSnps && snps(right) >= rules.minSnps &&
         left.score >= rules.minScore && right.score >= rules.minScore;
}

}  // namespace

std::vector<DensityPiece> switchDensity(std::span<const ChainObservation> nodes,
                                        std::span<const double> switchProbability, size_t first, size_t last,
                                        size_t gap) {
  double total = 0;
  for (size_t k = first; k < last; ++k) total += switchProbability[k];
  std::vector<DensityPiece> pieces;
  if (total > 0 && std::isfinite(total)) {
    double kept = 0;
    for (size_t k = first; k < last; ++k) {
      if (switchProbability[k] < kLeftOutShare * total) continue;
      pieces.push_back({static_cast<double>(nodes[k].pos), static_cast<double>(nodes[k + 1].pos),
                        switchProbability[k]});
      kept += switchProbability[k];
    }
    for (DensityPiece& p : pieces) p.mass /= kept;
  }
  if (pieces.empty()) {
    pieces.push_back({static_cast<double>(nodes[gap].pos), static_cast<double>(nodes[gap + 1].pos), 1.0});
  }
  return pieces;
}

size_t segmentSplitNode(std::span<const ChainObservation> nodes, size_t firstNode, size_t lastNode) {
  const int64_t first = nodes[firstNode].pos;
  const int64_t mid = first + (nodes[lastNode].pos - first) / 2;
  size_t node = firstNode;
  while (node + 1 <= lastNode && nodes[node + 1].pos <= mid) ++node;
  return node;
}

CellLayout layoutOf(std::span<const ChainObservation> nodes) {
  CellLayout layout;
  layout.pos.reserve(nodes.size());
  layout.depth.reserve(nodes.size());
  for (const ChainObservation& n : nodes) {
    layout.pos.push_back(n.pos);
    layout.depth.push_back(static_cast<int32_t>(std::min<int64_t>(n.cRef + n.cAlt, INT32_MAX)));
  }
  return layout;
}

LayoutChain layoutChainOf(const CellLayout& layout, const ModelParams& model) {
  LayoutChain chain;
  chain.nodes.reserve(layout.pos.size());
  for (size_t k = 0; k < layout.pos.size(); ++k) chain.nodes.push_back({layout.pos[k], layout.depth[k], 0});
  for (size_t k = 0; k + 1 < layout.pos.size(); ++k) {
    chain.trans.push_back(logTransitions(getTrans(layout.pos[k], layout.pos[k + 1], model.cmPmb)));
  }
  return chain;
}

std::vector<CalledCrossover> passCrossovers(const LayoutChain& chain, const DecodingRules& rules) {
  const size_t n = chain.nodes.size();
  if (n < 2) return {};
  std::vector<std::array<double, 2>> em(n);
  for (size_t k = 0; k < n; ++k) em[k] = emissionOf(rules.model, chain.nodes[k].cRef, chain.nodes[k].cAlt);
  const std::vector<Run> runs = runsOf(chain, viterbiStates(chain, em), em);
  if (runs.size() < 2) return {};
  const ChainPosterior posterior = forwardBackward(chain.nodes, rules.model);
  std::vector<CalledCrossover> out;
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    const Run& left = runs[i];
    const Run& right = runs[i + 1];
    if (!passes(left, right, posterior.switchProbability[left.last], rules)) continue;
    const size_t from = i == 0 ? left.first : segmentSplitNode(chain.nodes, left.first, left.last);
    const size_t to = i + 2 == runs.size() ? right.last : segmentSplitNode(chain.nodes, right.first, right.last);
    out.push_back({chain.nodes[left.last].pos, chain.nodes[right.first].pos,
                   switchDensity(chain.nodes, posterior.switchProbability, from, std::max(to, right.first),
                                 left.last)});
  }
  return out;
}

}  // namespace hapsweep
