#include "hmm/model.hpp"

#include <Rmath.h>

#include <cmath>

#include "common/failure.hpp"

namespace hapsweep {

std::array<double, 2> getEmission(int64_t cRef, int64_t cAlt, double thetaRef, double thetaAlt) {
  const auto successes = static_cast<double>(cAlt);
  const auto reads = static_cast<double>(cRef + cAlt);
  return {dbinom(successes, reads, thetaRef, 1), dbinom(successes, reads, thetaAlt, 1)};
}

namespace {

double betaBinomial(double k, double n, double theta, double rho) {
  const double scale = (1 - rho) / rho;
  const double a = theta * scale, b = (1 - theta) * scale;
  return lchoose(n, k) + lbeta(k + a, n - k + b) - lbeta(a, b);
}

}  // namespace

std::array<double, 2> modelEmission(const ModelParams& model, int64_t cRef, int64_t cAlt) {
  switch (model.emission) {
    case ModelParams::Emission::binomial: break;
    case ModelParams::Emission::vote:
      if (cAlt > cRef) return {std::log(model.thetaREF), std::log(model.thetaALT)};
      if (cRef > cAlt) return {std::log1p(-model.thetaREF), std::log1p(-model.thetaALT)};
      return {0, 0};
    case ModelParams::Emission::betaBinomial: {
      const auto k = static_cast<double>(cAlt), n = static_cast<double>(cRef + cAlt);
      const double rho = model.overdispersion;
      return {betaBinomial(k, n, model.thetaREF, rho), betaBinomial(k, n, model.thetaALT, rho)};
    }
  }
  return getEmission(cRef, cAlt, model.thetaREF, model.thetaALT);
}

void tabulateEmissions(ModelParams& model) {
  model.emissions.clear();
  model.emissions.reserve(kTabulatedCounts * kTabulatedCounts);
  if (model.emission == ModelParams::Emission::vote) {
    // Three answers in all, by the majority allele: worked out once (the
    // report tabulates the models of every cell several times).
    const std::array<double, 2> alt = modelEmission(model, 0, 1), ref = modelEmission(model, 1, 0);
    const std::array<double, 2> tie = modelEmission(model, 0, 0);
    for (int64_t cRef = 0; cRef < kTabulatedCounts; ++cRef) {
      for (int64_t cAlt = 0; cAlt < kTabulatedCounts; ++cAlt) {
        model.emissions.push_back(cAlt > cRef ? alt : cRef > cAlt ? ref : tie);
      }
    }
    return;
  }
  for (int64_t cRef = 0; cRef < kTabulatedCounts; ++cRef) {
    for (int64_t cAlt = 0; cAlt < kTabulatedCounts; ++cAlt) {
      model.emissions.push_back(modelEmission(model, cRef, cAlt));
    }
  }
}

double getTrans(int64_t posA, int64_t posB, double cmPmb) {
  if (posB < posA) fail(1, "Wrong order of snps");
  const auto d = static_cast<double>(posB - posA);
  // 1e-8 turns bp x cM/Mb into Morgans, so -r is the expected number of
  // crossovers in the interval. The order of the products is kept as it is
  // because the scores built from p are printed to sixteen digits.
  const double r = ((-d) * 1e-8) * cmPmb;
  return 1 - std::exp(r);
}

LogTransitions logTransitions(double p) {
  // ln(1 - p) from p itself, not from exp(r): the printed scores depend on
  // the rounding of this very difference.
  return {std::log(p), std::log(1 - p)};
}

}  // namespace hapsweep
