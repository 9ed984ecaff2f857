#pragma once

#include <vector>

#include "genetics/genetics.hpp"
#include "report/recombination.hpp"
#include "report/settings.hpp"

namespace hapsweep {

// The genetics of the run: the PASS crossovers of ok cells on chromosomes
// called haploid, the SNP layouts of those cells to replay their decoding
// with the run's model and filters, reads drawn with the thetas fitted to
// the data, or each cell under its own model when `cellModels` (by cell)
// gives the models the cells were decoded with.
GeneticsResult geneticsOfRun(const std::vector<ChromosomeResult>& results,
                             const std::vector<std::vector<CellChromCall>>& calls, const std::vector<CellQc>& cells,
                             const FittedModel& fitted, const ReportSettings& settings,
                             const std::vector<ModelParams>& cellModels = {});

}  // namespace hapsweep
