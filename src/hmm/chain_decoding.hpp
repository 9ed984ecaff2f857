#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hmm/chains.hpp"
#include "hmm/forward_backward.hpp"

namespace hapsweep {

// The Viterbi decoding of one cell's chain held whole, as the report decodes
// again: the forward step and the tie rules of addViNode and finalState, so
// that the run's model gives the run's states. An empty chain gives none.
std::vector<SeqState> viterbiPath(std::span<const ChainObservation> chain, const ModelParams& model);

// One run of equal states of a decoded chain: nodes firstNode..lastNode.
struct DecodedSegment {
  size_t firstNode;
  size_t lastNode;
  SeqState state;
  // The log-likelihood of its nodes under its state minus that under the
  // other one, with ln p on the decoded side and ln(1 - p) on the other for
  // the crossover at each of its bounds (as _viSegInfo.txt scores them).
  double score;
};

// The segments of a decoded chain, start to end.
std::vector<DecodedSegment> decodedSegments(std::span<const ChainObservation> chain, const std::vector<SeqState>& states,
                                            const ModelParams& model);

// The model of the reads where a doublet's two paths differ: both thetas
// the mean of the model's two, tabulated.
ModelParams mixedModelOf(const ModelParams& model);

// The noise levels at which a cell's evidence for a doublet is weighed:
// the cell's own model, the cells' common one and that one with half its
// noise. A doublet's mixed alleles raise its own fitted noise, which then
// explains them on one path; either model's likelihood is taken at its
// best level, so that neither gets the other's noise.
constexpr size_t kDoubletNoiseLevels = 3;

struct DoubletModels {
  std::array<ModelParams, kDoubletNoiseLevels> levels;  // tabulated
  ModelParams mixed;                                    // mixedModelOf(levels[0])
};

DoubletModels doubletModelsOf(const ModelParams& cell, double thetaRef, double thetaAlt);

// ln P(all reads of the chain) on one path: forwardBackward's logLikelihood
// without the backward pass.
double onePathLogLikelihood(std::span<const ChainObservation> chain, const ModelParams& model);

// One path's and two paths' log-likelihoods of a chain at each noise level.
struct PathLikelihoods {
  std::array<double, kDoubletNoiseLevels> one{};
  std::array<double, kDoubletNoiseLevels> two{};
};

PathLikelihoods pathLikelihoods(std::span<const ChainObservation> chain, const DoubletModels& models);

// ln P(all reads of the chain) when the barcode holds two gametes: two paths
// that switch independently, each by the model's switch law, starting in
// either state with probability 0.5. Where the two paths are equal the
// reads follow `model`, where they differ `mixed` (mixedModelOf(model)).
// Against forwardBackward's logLikelihood, the evidence for a doublet.
double twoPathLogLikelihood(std::span<const ChainObservation> chain, const ModelParams& model,
                            const ModelParams& mixed);

}  // namespace hapsweep
