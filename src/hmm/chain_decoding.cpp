#include "hmm/chain_decoding.hpp"

#include <algorithm>
#include <cmath>

#include "hmm/log_product.hpp"

namespace hapsweep {

std::vector<SeqState> viterbiPath(std::span<const ChainObservation> chain, const ModelParams& model) {
  const size_t n = chain.size();
  std::vector<SeqState> states(n);
  if (n == 0) return states;
  std::vector<uint8_t> pointers(n, 0);
  const auto first = emissionOf(model, chain[0].cRef, chain[0].cAlt);
  const double logHalf = std::log(0.5);
  std::array<double, 2> score{logHalf + first[stateRef], logHalf + first[stateAlt]};
  for (size_t k = 1; k < n; ++k) {
    const auto em = emissionOf(model, chain[k].cRef, chain[k].cAlt);
    const auto trans = logTransitions(getTrans(chain[k - 1].pos, chain[k].pos, model.cmPmb));
    pointers[k] = forwardStep(score, em, trans);
  }
  SeqState s = score[stateRef] > score[stateAlt] ? stateRef : stateAlt;
  for (size_t k = n; k-- > 0;) {
    states[k] = s;
    s = (pointers[k] >> s) & 1 ? stateAlt : stateRef;
  }
  return states;
}

std::vector<DecodedSegment> decodedSegments(std::span<const ChainObservation> chain, const std::vector<SeqState>& states,
                                            const ModelParams& model) {
  std::vector<DecodedSegment> out;
  const size_t n = chain.size();
  size_t first = 0;
  while (first < n) {
    size_t last = first;
    while (last + 1 < n && states[last + 1] == states[first]) ++last;
    const SeqState s = states[first];
    const SeqState other = s == stateRef ? stateAlt : stateRef;
    double decoded = 0, alternative = 0;
    for (size_t k = first; k <= last; ++k) {
      const auto em = emissionOf(model, chain[k].cRef, chain[k].cAlt);
      decoded += em[s];
      alternative += em[other];
    }
    const auto bound = [&](size_t a, size_t b) {
      const auto trans = logTransitions(getTrans(chain[a].pos, chain[b].pos, model.cmPmb));
      decoded += trans.logSwitch;
      alternative += trans.logStay;
    };
    if (first > 0) bound(first - 1, first);
    if (last + 1 < n) bound(last, last + 1);
    out.push_back({first, last, s, decoded - alternative});
    first = last + 1;
  }
  return out;
}

ModelParams mixedModelOf(const ModelParams& model) {
  ModelParams mixed = model;
  mixed.thetaREF = mixed.thetaALT = (model.thetaREF + model.thetaALT) / 2;
  tabulateEmissions(mixed);
  return mixed;
}

DoubletModels doubletModelsOf(const ModelParams& cell, double thetaRef, double thetaAlt) {
  DoubletModels out;
  out.levels[0] = cell;
  const auto level = [&](double noiseShare) {
    ModelParams m = cell;
    m.thetaREF = thetaRef * noiseShare;
    m.thetaALT = 1 - (1 - thetaAlt) * noiseShare;
    tabulateEmissions(m);
    return m;
  };
  out.levels[1] = level(1.0);
  out.levels[2] = level(0.5);
  out.mixed = mixedModelOf(cell);
  return out;
}

namespace {

// The emissions a node's counts give at one noise level, over their larger
// one: the one path's two states, and the two paths' three (both REF, the
// paths differing, both ALT), with the logs of the divisors.
struct LevelEmissions {
  std::array<double, 2> one;
  double oneLog;
  std::array<double, 3> two;
  double twoLog;
};

LevelEmissions levelEmissions(const ModelParams& model, const ModelParams& mixed, int64_t cRef, int64_t cAlt) {
  const auto em = emissionOf(model, cRef, cAlt);
  const double mix = emissionOf(mixed, cRef, cAlt)[0];
  const double top = std::max(em[0], em[1]);
  const double top3 = std::max(top, mix);
  return {{std::exp(em[0] - top), std::exp(em[1] - top)},
          top,
          {std::exp(em[0] - top3), std::exp(mix - top3), std::exp(em[1] - top3)},
          top3};
}

// One level's one-path and two-path forward values along a chain.
struct LevelForward {
  std::array<double, 2> one{0.5, 0.5};
  std::array<double, 3> two{0.25, 0.5, 0.25};
  double oneScale = 0, twoScale = 0;  // the emissions' divisors, in logs
  LogProduct oneNorms, twoNorms;

  void step(double p, const LevelEmissions& e, bool first) {
    if (!first) {
      const double q = 1 - p;
      one = {one[0] * q + one[1] * p, one[0] * p + one[1] * q};
      two = {two[0] * q * q + two[1] * p * q + two[2] * p * p,
             two[0] * 2 * p * q + two[1] * (p * p + q * q) + two[2] * 2 * p * q,
             two[0] * p * p + two[1] * p * q + two[2] * q * q};
    }
    one = {one[0] * e.one[0], one[1] * e.one[1]};
    const double oneNorm = one[0] + one[1];
    one = {one[0] / oneNorm, one[1] / oneNorm};
    oneNorms.times(oneNorm);
    oneScale += e.oneLog;
    two = {two[0] * e.two[0], two[1] * e.two[1], two[2] * e.two[2]};
    const double twoNorm = two[0] + two[1] + two[2];
    two = {two[0] / twoNorm, two[1] / twoNorm, two[2] / twoNorm};
    twoNorms.times(twoNorm);
    twoScale += e.twoLog;
  }
};

}  // namespace

// Every level's one-path and two-path likelihoods in one walk along the
// chain: one switch probability per gap, and the exponentials of each count
// pair of few reads worked out once (at low coverage nearly every node is
// one of a handful of pairs).
PathLikelihoods pathLikelihoods(std::span<const ChainObservation> chain, const DoubletModels& models) {
  PathLikelihoods out;
  if (chain.empty()) return out;
  using NodeEmissions = std::array<LevelEmissions, kDoubletNoiseLevels>;
  std::array<int16_t, kTabulatedCounts * kTabulatedCounts> slot;  // into known, or -1
  slot.fill(-1);
  std::vector<NodeEmissions> known;
  const auto emissionsAt = [&](const ChainObservation& n) {
    NodeEmissions e;
    for (size_t l = 0; l < kDoubletNoiseLevels; ++l) e[l] = levelEmissions(models.levels[l], models.mixed, n.cRef, n.cAlt);
    return e;
  };
  // A reference, not a copy of the three levels' emissions per node; the
  // counts of many reads go through `scratch`.
  NodeEmissions scratch;
  const auto knownAt = [&](const ChainObservation& n) -> const NodeEmissions& {
    if (n.cRef < 0 || n.cAlt < 0 || n.cRef >= kTabulatedCounts || n.cAlt >= kTabulatedCounts) {
      scratch = emissionsAt(n);
      return scratch;
    }
    int16_t& at = slot[static_cast<size_t>(n.cRef * kTabulatedCounts + n.cAlt)];
    if (at < 0) {
      at = static_cast<int16_t>(known.size());
      known.push_back(emissionsAt(n));
    }
    return known[static_cast<size_t>(at)];
  };
  std::array<LevelForward, kDoubletNoiseLevels> levels;
  for (size_t k = 0; k < chain.size(); ++k) {
    const double p = k > 0 ? getTrans(chain[k - 1].pos, chain[k].pos, models.levels[0].cmPmb) : 0;
    const NodeEmissions& e = knownAt(chain[k]);
    for (size_t l = 0; l < kDoubletNoiseLevels; ++l) levels[l].step(p, e[l], k == 0);
  }
  for (size_t l = 0; l < kDoubletNoiseLevels; ++l) {
    out.one[l] = levels[l].oneScale + levels[l].oneNorms.total();
    out.two[l] = levels[l].twoScale + levels[l].twoNorms.total();
  }
  return out;
}

namespace {

// One level walked alone, without the memo: both likelihoods of the chain
// under `model`, the paths differing under `mixed`.
std::array<double, 2> levelLikelihoods(std::span<const ChainObservation> chain, const ModelParams& model,
                                       const ModelParams& mixed) {
  LevelForward f;
  for (size_t k = 0; k < chain.size(); ++k) {
    const double p = k > 0 ? getTrans(chain[k - 1].pos, chain[k].pos, model.cmPmb) : 0;
    f.step(p, levelEmissions(model, mixed, chain[k].cRef, chain[k].cAlt), k == 0);
  }
  return {f.oneScale + f.oneNorms.total(), f.twoScale + f.twoNorms.total()};
}

}  // namespace

double onePathLogLikelihood(std::span<const ChainObservation> chain, const ModelParams& model) {
  return chain.empty() ? 0 : levelLikelihoods(chain, model, model)[0];
}

double twoPathLogLikelihood(std::span<const ChainObservation> chain, const ModelParams& model,
                            const ModelParams& mixed) {
  return chain.empty() ? 0 : levelLikelihoods(chain, model, mixed)[1];
}

}  // namespace hapsweep
