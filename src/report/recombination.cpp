/*
 * Sums reads, spans and passing crossovers over the usable cell-chromosome pairs, then turns the
 * sums into an ALT-read share for each state and a crossover rate. The cell flags, chromosome
 * calls and crossover filters must be final beforehand, because all three choose what is counted.
 */
#include "report/recombination.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace hapsweep {
namespace {

bool counts(const CellQc& cell, const CellChromCall& call, const CellChromStats& stats) {
  return !cell.flagged() && call.call == ChromCall::haploid && stats.snps > 0;
}

}  // namespace

FittedModel fitModel(const std::vector<ChromosomeResult>& results, const std::vector<std::vector<CellChromCall>>& calls,
                     const std::vector<CellQc>& cells) {
  std::array<int64_t, 2> reads{0, 0};
  std::array<int64_t, 2> alt{0, 0};
  FittedModel m{0, 0, 0, 0, 0, 0};
  int64_t span = 0;
  for (size_t k = 0; k < results.size(); ++k) {
    for (size_t cell = 0; cell < cells.size(); ++cell) {
      const CellChromResult& r = results[k].cells[cell];
      // A skipped pair adds neither crossovers nor span, so the rate's numerator and denominator
      // cover the same pairs.
      if (!counts(cells[cell], calls[k][cell], r.stats)) continue;
      ++m.cellChroms;
      for (int s = 0; s < 2; ++s) {
        reads[s] += r.stats.confidentReads[s];
        alt[s] += r.stats.confidentAlt[s];
      }
      span += r.stats.span;
      m.crossovers += std::count_if(r.crossovers.begin(), r.crossovers.end(),
                                    [](const Crossover& x) { return x.filters == 0; });
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  m.thetaREF = reads[0] ? static_cast<double>(alt[0]) / static_cast<double>(reads[0]) : nan;
  m.thetaALT = reads[1] ? static_cast<double>(alt[1]) / static_cast<double>(reads[1]) : nan;
  m.spanMb = static_cast<double>(span) / 1e6;
  // Crossovers per Mb times 100: 3 over 250 Mb give 1.2. Without any span the rate is NaN.
  m.cmPmb = m.spanMb > 0 ? 100.0 * static_cast<double>(m.crossovers) / m.spanMb : nan;
  return m;
}

}  // namespace hapsweep
