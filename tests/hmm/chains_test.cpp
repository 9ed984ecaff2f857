/*
 * Checks the forward step that appends one entry to a cell's chain and the walk back that decodes
 * its states. Entries of all cells sit in one arena; each names its predecessor by a number
 * counted from 1, with 0 for none, and a cell's tail keeps its newest entry number, last position
 * and two path scores. Tests append through addViNode, in position order within a cell, then read
 * the tail or decode from finalState backwards. Some overwrite the tail's scores first, so that
 * the next step meets exact ties, infinities or NaN.
 */
#include "hmm/chains.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <algorithm>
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

// Adds entries with standard output captured (each cell's first entry is
// announced there).
template <typename Add>
void quietly(Add&& add) {
  ::testing::internal::CaptureStdout();
  add();
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
}

// One cell's chain built through addViNode, rows 1, 2, ... in order.
CellChains buildChain(const std::vector<Observation>& observations, const ModelParams& model = kDefaults) {
  CellChains chains;
  quietly([&] {
    int64_t row = 0;
    for (const auto& obs : observations) addViNode(chains, 0, 0, ++row, obs.pos, {obs.cRef, obs.cAlt}, model);
  });
  return chains;
}

// The decoded states of the cell with active index 0, first entry first.
std::vector<SeqState> decodedStates(const CellChains& chains) {
  const ChainTail& tail = chains.tails.at(0);
  std::vector<SeqState> states{finalState(tail)};
  // Entry numbers count from 1 but chainEntry takes an index from 0, hence the - 1. The loop stops
  // at the entry whose previous is 0, whose state was already pushed from its successor, so n
  // entries give n states.
  for (const ChainEntry* entry = &chainEntry(chains, tail.lastEntry - 1); entry->previous != 0;
       entry = &chainEntry(chains, entry->previous - 1)) {
    // An entry stores one predecessor for each of its own states, so the state just decoded picks
    // which pointer to follow.
    states.push_back(previousState(*entry, states.back()));
  }
  std::reverse(states.begin(), states.end());
  return states;
}

TEST(Chains, ThreeNodeExampleSwitchesToRefAcrossTheLongGap) {
  CellChains first = buildChain({{1000, 0, 2}});
  EXPECT_NEAR(first.tails[0].lastScore[stateRef], std::log(0.5) + 2 * std::log(0.1), 1e-12);
  EXPECT_NEAR(first.tails[0].lastScore[stateAlt], std::log(0.5) + 2 * std::log(0.9), 1e-12);

  // After two nodes alt stands at ln 0.5 + 5 ln 0.9 = -1.22 and ref near -12.21. Over the long gap
  // ref is best reached by a switch, -1.22 + ln 0.0488 + 3 ln 0.9 = -4.56, while alt stays: -1.22
  // - 0.05 + 3 ln 0.1 = -8.18.
  CellChains chains = buildChain({{1000, 0, 2}, {2000, 0, 3}, {50000000, 3, 0}});
  ASSERT_EQ(chains.entryCount, 3u);
  const ChainTail& tail = chains.tails[0];
  EXPECT_EQ(tail.lastPos, 50000000);
  EXPECT_EQ(tail.lastEntry, 3u);
  const ChainEntry& third = chainEntry(chains, 2);
  EXPECT_EQ(entryCounts(chains, 2).cref, 3);
  EXPECT_EQ(entryCounts(chains, 2).calt, 0);
  EXPECT_NEAR(getTrans(2000, 50000000, 0.1), 0.0488, 1e-4);
  EXPECT_EQ(previousState(third, stateRef), stateAlt);
  EXPECT_EQ(previousState(third, stateAlt), stateAlt);
  EXPECT_NEAR(tail.lastScore[stateRef], -4.56, 0.01);
  EXPECT_NEAR(tail.lastScore[stateAlt], -8.18, 0.01);

  EXPECT_EQ(decodedStates(chains), (std::vector<SeqState>{stateAlt, stateAlt, stateRef}));
}

TEST(Chains, EntriesOfAllCellsShareOneArenaInTheOrderMade) {
  // Two cells with their entries interleaved, rows shared; counts beyond a
  // byte kept whole.
  CellChains chains;
  quietly([&] {
    addViNode(chains, 1, 7, 3, 100, {1, 0}, kDefaults);
    addViNode(chains, 0, 4, 3, 100, {300, 2}, kDefaults);
    addViNode(chains, 1, 7, 5, 250, {0, 254}, kDefaults);
    addViNode(chains, 1, 7, 8, 250, {1, 1000000}, kDefaults);
  });
  ASSERT_EQ(chains.entryCount, 4u);
  EXPECT_EQ(chains.rowNumbers, (std::vector<uint32_t>{3, 5, 8}));
  EXPECT_EQ(chains.rowPositions, (std::vector<int64_t>{100, 250, 250}));
  // Slots index rowNumbers, so both entries of row 3 share slot 0. Previous numbers skip the other
  // cell: the third entry links to 1, not to 2, which belongs to cell 4.
  const std::vector<uint32_t> rowSlots{0, 0, 1, 2};
  const std::vector<uint32_t> previous{0, 0, 1, 3};
  const std::vector<std::pair<int64_t, int64_t>> counts{{1, 0}, {300, 2}, {0, 254}, {1, 1000000}};
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(chainEntry(chains, i).rowSlot, rowSlots[i]) << i;
    EXPECT_EQ(chainEntry(chains, i).previous, previous[i]) << i;
    EXPECT_EQ(std::make_pair(entryCounts(chains, i).cref, entryCounts(chains, i).calt), counts[i]) << i;
  }
  // Only {300, 2} and {1, 1000000} need the wide store; 254 still fits in the entry.
  EXPECT_EQ(chains.wideCounts.size(), 2u);
  ASSERT_EQ(chains.tails.size(), 2u);
  EXPECT_EQ(chains.tails[0].cellIndex, 4);
  EXPECT_EQ(chains.tails[0].lastEntry, 2u);
  EXPECT_EQ(chains.tails[1].cellIndex, 7);
  EXPECT_EQ(chains.tails[1].lastEntry, 4u);
}

TEST(Chains, ArenaGrowsByWholeChunks) {
  // Past one chunk: the links across its end still lead back to the start.
  CellChains chains;
  const uint64_t n = CellChains::kChunkEntries + 5;
  quietly([&] {
    for (uint64_t i = 0; i < n; ++i) {
      addViNode(chains, static_cast<int64_t>(i % 2), static_cast<int64_t>(i % 2), static_cast<int64_t>(i / 2 + 1),
                static_cast<int64_t>(i / 2 + 1), {1, 0}, kDefaults);
    }
  });
  EXPECT_EQ(chains.chunks.size(), 2u);
  uint64_t steps = 1;
  for (const ChainEntry* e = &chainEntry(chains, chains.tails[0].lastEntry - 1); e->previous != 0;
       e = &chainEntry(chains, e->previous - 1)) {
    ++steps;
  }
  // The cells alternate, so cell 0 holds the even values of i, (n + 1) / 2 of them. Steps starts
  // at 1 for the first entry, where the loop stops without counting it.
  EXPECT_EQ(steps, (n + 1) / 2);
}

TEST(Chains, FirstNodeOfEachCellIsAnnouncedOnce) {
  CellChains chains;
  ::testing::internal::CaptureStdout();
  // The announcement names the cell index, 2, not the active index, 0; the third call extends the
  // same cell and prints nothing.
  addViNode(chains, 0, 2, 1, 10, {0, 1}, kDefaults);
  addViNode(chains, 1, 0, 1, 10, {1, 0}, kDefaults);
  addViNode(chains, 0, 2, 2, 20, {0, 1}, kDefaults);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "first node to 2\nfirst node to 0\n");
}

// The forward step from a hand-set previous entry at position 1000, with a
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

// A chain whose one entry, at row 1 and `pos`, has the path scores `score`.
CellChains chainFrom(int64_t pos, std::array<double, 2> score) {
  CellChains chains = buildChain({{pos, 0, 0}});
  chains.tails[0].lastScore = score;
  return chains;
}

class ForwardStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(ForwardStep, TiesAndNaNResolveToPredecessorAlt) {
  const StepCase& step = GetParam();
  CellChains chains = chainFrom(1000, {step.prevRef, step.prevAlt});
  addViNode(chains, 0, 0, 2, step.pos, {0, 0}, ModelParams{0.1, 0.9, step.cmPmb, {}});
  const ChainEntry& entry = chainEntry(chains, 1);
  EXPECT_EQ(previousState(entry, stateRef), step.refPointer);
  EXPECT_EQ(previousState(entry, stateAlt), step.altPointer);
}

const LogTransitions kMegabase = logTransitions(getTrans(1000, 1001000, 0.1));

// Ref is chosen as predecessor only when its sum is strictly greater, so a tie or a NaN
// comparison, which is false, falls to alt. In RefTieTakesSwitch both ways into ref sum to
// logSwitch + logStay, hence alt; in RefSwitchesFromAlt staying gives -50.001 and switching about
// -7.91.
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
  // Ref's own previous score is a finite 0, yet its new score is NaN too: the failed comparison
  // selects alt as predecessor, and alt's NaN is what gets carried on.
  CellChains chains = chainFrom(1000, {0.0, kNaN});
  addViNode(chains, 0, 0, 2, 2000, {0, 0}, kDefaults);
  EXPECT_TRUE(std::isnan(chains.tails[0].lastScore[stateRef]));
  EXPECT_TRUE(std::isnan(chains.tails[0].lastScore[stateAlt]));
}

TEST(Chains, WithoutMapLengthTheChainDecodesToItsFinalState) {
  // Under the defaults two crossovers cost about 6 in log score, less than the 5 ln 9 = 10.99 lost
  // by reading the middle node as alt. With a map length of 0 a switch scores minus infinity, so
  // the ten ALT reads outweigh the five REF reads for the whole chain.
  const std::vector<Observation> flipping = {{1, 0, 5}, {50000000, 5, 0}, {100000000, 0, 5}};
  EXPECT_EQ(decodedStates(buildChain(flipping)), (std::vector<SeqState>{stateAlt, stateRef, stateAlt}));
  EXPECT_EQ(decodedStates(buildChain(flipping, ModelParams{0.1, 0.9, 0.0, {}})),
            (std::vector<SeqState>{stateAlt, stateAlt, stateAlt}));
}

TEST(Chains, OneNodeDecodesToRefOnlyOnAStrictWin) {
  EXPECT_EQ(decodedStates(buildChain({{7, 3, 0}})), std::vector<SeqState>{stateRef});
  EXPECT_EQ(decodedStates(buildChain({{7, 0, 3}})), std::vector<SeqState>{stateAlt});
  EXPECT_EQ(decodedStates(buildChain({{7, 0, 0}})), std::vector<SeqState>{stateAlt});
  // A theta of 1.5 makes ln(1 - theta) NaN, so ref cannot win even with three REF reads.
  EXPECT_EQ(decodedStates(buildChain({{7, 3, 0}}, ModelParams{1.5, 0.9, 0.1, {}})), std::vector<SeqState>{stateAlt});
}

TEST(ChainsFailure, PositionGoingBackwardsInACellEndsTheRun) {
  CellChains chains = chainFrom(5000, {-1.0, -1.0});
  Failure failure = testing::failureOf([&] { addViNode(chains, 0, 0, 2, 4999, {1, 1}, kDefaults); });
  EXPECT_EQ(failure.status, 1);
  EXPECT_EQ(failure.message, "Wrong order of snps");
  // The order check comes before the append, so the refused entry leaves the count unchanged.
  EXPECT_EQ(chains.entryCount, 1u);
}

}  // namespace
}  // namespace hapsweep
