#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/quality.hpp"

namespace hapsweep {

// One bin of the recombination map.
struct MapBin {
  size_t chrom;         // index into the results
  int64_t start;        // 1-based, inclusive
  int64_t end;
  double crossovers;    // PASS crossovers of cells flagged ok, by posterior share
  int64_t cells;        // cells flagged ok with data on a haploid chromosome
};

// The map from PASS crossovers of cells flagged ok on chromosomes called
// haploid, each spread over its credible interval by its posterior; bins of
// binKb kb from 1 to the chromosome's last SNP.
std::vector<MapBin> recombinationMap(const std::vector<ChromosomeResult>& results,
                                     const std::vector<std::vector<CellChromCall>>& calls,
                                     const std::vector<CellQc>& cells, int64_t binKb);

// The model the data suggest, from cells flagged ok on haploid chromosomes.
struct FittedModel {
  double thetaREF;        // ALT reads / reads in long segments decoded REF (NaN without any)
  double thetaALT;        // the same in state ALT
  double cmPmb;           // PASS crossovers per Mb of the cells' spans, times 100
  int64_t cellChroms;     // cell-chromosome pairs used
  int64_t crossovers;     // PASS crossovers counted
  double spanMb;          // sum of the spans from each cell's first to last SNP
};

FittedModel fitModel(const std::vector<ChromosomeResult>& results, const std::vector<std::vector<CellChromCall>>& calls,
                     const std::vector<CellQc>& cells);

}  // namespace hapsweep
