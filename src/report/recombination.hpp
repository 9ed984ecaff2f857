#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/quality.hpp"

namespace hapsweep {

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
