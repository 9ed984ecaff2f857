#include "report/settings.hpp"

#include <docopt/docopt.h>
#include <htslib/hts.h>

#include <charconv>
#include <cmath>
#include <map>
#include <string_view>

#include "common/failure.hpp"

#ifndef HAPSWEEP_VERSION
#define HAPSWEEP_VERSION "unversioned"
#endif

namespace hapsweep {

const char* const kReportUsage =
    R"(Crossovers with credible intervals, cell and chromosome QC, a recombination
map and the model fitted to the data, from the files of one hapsweep run,
or of several runs (lanes of one donor) whose cells are taken as one set.

  Usage:
      hapsweep-report [options] <out_prefix> <barcodeFile>
      hapsweep-report [options] --runs <runs.tsv> <out_prefix>
      hapsweep-report (-h | --help)
      hapsweep-report --version

  Options:
      --chrom <list>          comma-separated chromosomes (default: every chromosome whose five files exist under out_prefix)
      --thetaREF <theta>      the run's ALT-read probability in state REF [default: 0.1]
      --thetaALT <theta>      the run's ALT-read probability in state ALT [default: 0.9]
      --cmPmb <cmPmb>         the run's centimorgans per megabase [default: 0.1]
      --ci <level>            credible level of each crossover's interval [default: 0.95]
      --min-snps <n>          PASS needs at least n SNPs in both flanking segments [default: 2]
      --min-score <score>     PASS needs both flanking segments to score at least this [default: 1]
      --min-posterior <p>     PASS needs the switch's posterior to reach p [default: 0.5]
      --min-cell-snps <n>     cells with fewer SNPs are flagged low_coverage [default: 10]
      --bin-kb <kb>           width of the map's bins in kb [default: 1000]
      -t --threads <n>        threads [default: 4]
      --runs <runs.tsv>       pool the runs of a list of prefix<TAB>barcodeFile<TAB>lane lines; their cells are
                              one set, each barcode suffixed -<lane>; the report goes to <out_prefix>
      -h --help               show this help
      --version               show the version

  Writes <out_prefix>report_crossovers.tsv, report_cells.tsv, report_cell_chroms.tsv,
  report_map.tsv and report_summary.txt.
)";

namespace {

using Args = std::map<std::string, docopt::value>;

std::string text(const Args& args, const std::string& key) {
  const docopt::value& v = args.at(key);
  return v && v.isString() ? v.asString() : std::string();
}

[[noreturn]] void badValue(const std::string& option, const std::string& value, const std::string& why) {
  fail(1, "hapsweep-report: " + option + " '" + value + "': " + why);
}

// A real value in [lo, hi]; `range` says so in the message.
double realOption(const Args& args, const std::string& option, double lo, double hi, const char* range) {
  const std::string value = text(args, option);
  double x = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), x);
  if (value.empty() || ec != std::errc{} || ptr != value.data() + value.size() || !std::isfinite(x)) {
    badValue(option, value, "not a number");
  }
  if (x < lo || x > hi) badValue(option, value, range);
  return x;
}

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
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string name = list.substr(start, comma - start);
    if (name.empty()) fail(1, "hapsweep-report: --chrom '" + list + "': empty chromosome name");
    out.push_back(name);
    start = comma + 1;
  }
  return out;
}

}  // namespace

ReportCommand parseReportSettings(const std::vector<std::string>& words) {
  Args args;
  try {
    args = docopt::docopt_parse(kReportUsage, words, /*help=*/true, /*version=*/true, /*options_first=*/false);
  } catch (const docopt::DocoptExitHelp&) {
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
  if (args.at("--chrom")) s.chroms = chromList(text(args, "--chrom"));
  s.model.thetaREF = realOption(args, "--thetaREF", 0, 1, "outside 0 .. 1");
  s.model.thetaALT = realOption(args, "--thetaALT", 0, 1, "outside 0 .. 1");
  s.model.cmPmb = realOption(args, "--cmPmb", 0, 1e9, "outside 0 .. 1e9");
  s.ci = realOption(args, "--ci", 1e-9, 1 - 1e-9, "must lie strictly between 0 and 1");
  s.minSnps = integerOption(args, "--min-snps", 1);
  s.minScore = realOption(args, "--min-score", -1e300, 1e300, "out of range");
  s.minPosterior = realOption(args, "--min-posterior", 0, 1, "outside 0 .. 1");
  s.minCellSnps = integerOption(args, "--min-cell-snps", 0);
  s.binKb = integerOption(args, "--bin-kb", 1);
  s.threads = integerOption(args, "--threads", 0);
  tabulateEmissions(s.model);
  return {std::move(s), ""};
}

}  // namespace hapsweep
