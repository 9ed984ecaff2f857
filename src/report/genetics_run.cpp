/*
 * Reduces each chromosome's results to the cells and crossovers fit for analyseGenetics, then runs
 * it under rules built from the settings and fitted thetas. Crossovers pass only with no filter
 * bit set, so filters must be final before this runs. Chromosomes whose last row position is not
 * positive are dropped first.
 */
#include "report/genetics_run.hpp"

#include <algorithm>
#include <cmath>

#include "common/parallel_for.hpp"

namespace hapsweep {
namespace {

// A fitted theta, or the run's where the data give none.
double thetaOr(double fitted, double run) { return std::isfinite(fitted) ? std::clamp(fitted, 1e-4, 1 - 1e-4) : run; }

GeneticsChromosome chromosomeOf(const ChromosomeResult& r, const std::vector<CellChromCall>& calls,
                                const std::vector<CellQc>& cells, const std::vector<ModelParams>& cellModels) {
  GeneticsChromosome g;
  g.name = r.chrom;
  g.length = r.lastRowPos;
  for (size_t cell = 0; cell < cells.size(); ++cell) {
    const CellChromResult& c = r.cells[cell];
    if (cells[cell].flagged() || calls[cell].call != ChromCall::haploid || c.stats.snps == 0) continue;
    CellChromosome out;
    out.cell = static_cast<int64_t>(cell);
    out.layout = c.layout;
    if (cell < cellModels.size()) out.model = &cellModels[cell];
    for (const Crossover& x : c.crossovers) {
      if (x.filters == 0) out.crossovers.push_back({x.leftPos, x.rightPos, x.switchDensity});
    }
    g.cells.push_back(std::move(out));
  }
  return g;
}

}  // namespace

GeneticsResult geneticsOfRun(const std::vector<ChromosomeResult>& results,
                             const std::vector<std::vector<CellChromCall>>& calls, const std::vector<CellQc>& cells,
                             const FittedModel& fitted, const ReportSettings& settings,
                             const std::vector<ModelParams>& cellModels) {
  std::vector<size_t> kept;
  for (size_t k = 0; k < results.size(); ++k) {
    if (results[k].lastRowPos > 0) kept.push_back(k);
  }
  std::vector<GeneticsChromosome> chroms(kept.size());
  // Each task writes only its own chroms[i], so no lock is needed and the order of results holds
  // for any thread count.
  parallelFor(kept.size(), static_cast<size_t>(std::max<int64_t>(settings.threads, 1)), [&](size_t i) {
    chroms[i] = chromosomeOf(results[kept[i]], calls[kept[i]], cells, cellModels);
  });
  GeneticsSettings g;
  g.rules.model = settings.model;
  // A non-finite fit falls back to the settings' theta; a finite one is kept off 0 and 1, so a
  // fitted 0 becomes 0.0001.
  g.rules.thetaREF = thetaOr(fitted.thetaREF, settings.model.thetaREF);
  g.rules.thetaALT = thetaOr(fitted.thetaALT, settings.model.thetaALT);
  g.rules.minSnps = settings.minSnps;
  g.rules.minScore = settings.minScore;
  g.rules.minPosterior = settings.minPosterior;
  g.binBp = settings.binKb * 1000;
  g.threads = static_cast<size_t>(std::max<int64_t>(settings.threads, 1));
  return analyseGenetics(chroms, g);
}

}  // namespace hapsweep
