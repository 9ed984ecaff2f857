#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace hapsweep {

// The three model parameters of the run. A success of the binomial is a read
// that shows the ALT allele; thetaREF and thetaALT are its probability when
// the hidden state is REF and ALT. cmPmb is the genetic map density in
// centimorgans per megabase, the same along the whole chromosome.
struct ModelParams {
  double thetaREF = 0.1;
  double thetaALT = 0.9;
  double cmPmb = 0.1;
  // getEmission's answers for the small counts of nearly every chain node,
  // by cRef * kTabulatedCounts + cAlt; filled by tabulateEmissions, empty
  // until then (every emission is then computed).
  std::vector<std::array<double, 2>> emissions;
  // How a cell's reads at one SNP count. Reads of one cell at one SNP are
  // not independent (duplicates, one fragment over neighbouring SNPs,
  // molecules of other cells), so the report may count them as one vote,
  // or under a beta-binomial whose overdispersion rho lets a pile of
  // same-allele reads weigh little more than a few. hapsweep itself keeps
  // the binomial.
  enum class Emission : uint8_t { binomial, vote, betaBinomial };
  Emission emission = Emission::binomial;
  double overdispersion = 0.2;  // rho of the beta-binomial
  // Reads of molecules from other cells (ambient DNA): a node shows a
  // foreign molecule with probability foreignShare, whatever the cell's
  // haplotype, and the molecule shows either haplotype by halves. One
  // molecule covers neighbouring SNPs, so a node at distance d from the
  // last one continues its source with probability exp(-d / fragmentBp).
  // Only the forward-backward of the report uses it; 0 keeps the plain
  // two-state model.
  double foreignShare = 0;
  double fragmentBp = 0;
};

constexpr int64_t kTabulatedCounts = 16;

// Emission log-probabilities of one cell's counts at one SNP, indexed by
// state (element 0 stateRef, element 1 stateAlt): the binomial log-density of
// cAlt successes in cRef + cAlt reads. Thetas outside [0, 1] give NaN, a
// theta of 0 or 1 gives -inf where the counts cannot occur under it.
std::array<double, 2> getEmission(int64_t cRef, int64_t cAlt, double thetaRef, double thetaAlt);

// The emission of the model's kind: getEmission for the binomial; for a
// vote, that of one read of the majority allele (none on a tie); for the
// beta-binomial, its log-density with mean theta and overdispersion rho.
std::array<double, 2> modelEmission(const ModelParams& model, int64_t cRef, int64_t cAlt);

// Fills model.emissions from the model's thetas; they must not change later.
void tabulateEmissions(ModelParams& model);

// modelEmission: the very same doubles, looked up for counts below
// kTabulatedCounts once the model's emissions are tabulated.
inline std::array<double, 2> emissionOf(const ModelParams& model, int64_t cRef, int64_t cAlt) {
  if (!model.emissions.empty() && cRef >= 0 && cAlt >= 0 && cRef < kTabulatedCounts && cAlt < kTabulatedCounts) {
    return model.emissions[cRef * kTabulatedCounts + cAlt];
  }
  if (model.emission == ModelParams::Emission::binomial) return getEmission(cRef, cAlt, model.thetaREF, model.thetaALT);
  return modelEmission(model, cRef, cAlt);
}

// Probability of at least one crossover between the 1-based positions posA
// and posB (posA the earlier node), 1 - exp(-d * 1e-8 * cmPmb) with d in base
// pairs. Ends the run with "Wrong order of snps" (status 1) when
// posB < posA; equal positions give exactly 0. Not clamped: a negative cmPmb
// gives a negative p, a huge distance gives exactly 1.
double getTrans(int64_t posA, int64_t posB, double cmPmb);

// The log-transition pair of one step of a chain; the matrix is symmetric, so
// one switch probability serves both directions.
struct LogTransitions {
  double logSwitch;  // ln p
  double logStay;    // ln(1 - p)
};

LogTransitions logTransitions(double p);

}  // namespace hapsweep
