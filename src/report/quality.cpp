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
      // A disomic chromosome shows both alleles by itself.
      if (calls[k][cell].call != ChromCall::disomic && !mayHoldSecondCopy(calls[k][cell])) {
        discordant += r.stats.discordantPairs;
        neighbours += r.stats.neighbourPairs;
      }
    }
    q.mixedFraction = multi ? static_cast<double>(mixed) / static_cast<double>(multi) : kNaN;
    q.discordance = neighbours ? static_cast<double>(discordant) / static_cast<double>(neighbours) : kNaN;
    q.lowCoverage = q.snps < minCellSnps;
  }
  return qc;
}

namespace {

// A doublet's two gametes may follow one path on a chromosome (on most of
// them where they are related, or by chance on a short one, with no
// crossover in either): each chromosome of a doublet is taken to show one
// path with this probability, two independent ones otherwise. A chromosome
// without evidence then costs a doublet ln 2 at most, whatever its
// crossovers, where the two-path model alone pays for each of them.
constexpr double kSharedPathPrior = 0.5;
// A single cell with a second copy of one chromosome shows two paths there
// too, with that chromosome's share of the reads raised: the prior of such
// a copy on a chromosome.
constexpr double kSecondCopyPrior = 0.01;

// Fewer cells than this leave the null uncalibrated (the floor alone).
constexpr size_t kMinCellsToCalibrate = 20;
// The singles' evidence is near normal (its spread mostly that of their
// reads' depth): its 99th percentile lies this many standard deviations
// above its median.
constexpr double kDoubletNullSpreads = 2.33;

double robustSd(const std::vector<double>& values, double center) {
  std::vector<double> deviations;
  for (double x : values) deviations.push_back(std::fabs(x - center));
  return 1.4826 * median(deviations);
}

double logSumExp(double a, double b) {
  const double top = std::max(a, b);
  return top + std::log(std::exp(a - top) + std::exp(b - top));
}

bool leftOutOfDoubletEvidence(const CellChromCall& c) { return c.call == ChromCall::disomic || mayHoldSecondCopy(c); }

// ln P(reads | two gametes) - ln P(reads | one gamete, with a second copy
// of at most one chromosome) of a cell, from the alleles along its
// chromosomes: each model at the noise level that suits it best over the
// whole cell (a doublet's mixed alleles raise its own fitted noise, which
// then explains them on one path). Chromosomes called disomic, or that may
// hold a second copy by their reads alone, are left out.
double alleleEvidenceOf(const std::vector<ChromosomeResult>& results,
                        const std::vector<std::vector<CellChromCall>>& calls, size_t cell) {
  std::array<double, kDoubletNoiseLevels> one{}, doublet{};
  const double logShared = std::log(kSharedPathPrior), logApart = std::log1p(-kSharedPathPrior);
  std::vector<size_t> used;
  double reads = 0, rows = 0;
  for (size_t k = 0; k < results.size(); ++k) {
    if (leftOutOfDoubletEvidence(calls[k][cell])) continue;
    used.push_back(k);
    reads += static_cast<double>(results[k].cells[cell].stats.reads);
    rows += static_cast<double>(results[k].rows);
    const PathLikelihoods& p = results[k].cells[cell].paths;
    for (size_t l = 0; l < kDoubletNoiseLevels; ++l) {
      one[l] += p.one[l];
      doublet[l] += logSumExp(logShared + p.one[l], logApart + p.two[l]);
    }
  }
  double single = *std::max_element(one.begin(), one.end());
  // A second copy of chromosome k: its two paths, and its share of the
  // cell's reads doubled against its share of the rows.
  for (size_t k : used) {
    if (!(rows > 0)) break;
    const PathLikelihoods& p = results[k].cells[cell].paths;
    const double share = static_cast<double>(results[k].rows) / rows;
    const double readsHere = static_cast<double>(results[k].cells[cell].stats.reads);
    const double depth = readsHere * std::log(2.0) - reads * std::log1p(share);
    double best = -std::numeric_limits<double>::infinity();
    for (size_t l = 0; l < kDoubletNoiseLevels; ++l) best = std::max(best, one[l] - p.one[l] + p.two[l]);
    single = logSumExp(single, best + depth + std::log(kSecondCopyPrior));
  }
  return *std::max_element(doublet.begin(), doublet.end()) - single;
}

// ln P(reads | two gametes) - ln P(reads | one) of each cell's reads per
// SNP row, over the chromosomes that the alleles' evidence uses (a second
// copy adds reads to one chromosome only): the log rates of single cells
// taken as normal, with the median and the robust spread of those of the
// cells not low in coverage, a doublet's shifted by ln 2 (two gametes need
// not have alike coverage, so its spread is taken as a single's). Weak
// where the cells' coverage varies much, stronger where it varies little.
std::vector<double> depthEvidence(const std::vector<ChromosomeResult>& results,
                                  const std::vector<std::vector<CellChromCall>>& calls,
                                  const std::vector<CellQc>& cells) {
  std::vector<double> rate(cells.size(), 0);
  std::vector<double> logs;
  for (size_t cell = 0; cell < cells.size(); ++cell) {
    double reads = 0, rows = 0;
    for (size_t k = 0; k < results.size(); ++k) {
      if (leftOutOfDoubletEvidence(calls[k][cell])) continue;
      reads += static_cast<double>(results[k].cells[cell].stats.reads);
      rows += static_cast<double>(results[k].rows);
    }
    rate[cell] = rows > 0 ? reads / rows : 0;
    if (rate[cell] > 0 && !cells[cell].lowCoverage) logs.push_back(std::log(rate[cell]));
  }
  std::vector<double> out(cells.size(), 0);
  if (logs.size() < kMinCellsToCalibrate) return out;
  const double center = median(logs);
  const double sd = std::max(0.05, robustSd(logs, center));
  const double shift = std::log(2.0);
  for (size_t cell = 0; cell < cells.size(); ++cell) {
    if (!(rate[cell] > 0)) continue;
    const double x = std::log(rate[cell]) - center;
    out[cell] = (x * x - (x - shift) * (x - shift)) / (2 * sd * sd);
  }
  return out;
}

// The least evidence that flags a doublet: the singles' null, calibrated on
// all cells (few of them doublets): their median evidence and
// kDoubletNullSpreads robust standard deviations of it above (so that about
// one single in a hundred reaches it), and at least `floor`. It moves with whatever the cells' contamination and spread of
// coverage make of the evidence of single cells.
double doubletThreshold(const std::vector<double>& evidence, double floor) {
  std::vector<double> finite;
  for (double x : evidence) {
    if (std::isfinite(x)) finite.push_back(x);
  }
  if (finite.size() < kMinCellsToCalibrate) return floor;
  const double center = median(finite);
  return std::max(floor, center + kDoubletNullSpreads * robustSd(finite, center));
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
  // The evidence of a doublet, summed over its chromosomes and its reads.
  const std::vector<double> depth = depthEvidence(results, calls, cells);
  for (size_t cell = 0; cell < cells.size(); ++cell) {
    cells[cell].twoPathGain = alleleEvidenceOf(results, calls, cell) + depth[cell];
  }
  std::vector<double> evidence;
  for (const CellQc& q : cells) evidence.push_back(q.twoPathGain);
  const double threshold = doubletThreshold(evidence, settings.doubletLlr);
  for (size_t cell = 0; cell < cells.size(); ++cell) {
    CellQc& q = cells[cell];
    q.contamination = cell < contamination.size() ? contamination[cell] : 0;
    q.contaminated = q.contamination > settings.maxContamination;
    q.doublet = q.twoPathGain > threshold;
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
