#pragma once

#include <string>
#include <vector>

#include "genetics/genetics.hpp"
#include "inputs/barcode_table.hpp"
#include "report/recombination.hpp"
#include "report/settings.hpp"
#include "report/site_qc.hpp"

namespace hapsweep {

// Everything the report writes, gathered before the first file is written.
struct ReportData {
  BarcodeTable barcodes;
  std::vector<ChromosomeResult> results;
  std::vector<std::vector<CellChromCall>> calls;
  std::vector<CellQc> cells;
  FittedModel fitted;
  GeneticsResult genetics;             // the map corrected for detection, hotspots, interference
  std::vector<ChromosomeSites> sites;  // by chromosome
  std::vector<std::string> warnings;   // one line each, with the figure and the fix
  double passPosterior = 0;            // the level a PASS call's posterior had to reach
};

// The report files' names under the prefix, in writing order.
std::vector<std::string> reportFileNames(const std::string& prefix);

// Writes the report files, each first under a new temporary name beside it;
// only when all are written and closed do they take their names, all
// together (common/replaced_outputs.hpp): a failed run leaves the older
// report as it was. Throws Failure (status 1) naming the file on any failed
// write.
void writeReport(const ReportData& data, const ReportSettings& settings);

}  // namespace hapsweep
