// The credible interval of one switch from the posterior of its region's
// gaps, spread along each gap by the model's switch law.
#include "report/credible_interval.hpp"

#include <gtest/gtest.h>

namespace hapsweep {
namespace {

std::vector<ChainObservation> at(std::vector<int64_t> positions) {
  std::vector<ChainObservation> nodes;
  for (int64_t p : positions) nodes.push_back({p, 1, 0});
  return nodes;
}

double totalMass(const CredibleInterval& ci) {
  double sum = 0;
  for (const PosteriorPiece& p : ci.pieces) sum += p.mass;
  return sum;
}

TEST(CredibleInterval, OneSureGapGivesMostOfTheGapFromItsDenserEnd) {
  // The switch law's density falls along the gap, so the shortest stretch
  // starts at the earlier SNP; with a small rate it is 95% of the gap.
  const auto nodes = at({1000, 11000});
  const CredibleInterval ci = credibleInterval(nodes, {1.0}, 0, 1, 0, 0.95, 0.1);
  EXPECT_EQ(ci.low, 1000);
  EXPECT_NEAR(static_cast<double>(ci.high), 10500, 1.0);
  EXPECT_NEAR(totalMass(ci), 1.0, 1e-12);
}

TEST(CredibleInterval, AFastSwitchLawCrowdsTheMassAtTheGapsStart) {
  // 1e6 cM/Mb: about 1% of switches per base, so 95% lie in ~300 bp.
  const auto nodes = at({1000, 11000});
  const CredibleInterval ci = credibleInterval(nodes, {1.0}, 0, 1, 0, 0.95, 1e6);
  EXPECT_EQ(ci.low, 1000);
  EXPECT_NEAR(static_cast<double>(ci.high), 1000 + 300, 2.0);
}

TEST(CredibleInterval, MassOverSeveralGapsWidensItAndNeighboursOnlyWhereNeeded) {
  const auto nodes = at({0, 100, 200, 300, 400});
  // 0.9 in gap 1, 0.1 in gap 2: 95% reaches half into gap 2.
  const CredibleInterval ci = credibleInterval(nodes, {0.0, 0.9, 0.1, 0.0}, 0, 4, 1, 0.95, 0.1);
  EXPECT_EQ(ci.low, 100);
  EXPECT_NEAR(static_cast<double>(ci.high), 250, 1.0);
  // Split evenly, both gaps are needed whole but for 5%.
  const CredibleInterval even = credibleInterval(nodes, {0.0, 0.5, 0.5, 0.0}, 0, 4, 1, 0.95, 0.1);
  EXPECT_NEAR(static_cast<double>(even.high - even.low), 190, 2.0);
  EXPECT_GE(even.low, 100);
  EXPECT_LE(even.high, 300);
}

TEST(CredibleInterval, SnpsAtOnePositionHoldPointMasses) {
  const auto nodes = at({100, 200, 200, 300});
  // All of the mass in the gap between the two SNPs at 200.
  const CredibleInterval point = credibleInterval(nodes, {0.0, 1.0, 0.0}, 0, 3, 1, 0.95, 0.1);
  EXPECT_EQ(point.low, 200);
  EXPECT_EQ(point.high, 200);
  // Half of it there, half spread over the next gap.
  const CredibleInterval mixed = credibleInterval(nodes, {0.0, 0.5, 0.5}, 0, 3, 1, 0.95, 0.1);
  EXPECT_EQ(mixed.low, 200);
  EXPECT_NEAR(static_cast<double>(mixed.high), 290, 1.0);
}

TEST(CredibleInterval, ExtraSwitchesAwayFromTheCrossoverDoNotWidenIt) {
  // A region whose gaps hold 1.2 switches in all: the stretch holds 95% of
  // one switch, so the stray 0.2 at the far end need not be reached.
  const auto nodes = at({0, 1000, 2000, 100000});
  const CredibleInterval ci = credibleInterval(nodes, {0.0, 1.0, 0.2}, 0, 3, 1, 0.95, 0.1);
  EXPECT_EQ(ci.low, 1000);
  EXPECT_LE(ci.high, 2000);
}

TEST(CredibleInterval, ARegionWithoutMassFallsBackToTheCrossoversGap) {
  const auto nodes = at({100, 200, 300});
  const CredibleInterval ci = credibleInterval(nodes, {0.0, 0.0}, 0, 2, 1, 0.95, 0.1);
  EXPECT_EQ(ci.low, 200);
  EXPECT_EQ(ci.high, 300);
  EXPECT_NEAR(totalMass(ci), 1.0, 1e-12);
}

}  // namespace
}  // namespace hapsweep
