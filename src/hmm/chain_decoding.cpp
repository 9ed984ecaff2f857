#include "hmm/chain_decoding.hpp"

#include <algorithm>
#include <cmath>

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

double onePathLogLikelihood(std::span<const ChainObservation> chain, const ModelParams& model) {
  if (chain.empty()) return 0;
  std::array<double, 2> f{0.5, 0.5};
  double logL = 0;
  for (size_t k = 0; k < chain.size(); ++k) {
    if (k > 0) {
      const double p = getTrans(chain[k - 1].pos, chain[k].pos, model.cmPmb), q = 1 - p;
      f = {f[0] * q + f[1] * p, f[0] * p + f[1] * q};
    }
    const auto em = emissionOf(model, chain[k].cRef, chain[k].cAlt);
    const double top = std::max(em[0], em[1]);
    f = {f[0] * std::exp(em[0] - top), f[1] * std::exp(em[1] - top)};
    const double norm = f[0] + f[1];
    f = {f[0] / norm, f[1] / norm};
    logL += top + std::log(norm);
  }
  return logL;
}

PathLikelihoods pathLikelihoods(std::span<const ChainObservation> chain, const DoubletModels& models) {
  PathLikelihoods out;
  for (size_t l = 0; l < kDoubletNoiseLevels; ++l) {
    out.one[l] = onePathLogLikelihood(chain, models.levels[l]);
    out.two[l] = twoPathLogLikelihood(chain, models.levels[l], models.mixed);
  }
  return out;
}

double twoPathLogLikelihood(std::span<const ChainObservation> chain, const ModelParams& model,
                            const ModelParams& mixed) {
  if (chain.empty()) return 0;
  // Three states: both paths REF, the paths differing, both ALT.
  std::array<double, 3> f{0.25, 0.5, 0.25};
  double logL = 0;
  for (size_t k = 0; k < chain.size(); ++k) {
    if (k > 0) {
      const double p = getTrans(chain[k - 1].pos, chain[k].pos, model.cmPmb), q = 1 - p;
      f = {f[0] * q * q + f[1] * p * q + f[2] * p * p,
           f[0] * 2 * p * q + f[1] * (p * p + q * q) + f[2] * 2 * p * q,
           f[0] * p * p + f[1] * p * q + f[2] * q * q};
    }
    const auto em = emissionOf(model, chain[k].cRef, chain[k].cAlt);
    const double mix = emissionOf(mixed, chain[k].cRef, chain[k].cAlt)[0];
    const double top = std::max({em[0], em[1], mix});
    f = {f[0] * std::exp(em[0] - top), f[1] * std::exp(mix - top), f[2] * std::exp(em[1] - top)};
    const double norm = f[0] + f[1] + f[2];
    f = {f[0] / norm, f[1] / norm, f[2] / norm};
    logL += top + std::log(norm);
  }
  return logL;
}

}  // namespace hapsweep
