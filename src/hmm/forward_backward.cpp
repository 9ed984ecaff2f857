#include "hmm/forward_backward.hpp"

#include <algorithm>
#include <cmath>

namespace hapsweep {
namespace {

using Pair = std::array<double, 2>;

// A node's emission probabilities over their larger one, and the log of that
// divisor: the ratio keeps thousands of reads from underflowing both states.
struct ScaledEmission {
  Pair relative;
  double logScale;
};

ScaledEmission scaledEmission(const ModelParams& model, const ChainObservation& node) {
  const Pair em = emissionOf(model, node.cRef, node.cAlt);
  const double top = std::max(em[0], em[1]);
  return {{std::exp(em[0] - top), std::exp(em[1] - top)}, top};
}

}  // namespace

// The scaled forward-backward: forward[k] is P(state k | reads 0..k), each
// step divided by its total norm[k], so that ln P(all reads) is the sum of
// the norms' logs and the emissions' scales; backward[k] is P(reads k+1.. |
// state k) over the product of the later norms. Their product is then the
// posterior, already summing to 1.
ChainPosterior forwardBackward(std::span<const ChainObservation> chain, const ModelParams& model) {
  ChainPosterior posterior;
  const size_t n = chain.size();
  if (n == 0) return posterior;
  std::vector<Pair> em(n), forward(n);
  std::vector<double> norm(n), switchP(n - 1);
  double logL = 0;
  for (size_t k = 0; k < n; ++k) {
    const ScaledEmission scaled = scaledEmission(model, chain[k]);
    em[k] = scaled.relative;
    logL += scaled.logScale;
  }
  for (size_t k = 0; k + 1 < n; ++k) switchP[k] = getTrans(chain[k].pos, chain[k + 1].pos, model.cmPmb);

  Pair f{0.5 * em[0][0], 0.5 * em[0][1]};
  for (size_t k = 0;; ++k) {
    norm[k] = f[0] + f[1];
    forward[k] = {f[0] / norm[k], f[1] / norm[k]};
    logL += std::log(norm[k]);
    if (k + 1 == n) break;
    const double p = switchP[k], q = 1 - p;
    const Pair& prev = forward[k];
    f = {(prev[0] * q + prev[1] * p) * em[k + 1][0], (prev[1] * q + prev[0] * p) * em[k + 1][1]};
  }
  posterior.logLikelihood = logL;

  posterior.state.resize(n);
  posterior.switchProbability.resize(n - 1);
  Pair backward{1, 1};
  posterior.state[n - 1] = forward[n - 1];
  for (size_t k = n - 1; k-- > 0;) {
    const double p = switchP[k], q = 1 - p;
    // The next node's emission times its backward value, over its norm.
    const Pair next{em[k + 1][0] * backward[0] / norm[k + 1], em[k + 1][1] * backward[1] / norm[k + 1]};
    backward = {q * next[0] + p * next[1], q * next[1] + p * next[0]};
    const Pair joint{forward[k][0] * backward[0], forward[k][1] * backward[1]};
    const double total = joint[0] + joint[1];
    posterior.state[k] = {joint[0] / total, joint[1] / total};
    const double switched = (forward[k][0] * p * next[1] + forward[k][1] * p * next[0]) / total;
    posterior.switchProbability[k] = std::min(1.0, switched);
  }
  return posterior;
}

}  // namespace hapsweep
