// The doublet call from the cells' likelihoods: doublets whose two gametes
// follow one path on most chromosomes, against single cells with crossovers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "hmm/chain_decoding.hpp"
#include "report/quality.hpp"

namespace hapsweep {
namespace {

constexpr size_t kChroms = 4;
constexpr int64_t kRows = 400;       // SNP rows of each chromosome, 10 kb apart
constexpr double kNodeShare = 0.25;  // rows a cell has reads at
constexpr double kError = 0.02;

ModelParams cellModel() {
  ModelParams m{kError, 1 - kError, 5, {}};
  m.emission = ModelParams::Emission::vote;
  tabulateEmissions(m);
  return m;
}

// A gamete's states (1, 2) along a chromosome with the given crossovers (rows).
std::vector<int> pathOf(int start, std::vector<int64_t> crossovers) {
  std::vector<int> path(static_cast<size_t>(kRows));
  int state = start;
  for (int64_t r = 0; r < kRows; ++r) {
    for (int64_t x : crossovers) state = r == x ? 3 - state : state;
    path[static_cast<size_t>(r)] = state;
  }
  return path;
}

// One read at a share of the rows, from either gamete at random.
std::vector<ChainObservation> readsOf(const std::vector<int>& a, const std::vector<int>& b, double share,
                                      std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<ChainObservation> chain;
  for (int64_t r = 0; r < kRows; ++r) {
    if (unit(rng) >= share) continue;
    const int state = unit(rng) < 0.5 ? a[static_cast<size_t>(r)] : b[static_cast<size_t>(r)];
    const bool alt = (state == 2) != (unit(rng) < kError);
    chain.push_back({1 + r * 10000, alt ? 0 : 1, alt ? 1 : 0});
  }
  return chain;
}

struct Cells {
  std::vector<ChromosomeResult> results;
  std::vector<bool> doublet;
};

// Singles with a crossover or two on every chromosome; doublets whose second
// gamete has the first one's path on three chromosomes and, on the fourth,
// the other haplotype over its first half. The cells' coverage varies
// (lognormal, sd 0.3) and doublets have the singles', so that their alleles
// alone tell them.
Cells makeCells(size_t singles, size_t doublets, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> row(20, kRows - 20);
  std::normal_distribution<double> logCoverage(0, 0.3);
  const DoubletModels models = doubletModelsOf(cellModel(), kError, 1 - kError);
  Cells out;
  out.results.resize(kChroms);
  for (size_t k = 0; k < kChroms; ++k) {
    out.results[k].chrom = "chr" + std::to_string(k + 1);
    out.results[k].rows = kRows;
    out.results[k].lastRowPos = 1 + (kRows - 1) * 10000;
  }
  for (size_t cell = 0; cell < singles + doublets; ++cell) {
    const bool doublet = cell >= singles;
    out.doublet.push_back(doublet);
    const double share = std::min(0.6, kNodeShare * std::exp(logCoverage(rng)));
    for (size_t k = 0; k < kChroms; ++k) {
      std::vector<int64_t> crossovers{row(rng)};
      if (rng() % 2) crossovers.push_back(row(rng));
      const std::vector<int> first = pathOf(1 + static_cast<int>(rng() % 2), crossovers);
      std::vector<int> second = first;
      if (doublet && k == 3) {
        for (int64_t r = 0; r < kRows / 2; ++r) second[static_cast<size_t>(r)] = 3 - first[static_cast<size_t>(r)];
      }
      const std::vector<ChainObservation> chain = readsOf(first, second, share, rng);
      CellChromResult& result = out.results[k].cells.emplace_back();
      result.stats.snps = static_cast<int64_t>(chain.size());
      result.stats.reads = result.stats.snps;
      result.paths = pathLikelihoods(chain, models);
    }
  }
  return out;
}

TEST(Doublets, TwoGametesSharingMostPathsAreFoundByTheirAllelesAlone) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const Cells c = makeCells(60, 8, seed);
    const auto calls = callChromosomes(c.results);
    std::vector<CellQc> qc = qualityOfCells(c.results, calls, 10);
    markNoisyCells(c.results, calls, std::vector<double>(qc.size(), 0), ReportSettings{}, qc);
    size_t found = 0, singlesFlagged = 0;
    for (size_t cell = 0; cell < qc.size(); ++cell) (c.doublet[cell] ? found : singlesFlagged) += qc[cell].doublet;
    // Each shared chromosome's crossovers would cost two paths taken apart
    // everywhere about ln p each; taken as one path there, they cost nothing.
    EXPECT_EQ(found, 8u) << "seed " << seed;
    // The threshold lets about one single in a hundred through.
    EXPECT_LE(singlesFlagged, 1u) << "seed " << seed;
  }
}

}  // namespace
}  // namespace hapsweep
