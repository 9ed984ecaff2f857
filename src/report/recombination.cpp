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

// Adds a piece's mass to the bins it covers, evenly along it. Bin k covers
// the bases k * width + 1 .. (k + 1) * width, that is the continuous
// stretch from k * width + 0.5 to (k + 1) * width + 0.5.
void spread(const PosteriorPiece& piece, double width, std::vector<double>& bins) {
  const auto binOf = [&](double x) {
    const auto k = static_cast<int64_t>(std::floor((x - 0.5) / width));
    return static_cast<size_t>(std::clamp<int64_t>(k, 0, static_cast<int64_t>(bins.size()) - 1));
  };
  if (piece.to <= piece.from) {
    bins[binOf(piece.from)] += piece.mass;
    return;
  }
  const double length = piece.to - piece.from;
  for (size_t k = binOf(piece.from); k <= binOf(piece.to); ++k) {
    const double lo = std::max(piece.from, static_cast<double>(k) * width + 0.5);
    const double hi = std::min(piece.to, static_cast<double>(k + 1) * width + 0.5);
    if (hi > lo) bins[k] += piece.mass * (hi - lo) / length;
  }
}

}  // namespace

std::vector<MapBin> recombinationMap(const std::vector<ChromosomeResult>& results,
                                     const std::vector<std::vector<CellChromCall>>& calls,
                                     const std::vector<CellQc>& cells, int64_t binKb) {
  std::vector<MapBin> map;
  const int64_t width = binKb * 1000;
  for (size_t k = 0; k < results.size(); ++k) {
    const ChromosomeResult& r = results[k];
    if (r.lastRowPos <= 0) continue;
    const int64_t nbins = (r.lastRowPos + width - 1) / width;
    std::vector<double> bins(static_cast<size_t>(nbins), 0.0);
    int64_t used = 0;
    for (size_t cell = 0; cell < cells.size(); ++cell) {
      if (!counts(cells[cell], calls[k][cell], r.cells[cell].stats)) continue;
      ++used;
      for (const Crossover& x : r.cells[cell].crossovers) {
        if (x.filters != 0) continue;
        for (const PosteriorPiece& piece : x.interval.pieces) spread(piece, static_cast<double>(width), bins);
      }
    }
    for (int64_t b = 0; b < nbins; ++b) {
      map.push_back({k, b * width + 1, std::min((b + 1) * width, r.lastRowPos), bins[static_cast<size_t>(b)], used});
    }
  }
  return map;
}

FittedModel fitModel(const std::vector<ChromosomeResult>& results, const std::vector<std::vector<CellChromCall>>& calls,
                     const std::vector<CellQc>& cells) {
  std::array<int64_t, 2> reads{0, 0};
  std::array<int64_t, 2> alt{0, 0};
  FittedModel m{0, 0, 0, 0, 0, 0};
  int64_t span = 0;
  for (size_t k = 0; k < results.size(); ++k) {
    for (size_t cell = 0; cell < cells.size(); ++cell) {
      const CellChromResult& r = results[k].cells[cell];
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
  m.cmPmb = m.spanMb > 0 ? 100.0 * static_cast<double>(m.crossovers) / m.spanMb : nan;
  return m;
}

}  // namespace hapsweep
