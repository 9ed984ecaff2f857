#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "genetics/layout_decoding.hpp"
#include "genetics/records.hpp"

namespace hapsweep {

// A small fast generator for the replays (xoshiro256**), seeded through
// splitmix64.
struct ReplayRandom {
  using result_type = uint64_t;
  uint64_t s[4];
  explicit ReplayRandom(uint64_t seed);
  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return ~uint64_t{0}; }
  uint64_t operator()();
};

// A chromosome's genetic map as simulations use it: cumulative Morgans at
// rising edges in bp, from 0 at edges.front() to the whole length at
// edges.back(), linear in between.
struct SimulationMap {
  std::vector<double> edges;
  std::vector<double> morgans;
};

// The map of windows of windowBp from 0.5 to length + 0.5, window k holding
// morgansByWindow[k].
SimulationMap simulationMapOf(int64_t length, int64_t windowBp, const std::vector<double>& morgansByWindow);

// Crossover positions (continuous, rising) of one gamete: a stationary
// renewal process along the map with gamma spacings of shape nu and mean
// one Morgan; nu = 1 is the Poisson process, no interference.
std::vector<double> renewalCrossovers(const SimulationMap& map, double nu, ReplayRandom& rng);
void fillRenewalCrossovers(const SimulationMap& map, double nu, ReplayRandom& rng, std::vector<double>& at);

// A cell made ready for replays: the run's filters, the model and thetas it
// is replayed under, its layout as a chain with the transitions worked
// out, and its model's emissions; made once for all the models a chromosome
// is replayed under. The rules, the model and the layout are the caller's.
struct ReplayCell {
  int64_t cell = 0;
  const CellLayout* layout = nullptr;
  const DecodingRules* rules = nullptr;
  const ModelParams* model = nullptr;  // the cell's own, or the rules'
  double thetaREF = 0.01;              // ALT-read probabilities of its reads
  double thetaALT = 0.99;
  LayoutChain chain;
  EmissionCache cache;
};

ReplayCell replayCellOf(const CellChromosome& cell, const DecodingRules& rules,
                        const TransitionTable* table = nullptr);

// The reads of a cell's replays of one seed, drawn once for both
// haplotypes: a replay's reads take the same draws whatever its
// crossovers, which choose only which of the two counts each node shows.
// Empty where a node is deeper than the reads drawn one by one (its
// binomial's draws depend on the haplotype).
struct ReplayReads {
  std::vector<uint8_t> start;  // by replicate: the first node's haplotype
  // By replicate, node and haplotype: the entry of the cell's emission
  // cache that the node's reads take (its depth's first plus its ALT reads).
  std::vector<uint8_t> entry;
  // By replicate: the calls of its replay when every node shows the first
  // node's haplotype (no crossover between the nodes, or only pairs in one
  // gap). Many replays are such (about a third on a chromosome of one
  // Morgan); they all decode the same.
  std::vector<std::vector<CalledCrossover>> unswitched;
};

ReplayReads replayReadsOf(const ReplayCell& cell, int replicates, uint64_t seed);

// `replicates` replays of the cell on its own layout and read depths:
// crossovers from the map with shape nu, a random start haplotype, ALT
// reads drawn with the cell's thetas, then the run's decoding; each handed
// to `each` (the crossovers drawn, the calls) in buffers that the next
// replay reuses. The same seed gives the same replays whatever the
// threads, and the same reads' draws under any map and shape. The reads
// come from `reads` where it holds them (the replays are the same), else
// they are drawn. scratch holds the decoding's buffers, to be kept from
// one cell to the next.
using ReplayVisitor = std::function<void(const std::vector<double>& truth, const std::vector<CalledCrossover>& calls)>;
void replayEach(const ReplayCell& cell, const SimulationMap& map, double nu, int replicates, uint64_t seed,
                const ReplayReads* reads, DecodingScratch& scratch, const ReplayVisitor& each);

}  // namespace hapsweep
