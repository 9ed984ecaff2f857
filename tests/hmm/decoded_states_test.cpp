/*
 * Checks the text that writeDecodedStates produces for decoded chains: one line per node in the
 * first file and one per run of equal states in the second. Chains are built by addViNode, written
 * to real files, closed and read back as strings. Cells come out by cell index, but within a cell
 * both files run from the last node to the first, because decoding follows back-pointers. A
 * segment line gives the cell, first and last position, score, node count and state, where 1
 * stands for stateRef and 2 for stateAlt.
 */
#include "hmm/decoded_states.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hmm/score_format.hpp"

namespace hapsweep {
namespace {

const ModelParams kDefaults;

struct Observation {
  int64_t cell;
  int64_t row;
  int64_t pos;
  int64_t cRef;
  int64_t cAlt;
};

// The chains of the observations, in their order; a cell's active index
// is its place among the cells in order of first appearance.
CellChains buildChains(const std::vector<Observation>& observations, const ModelParams& model = kDefaults) {
  CellChains chains;
  std::vector<int64_t> seen;
  testing::internal::CaptureStdout();
  for (const auto& obs : observations) {
    auto at = std::find(seen.begin(), seen.end(), obs.cell);
    // The iterator is taken from insert because growing the vector may invalidate the old one; its
    // offset is then the new cell's active index.
    if (at == seen.end()) at = seen.insert(seen.end(), obs.cell);
    addViNode(chains, at - seen.begin(), obs.cell, obs.row, obs.pos, AlleleCount{obs.cRef, obs.cAlt}, model);
  }
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  return chains;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// Runs writeDecodedStates into two real files and reads them back.
class DecodedStates : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // Test name and process id keep tests that run at the same time from sharing files.
    std::string stem = testing::TempDir() + "hmm_" + info->name() + "_" + std::to_string(getpid());
    viPath = stem + "_vi.mtx";
    segPath = stem + "_viSegInfo.txt";
  }

  void TearDown() override {
    std::remove(viPath.c_str());
    std::remove(segPath.c_str());
  }

  void write(const CellChains& cellChains, const ModelParams& model = kDefaults) {
    OutputFile vi = createOutputFile(viPath);
    OutputFile seg = createOutputFile(segPath);
    ASSERT_TRUE(vi.file && seg.file);
    writeDecodedStates(cellChains, model, vi, seg);
    // Both files are closed before they are read, so that buffered output has reached them.
    closeOutputFile(vi);
    closeOutputFile(seg);
    viText = readFile(viPath);
    segText = readFile(segPath);
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string viPath;
  std::string segPath;
  std::string viText;
  std::string segText;
};

TEST_F(DecodedStates, ThreeNodeExampleLines) {
  // The score is the log gain of the decoded state over the other one, boundaries included. The
  // last segment has 3 ln 9 = 6.592 from its reads and ln p - ln(1 - p) = -2.971 from the
  // crossover, giving 3.621. The first has 5 ln 9 = 10.986 less the same 2.971, giving 8.015. The
  // node file counts cells from 1, the segment file from 0.
  auto cellChains = buildChains({{0, 1, 1000, 0, 2}, {0, 2, 2000, 0, 3}, {0, 3, 50000000, 3, 0}});
  write(cellChains);
  EXPECT_EQ(viText, "3 1 1\n2 1 2\n1 1 2\n");
  EXPECT_EQ(segText,
            "ithSperm0 50000000 50000000 3.62100461381844 1 1\n"
            "ithSperm0 1000 2000 8.015453768490877 2 2\n");
}

TEST_F(DecodedStates, CellsInIndexOrderAndEmptyCellsSilent) {
  // Cell 0 and cell 3 have no entries; cell 2's three entries agree
  // throughout. Cell 2 meets its first read before cell 1.
  auto cellChains = buildChains({{2, 1, 100, 4, 0},
                                 {1, 2, 300, 0, 2},
                                 {2, 2, 300, 3, 1},
                                 {2, 4, 900, 2, 0}});
  write(cellChains);
  // Cell 2 has active index 0 here, yet cell 1 is written first, so the order follows the cell
  // index and not the order of first appearance.
  EXPECT_EQ(viText, "2 2 2\n4 3 1\n2 3 1\n1 3 1\n");

  auto lines = splitLines(segText);
  ASSERT_EQ(lines.size(), 2u);
  auto one = splitFields(lines[0]);
  auto three = splitFields(lines[1]);
  EXPECT_EQ(std::vector<std::string>(one.begin(), one.begin() + 3),
            (std::vector<std::string>{"ithSperm1", "300", "300"}));
  EXPECT_EQ(std::vector<std::string>(one.end() - 2, one.end()), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(std::vector<std::string>(three.begin(), three.begin() + 3),
            (std::vector<std::string>{"ithSperm2", "100", "900"}));
  EXPECT_EQ(std::vector<std::string>(three.end() - 2, three.end()), (std::vector<std::string>{"3", "1"}));

  // Without a crossover the score is the plain emission difference.
  const double ln9 = std::log(9.0);
  EXPECT_NEAR(std::stod(one[3]), 2 * ln9, 1e-12);
  // Each node adds (cRef - cAlt) ln 9, so the {3, 1} node gives 2 ln 9; the binomial factor is the
  // same in both states and cancels.
  EXPECT_NEAR(std::stod(three[3]), 4 * ln9 + 2 * ln9 + 2 * ln9, 1e-12);
}

TEST_F(DecodedStates, OneNodeSegmentBetweenCrossoversCountsBothBoundaries) {
  auto cellChains = buildChains({{0, 1, 1, 0, 5}, {0, 2, 50000000, 5, 0}, {0, 3, 100000000, 0, 5}});
  write(cellChains);
  EXPECT_EQ(viText, "3 1 2\n2 1 1\n1 1 2\n");

  auto lines = splitLines(segText);
  ASSERT_EQ(lines.size(), 3u);
  auto right = splitFields(lines[0]);
  auto middle = splitFields(lines[1]);
  auto left = splitFields(lines[2]);
  EXPECT_EQ(right[0] + " " + right[1] + " " + right[2] + " " + right[4] + " " + right[5],
            "ithSperm0 100000000 100000000 1 2");
  EXPECT_EQ(middle[0] + " " + middle[1] + " " + middle[2] + " " + middle[4] + " " + middle[5],
            "ithSperm0 50000000 50000000 1 1");
  EXPECT_EQ(left[0] + " " + left[1] + " " + left[2] + " " + left[4] + " " + left[5], "ithSperm0 1 1 1 2");

  // Each crossover costs ln p on the decoded side and ln(1 - p) on the other.
  const double emissionGain = 5 * std::log(9.0);
  // At 50 Mb this is about -2.97. The middle segment pays it twice, 10.99 - 5.94 = 5.05, which is
  // still positive, so the two crossovers are worth taking.
  auto boundary = [](int64_t a, int64_t b) {
    const auto trans = logTransitions(getTrans(a, b, 0.1));
    return trans.logSwitch - trans.logStay;
  };
  EXPECT_NEAR(std::stod(right[3]), emissionGain + boundary(50000000, 100000000), 1e-9);
  EXPECT_NEAR(std::stod(middle[3]), emissionGain + boundary(1, 50000000) + boundary(50000000, 100000000), 1e-9);
  EXPECT_NEAR(std::stod(left[3]), emissionGain + boundary(1, 50000000), 1e-9);
}

TEST_F(DecodedStates, CrossoverAtOnePositionScoresAreNotFinite) {
  // The forward step never picks a switch at p = 0, so force one: node 2 is
  // made to decode to stateRef with a back-pointer to stateAlt.
  struct Case {
    ModelParams model;
    const char* expected;
  };
  const Case cases[] = {
      {kDefaults, "ithSperm0 100 100 -inf 1 1\nithSperm0 100 100 -inf 1 2\n"},
      // thetaALT = 1 makes the other side -inf too: -inf - -inf.
      {ModelParams{0.1, 1.0, 0.1, {}}, "ithSperm0 100 100 nan 1 1\nithSperm0 100 100 -inf 1 2\n"},
  };
  for (const auto& c : cases) {
    auto cellChains = buildChains({{0, 1, 100, 0, 3}, {0, 2, 100, 3, 0}}, c.model);
    // The higher first score makes finalState return stateRef for node 2, so the walk enters the
    // forced pointer from the ref side.
    cellChains.tails[0].lastScore = {0.0, -1.0};
    chainEntry(cellChains, 1).pointers = 3;  // both states from stateAlt
    write(cellChains, c.model);
    EXPECT_EQ(viText, "2 1 1\n1 1 2\n");
    EXPECT_EQ(segText, c.expected);
  }
}

TEST_F(DecodedStates, CountsBeyondAByteScoreAsTheyAre) {
  auto cellChains = buildChains({{0, 1, 100, 300, 2}, {0, 2, 200, 0, 1000}});
  write(cellChains);
  EXPECT_EQ(viText, "2 1 2\n1 1 1\n");
  const auto trans = logTransitions(getTrans(100, 200, 0.1));
  const auto first = getEmission(300, 2, 0.1, 0.9);
  const auto second = getEmission(0, 1000, 0.1, 0.9);
  // The text must match to the last digit, so the expression adds emission and transition on each
  // side before subtracting. Cancelling the shared binomial term, or using 298 ln 9 directly,
  // could round differently.
  EXPECT_EQ(segText, "ithSperm0 200 200 " +
                         formatScore((trans.logSwitch + second[stateAlt]) - (trans.logStay + second[stateRef])) +
                         " 1 2\nithSperm0 100 100 " +
                         formatScore((first[stateRef] + trans.logSwitch) - (first[stateAlt] + trans.logStay)) +
                         " 1 1\n");
}

}  // namespace
}  // namespace hapsweep
