#pragma once

#include <cstdint>
#include <vector>

#include "hmm/forward_backward.hpp"

namespace hapsweep {

// A stretch of the chromosome and the share of a switch's posterior in it.
// Positions are continuous: a switch between the SNPs at a and b lies at a
// point of (a, b); from == to is the point mass of a gap between two SNPs
// at the same position.
struct PosteriorPiece {
  double from;
  double to;
  double mass;
};

struct CredibleInterval {
  int64_t low;   // 1-based, inclusive
  int64_t high;
  std::vector<PosteriorPiece> pieces;  // inside [low, high], masses summing to 1
};

// The shortest stretch that holds `level` of the posterior of one switch
// whose probability is spread over the gaps between nodes firstNode and
// lastNode of the chain: gap k (nodes k, k + 1) holds switchProbability[k],
// spread along the gap by the model's switch law, the density of the first
// crossover after the earlier SNP given that there is one. The region's
// total, up to 1, is taken as the whole of the switch. A region without any mass
// gives the stretch between nodes `gap` and `gap + 1` with all mass there.
CredibleInterval credibleInterval(const std::vector<ChainObservation>& nodes, const std::vector<double>& switchProbability,
                                  size_t firstNode, size_t lastNode, size_t gap, double level, double cmPmb);

}  // namespace hapsweep
