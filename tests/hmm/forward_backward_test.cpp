/*
 * Compares forwardBackward with posteriors found by brute force, then checks its edge cases. Short
 * random chains are weighed path by path straight from getEmission and getTrans, giving state,
 * switch and foreign-read probabilities and the log likelihood without any recursion. A second
 * enumeration adds a hidden read source beside the haplotype. The remaining tests fix hand-worked
 * sums, empty and single-node chains, very deep and very long chains, and the failure on positions
 * out of order. Positions within a chain may be equal but must not decrease.
 */
#include "hmm/forward_backward.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "support/test_support.hpp"

namespace hapsweep {
namespace {

// Every one of the 2^n state paths, weighed by the model directly.
struct Enumerated {
  std::vector<std::array<double, 2>> state;
  std::vector<double> switchProbability;
  double logLikelihood;
};

Enumerated enumeratePaths(const std::vector<ChainObservation>& chain, const ModelParams& model) {
  const size_t n = chain.size();
  // There is one switch probability per gap, n - 1 in all, so the chain must not be empty: n - 1
  // is unsigned and would wrap.
  Enumerated out{std::vector<std::array<double, 2>>(n, {0, 0}), std::vector<double>(n - 1, 0), 0};
  double total = 0;
  for (uint32_t path = 0; path < (1u << n); ++path) {
    // Bit k of the path number is the state of node k, 0 for ref and 1 for alt; path 5 over three
    // nodes reads alt, ref, alt.
    auto stateAt = [&](size_t k) { return (path >> k) & 1u; };
    double logP = std::log(0.5);
    for (size_t k = 0; k < n; ++k) {
      logP += getEmission(chain[k].cRef, chain[k].cAlt, model.thetaREF, model.thetaALT)[stateAt(k)];
      if (k + 1 < n) {
        const double p = getTrans(chain[k].pos, chain[k + 1].pos, model.cmPmb);
        // At equal positions p is 0, so a switching path gets log(0) = minus infinity and a weight
        // of exactly 0, dropping out of the sums.
        logP += stateAt(k) == stateAt(k + 1) ? std::log(1 - p) : std::log(p);
      }
    }
    const double weight = std::exp(logP);
    total += weight;
    for (size_t k = 0; k < n; ++k) out.state[k][stateAt(k)] += weight;
    for (size_t k = 0; k + 1 < n; ++k) {
      if (stateAt(k) != stateAt(k + 1)) out.switchProbability[k] += weight;
    }
  }
  for (auto& s : out.state) s = {s[0] / total, s[1] / total};
  for (double& p : out.switchProbability) p /= total;
  out.logLikelihood = std::log(total);
  return out;
}

TEST(ForwardBackward, AgreesWithEveryPathEnumerated) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> reads(0, 3), gap(0, 4'000'000), length(1, 12);
  // The map lengths run from rare to frequent crossovers: at 40 a gap of 4 Mb gives p = 1 -
  // exp(-1.6) = 0.80, beyond one half.
  const ModelParams models[] = {{0.1, 0.9, 0.1, {}}, {0.05, 0.95, 5.0, {}}, {0.3, 0.6, 40.0, {}}};
  for (const ModelParams& model : models) {
    for (int trial = 0; trial < 30; ++trial) {
      std::vector<ChainObservation> chain;
      int64_t pos = 1000;
      const int n = length(random);
      for (int k = 0; k < n; ++k) {
        pos += trial % 5 == 0 ? 0 : gap(random);  // some chains with every position equal
        int cRef = reads(random), cAlt = reads(random);
        if (cRef + cAlt == 0) cAlt = 1;
        chain.push_back({pos, cRef, cAlt});
      }
      const ChainPosterior got = forwardBackward(chain, model);
      const Enumerated want = enumeratePaths(chain, model);
      ASSERT_EQ(got.state.size(), chain.size());
      ASSERT_EQ(got.switchProbability.size(), chain.size() - 1);
      EXPECT_NEAR(got.logLikelihood, want.logLikelihood, 1e-9);
      for (size_t k = 0; k < chain.size(); ++k) {
        EXPECT_NEAR(got.state[k][0], want.state[k][0], 1e-9) << "node " << k;
        EXPECT_NEAR(got.state[k][1], want.state[k][1], 1e-9) << "node " << k;
      }
      for (size_t k = 0; k + 1 < chain.size(); ++k) {
        EXPECT_NEAR(got.switchProbability[k], want.switchProbability[k], 1e-9) << "gap " << k;
      }
    }
  }
}

// Every joint path of haplotype and read source (own, foreign REF, foreign
// ALT), weighed by the model with foreign reads directly.
struct EnumeratedForeign {
  Enumerated haplotype;
  std::vector<double> foreign;
};

EnumeratedForeign enumerateForeignPaths(const std::vector<ChainObservation>& chain, const ModelParams& model) {
  const size_t n = chain.size();
  EnumeratedForeign out{{std::vector<std::array<double, 2>>(n, {0, 0}), std::vector<double>(n - 1, 0), 0},
                        std::vector<double>(n, 0)};
  const double c = model.foreignShare;
  // A fresh draw is own with 1 - c and splits the foreign share evenly: for c = 0.3 that is 0.7,
  // 0.15 and 0.15.
  const double fresh[3] = {1 - c, c / 2, c / 2};
  uint32_t paths = 1;
  // Six combinations per node make 46656 paths at the longest chain drawn here, six nodes; a
  // 32-bit count would overflow at thirteen.
  for (size_t k = 0; k < n; ++k) paths *= 6;
  double total = 0;
  for (uint32_t path = 0; path < paths; ++path) {
    std::vector<int> hap(n), source(n);
    for (uint32_t rest = path, k = 0; k < n; ++k, rest /= 6) {
      // Each base-6 digit holds both hidden values: digit 4 is haplotype 4 / 3 = 1 with source 4 %
      // 3 = 1, an alt haplotype under a foreign REF read.
      hap[k] = static_cast<int>(rest % 6) / 3;
      source[k] = static_cast<int>(rest % 3);
    }
    double p = 0.5 * fresh[source[0]];
    for (size_t k = 0; k < n; ++k) {
      const int shown = source[k] == 0 ? hap[k] : source[k] - 1;
      p *= std::exp(getEmission(chain[k].cRef, chain[k].cAlt, model.thetaREF, model.thetaALT)[shown]);
      if (k + 1 == n) break;
      const double s = getTrans(chain[k].pos, chain[k + 1].pos, model.cmPmb);
      const double carry = std::exp(-static_cast<double>(chain[k + 1].pos - chain[k].pos) / model.fragmentBp);
      p *= hap[k] == hap[k + 1] ? 1 - s : s;
      // The source either carries over, with a chance falling with distance, or is drawn afresh,
      // and a fresh draw may repeat the old source. Hence the same source gets both terms: own to
      // own over 5000 bp at c = 0.3 has 0.368 + 0.632 * 0.7 = 0.81.
      p *= (source[k] == source[k + 1] ? carry : 0) + (1 - carry) * fresh[source[k + 1]];
    }
    total += p;
    for (size_t k = 0; k < n; ++k) {
      out.haplotype.state[k][hap[k]] += p;
      if (source[k] != 0) out.foreign[k] += p;
      if (k + 1 < n && hap[k] != hap[k + 1]) out.haplotype.switchProbability[k] += p;
    }
  }
  for (auto& st : out.haplotype.state) st = {st[0] / total, st[1] / total};
  for (double& x : out.haplotype.switchProbability) x /= total;
  for (double& x : out.foreign) x /= total;
  out.haplotype.logLikelihood = std::log(total);
  return out;
}

TEST(ForwardBackward, WithForeignReadsAgreesWithEveryPathEnumerated) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> reads(0, 2), gap(0, 20'000), length(1, 6);
  for (const double share : {0.02, 0.3}) {
    ModelParams model{0.02, 0.98, 10.0, {}};
    model.foreignShare = share;
    model.fragmentBp = 5000;
    for (int trial = 0; trial < 12; ++trial) {
      std::vector<ChainObservation> chain;
      int64_t pos = 1000;
      const int n = length(random);
      for (int k = 0; k < n; ++k) {
        pos += gap(random);
        int cRef = reads(random), cAlt = reads(random);
        if (cRef + cAlt == 0) cRef = 1;
        chain.push_back({pos, cRef, cAlt});
      }
      const ChainPosterior got = forwardBackward(chain, model);
      const EnumeratedForeign want = enumerateForeignPaths(chain, model);
      ASSERT_EQ(got.foreign.size(), chain.size());
      // The steps worked out once for several passes, and the foreign
      // nodes' sum alone, give the very same doubles.
      ModelParams otherShare = model;
      // The steps are built with half the share and then used with the full one, which holds only
      // while they depend on nothing in foreignShare.
      otherShare.foreignShare = 0.5 * share;
      const std::vector<ForeignStep> steps = foreignStepsOf(chain, otherShare);
      const ChainPosterior again = forwardBackward(chain, model, steps);
      EXPECT_EQ(again.switchProbability, got.switchProbability);
      EXPECT_EQ(again.foreign, got.foreign);
      // Both sums start at 1 to show that addForeignNodes adds to the value passed in. Exact
      // equality also needs the same order of additions, node by node onto the running total.
      double sum = 1, added = 1;
      for (double p : got.foreign) sum += p;
      addForeignNodes(chain, model, steps, added);
      EXPECT_EQ(added, sum);
      EXPECT_NEAR(got.logLikelihood, want.haplotype.logLikelihood, 1e-9);
      for (size_t k = 0; k < chain.size(); ++k) {
        EXPECT_NEAR(got.state[k][1], want.haplotype.state[k][1], 1e-9) << "node " << k;
        EXPECT_NEAR(got.foreign[k], want.foreign[k], 1e-9) << "node " << k;
      }
      for (size_t k = 0; k + 1 < chain.size(); ++k) {
        EXPECT_NEAR(got.switchProbability[k], want.haplotype.switchProbability[k], 1e-9) << "gap " << k;
      }
    }
  }
}

// Two reads of the other haplotype 2 kb apart at the end of a chain: one
// foreign molecule over both explains them nearly as well as a crossover
// does, two independent read errors do not.
TEST(ForwardBackward, ForeignMoleculeWeakensAClumpAtTheEnd) {
  std::vector<ChainObservation> chain;
  for (int64_t k = 0; k < 20; ++k) chain.push_back({100'000 * (k + 1), 1, 0});
  chain.push_back({2'050'000, 0, 1});
  chain.push_back({2'052'000, 0, 1});
  ModelParams plain{0.01, 0.99, 10.0, {}};
  ModelParams foreign = plain;
  foreign.foreignShare = 0.05;
  foreign.fragmentBp = 5000;
  // Gap 19 lies between the last REF node at 2,000,000 and the first ALT node 50 kb on, where p is
  // about 0.005. Two read errors cost about 0.01 * 0.01 = 0.0001, so without foreign reads the
  // crossover takes roughly 0.98.
  const double withoutForeign = forwardBackward(chain, plain).switchProbability[19];
  const ChainPosterior with = forwardBackward(chain, foreign);
  EXPECT_GT(withoutForeign, 0.95);
  EXPECT_LT(with.switchProbability[19], 0.8);
  EXPECT_GT(with.foreign[21], 0.2);
  // Node 5 agrees with its neighbours, so a foreign REF read there has only its prior, about 0.025
  // against 0.95 for an own read.
  EXPECT_LT(with.foreign[5], 0.05);
}

TEST(ForwardBackward, SwitchPosteriorNearSumsTheCloseGaps) {
  const std::vector<ChainObservation> chain = {{1000, 1, 0}, {2000, 1, 0}, {3000, 0, 1}, {4000, 0, 1}, {90000, 0, 1}};
  const std::vector<double> switches = {0.1, 0.5, 0.3, 0.05};
  struct Case {
    size_t from, to, gap;
    int64_t window;
    double want;
  };
  // from and to are nodes, so 1 to 3 covers gaps 1 and 2: 0.5 + 0.3 = 0.8. Touching the chosen gap
  // is not enough to count: from gap 2 with a window of 1000, gap 3 starts where gap 2 ends but
  // reaches to 90000 and is left out.
  for (const Case& c : {Case{0, 4, 1, 0, 0.5}, Case{0, 4, 1, 1000, 0.9}, Case{0, 4, 1, 100000, 0.95},
                        Case{1, 3, 1, 100000, 0.8}, Case{0, 4, 2, 1000, 0.8}}) {
    EXPECT_NEAR(switchPosteriorNear(chain, switches, c.from, c.to, c.gap, c.window), c.want, 1e-12)
        << c.from << ".." << c.to << " gap " << c.gap << " window " << c.window;
  }
  const std::vector<double> sure = {0.6, 0.6, 0.6, 0.6};
  // The plain sum would be 2.4; the result is capped at exactly 1.
  EXPECT_EQ(switchPosteriorNear(chain, sure, 0, 4, 1, 100000), 1.0);
}

TEST(ForwardBackward, EmptyAndSingleNodeChains) {
  const ModelParams model;
  const ChainPosterior empty = forwardBackward({}, model);
  EXPECT_TRUE(empty.state.empty());
  EXPECT_TRUE(empty.switchProbability.empty());
  EXPECT_EQ(empty.logLikelihood, 0);

  const std::vector<ChainObservation> one = {{500, 0, 2}};
  const ChainPosterior single = forwardBackward(one, model);
  ASSERT_EQ(single.state.size(), 1u);
  EXPECT_TRUE(single.switchProbability.empty());
  // 0.5 * 0.81 against 0.5 * 0.01
  EXPECT_NEAR(single.state[0][1], 0.81 / 0.82, 1e-12);
}

// Thousands of reads at a node underflow both emission probabilities, and
// a long chain underflows any unscaled product.
TEST(ForwardBackward, DeepNodesAndLongChainsStayFinite) {
  std::vector<ChainObservation> chain;
  for (int64_t k = 0; k < 200000; ++k) chain.push_back({1000 + 100 * k, k % 7 == 0 ? 1 : 0, k % 7 == 0 ? 0 : 1});
  // Both log emissions of this node are near -3000, far below about -745, where exp gives 0. They
  // differ by 100 ln 9 = 220, so the posterior is still well defined if the larger is taken out
  // before exponentiating.
  chain[5000] = {chain[5000].pos, 3000, 2900};
  const ChainPosterior got = forwardBackward(chain, ModelParams{});
  ASSERT_TRUE(std::isfinite(got.logLikelihood));
  EXPECT_LT(got.logLikelihood, -1000);
  for (const auto& s : got.state) {
    // ASSERT stops at the first bad node instead of reporting up to 200000 of them.
    ASSERT_TRUE(std::isfinite(s[0]) && std::isfinite(s[1]));
    ASSERT_NEAR(s[0] + s[1], 1, 1e-12);
  }
  for (double p : got.switchProbability) ASSERT_TRUE(p >= 0 && p <= 1);
}

TEST(ForwardBackward, PositionsGoingBackwardsFail) {
  // One base backwards is enough to fail, while equal positions are accepted, as the enumerated
  // chains with no gaps show.
  const std::vector<ChainObservation> chain = {{2000, 1, 0}, {1999, 0, 1}};
  Failure failure = testing::failureOf([&] { forwardBackward(chain, ModelParams{}); });
  EXPECT_EQ(failure.status, 1);
  EXPECT_EQ(failure.message, "Wrong order of snps");
}

}  // namespace
}  // namespace hapsweep
