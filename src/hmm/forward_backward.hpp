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
  // P(node k shows a foreign molecule | all reads), by node; filled only
  // under a model with foreignShare above 0.
  std::vector<double> foreign;
};

// One step between neighbouring nodes of a chain with foreign reads: the
// haplotype switches with probability p (getTrans), and the source of the
// reads carries on with probability carry (exp(-d / fragmentBp)), else it
// is drawn afresh.
struct ForeignStep {
  double p;
  double carry;
};

// The steps of a chain under the model's cmPmb and fragmentBp, for the
// passes that run on one chain under several foreign shares.
std::vector<ForeignStep> foreignStepsOf(std::span<const ChainObservation> chain, const ModelParams& model);

// foreignStepsOf into `out`, its memory reused.
void foreignStepsInto(std::span<const ChainObservation> chain, const ModelParams& model, std::vector<ForeignStep>& out);

// Forward-backward in log space. Under a model with foreign reads the
// hidden state also holds the source of the node's reads (the cell's own
// molecule, or a foreign one of either haplotype), and the posteriors are
// those of the cell's haplotype with the source summed out. An empty chain
// gives empty vectors and a log-likelihood of 0. Positions that go backwards throw the Failure of
// getTrans ("Wrong order of snps", status 1). `steps`, when it holds one
// per gap, must be foreignStepsOf(chain, a model of the same cmPmb and
// fragmentBp); otherwise the steps are worked out.
ChainPosterior forwardBackward(std::span<const ChainObservation> chain, const ModelParams& model,
                               std::span<const ForeignStep> steps = {});

// Adds to `sum` P(the node shows a foreign molecule | all reads) of each of
// the chain's nodes, first to last: forwardBackward's foreign posteriors
// added up, without the rest of its posterior. Nothing for an empty chain or
// a model without foreign reads. (One sum over several chains is the same
// double whichever way it is built.)
void addForeignNodes(std::span<const ChainObservation> chain, const ModelParams& model, std::span<const ForeignStep> steps,
                     double& sum);

// The posterior that a switch lies in gap `gap` (between nodes gap and
// gap + 1) or in another gap of nodes from..to that lies within windowBp of
// it on both ends: the switch probabilities of those gaps summed, at most 1.
// Where a cell's SNPs lie close, the posterior of one switch spreads over
// several small gaps, each alone below any level, all of them together sure.
double switchPosteriorNear(std::span<const ChainObservation> chain, const std::vector<double>& switchProbability,
                           size_t from, size_t to, size_t gap, int64_t windowBp);

}  // namespace hapsweep
