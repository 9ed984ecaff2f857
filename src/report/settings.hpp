#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hmm/model.hpp"

namespace hapsweep {

// The command line of hapsweep-report, read-only after start-up.
struct ReportSettings {
  std::string outPrefix;
  std::string barcodeFile;
  std::string runList;              // --runs: lanes pooled into one set of cells; empty: the run under outPrefix
  std::vector<std::string> chroms;  // empty: every chromosome found under outPrefix
  ModelParams model;                // the run's model
  double ci = 0.95;                 // credible level of the crossover intervals
  int64_t minSnps = 2;              // crossover filter: SNPs of each flanking segment
  double minScore = 1;              // crossover filter: score of each flanking segment
  double minPosterior = 0.5;        // crossover filter: posterior of the switch
  int64_t minCellSnps = 10;         // cell flag low_coverage below this
  int64_t binKb = 1000;             // map bin width
  int64_t threads = 4;
};

// What the command line asks for: a report, or only a text to print.
struct ReportCommand {
  std::optional<ReportSettings> settings;
  std::string out;  // help or version text for standard output
};

// The usage text: the docopt grammar and the help.
extern const char* const kReportUsage;

// Parses the words after the program name. A command line that does not
// match the usage, or a value that does not convert or lies outside its
// range, throws Failure (status 1) with one line.
ReportCommand parseReportSettings(const std::vector<std::string>& words);

}  // namespace hapsweep
