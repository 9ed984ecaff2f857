#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "genetics/records.hpp"
#include "hmm/model.hpp"

namespace hapsweep {

// Where one switch may lie: gap k between nodes k and k + 1 (first <= k <
// last) holds switchProbability[k], spread evenly along it; gaps below 1% of
// the region's total are left out and the rest scaled to sum to 1. A region
// without mass gives the gap `gap` whole.
std::vector<DensityPiece> switchDensity(std::span<const ChainObservation> nodes,
                                        std::span<const double> switchProbability, size_t first, size_t last,
                                        size_t gap);

// The node where a segment between two crossovers is split between them:
// the last node at or before its midpoint, so the uncertain place of one
// switch does not widen its neighbour's region.
size_t segmentSplitNode(std::span<const ChainObservation> nodes, size_t firstNode, size_t lastNode);

// The SNPs and read depths of a decoded chain.
CellLayout layoutOf(std::span<const ChainObservation> nodes);

// A cell's layout as a chain to replay: the positions, with counts to be
// filled for each replay, and the transitions between neighbours.
struct LayoutChain {
  std::vector<ChainObservation> nodes;
  std::vector<LogTransitions> trans;  // between node k and k + 1
  std::vector<double> switchP;        // the switch probability behind trans[k]
};

// The switch probabilities and log-transitions of every gap shorter than
// `gaps` bp under one cmPmb, worked out once for the chains of all cells
// (an exponential and two logarithms per gap otherwise); the same figures
// as getTrans and logTransitions.
struct TransitionTable {
  double cmPmb = 0;
  std::vector<double> switchP;        // by gap in bp
  std::vector<LogTransitions> trans;
};

TransitionTable transitionTableOf(double cmPmb, size_t gaps, size_t threads);

// The chain of a layout; its gaps come from the table where it holds them
// (tabulated under the model's cmPmb).
LayoutChain layoutChainOf(const CellLayout& layout, const ModelParams& model, const TransitionTable* table = nullptr);

// The emissions of one model for every split of the depths up to a bound,
// in log (as the Viterbi path scores them) and over their larger one (as
// the forward-backward multiplies them), so that a cell replayed many times
// takes no logarithm or exponential per node.
struct EmissionCache {
  int32_t maxDepth = -1;
  std::vector<std::array<double, 2>> log;       // by depth * (depth + 1) / 2 + alt
  std::vector<std::array<double, 2>> relative;
};

EmissionCache emissionCacheOf(const ModelParams& model, int32_t maxDepth);

// Emissions over their larger one.
std::array<double, 2> relativeEmission(const std::array<double, 2>& em);

// The emissions of one node's counts, from the cache where it holds their
// depth.
inline void cachedEmission(const EmissionCache& cache, const ModelParams& model, int64_t cRef, int64_t cAlt,
                           std::array<double, 2>& log, std::array<double, 2>& relative) {
  const int64_t depth = cRef + cAlt;
  if (cRef >= 0 && cAlt >= 0 && depth <= cache.maxDepth) {
    const auto at = static_cast<size_t>(depth * (depth + 1) / 2 + cAlt);
    log = cache.log[at];
    relative = cache.relative[at];
  } else {
    log = emissionOf(model, cRef, cAlt);
    relative = relativeEmission(log);
  }
}

// A run of nodes in one decoded state.
struct DecodedRun {
  size_t first;
  size_t last;
  int state;     // 0 stateRef, 1 stateAlt
  double score;  // as hapsweep scores a segment in _viSegInfo.txt
};

// The buffers of one decoding, kept between the replays of a cell so that
// they are allocated once.
struct DecodingScratch {
  std::vector<std::array<double, 2>> log, relative, forward;
  std::vector<double> switchProbability;
  std::vector<uint8_t> pointers;
  std::vector<int> states;
  std::vector<DecodedRun> runs;
};

// Decodes the chain's counts as the run does (the Viterbi path of the run's
// model and its segment scores, then the forward-backward posterior of each
// switch) and keeps the crossovers that pass the rules' filters, each with
// its switch density. The cache holds the rules' model's emissions (deeper
// nodes are computed); the posterior is worked out only when a switch
// passes the filters that need none.
std::vector<CalledCrossover> passCrossovers(const LayoutChain& chain, const DecodingRules& rules,
                                            const EmissionCache& cache, DecodingScratch& scratch);
std::vector<CalledCrossover> passCrossovers(const LayoutChain& chain, const DecodingRules& rules);

// The same on emissions already in scratch.log and scratch.relative, one
// pair per node of the chain (whose counts are then not read).
std::vector<CalledCrossover> passCrossoversOfEmissions(const LayoutChain& chain, const DecodingRules& rules,
                                                       DecodingScratch& scratch);

}  // namespace hapsweep
