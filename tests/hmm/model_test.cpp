#include "hmm/model.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace hapsweep {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Emission, BinomialInAltReadsWithDefaultThetas) {
  auto oneAlt = getEmission(0, 1, 0.1, 0.9);
  EXPECT_NEAR(oneAlt[0], std::log(0.1), 1e-14);
  EXPECT_NEAR(oneAlt[1], std::log(0.9), 1e-14);

  // binom(2, 1) * 0.1 * 0.9 in both states.
  auto oneEach = getEmission(1, 1, 0.1, 0.9);
  EXPECT_NEAR(oneEach[0], std::log(0.18), 1e-14);
  EXPECT_NEAR(oneEach[1], std::log(0.18), 1e-14);

  // The ALT count is the success count in both states: REF reads favour stateRef.
  auto threeRef = getEmission(3, 0, 0.1, 0.9);
  EXPECT_NEAR(threeRef[0], 3 * std::log(0.9), 1e-14);
  EXPECT_NEAR(threeRef[1], 3 * std::log(0.1), 1e-14);
}

TEST(Emission, DegenerateAndInvalidThetasFlowThrough) {
  EXPECT_EQ(getEmission(1, 2, 0.0, 0.9)[0], -kInf);
  EXPECT_EQ(getEmission(2, 0, 0.0, 0.9)[0], 0.0);
  EXPECT_EQ(getEmission(0, 2, 0.1, 1.0)[1], 0.0);
  EXPECT_EQ(getEmission(2, 0, 0.1, 1.0)[1], -kInf);

  auto outside = getEmission(1, 1, -0.1, 1.5);
  EXPECT_TRUE(std::isnan(outside[0]));
  EXPECT_TRUE(std::isnan(outside[1]));

  auto noReads = getEmission(0, 0, 0.3, 0.0);
  EXPECT_EQ(noReads[0], 0.0);
  EXPECT_EQ(noReads[1], 0.0);
}

// The tabulated emissions must be the computed ones to the last bit (the
// scores are printed to sixteen digits), inside and past the table, for
// ordinary, degenerate and invalid thetas alike.
TEST(Emission, TabulatedEqualsComputedBitForBit) {
  for (auto [thetaRef, thetaAlt] : {std::pair{0.1, 0.9}, {0.0, 1.0}, {0.37, 0.02}, {-0.1, 1.5}}) {
    ModelParams model{thetaRef, thetaAlt, 0.1, {}};
    tabulateEmissions(model);
    for (int64_t cRef = 0; cRef <= kTabulatedCounts + 2; ++cRef) {
      for (int64_t cAlt = 0; cAlt <= kTabulatedCounts + 2; ++cAlt) {
        auto looked = emissionOf(model, cRef, cAlt);
        auto computed = getEmission(cRef, cAlt, thetaRef, thetaAlt);
        EXPECT_EQ(std::memcmp(looked.data(), computed.data(), sizeof looked), 0)
            << thetaRef << "/" << thetaAlt << " at " << cRef << "," << cAlt;
      }
    }
  }
}

TEST(Transition, SwitchProbabilityGrowsWithDistance) {
  double p = getTrans(1000, 1001000, 0.1);
  EXPECT_NEAR(p, 0.00099950017, 5e-12);
  auto trans = logTransitions(p);
  EXPECT_NEAR(trans.logSwitch, -6.9082552, 1e-7);
  // ln(1 - p) from p, not r itself: the two differ in the last digits.
  EXPECT_DOUBLE_EQ(trans.logStay, -0.0009999999999999697);
  EXPECT_NE(trans.logStay, -0.001);

  // 1 - exp(-1e-9) loses digits: the result is visibly not 1e-9.
  double tiny = getTrans(5, 6, 0.1);
  EXPECT_NEAR(tiny, 9.9999997e-10, 5e-18);
  EXPECT_NE(tiny, 1e-9);

  // At this distance multiplying in another order, or by 1e-9 at once,
  // changes the last bits of p and so the printed scores. The position is
  // read at run time, as in a run: a build that inlines across files would
  // otherwise fold the call at compile time, with an exp rounded otherwise
  // than the library's.
  volatile int64_t farPos = 138993;
  EXPECT_EQ(getTrans(0, farPos, 0.1), 0.00013898334092043996);
}

TEST(Transition, BoundaryValuesAreNotClamped) {
  // Same position: no switch is possible at all.
  double same = getTrans(42, 42, 0.1);
  EXPECT_EQ(same, 0.0);
  EXPECT_EQ(logTransitions(same).logSwitch, -kInf);
  EXPECT_EQ(logTransitions(same).logStay, 0.0);

  EXPECT_EQ(getTrans(1, 50000000, 0.0), 0.0);

  // exp(-1000) underflows: a switch is certain and staying impossible.
  double far = getTrans(0, 1000000000000, 0.1);
  EXPECT_EQ(far, 1.0);
  EXPECT_EQ(logTransitions(far).logSwitch, 0.0);
  EXPECT_EQ(logTransitions(far).logStay, -kInf);

  double negative = getTrans(1000, 1001000, -0.1);
  EXPECT_LT(negative, 0.0);
  EXPECT_TRUE(std::isnan(logTransitions(negative).logSwitch));
  EXPECT_GT(logTransitions(negative).logStay, 0.0);
}

TEST(TransitionFailure, PositionsGoingBackwardsEndTheRun) {
  Failure failure = testing::failureOf([] { getTrans(2000, 1999, 0.1); });
  EXPECT_EQ(failure.status, 1);
  EXPECT_EQ(failure.message, "Wrong order of snps");
}

}  // namespace
}  // namespace hapsweep
