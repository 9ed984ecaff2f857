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
  Enumerated out{std::vector<std::array<double, 2>>(n, {0, 0}), std::vector<double>(n - 1, 0), 0};
  double total = 0;
  for (uint32_t path = 0; path < (1u << n); ++path) {
    auto stateAt = [&](size_t k) { return (path >> k) & 1u; };
    double logP = std::log(0.5);
    for (size_t k = 0; k < n; ++k) {
      logP += getEmission(chain[k].cRef, chain[k].cAlt, model.thetaREF, model.thetaALT)[stateAt(k)];
      if (k + 1 < n) {
        const double p = getTrans(chain[k].pos, chain[k + 1].pos, model.cmPmb);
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
  chain[5000] = {chain[5000].pos, 3000, 2900};
  const ChainPosterior got = forwardBackward(chain, ModelParams{});
  ASSERT_TRUE(std::isfinite(got.logLikelihood));
  EXPECT_LT(got.logLikelihood, -1000);
  for (const auto& s : got.state) {
    ASSERT_TRUE(std::isfinite(s[0]) && std::isfinite(s[1]));
    ASSERT_NEAR(s[0] + s[1], 1, 1e-12);
  }
  for (double p : got.switchProbability) ASSERT_TRUE(p >= 0 && p <= 1);
}

TEST(ForwardBackward, PositionsGoingBackwardsFail) {
  const std::vector<ChainObservation> chain = {{2000, 1, 0}, {1999, 0, 1}};
  Failure failure = testing::failureOf([&] { forwardBackward(chain, ModelParams{}); });
  EXPECT_EQ(failure.status, 1);
  EXPECT_EQ(failure.message, "Wrong order of snps");
}

}  // namespace
}  // namespace hapsweep
