#include "report/site_qc.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace hapsweep {
namespace {

// Two chromosomes of 600 SNP rows, 12 cells reading about half the rows
// each (dense enough that the site checks cut each chromosome's rows into
// blocks over the threads) with one crossover each, a little noise, and
// every 40th row homozygous (ALT in every cell), so that rows are flagged
// and the decoding changes from round to round.
std::vector<ChromosomeChains> denseChains(uint32_t seed) {
  std::mt19937 random(seed);
  std::bernoulli_distribution reads(0.5), error(0.03), second(0.2);
  std::vector<ChromosomeChains> chroms(2);
  for (size_t k = 0; k < chroms.size(); ++k) {
    ChromosomeChains& c = chroms[k];
    c.sites.chrom = "c" + std::to_string(k + 1);
    for (int64_t r = 0; r < 600; ++r) c.sites.snps.push_back({1000 + 3000 * r, "A", "C"});
    c.sites.flags.assign(c.sites.snps.size(), 0);
    for (int64_t cell = 0; cell < 12; ++cell) {
      CellChain chain;
      chain.cell = cell;
      const uint32_t crossover = 100 + static_cast<uint32_t>(37 * cell);
      for (uint32_t row = 0; row < c.sites.snps.size(); ++row) {
        if (!reads(random)) continue;
        const int state = (row < crossover) == (cell % 2 == 0) ? 1 : 2;
        const bool alt = row % 40 == 7 || ((state == 2) != error(random));
        const int64_t more = second(random) ? 1 : 0;
        chain.nodes.push_back({c.sites.snps[row].pos, alt ? 0 : 1 + more, alt ? 1 + more : 0});
        chain.rows.push_back(row);
        chain.states.push_back(state);
      }
      c.full.push_back(std::move(chain));
    }
  }
  return chroms;
}

ReportSettings settingsOf(int64_t threads) {
  ReportSettings s;
  s.threads = threads;
  s.model.cmPmb = 20;
  s.moleculeBp = 0;
  return s;
}

// Every figure of the rounds, on one thread and on several: the site
// tallies and flags, the cells' noise and foreign shares, and the chains
// decoded again.
TEST(CleanAndDecode, ThreadsDoNotChangeTheRounds) {
  std::vector<ChromosomeChains> one = denseChains(3), many = denseChains(3);
  const CleanDecoding a = cleanAndDecode(one, settingsOf(1), 12);
  const CleanDecoding b = cleanAndDecode(many, settingsOf(8), 12);
  EXPECT_GE(a.rounds, 2);
  EXPECT_EQ(a.rounds, b.rounds);
  EXPECT_EQ(a.foreignShares, b.foreignShares);
  ASSERT_EQ(a.noise.size(), b.noise.size());
  for (size_t cell = 0; cell < a.noise.size(); ++cell) {
    EXPECT_EQ(a.noise[cell].votes, b.noise[cell].votes) << "cell " << cell;
    EXPECT_EQ(a.noise[cell].mismatches, b.noise[cell].mismatches) << "cell " << cell;
    EXPECT_EQ(a.noise[cell].mismatch, b.noise[cell].mismatch) << "cell " << cell;
  }
  int64_t flagged = 0;
  for (size_t k = 0; k < one.size(); ++k) {
    EXPECT_EQ(one[k].sites.flags, many[k].sites.flags);
    for (uint8_t f : one[k].sites.flags) flagged += f != 0;
    ASSERT_EQ(one[k].sites.tallies.size(), many[k].sites.tallies.size());
    for (size_t r = 0; r < one[k].sites.tallies.size(); ++r) {
      const SiteTally &x = one[k].sites.tallies[r], &y = many[k].sites.tallies[r];
      EXPECT_EQ(x.cells, y.cells);
      EXPECT_EQ(x.reads, y.reads);
      EXPECT_EQ(x.stateReads, y.stateReads);
      EXPECT_EQ(x.stateAlt, y.stateAlt);
      EXPECT_EQ(x.votes.votes, y.votes.votes);
      EXPECT_EQ(x.votes.altVotes, y.votes.altVotes);
    }
    for (size_t cell = 0; cell < one[k].decoded.size(); ++cell) {
      EXPECT_EQ(one[k].decoded[cell].states, many[k].decoded[cell].states);
      EXPECT_EQ(one[k].decoded[cell].switchProbability, many[k].decoded[cell].switchProbability);
      EXPECT_TRUE(one[k].decoded[cell].steps.empty());  // released with the rounds
    }
  }
  // The homozygous rows (15 per chromosome) are the ones left out.
  EXPECT_GE(flagged, 20);
  EXPECT_LE(flagged, 40);
}

}  // namespace
}  // namespace hapsweep
