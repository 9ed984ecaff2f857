#include "genetics/replay.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "genetics/layout_decoding.hpp"

namespace hapsweep {
namespace {

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

double positionAtMorgans(const SimulationMap& map, double m) {
  auto it = std::upper_bound(map.morgans.begin(), map.morgans.end(), m);
  if (it == map.morgans.begin()) return map.edges.front();
  if (it == map.morgans.end()) return map.edges.back();
  const size_t j = static_cast<size_t>(it - map.morgans.begin());
  const double m0 = map.morgans[j - 1], m1 = map.morgans[j];
  const double share = m1 > m0 ? (m - m0) / (m1 - m0) : 0;
  return map.edges[j - 1] + share * (map.edges[j] - map.edges[j - 1]);
}

constexpr int32_t kReadByRead = 16;
// Reads drawn beforehand name their node's emissions by the entry of the
// cache, which holds every depth up to kReadByRead, in one byte.
static_assert(kReadByRead * (kReadByRead + 3) / 2 < 256);

// A read shows ALT when its uniform (53 random bits over 2^53) falls below
// theta: when the bits fall below ceil(theta 2^53), exactly. By haplotype.
std::array<uint64_t, 2> altBelow(const ReplayCell& cell) {
  return {static_cast<uint64_t>(std::ceil(std::clamp(cell.thetaREF, 0.0, 1.0) * 0x1.0p53)),
          static_cast<uint64_t>(std::ceil(std::clamp(cell.thetaALT, 0.0, 1.0) * 0x1.0p53))};
}

// The simulated haplotype along a chain's nodes, walked forward: it starts
// in `state` and switches at every crossover of `truth` at or before a
// node's position.
struct TruthWalk {
  const std::vector<double>& truth;
  int state;
  size_t next = 0;

  int at(int64_t pos) {
    while (next < truth.size() && truth[next] <= static_cast<double>(pos)) {
      state = 1 - state;
      ++next;
    }
    return state;
  }
};

// Draws the reads of one replay and puts their emissions straight into the
// decoding's buffers: node k shows the haplotype that the crossovers at or
// before its position leave.
void drawEmissions(const ReplayCell& cell, const std::vector<double>& truth, ReplayRandom& rng,
                   DecodingScratch& w) {
  const LayoutChain& chain = cell.chain;
  const size_t n = chain.nodes.size();
  w.log.resize(n);
  w.relative.resize(n);
  const std::array<uint64_t, 2> below = altBelow(cell);
  TruthWalk haplotype{truth, std::uniform_int_distribution<int>(0, 1)(rng)};
  for (size_t k = 0; k < n; ++k) {
    const int state = haplotype.at(chain.nodes[k].pos);
    const int32_t depth = cell.layout->depth[k];
    int64_t alt = 0;
    if (depth <= kReadByRead) {
      // One uniform per read: the binomial's setup costs more at these depths.
      for (int32_t read = 0; read < depth; ++read) alt += (rng() >> 11) < below[state];
    } else {
      alt = std::binomial_distribution<int64_t>(depth, state == 0 ? cell.thetaREF : cell.thetaALT)(rng);
    }
    cachedEmission(cell.cache, *cell.model, depth - alt, alt, w.log[k], w.relative[k]);
  }
}

// Whether every node shows the first node's haplotype: no node lies after
// an odd number of the crossovers (rising).
bool showsOneHaplotype(const LayoutChain& chain, const std::vector<double>& truth) {
  const auto nodeAtOrAfter = [&](double x) {
    return std::lower_bound(chain.nodes.begin(), chain.nodes.end(), x,
                            [](const ChainObservation& node, double at) { return static_cast<double>(node.pos) < at; });
  };
  for (size_t i = 0; i < truth.size(); i += 2) {
    const auto from = nodeAtOrAfter(truth[i]);
    if (from == chain.nodes.end()) return true;
    if (i + 1 == truth.size() || static_cast<double>(from->pos) < truth[i + 1]) return false;
  }
  return true;
}

// The emissions of one replay from reads drawn beforehand for both
// haplotypes, copied from the cache stretch by stretch between the
// crossovers.
void readEmissions(const ReplayCell& cell, const std::vector<double>& truth, const ReplayReads& reads,
                   size_t replicate, DecodingScratch& w) {
  const LayoutChain& chain = cell.chain;
  const size_t n = chain.nodes.size();
  w.log.resize(n);
  w.relative.resize(n);
  const uint8_t* entry = reads.entry.data() + replicate * n * 2;
  const auto* log = cell.cache.log.data();
  const auto* relative = cell.cache.relative.data();
  size_t state = reads.start[replicate];
  size_t k = 0;
  const auto copyUntil = [&](double end) {
    for (; k < n && static_cast<double>(chain.nodes[k].pos) < end; ++k) {
      const uint8_t e = entry[2 * k + state];
      w.log[k] = log[e];
      w.relative[k] = relative[e];
    }
  };
  for (size_t c = 0; c < truth.size() && k < n; ++c) {
    copyUntil(truth[c]);
    state = 1 - state;
  }
  copyUntil(std::numeric_limits<double>::infinity());
}

ReplayRandom readStreamOf(uint64_t seed, int64_t cell) {
  return ReplayRandom(mix(seed) ^ mix(static_cast<uint64_t>(cell) + 1));
}

// The depths whose emissions a cell's cache holds: all of its own up to a
// bound that keeps the cache small (deeper nodes are computed).
int32_t cachedDepth(const CellLayout& layout) {
  int32_t deepest = 0;
  for (int32_t d : layout.depth) deepest = std::max(deepest, d);
  return std::min(deepest, 32);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

ReplayRandom::ReplayRandom(uint64_t seed) {
  for (uint64_t& word : s) word = seed = mix(seed);
}

uint64_t ReplayRandom::operator()() {
  const uint64_t result = rotl(s[1] * 5, 7) * 9;
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

SimulationMap simulationMapOf(int64_t length, int64_t windowBp, const std::vector<double>& morgansByWindow) {
  SimulationMap map;
  map.edges.push_back(0.5);
  map.morgans.push_back(0);
  for (size_t k = 0; k < morgansByWindow.size(); ++k) {
    const double end = std::min(static_cast<double>((static_cast<int64_t>(k) + 1) * windowBp),
                                static_cast<double>(length)) + 0.5;
    map.edges.push_back(end);
    map.morgans.push_back(map.morgans.back() + std::max(0.0, morgansByWindow[k]));
  }
  return map;
}

std::vector<double> renewalCrossovers(const SimulationMap& map, double nu, ReplayRandom& rng) {
  std::vector<double> at;
  fillRenewalCrossovers(map, nu, rng, at);
  return at;
}

void fillRenewalCrossovers(const SimulationMap& map, double nu, ReplayRandom& rng, std::vector<double>& at) {
  const double total = map.morgans.back();
  at.clear();  // in Morgans, then turned into positions
  if (!(total > 0)) return;
  if (std::abs(nu - 1) < 1e-9) {
    const int64_t k = std::poisson_distribution<int64_t>(total)(rng);
    std::uniform_real_distribution<double> u(0, total);
    for (int64_t i = 0; i < k; ++i) at.push_back(u(rng));
    std::sort(at.begin(), at.end());
  } else {
    // The spacing that holds the chromosome's start is length-biased,
    // gamma(nu + 1); the start lies evenly inside it.
    std::gamma_distribution<double> biased(nu + 1, 1 / nu), spacing(nu, 1 / nu);
    double x = biased(rng) * std::uniform_real_distribution<double>(0, 1)(rng);
    while (x < total) {
      at.push_back(x);
      x += spacing(rng);
    }
  }
  for (double& m : at) m = positionAtMorgans(map, m);
}

ReplayCell replayCellOf(const CellChromosome& cell, const DecodingRules& rules, const TransitionTable* table) {
  ReplayCell r;
  r.cell = cell.cell;
  r.layout = &cell.layout;
  // A cell decoded under a model of its own is replayed under it: its
  // reads drawn with its thetas, its chain decoded with its emissions.
  r.rules = &rules;
  r.model = cell.model ? cell.model : &rules.model;
  r.thetaREF = cell.model ? cell.model->thetaREF : rules.thetaREF;
  r.thetaALT = cell.model ? cell.model->thetaALT : rules.thetaALT;
  r.chain = layoutChainOf(cell.layout, *r.model, table);
  r.cache = emissionCacheOf(*r.model, cachedDepth(cell.layout));
  return r;
}

ReplayReads replayReadsOf(const ReplayCell& cell, int replicates, uint64_t seed) {
  ReplayReads reads;
  const std::vector<int32_t>& depth = cell.layout->depth;
  if (std::any_of(depth.begin(), depth.end(), [](int32_t d) { return d > kReadByRead; })) return reads;
  // The draws of drawEmissions, each read counted under both haplotypes.
  const std::array<uint64_t, 2> below = altBelow(cell);
  ReplayRandom rng = readStreamOf(seed, cell.cell);
  reads.entry.reserve(static_cast<size_t>(std::max(replicates, 0)) * depth.size() * 2);
  for (int r = 0; r < replicates; ++r) {
    reads.start.push_back(static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 1)(rng)));
    for (int32_t d : depth) {
      // The cache's entry of d reads with alt of them ALT: d (d + 1) / 2 + alt.
      const auto first = static_cast<uint8_t>(d * (d + 1) / 2);
      uint8_t entry[2] = {first, first};
      for (int32_t read = 0; read < d; ++read) {
        const uint64_t bits = rng() >> 11;
        entry[0] = static_cast<uint8_t>(entry[0] + (bits < below[0]));
        entry[1] = static_cast<uint8_t>(entry[1] + (bits < below[1]));
      }
      reads.entry.push_back(entry[0]);
      reads.entry.push_back(entry[1]);
    }
  }
  DecodingScratch scratch;
  for (size_t r = 0; r < reads.start.size(); ++r) {
    readEmissions(cell, {}, reads, r, scratch);
    reads.unswitched.push_back(passCrossoversOfEmissions(cell.chain, *cell.rules, scratch));
  }
  return reads;
}

void replayEach(const ReplayCell& cell, const SimulationMap& map, double nu, int replicates, uint64_t seed,
                const ReplayReads* reads, DecodingScratch& scratch, const ReplayVisitor& each) {
  // Crossovers and reads from streams of their own: the reads take the
  // same number of draws at every node whatever the crossovers, so that
  // replays of one seed under different maps or shapes differ by the
  // crossovers alone.
  ReplayRandom crossoverRng(seed ^ mix(static_cast<uint64_t>(cell.cell) + 1));
  ReplayRandom readRng = readStreamOf(seed, cell.cell);
  const bool drawn = reads && reads->start.size() >= static_cast<size_t>(std::max(replicates, 0));
  std::vector<double> truth;
  for (int r = 0; r < replicates; ++r) {
    fillRenewalCrossovers(map, nu, crossoverRng, truth);
    if (drawn) {
      if (showsOneHaplotype(cell.chain, truth)) {
        each(truth, reads->unswitched[static_cast<size_t>(r)]);
        continue;
      }
      readEmissions(cell, truth, *reads, static_cast<size_t>(r), scratch);
    } else {
      drawEmissions(cell, truth, readRng, scratch);
    }
    each(truth, passCrossoversOfEmissions(cell.chain, *cell.rules, scratch));
  }
}

}  // namespace hapsweep
