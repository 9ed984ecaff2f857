#include "genetics/layout_decoding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "common/parallel_for.hpp"
#include "hmm/chains.hpp"

namespace hapsweep {
namespace {

constexpr double kLeftOutShare = 0.01;

using Run = DecodedRun;

using Pair = std::array<double, 2>;

// The nodes' emissions, from the cache where it holds their depth.
void fillEmissions(const LayoutChain& chain, const ModelParams& model, const EmissionCache& cache,
                   DecodingScratch& w) {
  const size_t n = chain.nodes.size();
  w.log.resize(n);
  w.relative.resize(n);
  for (size_t k = 0; k < n; ++k) cachedEmission(cache, model, chain.nodes[k].cRef, chain.nodes[k].cAlt, w.log[k], w.relative[k]);
}

// Forward and backward values below this are scaled up by its inverse:
// any factor cancels in each switch's posterior, so the recursions need no
// division per node (a division on the path from one node to the next
// would set their pace).
constexpr double kRescaleBelow = 1e-250;

// The Viterbi path's pointers and the forward values of the posterior in
// one walk over the chain (the forward values are needed by nearly every
// replay that gets this far), then the path's states. forward[k] is known
// up to a factor of its own (see switchPosterior).
void forwardPass(const LayoutChain& chain, DecodingScratch& w) {
  const size_t n = chain.nodes.size();
  const std::vector<Pair>& em = w.relative;
  w.pointers.resize(n);
  w.forward.resize(n);
  const double logHalf = std::log(0.5);
  Pair score{logHalf + w.log[0][0], logHalf + w.log[0][1]};
  Pair f{0.5 * em[0][0], 0.5 * em[0][1]};
  for (size_t k = 0;; ++k) {
    if (f[0] + f[1] < kRescaleBelow) f = {f[0] / kRescaleBelow, f[1] / kRescaleBelow};
    w.forward[k] = f;
    if (k + 1 == n) break;
    w.pointers[k + 1] = forwardStep(score, w.log[k + 1], chain.trans[k]);
    const double p = chain.switchP[k], q = 1 - p;
    f = {(f[0] * q + f[1] * p) * em[k + 1][0], (f[1] * q + f[0] * p) * em[k + 1][1]};
  }
  w.states.resize(n);
  w.states[n - 1] = score[stateRef] > score[stateAlt] ? stateRef : stateAlt;
  for (size_t k = n - 1; k > 0; --k) w.states[k - 1] = (w.pointers[k] >> w.states[k]) & 1 ? stateAlt : stateRef;
}

// The posterior switch probability of every gap, by the backward recursion
// of forwardBackward without the likelihood or the states' posteriors that
// the calls do not need: forward[k] and backward[k] are each known up to a
// factor of their own, which cancels in
// P(switch after k) = p (f0 e1 b1 + f1 e0 b0) / (f . backward[k]).
void switchPosterior(const LayoutChain& chain, DecodingScratch& w) {
  const size_t n = chain.nodes.size();
  const std::vector<Pair>& em = w.relative;
  w.switchProbability.resize(n - 1);
  Pair backward{1, 1};
  for (size_t k = n - 1; k-- > 0;) {
    const double p = chain.switchP[k], q = 1 - p;
    const Pair next{em[k + 1][0] * backward[0], em[k + 1][1] * backward[1]};
    backward = {q * next[0] + p * next[1], q * next[1] + p * next[0]};
    const Pair& fk = w.forward[k];
    const double total = fk[0] * backward[0] + fk[1] * backward[1];
    w.switchProbability[k] = std::min(1.0, p * (fk[0] * next[1] + fk[1] * next[0]) / total);
    if (backward[0] + backward[1] < kRescaleBelow) backward = {backward[0] / kRescaleBelow, backward[1] / kRescaleBelow};
  }
}

// Each segment's log-likelihood under its state minus that under the
// other, each crossover at its bounds adding ln p to the first and
// ln(1 - p) to the second.
void fillRuns(const LayoutChain& chain, const std::vector<int>& states, const std::vector<Pair>& em,
              std::vector<Run>& runs) {
  runs.clear();
  const size_t n = states.size();
  for (size_t first = 0; first < n;) {
    const int state = states[first];
    double decoded = 0, other = 0;
    size_t k = first;
    for (; k < n && states[k] == state; ++k) {
      decoded += em[k][state];
      other += em[k][1 - state];
    }
    if (first > 0) {
      decoded += chain.trans[first - 1].logSwitch;
      other += chain.trans[first - 1].logStay;
    }
    if (k < n) {
      decoded += chain.trans[k - 1].logSwitch;
      other += chain.trans[k - 1].logStay;
    }
    runs.push_back({first, k - 1, state, decoded - other});
    first = k;
  }
}

// The filters of a switch that the posterior does not enter.
bool passesSegments(const Run& left, const Run& right, const DecodingRules& rules) {
  const auto snps = [](const Run& r) { return static_cast<int64_t>(r.last - r.first + 1); };
  return snps(left) >= rules.minSnps && snps(right) >= rules.minSnps && left.score >= rules.minScore &&
         right.score >= rules.minScore;
}

}  // namespace

std::vector<DensityPiece> switchDensity(std::span<const ChainObservation> nodes,
                                        std::span<const double> switchProbability, size_t first, size_t last,
                                        size_t gap) {
  double total = 0;
  for (size_t k = first; k < last; ++k) total += switchProbability[k];
  std::vector<DensityPiece> pieces;
  if (total > 0 && std::isfinite(total)) {
    // The kept gaps found in one pass, so that the pieces take one block:
    // a few gaps of the hundreds or thousands of a region.
    thread_local std::vector<size_t> keptGaps;
    keptGaps.clear();
    const double least = kLeftOutShare * total;
    for (size_t k = first; k < last; ++k) {
      if (!(switchProbability[k] < least)) keptGaps.push_back(k);
    }
    pieces.reserve(keptGaps.size());
    double kept = 0;
    for (size_t k : keptGaps) {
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

TransitionTable transitionTableOf(double cmPmb, size_t gaps, size_t threads) {
  TransitionTable table;
  table.cmPmb = cmPmb;
  table.switchP.resize(gaps);
  table.trans.resize(gaps);
  constexpr size_t kBlock = 4096;
  parallelFor((gaps + kBlock - 1) / kBlock, threads, [&](size_t b) {
    for (size_t d = b * kBlock; d < std::min(gaps, (b + 1) * kBlock); ++d) {
      table.switchP[d] = getTrans(0, static_cast<int64_t>(d), cmPmb);
      table.trans[d] = logTransitions(table.switchP[d]);
    }
  });
  return table;
}

LayoutChain layoutChainOf(const CellLayout& layout, const ModelParams& model, const TransitionTable* table) {
  LayoutChain chain;
  const size_t n = layout.pos.size();
  chain.nodes.reserve(n);
  for (size_t k = 0; k < n; ++k) chain.nodes.push_back({layout.pos[k], layout.depth[k], 0});
  chain.switchP.reserve(n);
  chain.trans.reserve(n);
  const bool tabulated = table && table->cmPmb == model.cmPmb;
  for (size_t k = 0; k + 1 < n; ++k) {
    const int64_t gap = layout.pos[k + 1] - layout.pos[k];
    if (tabulated && gap >= 0 && static_cast<uint64_t>(gap) < table->switchP.size()) {
      chain.switchP.push_back(table->switchP[static_cast<size_t>(gap)]);
      chain.trans.push_back(table->trans[static_cast<size_t>(gap)]);
    } else {
      chain.switchP.push_back(getTrans(layout.pos[k], layout.pos[k + 1], model.cmPmb));
      chain.trans.push_back(logTransitions(chain.switchP.back()));
    }
  }
  return chain;
}

std::array<double, 2> relativeEmission(const std::array<double, 2>& em) {
  const double top = std::max(em[0], em[1]);
  return {std::exp(em[0] - top), std::exp(em[1] - top)};
}

EmissionCache emissionCacheOf(const ModelParams& model, int32_t maxDepth) {
  EmissionCache cache;
  cache.maxDepth = maxDepth;
  for (int64_t depth = 0; depth <= maxDepth; ++depth) {
    for (int64_t alt = 0; alt <= depth; ++alt) {
      cache.log.push_back(emissionOf(model, depth - alt, alt));
      cache.relative.push_back(relativeEmission(cache.log.back()));
    }
  }
  return cache;
}

std::vector<CalledCrossover> passCrossovers(const LayoutChain& chain, const DecodingRules& rules,
                                            const EmissionCache& cache, DecodingScratch& scratch) {
  if (chain.nodes.size() < 2) return {};
  fillEmissions(chain, rules.model, cache, scratch);
  return passCrossoversOfEmissions(chain, rules, scratch);
}

std::vector<CalledCrossover> passCrossoversOfEmissions(const LayoutChain& chain, const DecodingRules& rules,
                                                       DecodingScratch& scratch) {
  const size_t n = chain.nodes.size();
  if (n < 2) return {};
  forwardPass(chain, scratch);
  fillRuns(chain, scratch.states, scratch.log, scratch.runs);
  const std::vector<Run>& runs = scratch.runs;
  if (runs.size() < 2) return {};
  bool any = false;
  for (size_t i = 0; i + 1 < runs.size() && !any; ++i) any = passesSegments(runs[i], runs[i + 1], rules);
  if (!any) return {};
  switchPosterior(chain, scratch);
  const std::vector<double>& switchP = scratch.switchProbability;
  std::vector<CalledCrossover> out;
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    const Run& left = runs[i];
    const Run& right = runs[i + 1];
    if (!passesSegments(left, right, rules) || !(switchP[left.last] >= rules.minPosterior)) continue;
    const size_t from = i == 0 ? left.first : segmentSplitNode(chain.nodes, left.first, left.last);
    const size_t to = i + 2 == runs.size() ? right.last : segmentSplitNode(chain.nodes, right.first, right.last);
    out.push_back({chain.nodes[left.last].pos, chain.nodes[right.first].pos,
                   switchDensity(chain.nodes, switchP, from, std::max(to, right.first), left.last)});
  }
  return out;
}

std::vector<CalledCrossover> passCrossovers(const LayoutChain& chain, const DecodingRules& rules) {
  DecodingScratch scratch;
  return passCrossovers(chain, rules, EmissionCache{}, scratch);
}

}  // namespace hapsweep
