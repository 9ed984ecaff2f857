/*
 * Turns the command line into ReportSettings and completes them from the run's own record.
 * parseReportSettings matches the words against the usage text, checks every number's range, and
 * returns text without settings for help and version. resolveWithRun has to follow it: it settles
 * the barcode list, the chromosomes and the model values left open, then tabulates the emissions.
 * A bad value ends in a failure with status 1 whose message names the option.
 */
#include "report/settings.hpp"

#include <docopt/docopt.h>
#include <htslib/hts.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string_view>

#include "common/docopt_grammar.hpp"
#include "common/failure.hpp"
#include "runfiles/run_manifest.hpp"

#ifndef HAPSWEEP_VERSION
// Used when the build defines no version, so that --version still has something to print.
#define HAPSWEEP_VERSION "unversioned"
#endif

namespace hapsweep {

// This text is also the grammar docopt parses, so changing an option line or a "[default: ...]"
// changes behaviour, not just the help. Defaults written in round brackets are prose to docopt:
// those options stay empty when not given, which is how the code below can tell.
const char* const kReportUsage =
    R"(Crossovers with credible intervals, cell and chromosome QC, a recombination
map corrected for detection, hotspots, crossover interference and the model
fitted to the data, from the files of one hapsweep run, or of several runs
(lanes of one donor) whose cells are taken as one set.

  Usage:
      hapsweep-report [options] <out_prefix> [<barcodeFile>]
      hapsweep-report [options] --runs <runs.tsv> <out_prefix>
      hapsweep-report (-h | --help)
      hapsweep-report --version

  Options:
      --chrom <list>          comma-separated chromosomes (default: the run's, else every chromosome whose five files exist under out_prefix)
      --thetaREF <theta>      the run's ALT-read probability in state REF (default: the run's, else 0.1)
      --thetaALT <theta>      the run's ALT-read probability in state ALT (default: the run's, else 0.9)
      --cmPmb <cmPmb>         the run's centimorgans per megabase (default: the run's, else 0.1)
      --ci <level>            credible level of each crossover's interval [default: 0.95]
      --min-snps <n>          PASS needs at least n SNPs in both flanking segments [default: 1]
      --min-score <score>     PASS needs both flanking segments to score at least this [default: 0]
      --min-posterior <p>     PASS needs the posterior of the switch in its gap and the gaps near
                              it to reach p, or the lower level (not below 0.5) at which the
                              expected share of false PASS calls stays within the largest false
                              share [default: 0.9]
      --posterior-kb <kb>     gaps this near a switch's own count for its posterior [default: 25]
      --max-fdr <share>       the largest expected false share of the PASS calls [default: 0.0075]
      --min-cell-snps <n>     cells with fewer SNPs are flagged low_coverage [default: 10]
      --bin-kb <kb>           width of the map's bins in kb [default: 1000]
      -t --threads <n>        threads [default: 4]
      --runs <runs.tsv>       pool the runs of a list of prefix<TAB>barcodeFile<TAB>lane lines; their cells are
                              one set, each barcode suffixed -<lane>; the report goes to <out_prefix>
      -h --help               show this help
      --version               show the version
      --emission <kind>       how a cell's reads at one SNP count in the decoding: vote (one vote
                              for its majority allele), betabinomial or binomial [default: vote]
      --overdispersion <rho>  rho of the beta-binomial emission [default: 0.2]
      --run-decoding          keep the run's own decoding and model: no site checks, no decoding again
      --no-site-qc            keep every SNP row, also those the cells show not to be heterozygous
      --no-cell-noise         one model for all cells instead of each cell's own noise
      --no-foreign-reads      decode without each cell's share of reads from other cells' molecules
      --site-rounds <n>       rounds of site checks and decoding at most [default: 3]
      --site-llr <llr>        flag a site when another kind of site explains its cells'
                              alleles better by this log-likelihood [default: 2]
      --molecule-kb <kb>      a sparse cell's SNPs this close (and closer than a tenth of its median
                              gap) count as one observation, as one molecule gives them [default: 5]
      --max-contamination <f>  flag cells contaminated above this share of foreign reads [default: 0.15]
      --doublet-llr <llr>     flag a doublet when two gametes explain its reads better by this [default: 0.5]
      --min-cell-share <f>    flag low_coverage below this share of the median cell's SNPs [default: 0.25]
      --sites-vcf <file>      write the sites that pass the checks as a bgzipped, indexed VCF

  The barcode list, the model options and the chromosomes default to those of
  the run's <out_prefix>run.json when it is there; a list that is not the
  run's is an error.

  Writes <out_prefix>report_crossovers.tsv, report_cells.tsv, report_cell_chroms.tsv,
  report_map.tsv, report_sites.tsv, report_summary.txt and the genetics:
  report_lengths.tsv, report_hotspots.tsv, report_interference.tsv, report_coc.tsv
  and report_finemap.tsv. The crossovers come from decoding every cell again
  from the count matrices, without the sites that report_sites.tsv flags, with
  thetas fitted to the data for each cell.
)";

namespace {

using Args = std::map<std::string, docopt::value>;

// Gives an empty string both for an absent value and for one that is not a string; callers that
// must tell absence apart test args.at themselves. A key that the usage text does not define makes
// at throw.
std::string text(const Args& args, const std::string& key) {
  const docopt::value& v = args.at(key);
  return v && v.isString() ? v.asString() : std::string();
}

// Being noreturn, it lets emissionOption end in a call to it without a return statement.
[[noreturn]] void badValue(const std::string& option, const std::string& value, const std::string& why) {
  fail(1, "hapsweep-report: " + option + " '" + value + "': " + why);
}

// A real value in [lo, hi]; `range` says so in the message.
double realOption(const Args& args, const std::string& option, double lo, double hi, const char* range) {
  const std::string value = text(args, option);
  double x = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), x);
  // The whole word must be used up, so "0.5x" is refused, and so is "1e400", which is out of a
  // double's range. from_chars accepts "inf" and "nan", hence the isfinite test: a NaN would slip
  // through the range check below, as both comparisons are false for it.
  if (value.empty() || ec != std::errc{} || ptr != value.data() + value.size() || !std::isfinite(x)) {
    badValue(option, value, "not a number");
  }
  if (x < lo || x > hi) badValue(option, value, range);
  return x;
}

// Reads a whole decimal integer with a lower bound; the only upper bound is int64_t itself. "10.0"
// is refused because parsing stops at the point.
int64_t integerOption(const Args& args, const std::string& option, int64_t lo) {
  const std::string value = text(args, option);
  int64_t x = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), x);
  if (value.empty() || ec != std::errc{} || ptr != value.data() + value.size()) {
    badValue(option, value, "not an integer");
  }
  if (x < lo) badValue(option, value, "must be at least " + std::to_string(lo));
  return x;
}

std::vector<std::string> chromList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The test is <= so that a trailing comma is noticed: "chr1," has length 5, the second round
  // starts at 5, finds an empty name and fails. In "chr1,chr2" the second name ends at 9, start
  // becomes 10 and the loop stops. An empty list fails in the first round.
  while (start <= list.size()) {
    // Without a further comma find gives npos, which min cuts to the end of the list.
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string name = list.substr(start, comma - start);
    if (name.empty()) fail(1, "hapsweep-report: --chrom '" + list + "': empty chromosome name");
    out.push_back(name);
    start = comma + 1;
  }
  return out;
}

ModelParams::Emission emissionOption(const Args& args) {
  const std::string kind = text(args, "--emission");
  if (kind == "vote") return ModelParams::Emission::vote;
  if (kind == "betabinomial") return ModelParams::Emission::betaBinomial;
  if (kind == "binomial") return ModelParams::Emission::binomial;
  badValue("--emission", kind, "must be vote, betabinomial or binomial");
}

// Reads the options that steer the decoding, the site checks and the cell flags. The switches are
// negative on the command line but stored as positive settings, hence the negations: without any
// of them, redecode, siteQc, cellNoise and foreignReads are all true.
void readDecodingOptions(const Args& args, ReportSettings& s) {
  s.emission = emissionOption(args);
  // realOption accepts its bounds, so the open interval is expressed by limits just inside 0 and
  // 1.
  s.overdispersion = realOption(args, "--overdispersion", 1e-6, 1 - 1e-6, "must lie strictly between 0 and 1");
  s.redecode = !args.at("--run-decoding").asBool();
  s.siteQc = !args.at("--no-site-qc").asBool();
  s.cellNoise = !args.at("--no-cell-noise").asBool();
  s.foreignReads = !args.at("--no-foreign-reads").asBool();
  s.siteRounds = integerOption(args, "--site-rounds", 1);
  // Kilobases become base pairs and a fraction of a base is dropped: 5 gives 5000, 0.0015 gives 1.
  // The limit of 1e6 kb keeps the product at 1e9 at most, well inside int64_t.
  s.moleculeBp = static_cast<int64_t>(realOption(args, "--molecule-kb", 0, 1e6, "outside 0 .. 1e6") * 1000);
  // The upper bound of 1e300 is there only because realOption wants one; the message speaks of the
  // lower bound, the one a user can plausibly cross.
  s.siteLlr = realOption(args, "--site-llr", 0, 1e300, "must not be negative");
  s.maxContamination = realOption(args, "--max-contamination", 0, 1, "outside 0 .. 1");
  s.doubletLlr = realOption(args, "--doublet-llr", 0, 1e300, "must not be negative");
  s.minCellShare = realOption(args, "--min-cell-share", 0, 1, "outside 0 .. 1");
  if (args.at("--sites-vcf")) s.sitesVcf = text(args, "--sites-vcf");
}

}  // namespace

// Returns either settings or text to print, never both. Values are checked here, but nothing about
// the run is read yet, so the barcode file and the chromosomes may still be empty.
ReportCommand parseReportSettings(const std::vector<std::string>& words) {
  Args args;
  // The help and version exceptions must be caught before std::exception, from which they derive;
  // otherwise asking for help would end as an error.
  try {
    args = docopt::docopt_parse(docoptGrammar(kReportUsage), words, /*help=*/true, /*version=*/true,
                                /*options_first=*/false);
  } catch (const docopt::DocoptExitHelp&) {
    // No settings tells the caller to print the text and stop with success.
    return {std::nullopt, kReportUsage};
  } catch (const docopt::DocoptExitVersion&) {
    return {std::nullopt, std::string("hapsweep-report ") + HAPSWEEP_VERSION + " (htslib " + hts_version() + ")\n"};
  } catch (const std::exception& e) {
    fail(1, std::string("hapsweep-report: ") + e.what() + " (hapsweep-report -h for the usage)");
  }
  ReportSettings s;
  s.outPrefix = text(args, "<out_prefix>");
  s.barcodeFile = text(args, "<barcodeFile>");
  s.runList = text(args, "--runs");
  // Without --chrom the list stays empty, which later steps take as leave to choose the
  // chromosomes themselves.
  if (args.at("--chrom")) s.chroms = chromList(text(args, "--chrom"));
  // The model's options keep their defaults unless given: the run's
  // manifest may give them instead (see resolveWithRun).
  if (args.at("--thetaREF")) s.model.thetaREF = realOption(args, "--thetaREF", 0, 1, "outside 0 .. 1");
  if (args.at("--thetaALT")) s.model.thetaALT = realOption(args, "--thetaALT", 0, 1, "outside 0 .. 1");
  if (args.at("--cmPmb")) s.model.cmPmb = realOption(args, "--cmPmb", 0, 1e9, "outside 0 .. 1e9");
  // Remembered separately because the value alone cannot show it: --thetaREF 0.1 looks the same as
  // the default 0.1, yet only the default may give way to the run's value.
  s.thetaREFGiven = static_cast<bool>(args.at("--thetaREF"));
  s.thetaALTGiven = static_cast<bool>(args.at("--thetaALT"));
  s.cmPmbGiven = static_cast<bool>(args.at("--cmPmb"));
  s.ci = realOption(args, "--ci", 1e-9, 1 - 1e-9, "must lie strictly between 0 and 1");
  s.minSnps = integerOption(args, "--min-snps", 1);
  s.minScore = realOption(args, "--min-score", -1e300, 1e300, "out of range");
  s.minPosterior = realOption(args, "--min-posterior", 0, 1, "outside 0 .. 1");
  s.posteriorBp = static_cast<int64_t>(realOption(args, "--posterior-kb", 0, 1e6, "outside 0 .. 1e6") * 1000);
  s.maxFdr = realOption(args, "--max-fdr", 0, 1, "outside 0 .. 1");
  s.minCellSnps = integerOption(args, "--min-cell-snps", 0);
  s.binKb = integerOption(args, "--bin-kb", 1);
  // 0 is accepted here; the code that starts threads raises it to 1.
  s.threads = integerOption(args, "--threads", 0);
  readDecodingOptions(args, s);
  return {std::move(s), ""};
}

namespace {

// Adds up the run's row counts over the chromosomes being reported, so that a report on one
// chromosome is not measured against the rows of the whole run. The two depth limits are settings
// of the run and are copied, not summed. A name the manifest lacks adds nothing.
RunRowCounts rowCountsOf(const RunManifest& run, const std::vector<std::string>& chroms) {
  RunRowCounts out;
  out.minTotalDP = run.settings.minTotalDP;
  out.maxTotalDP = run.settings.maxTotalDP;
  for (const ChromosomeCounts& c : run.chromosomes) {
    if (std::find(chroms.begin(), chroms.end(), c.name) == chroms.end()) continue;
    out.snpRecords += c.snpRecords;
    out.droppedMinTotalDP += c.droppedMinTotalDP;
    out.droppedMaxTotalDP += c.droppedMaxTotalDP;
  }
  return out;
}

}  // namespace

// Must be called once parsing is done and before the model is used. It changes s in place: values
// the user gave for the model are marked as given, the others may come from the manifest. Without
// a manifest the model keeps its parsed values or defaults.
void resolveWithRun(ReportSettings& s) {
  // Pooled lanes name their own barcode lists; the model is the one given.
  if (!s.runList.empty()) {
    // This path returns before the manifest is looked up, yet the emissions still have to be
    // tabulated.
    tabulateEmissions(s.model);
    return;
  }
  const RunInputs run = resolveRunInputs(s.outPrefix, s.chroms, s.barcodeFile, "hapsweep-report");
  s.barcodeFile = run.barcodeFile;
  s.chroms = run.chroms;
  if (run.manifest) {
    // Uses the chromosome list just resolved; the one from the command line may have been empty
    // and would have matched no row.
    s.runRows = rowCountsOf(*run.manifest, s.chroms);
    const ManifestSettings& m = run.manifest->settings;
    // Each entry holds an option's name, its present value, whether the user gave it, and the
    // run's value.
    takeRunModel({{"--thetaREF", s.model.thetaREF, s.thetaREFGiven, m.thetaREF},
                  {"--thetaALT", s.model.thetaALT, s.thetaALTGiven, m.thetaALT},
                  {"--cmPmb", s.model.cmPmb, s.cmPmbGiven, m.cmPmb}},
                 "hapsweep-report");
  }
  // Comes last because the thetas may have changed just above; tables made earlier would belong to
  // the old values.
  tabulateEmissions(s.model);
}

}  // namespace hapsweep
