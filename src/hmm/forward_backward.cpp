#include "hmm/forward_backward.hpp"

#include <algorithm>
#include <cmath>

#include "hmm/log_product.hpp"

namespace hapsweep {
namespace {

using Pair = std::array<double, 2>;

// A node's emission probabilities over their larger one, and the log of that
// divisor: the ratio keeps thousands of reads from underflowing both states.
struct ScaledEmission {
  Pair relative;
  double logScale;
};

ScaledEmission scaledEmission(const ModelParams& model, int64_t cRef, int64_t cAlt) {
  const Pair em = emissionOf(model, cRef, cAlt);
  const double top = std::max(em[0], em[1]);
  return {{std::exp(em[0] - top), std::exp(em[1] - top)}, top};
}

// The scaled emissions of a chain's nodes, each count pair of few reads
// worked out once per chain: at low coverage nearly every node is one of a
// handful of pairs, and the exponentials were most of a node's cost.
struct ScaledEmissions {
  explicit ScaledEmissions(const ModelParams& m) : model(m) {}
  const ModelParams& model;
  // Read only where filled: left unset, not cleared for every chain.
  std::array<ScaledEmission, kTabulatedCounts * kTabulatedCounts> known;
  std::array<bool, kTabulatedCounts * kTabulatedCounts> filled{};

  ScaledEmission operator()(const ChainObservation& node) {
    if (node.cRef < 0 || node.cAlt < 0 || node.cRef >= kTabulatedCounts || node.cAlt >= kTabulatedCounts) {
      return scaledEmission(model, node.cRef, node.cAlt);
    }
    const auto at = static_cast<size_t>(node.cRef * kTabulatedCounts + node.cAlt);
    if (!filled[at]) {
      known[at] = scaledEmission(model, node.cRef, node.cAlt);
      filled[at] = true;
    }
    return known[at];
  }
};

// Each node's emissions over their larger one; the logs of those divisors
// are added to logL.
void relativeEmissions(std::span<const ChainObservation> chain, const ModelParams& model, double& logL,
                       std::vector<Pair>& em) {
  em.resize(chain.size());
  ScaledEmissions scaledEmissions(model);
  for (size_t k = 0; k < chain.size(); ++k) {
    const ScaledEmission scaled = scaledEmissions(chain[k]);
    em[k] = scaled.relative;
    logL += scaled.logScale;
  }
}

// The states of a chain with foreign reads: the cell's haplotype h (0 REF,
// 1 ALT) times the source of the node's reads (0 the cell's own molecule,
// 1 a foreign one of haplotype REF, 2 one of haplotype ALT), at h * 3 + source.
using Six = std::array<double, 6>;

// The haplotype whose emission a state's reads follow.
constexpr int kShown[6] = {0, 0, 1, 1, 0, 1};

// sum over the sources s of a node of v[h][s] P(s -> s'), by h * 3 + s'.
Six carried(const Six& v, const std::array<double, 3>& fresh, double carry) {
  Six out{};
  for (int h = 0; h < 2; ++h) {
    const double all = v[h * 3] + v[h * 3 + 1] + v[h * 3 + 2];
    for (int s = 0; s < 3; ++s) out[h * 3 + s] = carry * v[h * 3 + s] + (1 - carry) * fresh[s] * all;
  }
  return out;
}

// sum over the haplotypes h of v[h][s] P(h -> h'), by h' * 3 + s.
Six switched(const Six& v, double p) {
  Six out{};
  for (int s = 0; s < 3; ++s) {
    out[s] = (1 - p) * v[s] + p * v[3 + s];
    out[3 + s] = (1 - p) * v[3 + s] + p * v[s];
  }
  return out;
}

Six withEmission(const Six& v, const Pair& em) {
  Six out{};
  for (int x = 0; x < 6; ++x) out[x] = v[x] * em[kShown[x]];
  return out;
}

double total(const Six& v) {
  double t = 0;
  for (double x : v) t += x;
  return t;
}

}  // namespace

void foreignStepsInto(std::span<const ChainObservation> chain, const ModelParams& model, std::vector<ForeignStep>& out) {
  out.resize(chain.empty() ? 0 : chain.size() - 1);
  for (size_t k = 0; k < out.size(); ++k) {
    const double d = static_cast<double>(chain[k + 1].pos - chain[k].pos);
    const double carry = model.fragmentBp > 0 ? std::exp(-d / model.fragmentBp) : 0.0;
    out[k] = {getTrans(chain[k].pos, chain[k + 1].pos, model.cmPmb), carry};
  }
}

namespace {

// The forward pass of a chain with foreign reads, scaled as the two-state
// one, into buffers that a thread reuses from chain to chain.
struct SixPass {
  std::array<double, 3> fresh{};
  std::vector<Pair> em;
  std::vector<ForeignStep> ownSteps;
  std::span<const ForeignStep> steps;  // the caller's, or ownSteps
  std::vector<Six> forward;
  std::vector<double> norm;
  double logLikelihood = 0;
};

void sixForward(std::span<const ChainObservation> chain, const ModelParams& model, std::span<const ForeignStep> steps,
                SixPass& pass) {
  const size_t n = chain.size();
  const double c = std::clamp(model.foreignShare, 0.0, 1.0);
  pass.fresh = {1 - c, c / 2, c / 2};
  double logL = 0;
  relativeEmissions(chain, model, logL, pass.em);
  if (steps.size() + 1 == n) {
    pass.steps = steps;
  } else {
    foreignStepsInto(chain, model, pass.ownSteps);
    pass.steps = pass.ownSteps;
  }
  pass.forward.resize(n);
  pass.norm.resize(n);
  LogProduct norms;
  Six f{};
  for (int x = 0; x < 6; ++x) f[x] = 0.5 * pass.fresh[x % 3];
  f = withEmission(f, pass.em[0]);
  for (size_t k = 0;; ++k) {
    pass.norm[k] = total(f);
    for (int x = 0; x < 6; ++x) pass.forward[k][x] = f[x] / pass.norm[k];
    norms.times(pass.norm[k]);
    if (k + 1 == n) break;
    f = withEmission(switched(carried(pass.forward[k], pass.fresh, pass.steps[k].carry), pass.steps[k].p),
                     pass.em[k + 1]);
  }
  pass.logLikelihood = logL + norms.total();
}

// The backward pass: keep(k, joint of node k) from the last node to the
// first, and switchAt(k, the switch's mass, joint of node k) for each gap
// when the caller wants the switches.
template <bool kSwitches, typename Keep, typename SwitchAt>
void sixBackward(const SixPass& pass, Keep keep, SwitchAt switchAt) {
  const size_t n = pass.forward.size();
  const auto& fresh = pass.fresh;
  Six backward;
  backward.fill(1);
  keep(n - 1, pass.forward[n - 1]);
  for (size_t k = n - 1; k-- > 0;) {
    const ForeignStep& step = pass.steps[k];
    Six next = withEmission(backward, pass.em[k + 1]);
    for (double& x : next) x /= pass.norm[k + 1];
    // Backward: the transposed steps, the haplotype's then the source's.
    const Six moved = switched(next, step.p);
    for (int h = 0; h < 2; ++h) {
      double drawn = 0;
      for (int s = 0; s < 3; ++s) drawn += fresh[s] * moved[h * 3 + s];
      for (int s = 0; s < 3; ++s) backward[h * 3 + s] = step.carry * moved[h * 3 + s] + (1 - step.carry) * drawn;
    }
    Six joint{};
    for (int x = 0; x < 6; ++x) joint[x] = pass.forward[k][x] * backward[x];
    keep(k, joint);
    if constexpr (kSwitches) {
      // The switch's share: forward through the source step, then the
      // haplotype moved, against the next node's evidence.
      const Six source = carried(pass.forward[k], fresh, step.carry);
      double switchedMass = 0;
      for (int s = 0; s < 3; ++s) switchedMass += step.p * (source[s] * next[3 + s] + source[3 + s] * next[s]);
      switchAt(k, switchedMass, joint);
    }
  }
}

// P(a foreign molecule | all reads) of a node from its joint.
double foreignOf(const Six& joint) {
  const double all = total(joint);
  return (all - joint[0] - joint[3]) / all;
}

ChainPosterior foreignForwardBackward(std::span<const ChainObservation> chain, const ModelParams& model,
                                      std::span<const ForeignStep> steps) {
  thread_local SixPass pass;
  sixForward(chain, model, steps, pass);
  ChainPosterior posterior;
  const size_t n = chain.size();
  posterior.logLikelihood = pass.logLikelihood;
  posterior.state.resize(n);
  posterior.foreign.resize(n);
  posterior.switchProbability.resize(n - 1);
  const auto keep = [&](size_t k, const Six& joint) {
    const double all = total(joint);
    const double alt = joint[3] + joint[4] + joint[5];
    posterior.state[k] = {1 - alt / all, alt / all};
    posterior.foreign[k] = foreignOf(joint);
  };
  const auto switchAt = [&](size_t k, double mass, const Six& joint) {
    posterior.switchProbability[k] = std::min(1.0, mass / total(joint));
  };
  sixBackward<true>(pass, keep, switchAt);
  return posterior;
}

}  // namespace

// The scaled forward-backward: forward[k] is P(state k | reads 0..k), each
// step divided by its total norm[k], so that ln P(all reads) is the sum of
// the norms' logs and the emissions' scales; backward[k] is P(reads k+1.. |
// state k) over the product of the later norms. Their product is then the
// posterior, already summing to 1.
std::vector<ForeignStep> foreignStepsOf(std::span<const ChainObservation> chain, const ModelParams& model) {
  std::vector<ForeignStep> out;
  foreignStepsInto(chain, model, out);
  return out;
}

ChainPosterior forwardBackward(std::span<const ChainObservation> chain, const ModelParams& model,
                               std::span<const ForeignStep> steps) {
  ChainPosterior posterior;
  const size_t n = chain.size();
  if (n == 0) return posterior;
  if (model.foreignShare > 0) return foreignForwardBackward(chain, model, steps);
  double logL = 0;
  std::vector<Pair> em;
  relativeEmissions(chain, model, logL, em);
  std::vector<Pair> forward(n);
  std::vector<double> norm(n), switchP(n - 1);
  LogProduct norms;
  for (size_t k = 0; k + 1 < n; ++k) switchP[k] = getTrans(chain[k].pos, chain[k + 1].pos, model.cmPmb);

  Pair f{0.5 * em[0][0], 0.5 * em[0][1]};
  for (size_t k = 0;; ++k) {
    norm[k] = f[0] + f[1];
    forward[k] = {f[0] / norm[k], f[1] / norm[k]};
    norms.times(norm[k]);
    if (k + 1 == n) break;
    const double p = switchP[k], q = 1 - p;
    const Pair& prev = forward[k];
    f = {(prev[0] * q + prev[1] * p) * em[k + 1][0], (prev[1] * q + prev[0] * p) * em[k + 1][1]};
  }
  posterior.logLikelihood = logL + norms.total();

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

void addForeignNodes(std::span<const ChainObservation> chain, const ModelParams& model, std::span<const ForeignStep> steps,
                     double& sum) {
  if (chain.empty() || !(model.foreignShare > 0)) return;
  thread_local SixPass pass;
  sixForward(chain, model, steps, pass);
  thread_local std::vector<double> foreign;
  foreign.resize(chain.size());
  sixBackward<false>(pass, [&](size_t k, const Six& joint) { foreign[k] = foreignOf(joint); },
                     [](size_t, double, const Six&) {});
  for (double p : foreign) sum += p;
}

double switchPosteriorNear(std::span<const ChainObservation> chain, const std::vector<double>& switchProbability,
                           size_t from, size_t to, size_t gap, int64_t windowBp) {
  const int64_t low = chain[gap].pos - windowBp;
  const int64_t high = chain[gap + 1].pos + windowBp;
  double sum = switchProbability[gap];
  for (size_t k = gap; k-- > from && chain[k].pos >= low;) sum += switchProbability[k];
  for (size_t k = gap + 1; k < to && chain[k + 1].pos <= high; ++k) sum += switchProbability[k];
  return std::min(sum, 1.0);
}

}  // namespace hapsweep
