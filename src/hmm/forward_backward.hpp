#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "hmm/model.hpp"

namespace hapsweep {

// One SNP at which a cell has reads, in the order of the cell's chain.
struct ChainObservation {
  int64_t pos;   // 1-based; not decreasing along the chain
  int64_t cRef;  // reads showing the REF base
  int64_t cAlt;  // reads showing the ALT base
};

// Posterior of one cell's chain under the model of the run: the same
// emissions and transitions as the Viterbi decoding, both states starting
// with probability 0.5.
struct ChainPosterior {
  // P(state of node k = s | all reads of the chain), by node, then by state
  // (element 0 stateRef, element 1 stateAlt); the pair sums to 1.
  std::vector<std::array<double, 2>> state;
  // P(state of node k != state of node k + 1 | all reads), for k below
  // nodes - 1.
  std::vector<double> switchProbability;
  double logLikelihood = 0;  // ln P(all reads of the chain)
};

// Forward-backward in log space. An empty chain gives empty vectors and a
// log-likelihood of 0. Positions that go backwards throw the Failure of
// getTrans ("Wrong order of snps", status 1).
ChainPosterior forwardBackward(std::span<const ChainObservation> chain, const ModelParams& model);

}  // namespace hapsweep
