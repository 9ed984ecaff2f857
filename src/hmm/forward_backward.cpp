#include "hmm/forward_backward.hpp"

#include <cmath>
#include <limits>

namespace hapsweep {
namespace {

double logSumExp(double a, double b) {
  if (a == -std::numeric_limits<double>::infinity()) return b;
  if (b == -std::numeric_limits<double>::infinity()) return a;
  const double top = std::max(a, b);
  return top + std::log1p(std::exp(-std::abs(a - b)));
}

using LogPair = std::array<double, 2>;

// The log transitions of each gap, from node k to node k + 1.
std::vector<LogTransitions> gapTransitions(std::span<const ChainObservation> chain, const ModelParams& model) {
  std::vector<LogTransitions> gaps;
  gaps.reserve(chain.size() - 1);
  for (size_t k = 0; k + 1 < chain.size(); ++k) {
    gaps.push_back(logTransitions(getTrans(chain[k].pos, chain[k + 1].pos, model.cmPmb)));
  }
  return gaps;
}

// forward[k][s] = ln P(reads of nodes 0..k, state k = s)
std::vector<LogPair> forwardPass(std::span<const ChainObservation> chain, const std::vector<LogPair>& em,
                                 const std::vector<LogTransitions>& gaps) {
  std::vector<LogPair> forward(chain.size());
  const double logHalf = std::log(0.5);
  forward[0] = {logHalf + em[0][0], logHalf + em[0][1]};
  for (size_t k = 1; k < chain.size(); ++k) {
    const LogPair& prev = forward[k - 1];
    const LogTransitions& t = gaps[k - 1];
    for (int s = 0; s < 2; ++s) {
      forward[k][s] = logSumExp(prev[s] + t.logStay, prev[1 - s] + t.logSwitch) + em[k][s];
    }
  }
  return forward;
}

// backward[k][s] = ln P(reads of nodes k+1.. | state k = s)
std::vector<LogPair> backwardPass(size_t nodes, const std::vector<LogPair>& em,
                                  const std::vector<LogTransitions>& gaps) {
  std::vector<LogPair> backward(nodes, LogPair{0, 0});
  for (size_t k = nodes - 1; k-- > 0;) {
    const LogPair& next = backward[k + 1];
    const LogTransitions& t = gaps[k];
    for (int s = 0; s < 2; ++s) {
      backward[k][s] = logSumExp(t.logStay + em[k + 1][s] + next[s], t.logSwitch + em[k + 1][1 - s] + next[1 - s]);
    }
  }
  return backward;
}

}  // namespace

ChainPosterior forwardBackward(std::span<const ChainObservation> chain, const ModelParams& model) {
  ChainPosterior posterior;
  if (chain.empty()) return posterior;
  std::vector<LogPair> em;
  em.reserve(chain.size());
  for (const ChainObservation& node : chain) em.push_back(emissionOf(model, node.cRef, node.cAlt));
  const auto gaps = gapTransitions(chain, model);
  const auto forward = forwardPass(chain, em, gaps);
  const auto backward = backwardPass(chain.size(), em, gaps);

  const LogPair& last = forward.back();
  const double logL = logSumExp(last[0], last[1]);
  posterior.logLikelihood = logL;
  posterior.state.reserve(chain.size());
  for (size_t k = 0; k < chain.size(); ++k) {
    const double ref = std::exp(forward[k][0] + backward[k][0] - logL);
    const double alt = std::exp(forward[k][1] + backward[k][1] - logL);
    posterior.state.push_back({ref / (ref + alt), alt / (ref + alt)});
  }
  posterior.switchProbability.reserve(gaps.size());
  for (size_t k = 0; k < gaps.size(); ++k) {
    // P(s_k = a, s_k+1 = 1 - a | reads), summed over a.
    double switched = 0;
    for (int a = 0; a < 2; ++a) {
      switched += std::exp(forward[k][a] + gaps[k].logSwitch + em[k + 1][1 - a] + backward[k + 1][1 - a] - logL);
    }
    posterior.switchProbability.push_back(std::min(1.0, switched));
  }
  return posterior;
}

}  // namespace hapsweep
