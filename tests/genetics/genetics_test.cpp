// The genetics' building blocks: the replay decodes a chain as the run
// does, the renewal model keeps its mean and loses its spread with
// interference, and the fine rate finds a hotspot that many crossovers'
// densities share but none in an even background.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "genetics/fine_rate.hpp"
#include "genetics/genetics.hpp"
#include "genetics/layout_decoding.hpp"
#include "genetics/replay.hpp"
#include "hmm/chains.hpp"
#include "hmm/decoded_states.hpp"
#include "output/output_file.hpp"

namespace hapsweep {
namespace {

struct Segment {
  int64_t start;
  int64_t end;
  double score;
  int64_t snps;
};

// The segments hapsweep itself writes for one chain, start to end.
std::vector<Segment> runSegments(const std::vector<ChainObservation>& nodes, const ModelParams& model) {
  CellChains chains;
  testing::internal::CaptureStdout();
  for (size_t k = 0; k < nodes.size(); ++k) {
    addViNode(chains, 0, 0, static_cast<int64_t>(k + 1), nodes[k].pos, AlleleCount{nodes[k].cRef, nodes[k].cAlt}, model);
  }
  testing::internal::GetCapturedStdout();
  const std::string stem = testing::TempDir() + "genetics_" + std::to_string(getpid());
  OutputFile vi = createOutputFile(stem + "_vi.mtx");
  OutputFile seg = createOutputFile(stem + "_seg.txt");
  writeDecodedStates(chains, model, vi, seg);
  closeOutputFile(vi);
  closeOutputFile(seg);
  std::ifstream in(stem + "_seg.txt");
  std::vector<Segment> out;
  for (std::string name, line; std::getline(in, line);) {
    std::istringstream fields(line);
    Segment s{};
    int state = 0;
    fields >> name >> s.start >> s.end >> s.score >> s.snps >> state;
    out.insert(out.begin(), s);
  }
  std::remove((stem + "_vi.mtx").c_str());
  std::remove((stem + "_seg.txt").c_str());
  return out;
}

TEST(Replay, DecodesAChainAsTheRunDoes) {
  ModelParams model;
  model.cmPmb = 20;
  tabulateEmissions(model);
  std::mt19937_64 rng(5);
  size_t crossovers = 0;
  for (int trial = 0; trial < 40; ++trial) {
    // A sparse chain of one or two reads per SNP with switches and errors.
    CellLayout layout;
    int64_t pos = 0;
    for (int k = 0; k < 60; ++k) {
      pos += 1 + static_cast<int64_t>(rng() % 200000);
      layout.pos.push_back(pos);
      layout.depth.push_back(1 + static_cast<int32_t>(rng() % 4 == 0));
    }
    LayoutChain chain = layoutChainOf(layout, model);
    int state = 0;
    for (size_t k = 0; k < chain.nodes.size(); ++k) {
      if (rng() % 15 == 0) state = 1 - state;
      const int64_t depth = layout.depth[k];
      const int64_t alt = (rng() % 25 == 0) ? depth - (state ? depth : 0) : (state ? depth : 0);
      chain.nodes[k].cAlt = alt;
      chain.nodes[k].cRef = depth - alt;
    }
    const std::vector<Segment> segments = runSegments(chain.nodes, model);
    const ChainPosterior posterior = forwardBackward(chain.nodes, model);
    for (const double minScore : {-1e300, 1.0, 4.0}) {
      DecodingRules rules;
      rules.model = model;
      rules.minSnps = 1;
      rules.minScore = minScore;
      rules.minPosterior = 0;
      std::vector<std::pair<int64_t, int64_t>> expected;
      for (size_t i = 0; i + 1 < segments.size(); ++i) {
        if (segments[i].score >= minScore && segments[i + 1].score >= minScore) {
          expected.push_back({segments[i].end, segments[i + 1].start});
        }
      }
      std::vector<std::pair<int64_t, int64_t>> got;
      for (const CalledCrossover& x : passCrossovers(chain, rules)) {
        got.push_back({x.leftPos, x.rightPos});
        double mass = 0;
        for (const DensityPiece& p : x.density) {
          mass += p.mass;
          // Each gap's share follows the run's own posterior of a switch there.
          const auto gap = static_cast<size_t>(
              std::find(layout.pos.begin(), layout.pos.end(), static_cast<int64_t>(p.from)) - layout.pos.begin());
          const auto first = static_cast<size_t>(
              std::find(layout.pos.begin(), layout.pos.end(), static_cast<int64_t>(x.density[0].from)) -
              layout.pos.begin());
          EXPECT_NEAR(p.mass / x.density[0].mass,
                      posterior.switchProbability[gap] / posterior.switchProbability[first], 1e-9);
        }
        EXPECT_NEAR(mass, 1, 1e-9);
      }
      EXPECT_EQ(got, expected) << "trial " << trial << " minScore " << minScore;
      // The replays' cached emissions (depths up to 1 here, deeper ones
      // computed) decode the same.
      DecodingScratch scratch;
      std::vector<std::pair<int64_t, int64_t>> cached;
      for (const CalledCrossover& x : passCrossovers(chain, rules, emissionCacheOf(model, 1), scratch)) {
        cached.push_back({x.leftPos, x.rightPos});
      }
      EXPECT_EQ(cached, expected);
      crossovers += got.size();
    }
  }
  EXPECT_GT(crossovers, 100u);  // the chains do switch
}

// Reads drawn once for both haplotypes give each shape the replays it
// would draw itself: the same crossovers, calls and densities (also where
// no node changes haplotype, on the short map, whose calls are kept from
// the first such replay), and a cell with a node deeper than the reads
// drawn one by one draws its own.
TEST(Replay, ReadsDrawnBeforehandReplayAsDrawnOnes) {
  ModelParams model;
  model.cmPmb = 20;
  tabulateEmissions(model);
  DecodingRules rules;
  rules.model = model;
  rules.minSnps = 1;
  rules.minScore = 1;
  rules.minPosterior = 0;
  std::mt19937_64 rng(3);
  for (const auto& [morgans, deepest] : {std::pair{0.3, 3}, {0.3, 40}, {0.05, 3}}) {
    const SimulationMap map = simulationMapOf(10000000, 1000000, std::vector<double>(10, morgans));
    CellChromosome cell;
    cell.cell = 7;
    for (int64_t pos = 1000; pos < 10000000; pos += 20000 + static_cast<int64_t>(rng() % 60000)) {
      cell.layout.pos.push_back(pos);
      cell.layout.depth.push_back(1 + static_cast<int32_t>(rng() % static_cast<uint64_t>(deepest)));
    }
    const ReplayCell replay = replayCellOf(cell, rules);
    const ReplayReads reads = replayReadsOf(replay, 6, 99);
    EXPECT_EQ(reads.start.empty(), deepest > 16);
    size_t calls = 0;
    for (const double nu : {1.0, 4.0}) {
      const auto collect = [&](const ReplayReads* r) {
        std::vector<std::pair<std::vector<double>, std::vector<std::pair<int64_t, double>>>> out;
        DecodingScratch scratch;
        replayEach(replay, map, nu, 6, 99, r, scratch,
                   [&](const std::vector<double>& truth, const std::vector<CalledCrossover>& xs) {
                     std::vector<std::pair<int64_t, double>> seen;
                     for (const CalledCrossover& x : xs) {
                       for (const DensityPiece& p : x.density) seen.push_back({x.leftPos, p.mass});
                     }
                     out.push_back({truth, seen});
                   });
        return out;
      };
      const auto drawn = collect(nullptr);
      EXPECT_EQ(collect(&reads), drawn) << "nu " << nu << " deepest " << deepest << " morgans " << morgans;
      for (const auto& replayed : drawn) calls += replayed.second.size();
    }
    EXPECT_GT(calls, morgans > 0.1 ? 5u : 0u);
  }
}

// A chain's transitions from the table are the ones worked out gap by gap,
// to the bit: short and long gaps (past the table), equal positions, and a
// model of another cmPmb, which the table does not serve.
TEST(Replay, TabulatedTransitionsAreTheComputedOnes) {
  const TransitionTable table = transitionTableOf(20, 1000, 3);
  CellLayout layout;
  for (const int64_t gap : {0, 1, 7, 999, 1000, 250000, 3, 0}) {
    layout.pos.push_back((layout.pos.empty() ? 100 : layout.pos.back()) + gap);
    layout.depth.push_back(1);
  }
  for (const double cmPmb : {20.0, 25.0}) {
    ModelParams model;
    model.cmPmb = cmPmb;
    const LayoutChain computed = layoutChainOf(layout, model);
    const LayoutChain tabulated = layoutChainOf(layout, model, &table);
    ASSERT_EQ(tabulated.switchP.size(), layout.pos.size() - 1);
    for (size_t k = 0; k < computed.switchP.size(); ++k) {
      EXPECT_EQ(tabulated.switchP[k], computed.switchP[k]) << k;
      EXPECT_EQ(tabulated.trans[k].logStay, computed.trans[k].logStay) << k;
      EXPECT_EQ(tabulated.trans[k].logSwitch, computed.trans[k].logSwitch) << k;
    }
  }
}

TEST(Replay, RenewalKeepsItsMeanAndInterferenceNarrowsTheCounts) {
  const SimulationMap map = simulationMapOf(10000000, 1000000, std::vector<double>(10, 0.2));  // 2 Morgans
  for (const double nu : {1.0, 4.0}) {
    ReplayRandom rng(11);
    double sum = 0, squares = 0;
    const int draws = 20000;
    for (int i = 0; i < draws; ++i) {
      const auto n = static_cast<double>(renewalCrossovers(map, nu, rng).size());
      sum += n;
      squares += n * n;
    }
    const double mean = sum / draws, variance = squares / draws - mean * mean;
    EXPECT_NEAR(mean, 2, 0.05) << nu;
    // Poisson: variance = mean; gamma shape 4 spacings: far below it.
    if (nu == 1.0) {
      EXPECT_NEAR(variance, 2, 0.15);
    } else {
      EXPECT_LT(variance, 1.0);
    }
  }
}

// Crossovers on a 2 Mb chromosome, each known to lie in an interval of
// 20-200 kb; `hot` of them truly at 700,500.
std::vector<CalledCrossover> intervals(int hot, int background, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<CalledCrossover> out;
  for (int i = 0; i < hot + background; ++i) {
    const double x = i < hot ? 700500 : 1 + u(rng) * 1999999;
    const double width = 20000 + u(rng) * 180000;
    const double left = std::max(1.0, x - u(rng) * width);
    out.push_back({0, 0, {{left, std::min(2000000.0, left + width), 1.0}}});
  }
  return out;
}

TEST(FineRate, FindsASharedHotspotAndNoneInAnEvenBackground) {
  struct Case {
    int hot;
    size_t hotspots;
  };
  for (const Case c : {Case{40, 1}, Case{0, 0}}) {
    const std::vector<CalledCrossover> xs = intervals(c.hot, 400, 3);
    std::vector<const CalledCrossover*> ptrs;
    for (const CalledCrossover& x : xs) ptrs.push_back(&x);
    const FineRate rate = fitFineRate(ptrs, 2000000, 2000, 1000000, 12);
    const std::vector<HotspotCall> calls = hotspotsOf(rate, ptrs);
    ASSERT_EQ(calls.size(), c.hotspots) << c.hot;
    if (c.hotspots) {
      EXPECT_NEAR(static_cast<double>(calls[0].peak), 700500, 6000);
      EXPECT_LE(calls[0].start, calls[0].peak);
      EXPECT_GE(calls[0].end, calls[0].peak);
      EXPECT_NEAR(calls[0].crossovers, 40, 12);
    }
    // Every crossover's mass is kept when the rate places it.
    for (const CalledCrossover& x : xs) {
      double mass = 0;
      for (const DensityPiece& p : allocate(rate, x)) mass += p.mass;
      EXPECT_NEAR(mass, 1, 1e-9);
    }
  }
}

// Crossovers whose densities all cover one 40 kb stretch alike, and no
// other crossover reaching it, say only that the hotspot lies in it: its
// peak is the stretch's middle, whichever of the equal cells rounding
// would favour.
TEST(FineRate, AHotspotSpreadEvenlyPeaksInTheMiddleOfItsStretch) {
  std::vector<CalledCrossover> xs;
  for (double left = 1; left + 40000 < 2000000; left += 6500) {
    if (left + 40000 < 690000 || left > 750000) xs.push_back({0, 0, {{left, left + 40000, 1.0}}});
  }
  for (int i = 0; i < 40; ++i) xs.push_back({0, 0, {{700000, 740000, 1.0}}});
  std::vector<const CalledCrossover*> ptrs;
  for (const CalledCrossover& x : xs) ptrs.push_back(&x);
  const FineRate rate = fitFineRate(ptrs, 2000000, 2000, 1000000, 12);
  const std::vector<HotspotCall> calls = hotspotsOf(rate, ptrs);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NEAR(static_cast<double>(calls[0].peak), 720000, 1000);
  EXPECT_LE(calls[0].start, 700000);
  EXPECT_GE(calls[0].end, 739999);
}

}  // namespace
}  // namespace hapsweep

namespace hapsweep {
namespace {

// Chromosomes whose cells call no crossover, or that no cell counts on,
// give a map of zeros and no shape of interference, not a guess.
TEST(Genetics, WithoutCrossoversTheMapIsEmptyAndNuUnknown) {
  GeneticsChromosome quiet{"chr1", 3000000, {}};
  for (int64_t c = 0; c < 20; ++c) {
    CellLayout layout;
    for (int64_t pos = 1000 + c; pos < 3000000; pos += 50000) {
      layout.pos.push_back(pos);
      layout.depth.push_back(1);
    }
    quiet.cells.push_back({c, layout, {}, nullptr});
  }
  const GeneticsChromosome empty{"chr2", 500000, {}};
  GeneticsSettings s;
  s.rules.model.cmPmb = 10;
  tabulateEmissions(s.rules.model);
  s.bootstrap = 10;
  const GeneticsResult g = analyseGenetics({quiet, empty}, s);
  ASSERT_EQ(g.map.size(), 4u);  // three bins of 1 Mb, one of the short chromosome
  for (const MapEstimate& b : g.map) EXPECT_EQ(b.cM, 0);
  ASSERT_EQ(g.lengths.size(), 3u);
  EXPECT_EQ(g.lengths.back().chrom, "all");
  EXPECT_EQ(g.lengths.back().cM, 0);
  EXPECT_TRUE(g.hotspots.empty());
  ASSERT_EQ(g.interference.size(), 3u);
  for (const InterferenceEstimate& i : g.interference) EXPECT_TRUE(std::isnan(i.nu)) << i.chrom;
  EXPECT_NE(interferenceTable(g).find("all\t0\tNA\tNA\tNA\n"), std::string::npos);
}


// The genetics are the same on any number of threads: the shapes of one
// chromosome are replayed side by side, and nothing they share may be
// written by two at once (a lost write changes the chosen shape, then the
// map and the lengths).
TEST(Genetics, TheTablesDoNotDependOnTheThreads) {
  std::mt19937_64 rng(11);
  std::vector<GeneticsChromosome> chroms;
  for (const int64_t length : {4000000, 3000000}) {
    GeneticsChromosome chrom{"chr" + std::to_string(chroms.size() + 1), length, {}};
    for (int64_t c = 0; c < 30; ++c) {
      CellLayout layout;
      for (int64_t pos = 500 + static_cast<int64_t>(rng() % 20000); pos < length; pos += 20000 + static_cast<int64_t>(rng() % 40000)) {
        layout.pos.push_back(pos);
        layout.depth.push_back(1);
      }
      std::vector<CalledCrossover> crossovers;
      if (c % 2 == 0) {
        const auto at = static_cast<size_t>(rng() % (layout.pos.size() - 1));
        const auto left = static_cast<double>(layout.pos[at]), right = static_cast<double>(layout.pos[at + 1]);
        crossovers.push_back({layout.pos[at], layout.pos[at + 1], {{left, right, 1.0}}});
      }
      chrom.cells.push_back({c, layout, crossovers, nullptr});
    }
    chroms.push_back(std::move(chrom));
  }
  GeneticsSettings s;
  s.rules.model.cmPmb = 10;
  tabulateEmissions(s.rules.model);
  s.bootstrap = 20;
  const auto tables = [&](size_t threads) {
    s.threads = threads;
    const GeneticsResult g = analyseGenetics(chroms, s);
    return mapTable(g) + lengthsTable(g) + hotspotsTable(g) + interferenceTable(g) + coincidenceTable(g) +
           fineRateTable(g);
  };
  const std::string one = tables(1);
  EXPECT_NE(one.find("chr1"), std::string::npos);
  for (const size_t threads : {2, 6}) EXPECT_EQ(tables(threads), one) << threads << " threads";
}

}  // namespace
}  // namespace hapsweep
