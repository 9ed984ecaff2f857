#include "report/quality.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace hapsweep {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A copy-number call needs the chromosome's reads to stand this many
// Poisson standard deviations away from what the cell's median predicts,
// and to differ from it by the ratio of kDisomicRatio or kNullisomicRatio.
constexpr double kCallSigmas = 5;
constexpr double kDisomicRatio = 1.5;
constexpr double kNullisomicRatio = 0.4;

// Neighbouring SNPs of a haploid cell show different alleles only at its
// crossovers and by read errors, at the cells' usual rate; in a doublet they
// also do wherever its two gametes differ, about half the genome, at half of
// the pairs there. This holds whatever the decoding made of it, and with a
// mis-set model too. A doublet lies kCallSigmas binomial deviations above
// the median cell's rate and above kDoubletFactor times it plus
// kDoubletMargin.
constexpr double kDoubletFactor = 1.5;
constexpr double kDoubletMargin = 0.03;

// Chromosomes with this many times the cell's median reads per row, and
// kSecondCopySigmas above it, may hold a second copy; the evidence for a
// doublet leaves them out.
constexpr double kSecondCopyRatio = 1.4;
constexpr double kSecondCopySigmas = 3;

bool mayHoldSecondCopy(const CellChromCall& c) {
  return c.depthRatio > kSecondCopyRatio && c.depthZ >= kSecondCopySigmas;
}

double median(std::vector<double> values) {
  if (values.empty()) return kNaN;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

CellChromCall callOne(int64_t reads, int64_t rows, double medianRate, int64_t snps) {
  if (rows == 0 || !(medianRate > 0)) return {kNaN, snps == 0 ? ChromCall::noData : ChromCall::haploid};
  const double expected = medianRate * static_cast<double>(rows);
  const double observed = static_cast<double>(reads);
  const double ratio = observed / expected;
  const double z = (observed - expected) / std::sqrt(expected);
  if (ratio <= kNullisomicRatio && z <= -kCallSigmas) return {ratio, ChromCall::nullisomic, z};
  if (ratio >= kDisomicRatio && z >= kCallSigmas) return {ratio, ChromCall::disomic, z};
  return {ratio, snps == 0 ? ChromCall::noData : ChromCall::haploid, z};
}

// pairs: per cell, its discordant and all its neighbour pairs, on the
// chromosomes not called disomic.
void markDoublets(std::vector<CellQc>& qc, const std::vector<std::pair<int64_t, int64_t>>& pairs) {
  std::vector<double> shares;
  for (const CellQc& q : qc) {
    if (std::isfinite(q.discordance)) shares.push_back(q.discordance);
  }
  const double background = median(shares);
  if (!(background >= 0)) return;
  const double rate = std::clamp(background, 1e-4, 0.5);
  for (size_t cell = 0; cell < qc.size(); ++cell) {
    const auto [discordant, all] = pairs[cell];
    if (all == 0) continue;
    const double n = static_cast<double>(all);
    const double z = (static_cast<double>(discordant) - n * rate) / std::sqrt(n * rate * (1 - rate));
    qc[cell].doublet = qc[cell].discordance > kDoubletFactor * background + kDoubletMargin && z >= kCallSigmas;
  }
}

}  // namespace

std::vector<std::vector<CellChromCall>> callChromosomes(const std::vector<ChromosomeResult>& results) {
  std::vector<std::vector<CellChromCall>> calls(results.size());
  const size_t cells = results.empty() ? 0 : results.front().cells.size();
  for (auto& c : calls) c.resize(cells);
  for (size_t cell = 0; cell < cells; ++cell) {
    std::vector<double> rates;
    for (const ChromosomeResult& r : results) {
      if (r.rows > 0) rates.push_back(static_cast<double>(r.cells[cell].stats.reads) / static_cast<double>(r.rows));
    }
    const double med = median(rates);
    for (size_t k = 0; k < results.size(); ++k) {
      const CellChromStats& s = results[k].cells[cell].stats;
      calls[k][cell] = callOne(s.reads, results[k].rows, med, s.snps);
    }
  }
  return calls;
}

std::vector<CellQc> qualityOfCells(const std::vector<ChromosomeResult>& results,
                                   const std::vector<std::vector<CellChromCall>>& calls, int64_t minCellSnps) {
  const size_t cells = results.empty() ? 0 : results.front().cells.size();
  std::vector<CellQc> qc(cells);
  std::vector<std::pair<int64_t, int64_t>> pairs(cells, {0, 0});
  for (size_t cell = 0; cell < cells; ++cell) {
    CellQc& q = qc[cell];
    int64_t multi = 0, mixed = 0, discordant = 0, neighbours = 0;
    for (size_t k = 0; k < results.size(); ++k) {
      const CellChromResult& r = results[k].cells[cell];
      q.reads += r.stats.reads;
      q.snps += r.stats.snps;
      q.chromsWithData += r.stats.snps > 0;
      q.crossovers += static_cast<int64_t>(r.crossovers.size());
      multi += r.stats.multiReadEntries;
      mixed += r.stats.mixedEntries;
      // A disomic chromosome shows both alleles by itself; the doublet call
      // looks at the others.
      if (calls[k][cell].call != ChromCall::disomic && !mayHoldSecondCopy(calls[k][cell])) {
        discordant += r.stats.discordantPairs;
        neighbours += r.stats.neighbourPairs;
      }
    }
    q.mixedFraction = multi ? static_cast<double>(mixed) / static_cast<double>(multi) : kNaN;
    q.discordance = neighbours ? static_cast<double>(discordant) / static_cast<double>(neighbours) : kNaN;
    q.lowCoverage = q.snps < minCellSnps;
    pairs[cell] = {discordant, neighbours};
  }
  markDoublets(qc, pairs);
  return qc;
}

namespace {

// A barcode with two gametes has about twice the reads of one. Where the
// cells' coverage varies little, reads far above the median mark a doublet
// whose gametes share their paths: this many times the median, and this many
// robust standard deviations of the cells' log reads above it.
constexpr double kDoubletDepthRatio = 2.2;
constexpr double kDoubletDepthSigmas = 2.5;

// Per cell whether its reads alone mark it a doublet.
std::vector<bool> deepCells(const std::vector<CellQc>& cells) {
  std::vector<double> logs;
  for (const CellQc& q : cells) {
    if (q.reads > 0) logs.push_back(std::log(static_cast<double>(q.reads)));
  }
  std::vector<bool> deep(cells.size(), false);
  if (logs.size() < 20) return deep;
  const double center = median(logs);
  std::vector<double> deviations;
  for (double x : logs) deviations.push_back(std::fabs(x - center));
  const double sd = 1.4826 * median(deviations);
  for (size_t cell = 0; cell < cells.size(); ++cell) {
    if (cells[cell].reads == 0) continue;
    const double excess = std::log(static_cast<double>(cells[cell].reads)) - center;
    deep[cell] = excess >= std::log(kDoubletDepthRatio) && excess >= kDoubletDepthSigmas * sd;
  }
  return deep;
}

}  // namespace

void markNoisyCells(const std::vector<ChromosomeResult>& results, const std::vector<std::vector<CellChromCall>>& calls,
                    const std::vector<double>& contamination, const ReportSettings& settings,
                    std::vector<CellQc>& cells) {
  std::vector<double> snps;
  for (const CellQc& q : cells) {
    if (q.snps > 0) snps.push_back(static_cast<double>(q.snps));
  }
  const double typical = snps.empty() ? 0 : median(snps);
  const std::vector<bool> deep = deepCells(cells);
  for (size_t cell = 0; cell < cells.size(); ++cell) {
    CellQc& q = cells[cell];
    q.contamination = cell < contamination.size() ? contamination[cell] : 0;
    q.contaminated = q.contamination > settings.maxContamination;
    q.twoPathGain = 0;
    for (size_t k = 0; k < results.size(); ++k) {
      // A second copy of one chromosome also shows two paths, but with
      // more reads than the cell's other chromosomes; a doublet's second
      // gamete adds reads to all of them alike.
      if (calls[k][cell].call == ChromCall::disomic || mayHoldSecondCopy(calls[k][cell])) continue;
      q.twoPathGain += std::max(0.0, results[k].cells[cell].twoPathGain);
    }
    q.doublet = q.doublet || q.twoPathGain > settings.doubletLlr || deep[cell];
    q.lowCoverage = q.lowCoverage || static_cast<double>(q.snps) < settings.minCellShare * typical;
  }
}

namespace {

double passPosteriorLevel(const std::vector<ChromosomeResult>& results, const ReportSettings& settings) {
  std::vector<double> posteriors;
  for (const ChromosomeResult& r : results) {
    for (const CellChromResult& cell : r.cells) {
      for (const Crossover& x : cell.crossovers) {
        if (x.filters == 0 && x.nearPosterior >= kLowestPassPosterior) posteriors.push_back(x.nearPosterior);
      }
    }
  }
  std::sort(posteriors.begin(), posteriors.end(), std::greater<>());
  double level = settings.minPosterior, falseCalls = 0;
  for (size_t k = 0; k < posteriors.size(); ++k) {
    falseCalls += 1 - posteriors[k];
    if (falseCalls > settings.maxFdr * static_cast<double>(k + 1)) break;
    level = std::min(level, posteriors[k]);
  }
  return std::max(level, kLowestPassPosterior);
}

}  // namespace

double applyFilters(std::vector<ChromosomeResult>& results, const std::vector<std::vector<CellChromCall>>& calls,
                    std::vector<CellQc>& cells, const ReportSettings& settings) {
  for (size_t k = 0; k < results.size(); ++k) {
    for (size_t cell = 0; cell < cells.size(); ++cell) {
      const bool chromFlagged = calls[k][cell].call != ChromCall::haploid;
      for (Crossover& x : results[k].cells[cell].crossovers) {
        if (results[k].vcfUnphased) x.filters |= filterVcfUnphased;
        if (cells[cell].flagged()) x.filters |= filterCellFlagged;
        if (chromFlagged) x.filters |= filterChromFlagged;
      }
    }
  }
  const double level = passPosteriorLevel(results, settings);
  for (ChromosomeResult& r : results) {
    for (size_t cell = 0; cell < cells.size(); ++cell) {
      for (Crossover& x : r.cells[cell].crossovers) {
        // NaN posteriors (no switch probability at all) fail it too.
        if (!(x.nearPosterior >= level)) x.filters |= filterLowPosterior;
        if (x.filters == 0) ++cells[cell].crossoversPass;
      }
    }
  }
  return level;
}

}  // namespace hapsweep
