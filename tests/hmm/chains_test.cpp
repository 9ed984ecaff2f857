#include "hmm/chains.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace hapsweep {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const ModelParams kDefaults;

struct Observation {
  int64_t pos;
  int64_t cRef;
  int64_t cAlt;
};

// One cell's chain built through addViNode, rows 1, 2, ... in order.
SpermViNodes buildChain(const std::vector<Observation>& observations, const ModelParams& model = kDefaults) {
  std::vector<SpermViNodes> cellChains(1);
  ::testing::internal::CaptureStdout();
  int64_t row = 0;
  for (const auto& obs : observations) {
    addViNode(cellChains, 0, ++row, obs.pos, AlleleCount{obs.cRef, obs.cAlt}, model);
  }
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  return cellChains[0];
}

std::vector<SeqState> decodedStates(SpermViNodes chain) {
  decodeChain(chain);
  std::vector<SeqState> states;
  for (const auto& node : chain.viNodeseq) states.push_back(node.state);
  return states;
}

TEST(Chains, ThreeNodeExampleSwitchesToRefAcrossTheLongGap) {
  SpermViNodes chain = buildChain({{1000, 0, 2}, {2000, 0, 3}, {50000000, 3, 0}});
  ASSERT_EQ(chain.viNodeseq.size(), 3u);

  const ViNode& first = chain.viNodeseq[0];
  EXPECT_EQ(first.pathState[stateRef], stateN);
  EXPECT_EQ(first.pathState[stateAlt], stateN);
  EXPECT_EQ(first.state, stateN);
  EXPECT_NEAR(first.pathScore[stateRef], std::log(0.5) + 2 * std::log(0.1), 1e-12);
  EXPECT_NEAR(first.pathScore[stateAlt], std::log(0.5) + 2 * std::log(0.9), 1e-12);
  EXPECT_EQ(chain.viNodeseq[1].state, stateRef);  // undecoded placeholder

  const ViNode& third = chain.viNodeseq[2];
  EXPECT_EQ(third.pos, 50000000);
  EXPECT_EQ(third.cRef, 3);
  EXPECT_EQ(third.cAlt, 0);
  EXPECT_NEAR(getTrans(2000, 50000000, 0.1), 0.0488, 1e-4);
  EXPECT_EQ(third.pathState[stateRef], stateAlt);
  EXPECT_EQ(third.pathState[stateAlt], stateAlt);
  EXPECT_NEAR(third.pathScore[stateRef], -4.56, 0.01);
  EXPECT_NEAR(third.pathScore[stateAlt], -8.18, 0.01);

  EXPECT_EQ(decodedStates(chain), (std::vector<SeqState>{stateAlt, stateAlt, stateRef}));
}

TEST(Chains, RowLookupsBothWays) {
  std::vector<SpermViNodes> cellChains(2);
  ::testing::internal::CaptureStdout();
  addViNode(cellChains, 1, 3, 100, AlleleCount{1, 0}, kDefaults);
  addViNode(cellChains, 1, 7, 200, AlleleCount{1, 0}, kDefaults);
  addViNode(cellChains, 1, 8, 200, AlleleCount{1, 0}, kDefaults);
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();

  const SpermViNodes& chain = cellChains[1];
  EXPECT_EQ(chain.spermSnpIndexLookUp, (std::vector<int64_t>{3, 7, 8}));
  EXPECT_EQ(chainPositionOfRow(chain, 3), 1);
  EXPECT_EQ(chainPositionOfRow(chain, 7), 2);
  EXPECT_EQ(chainPositionOfRow(chain, 8), 3);
  for (int64_t absent : {1, 5, 9}) EXPECT_EQ(chainPositionOfRow(chain, absent), 0) << absent;
  EXPECT_EQ(chainPositionOfRow(cellChains[0], 3), 0);
  EXPECT_TRUE(cellChains[0].viNodeseq.empty());
}

TEST(Chains, FirstNodeOfEachCellIsAnnouncedOnce) {
  std::vector<SpermViNodes> cellChains(4);
  ::testing::internal::CaptureStdout();
  addViNode(cellChains, 2, 1, 10, AlleleCount{0, 1}, kDefaults);
  addViNode(cellChains, 0, 1, 10, AlleleCount{1, 0}, kDefaults);
  addViNode(cellChains, 2, 2, 20, AlleleCount{0, 1}, kDefaults);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "first node to 2\nfirst node to 0\n");
}

// The forward step from a hand-set previous node at position 1000, with a
// (0, 0) observation so that the emissions add nothing.
struct StepCase {
  const char* name;
  double prevRef;
  double prevAlt;
  int64_t pos;
  double cmPmb;
  SeqState refPointer;
  SeqState altPointer;
};

// gtest shows a parameter by its bytes unless told otherwise, and the
// padding of StepCase is never written.
void PrintTo(const StepCase& step, std::ostream* out) { *out << step.name; }

// A chain whose one node, at row 1, is `node`, as addViNode would leave it.
std::vector<SpermViNodes> chainFrom(const ViNode& node) {
  std::vector<SpermViNodes> cellChains(1);
  cellChains[0].viNodeseq.push_back(node);
  cellChains[0].spermSnpIndexLookUp.push_back(1);
  cellChains[0].lastPos = node.pos;
  cellChains[0].lastScore = node.pathScore;
  return cellChains;
}

class ForwardStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(ForwardStep, TiesAndNaNResolveToPredecessorAlt) {
  const StepCase& step = GetParam();
  auto cellChains = chainFrom(ViNode{1000, 0, 0, {step.prevRef, step.prevAlt}, {stateN, stateN}, stateN});

  addViNode(cellChains, 0, 2, step.pos, AlleleCount{0, 0}, ModelParams{0.1, 0.9, step.cmPmb, {}});
  const ViNode& node = cellChains[0].viNodeseq.back();
  EXPECT_EQ(node.pathState[stateRef], step.refPointer);
  EXPECT_EQ(node.pathState[stateAlt], step.altPointer);
  EXPECT_EQ(node.state, stateRef);
}

const LogTransitions kMegabase = logTransitions(getTrans(1000, 1001000, 0.1));

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardStep,
    ::testing::Values(
        // stay = switch exactly, as the sums have the same two terms.
        StepCase{"RefTieTakesSwitch", kMegabase.logSwitch, kMegabase.logStay, 1001000, 0.1, stateAlt, stateAlt},
        StepCase{"AltTieTakesStay", kMegabase.logStay, kMegabase.logSwitch, 1001000, 0.1, stateRef, stateAlt},
        StepCase{"BothMinusInfinity", -kInf, -kInf, 1001000, 0.1, stateAlt, stateAlt},
        StepCase{"NaNStayForRef", kNaN, 0.0, 1001000, 0.1, stateAlt, stateAlt},
        StepCase{"NaNSwitchForBoth", 0.0, kNaN, 1001000, 0.1, stateAlt, stateAlt},
        StepCase{"NoMapLengthNeverSwitches", 0.0, -5.0, 50000000, 0.0, stateRef, stateAlt},
        StepCase{"SamePositionStays", -1.0, -1.0, 1000, 0.1, stateRef, stateAlt},
        StepCase{"SamePositionRefStayImpossible", -kInf, -1.0, 1000, 0.1, stateAlt, stateAlt},
        // A clear win in each direction, so the cases above are not vacuous.
        StepCase{"RefSwitchesFromAlt", -50.0, -1.0, 1001000, 0.1, stateAlt, stateAlt},
        StepCase{"AltSwitchesFromRef", -1.0, -50.0, 1001000, 0.1, stateRef, stateRef}),
    [](const ::testing::TestParamInfo<StepCase>& param) { return std::string(param.param.name); });

TEST(Chains, NaNScoresPropagateThroughTheSwitch) {
  auto cellChains = chainFrom(ViNode{1000, 0, 0, {0.0, kNaN}, {stateN, stateN}, stateN});
  addViNode(cellChains, 0, 2, 2000, AlleleCount{0, 0}, kDefaults);
  EXPECT_TRUE(std::isnan(cellChains[0].viNodeseq[1].pathScore[stateRef]));
  EXPECT_TRUE(std::isnan(cellChains[0].viNodeseq[1].pathScore[stateAlt]));
}

TEST(Chains, WithoutMapLengthTheChainDecodesToItsFinalState) {
  const std::vector<Observation> flipping = {{1, 0, 5}, {50000000, 5, 0}, {100000000, 0, 5}};
  EXPECT_EQ(decodedStates(buildChain(flipping)), (std::vector<SeqState>{stateAlt, stateRef, stateAlt}));
  EXPECT_EQ(decodedStates(buildChain(flipping, ModelParams{0.1, 0.9, 0.0, {}})),
            (std::vector<SeqState>{stateAlt, stateAlt, stateAlt}));
}

TEST(Chains, OneNodeDecodesToRefOnlyOnAStrictWin) {
  EXPECT_EQ(decodedStates(buildChain({{7, 3, 0}})), std::vector<SeqState>{stateRef});
  EXPECT_EQ(decodedStates(buildChain({{7, 0, 3}})), std::vector<SeqState>{stateAlt});
  EXPECT_EQ(decodedStates(buildChain({{7, 0, 0}})), std::vector<SeqState>{stateAlt});
  EXPECT_EQ(decodedStates(buildChain({{7, 3, 0}}, ModelParams{1.5, 0.9, 0.1, {}})), std::vector<SeqState>{stateAlt});
}

TEST(ChainsFailure, PositionGoingBackwardsInACellEndsTheRun) {
  auto cellChains = chainFrom(ViNode{5000, 1, 1, {-1.0, -1.0}, {stateN, stateN}, stateN});
  Failure failure = testing::failureOf([&] { addViNode(cellChains, 0, 2, 4999, AlleleCount{1, 1}, kDefaults); });
  EXPECT_EQ(failure.status, 1);
  EXPECT_EQ(failure.message, "Wrong order of snps");
}

}  // namespace
}  // namespace hapsweep
