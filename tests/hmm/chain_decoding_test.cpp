// The report's decoding of whole chains and its site checks: Viterbi and
// the two-path likelihood against every path enumerated, the emission kinds
// at small counts, and the site check's table of kinds.
#include "hmm/chain_decoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "hmm/site_check.hpp"

namespace hapsweep {
namespace {

double logSwitch(const ChainObservation& a, const ChainObservation& b, bool switched, const ModelParams& m) {
  const double p = getTrans(a.pos, b.pos, m.cmPmb);
  return switched ? std::log(p) : std::log(1 - p);
}

std::vector<ChainObservation> randomChain(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<int64_t> gap(1000, 400000), count(0, 3);
  std::vector<ChainObservation> chain;
  int64_t pos = 1;
  for (size_t k = 0; k < n; ++k) {
    pos += gap(rng);
    chain.push_back({pos, count(rng), count(rng)});
  }
  return chain;
}

TEST(ViterbiPath, FindsTheBestOfEveryPathAndScoresItsSegments) {
  std::mt19937 rng(7);
  for (const auto kind : {ModelParams::Emission::binomial, ModelParams::Emission::vote}) {
    ModelParams m{0.05, 0.95, 10, {}};
    m.emission = kind;
    tabulateEmissions(m);
    for (int trial = 0; trial < 20; ++trial) {
      const std::vector<ChainObservation> chain = randomChain(rng, 9);
      double best = -INFINITY;
      for (uint32_t path = 0; path < (1u << chain.size()); ++path) {
        double score = std::log(0.5);
        for (size_t k = 0; k < chain.size(); ++k) {
          score += emissionOf(m, chain[k].cRef, chain[k].cAlt)[(path >> k) & 1];
          if (k + 1 < chain.size()) score += logSwitch(chain[k], chain[k + 1], ((path >> k) ^ (path >> (k + 1))) & 1, m);
        }
        best = std::max(best, score);
      }
      const std::vector<SeqState> states = viterbiPath(chain, m);
      double got = std::log(0.5);
      for (size_t k = 0; k < chain.size(); ++k) {
        got += emissionOf(m, chain[k].cRef, chain[k].cAlt)[states[k]];
        if (k + 1 < chain.size()) got += logSwitch(chain[k], chain[k + 1], states[k] != states[k + 1], m);
      }
      EXPECT_NEAR(got, best, 1e-9);
      // Segments tile the chain in maximal runs; a segment's score is its
      // nodes' log-ratio with its bounds' ln p against ln(1 - p).
      const std::vector<DecodedSegment> segments = decodedSegments(chain, states, m);
      size_t next = 0;
      for (const DecodedSegment& seg : segments) {
        ASSERT_EQ(seg.firstNode, next);
        double expected = 0;
        for (size_t k = seg.firstNode; k <= seg.lastNode; ++k) {
          ASSERT_EQ(states[k], seg.state);
          const auto em = emissionOf(m, chain[k].cRef, chain[k].cAlt);
          expected += em[seg.state] - em[1 - seg.state];
        }
        if (seg.firstNode > 0) {
          expected += logSwitch(chain[seg.firstNode - 1], chain[seg.firstNode], true, m) -
                      logSwitch(chain[seg.firstNode - 1], chain[seg.firstNode], false, m);
        }
        if (seg.lastNode + 1 < chain.size()) {
          expected += logSwitch(chain[seg.lastNode], chain[seg.lastNode + 1], true, m) -
                      logSwitch(chain[seg.lastNode], chain[seg.lastNode + 1], false, m);
        }
        EXPECT_NEAR(seg.score, expected, 1e-9);
        next = seg.lastNode + 1;
      }
      EXPECT_EQ(next, chain.size());
    }
  }
  EXPECT_TRUE(viterbiPath({}, ModelParams{}).empty());
}

TEST(TwoPathLikelihood, SumsOverBothPathsAndFavoursMixedReads) {
  ModelParams m{0.02, 0.98, 10, {}};
  m.emission = ModelParams::Emission::vote;
  tabulateEmissions(m);
  const ModelParams mixed = mixedModelOf(m);
  std::mt19937 rng(3);
  const std::vector<ChainObservation> chain = randomChain(rng, 6);
  // Every pair of paths: each path's start 0.5 and switches, the reads by
  // the pair's states.
  const size_t n = chain.size();
  double total = 0;
  for (uint32_t a = 0; a < (1u << n); ++a) {
    for (uint32_t b = 0; b < (1u << n); ++b) {
      double logP = 2 * std::log(0.5);
      for (size_t k = 0; k < n; ++k) {
        const unsigned sa = (a >> k) & 1, sb = (b >> k) & 1;
        logP += sa == sb ? emissionOf(m, chain[k].cRef, chain[k].cAlt)[sa]
                         : emissionOf(mixed, chain[k].cRef, chain[k].cAlt)[0];
        if (k + 1 < n) {
          logP += logSwitch(chain[k], chain[k + 1], sa != ((a >> (k + 1)) & 1), m) +
                  logSwitch(chain[k], chain[k + 1], sb != ((b >> (k + 1)) & 1), m);
        }
      }
      total += std::exp(logP);
    }
  }
  EXPECT_NEAR(twoPathLogLikelihood(chain, m, mixed), std::log(total), 1e-9);
  for (int trial = 0; trial < 5; ++trial) {
    const std::vector<ChainObservation> longer = randomChain(rng, 40);
    EXPECT_NEAR(onePathLogLikelihood(longer, m), forwardBackward(longer, m).logLikelihood, 1e-9);
  }

  // Forty SNPs 50 kb apart: one gamete's alleles, or both gametes' mixed.
  std::vector<ChainObservation> single, doublet;
  for (int64_t k = 0; k < 40; ++k) {
    single.push_back({1 + k * 50000, 1, 0});
    doublet.push_back({1 + k * 50000, k % 3 == 0 ? 0 : 1, k % 3 == 0 ? 1 : 0});
  }
  const auto gain = [&](const std::vector<ChainObservation>& c) {
    return twoPathLogLikelihood(c, m, mixed) - forwardBackward(c, m).logLikelihood;
  };
  EXPECT_LT(gain(single), 1);
  EXPECT_GT(gain(doublet), 10);
}

// All levels in one walk give each level's own one-path and two-path
// likelihoods, deep nodes (past the tabulated counts) and long chains
// (whose norms underflow a plain product) included.
TEST(TwoPathLikelihood, EveryLevelInOneWalkAsEachAlone) {
  std::mt19937 rng(9);
  for (const auto kind : {ModelParams::Emission::binomial, ModelParams::Emission::vote}) {
    ModelParams cell{0.03, 0.96, 10, {}};
    cell.emission = kind;
    tabulateEmissions(cell);
    const DoubletModels models = doubletModelsOf(cell, 0.01, 0.99);
    for (const size_t n : {1, 7, 3000}) {
      std::vector<ChainObservation> chain = randomChain(rng, n);
      chain.front().cAlt = 40;  // beyond the tabulated counts
      const PathLikelihoods all = pathLikelihoods(chain, models);
      for (size_t l = 0; l < kDoubletNoiseLevels; ++l) {
        const double one = onePathLogLikelihood(chain, models.levels[l]);
        const double two = twoPathLogLikelihood(chain, models.levels[l], models.mixed);
        EXPECT_NEAR(all.one[l], one, 1e-9 * std::max(1.0, std::abs(one))) << n << " nodes, level " << l;
        EXPECT_NEAR(all.two[l], two, 1e-9 * std::max(1.0, std::abs(two))) << n << " nodes, level " << l;
      }
    }
  }
}

TEST(Emission, VoteAndBetaBinomialAtSmallCounts) {
  ModelParams vote{0.1, 0.8, 1, {}};
  vote.emission = ModelParams::Emission::vote;
  struct Case {
    int64_t cRef, cAlt;
    std::array<double, 2> expected;
  };
  for (const Case& c : {Case{0, 1, {std::log(0.1), std::log(0.8)}}, Case{0, 5, {std::log(0.1), std::log(0.8)}},
                        Case{3, 1, {std::log(0.9), std::log(0.2)}}, Case{2, 2, {0, 0}}, Case{0, 0, {0, 0}}}) {
    const auto em = modelEmission(vote, c.cRef, c.cAlt);
    EXPECT_DOUBLE_EQ(em[0], c.expected[0]) << c.cRef << "," << c.cAlt;
    EXPECT_DOUBLE_EQ(em[1], c.expected[1]) << c.cRef << "," << c.cAlt;
  }
  // One read: the beta-binomial is the binomial; a pile of one allele
  // weighs less than under the binomial.
  ModelParams beta{0.1, 0.9, 1, {}};
  beta.emission = ModelParams::Emission::betaBinomial;
  EXPECT_NEAR(modelEmission(beta, 0, 1)[0], std::log(0.1), 1e-12);
  const auto pile = modelEmission(beta, 0, 6), binomial = getEmission(0, 6, 0.1, 0.9);
  EXPECT_LT(pile[1] - pile[0], binomial[1] - binomial[0]);
  EXPECT_GT(pile[1] - pile[0], 0);
  // The tabulated values are the computed ones.
  tabulateEmissions(beta);
  EXPECT_EQ(emissionOf(beta, 2, 3), modelEmission(beta, 2, 3));
}

TEST(SiteCheck, TellsTheKindOfSiteFromTheVotesOfBothStates) {
  struct Case {
    const char* what;
    SiteVotes votes;  // {votes by state}, {ALT votes by state}
    uint8_t flag;
  };
  const std::vector<Case> cases = {
      {"heterozygous", {{5, 5}, {0, 5}}, 0},
      {"heterozygous with one error", {{5, 5}, {1, 4}}, 0},
      {"a lone vote against", {{3, 1}, {0, 0}}, 0},
      {"homozygous REF", {{4, 4}, {0, 0}}, siteMonomorphic},
      {"homozygous ALT", {{4, 4}, {4, 4}}, siteMonomorphic},
      {"both alleles", {{6, 6}, {3, 3}}, siteBothAlleles},
      {"swapped", {{4, 4}, {4, 0}}, siteDiscordant},
      {"no votes", {{0, 0}, {0, 0}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(checkSite(c.votes, 0.05, 2, 1.2), c.flag) << c.what;
  // At loneVotes 1 one vote against and none for the SNP in its state flags it.
  EXPECT_EQ(checkSite(SiteVotes{{3, 1}, {0, 0}}, 0.05, 2, 1.0), siteMonomorphic);
  EXPECT_EQ(siteFlagText(0), "ok");
  EXPECT_EQ(siteFlagText(siteMonomorphic | siteDepth), "monomorphic;depth");
}

}  // namespace
}  // namespace hapsweep
