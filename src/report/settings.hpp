#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hmm/model.hpp"

namespace hapsweep {

// The command line of hapsweep-report, read-only after start-up.
// What the run's manifest says of the SNP records of the report's
// chromosomes: how many the VCF held, and how many the depth window dropped.
struct RunRowCounts {
  int64_t snpRecords = 0;
  int64_t droppedMinTotalDP = 0, droppedMaxTotalDP = 0;
  int64_t minTotalDP = 0, maxTotalDP = 0;  // the window's bounds
};

struct ReportSettings {
  std::string outPrefix;
  std::string barcodeFile;          // empty: the run's (from its run.json)
  std::string runList;              // --runs: lanes pooled into one set of cells; empty: the run under outPrefix
  std::vector<std::string> chroms;  // empty: every chromosome found under outPrefix
  ModelParams model;                // the run's model; its emissions are tabulated by resolveWithRun
  bool thetaREFGiven = false, thetaALTGiven = false, cmPmbGiven = false;  // on the command line
  std::optional<RunRowCounts> runRows;  // from the run's manifest, when it has one
  double ci = 0.95;                 // credible level of the crossover intervals
  int64_t minSnps = 1;              // crossover filter: SNPs of each flanking segment
  double minScore = 0;              // crossover filter: score of each flanking segment
  double minPosterior = 0.9;        // crossover filter: posterior of the switch
  int64_t posteriorBp = 25000;      // ... in its gap or in the gaps this close to it
  double maxFdr = 0.0075;           // ... or lower, while the PASS calls' expected false share stays below this
  int64_t minCellSnps = 10;         // cell flag low_coverage below this
  int64_t binKb = 1000;             // map bin width
  int64_t threads = 4;
  // The decoding again, after the checks of the sites across cells.
  bool redecode = true;             // false: keep the run's decoding and model
  bool siteQc = true;               // leave out the rows that do not follow the cells' haplotypes
  bool cellNoise = true;            // each cell's thetas from its own noise
  bool foreignReads = true;         // each cell's share of foreign molecules in its model
  int64_t siteRounds = 3;           // rounds of site checks and decoding at most
  double siteLlr = 2;               // a row is flagged when another kind of site beats a SNP by this
  ModelParams::Emission emission = ModelParams::Emission::vote;
  double overdispersion = 0.2;      // rho of the beta-binomial emission
  double maxContamination = 0.15;   // cells with a larger foreign share are flagged contaminated
  double doubletLlr = 0.5;         // doublet when two paths explain a cell's reads by this much more
  double minCellShare = 0.25;        // low_coverage below this share of the median cell's SNPs
  int64_t moleculeBp = 5000;        // a sparse cell's nodes this close count as one observation
  std::string sitesVcf;             // where the passing sites go, bgzipped and indexed; empty: nowhere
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

// Completes the settings from the run's manifest when the prefix has one:
// the barcode list, the model options not given, the chromosomes (each
// checked to have finished and to have its five files). A given list that
// is not the run's throws Failure; a given option that differs from the
// run's gives a warning line on standard error. Without a manifest the
// barcode list must have been given. Tabulates the model's emissions.
void resolveWithRun(ReportSettings& settings);

}  // namespace hapsweep
