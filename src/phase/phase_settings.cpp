/*
 * Turns the command words of hapsweep-phase into a PhaseCommand, which carries either the settings
 * to run with or a finished text and exit status. parsePhaseCommand lets docopt match the words
 * against kUsage, copies the strings out of the resulting map, converts the numbers with range
 * checks and then tests how the settings fit together. The first problem found goes into one
 * `error` string; later conversions and checks see it and leave it alone, so the user is told of
 * one mistake at a time.
 */
#include "phase/phase_settings.hpp"

#include <docopt/docopt.h>
#include <htslib/hts.h>

#include <charconv>
#include <map>
#include <string_view>
#include <system_error>

#ifndef HAPSWEEP_VERSION
#define HAPSWEEP_VERSION "unversioned"
#endif

namespace hapsweep {
namespace {

// docopt reads this text as its grammar, so an edit here changes what is accepted as well as the
// help. `[default: 2]` makes docopt supply that value, while a default in round brackets is prose:
// an option not given has no value, and its setting keeps the initial one. usageSection relies on
// the "  Usage:" heading and the blank line that ends the patterns.
constexpr std::string_view kUsage =
    "Infers the donor's two haplotypes from the gametes of a hapsweep run: for each SNP row of the run, which\n"
    "haplotype carries its ALT allele. Give the run made on the unphased VCF (<out_prefix> and <barcodeFile> as\n"
    "given to hapsweep; the barcode list, the model and the chromosomes default to the run's, from its\n"
    "<out_prefix>run.json) and that VCF; writes it phased to <phased.vcf.gz> (bgzip, tabix index) and, beside the\n"
    "run, <out_prefix>phase_blocks.tsv and <out_prefix>phase_summary.txt. With --runs, the runs of a donor's lanes\n"
    "(made on the same VCF) are phased as one set of cells, and <out_prefix> is where the two tables go.\n"
    "\n"
    "  Usage:\n"
    "      hapsweep-phase [options] <out_prefix> <barcodeFile> <VCF> <phased.vcf.gz>\n"
    "      hapsweep-phase [options] <out_prefix> <VCF> <phased.vcf.gz>\n"
    "      hapsweep-phase [options] --runs <runs.tsv> <out_prefix> <VCF> <phased.vcf.gz>\n"
    "      hapsweep-phase (-h | --help | --version)\n"
    "\n"
    "  Options:\n"
    "      -t --threads <threads>  worker threads, 0 for every core [default: 0]\n"
    "      --chrom <chrom>         chromosomes to phase, separated by commas (default: every chromosome of the run)\n"
    "      --sample <name>         the donor's sample in the VCF; the name of the sample added when it has none\n"
    "      --oriented <out.vcf.gz> also write the VCF for the second hapsweep run: the phased SNPs, REF and ALT\n"
    "                              swapped where haplotype 1 carries ALT\n"
    "      --thetaREF <thetaREF>   ALT read share in state REF, as given to hapsweep (default: the run's, else 0.1)\n"
    "      --thetaALT <thetaALT>   ALT read share in state ALT, as given to hapsweep (default: the run's, else 0.9)\n"
    "      --cmPmb <cmPmb>         centimorgans per megabase, as given to hapsweep (default: the run's, else 0.1)\n"
    "      --minLLR <llr>          log-likelihood ratio for a SNP's orientation to be phased [default: 2]\n"
    "      --minLink <llr>         log-likelihood ratio that keeps neighbouring SNPs in one block [default: 3]\n"
    "      --minHet <p>            probability that the cells show a heterozygous SNP, not a homozygous or\n"
    "                              both-allele site, for a SNP to be phased; 0 turns the check off [default: 0.99]\n"
    "      --minCells <n>          cells with reads a chromosome needs to be phased [default: 5]\n"
    "      --maxRounds <n>         rounds of decoding the cells and re-orienting the SNPs [default: 40]\n"
    "      --runs <runs.tsv>       phase the runs of a list of prefix<TAB>barcodeFile<TAB>lane lines as one set of cells\n"
    "      -h --help               show this help\n"
    "      --version               show the version\n";

using Args = std::map<std::string, docopt::value>;

PhaseCommand stop(std::string out, std::string err, int status) {
  PhaseCommand command;
  command.stdoutText = std::move(out);
  command.stderrText = std::move(err);
  command.exitStatus = status;
  return command;
}

// The + 1 keeps the line end of the last pattern and drops the blank line after it.
std::string usageSection() {
  std::string_view section = kUsage.substr(kUsage.find("  Usage:"));
  section = section.substr(0, section.find("\n\n") + 1);
  return std::string(section);
}

// Null for an option that was not given, as docopt then holds no string for it. The pointer refers
// into `args`, so it must not outlive that map.
const std::string* given(const Args& args, const std::string& key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->second.isString()) return nullptr;
  return &found->second.asString();
}

// The number must use up the whole text: for "5x" from_chars stops at the x and the end test
// fails. Blank space, a leading plus and values too large for the type fail as well.
template <typename Number>
bool parseWhole(const std::string& text, Number& value) {
  if (text.empty() || text.front() == '+') return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Fills `setting` from `key`; the first bad value goes into `error`.
template <typename Number>
void convert(const Args& args, const std::string& key, Number& setting, Number lowest, Number highest,
             std::string& error) {
  const std::string* text = given(args, key);
  if (!error.empty() || text == nullptr) return;
  Number value{};
  // Negating the in-range test also refuses nan, which from_chars accepts for a double: its
  // comparisons are false.
  if (!parseWhole(*text, value) || !(value >= lowest && value <= highest)) {
    error = key + ": invalid value '" + *text + "'";
    return;
  }
  setting = value;
}

// Keeps empty names: "a,,b" gives a, an empty name and b, and "" gives one empty name.
// parsePhaseCommand refuses them afterwards.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    names.push_back(text.substr(start, comma - start));
  }
  names.push_back(text.substr(start));
  return names;
}

}  // namespace

std::string phaseHelpText() { return std::string(kUsage); }

std::string phaseVersionLine() { return std::string("hapsweep-phase ") + HAPSWEEP_VERSION + " (htslib " + hts_version() + ")"; }

PhaseCommand parsePhaseCommand(const std::vector<std::string>& words) {
  Args args;
  try {
    // docopt_parse throws where docopt::docopt would print and exit, so help, version and mistakes
    // can come back as a PhaseCommand. The docopt catches must stay ahead of the one for
    // std::exception, their base.
    args = docopt::docopt_parse(std::string(kUsage), words, /*help=*/true, /*version=*/true, /*options_first=*/false);
  } catch (const docopt::DocoptExitHelp&) {
    return stop(phaseHelpText(), "", 0);
  } catch (const docopt::DocoptExitVersion&) {
    return stop(phaseVersionLine() + "\n", "", 0);
  } catch (const docopt::DocoptArgumentError&) {
    return stop("", usageSection(), 1);
  } catch (const std::exception& e) {
    return stop("", std::string("command line parsing failed: ") + e.what() + "\n", 1);
  }

  PhaseCommand command;
  PhaseSettings& s = command.settings;
  // The output prefix, the VCF and the phased VCF are in every pattern apart from help and
  // version, so they are dereferenced without a null test; the barcode file and --runs depend on
  // the pattern.
  s.outPrefix = *given(args, "<out_prefix>");
  if (const std::string* text = given(args, "<barcodeFile>")) s.barcodeFile = *text;
  if (const std::string* text = given(args, "--runs")) s.runList = *text;
  s.vcf = *given(args, "<VCF>");
  s.phasedVcf = *given(args, "<phased.vcf.gz>");
  if (const std::string* text = given(args, "--oriented")) s.oriented = *text;
  if (const std::string* text = given(args, "--sample")) s.sample = *text;
  if (const std::string* text = given(args, "--chrom")) s.chromosomes = splitList(*text);

  std::string error;
  // The type is spelled out because the int bounds would otherwise conflict with the setting's
  // type in deduction.
  convert<int64_t>(args, "--threads", s.threads, 0, 4096, error);
  // Records that the user gave the option, which the setting's value alone cannot tell.
  s.thetaREFGiven = given(args, "--thetaREF") != nullptr;
  s.thetaALTGiven = given(args, "--thetaALT") != nullptr;
  s.cmPmbGiven = given(args, "--cmPmb") != nullptr;
  // Keeps the share strictly between 0 and 1: 1 - 1e-16 rounds to the largest double below 1, so 1
  // itself is refused.
  convert(args, "--thetaREF", s.thetaREF, 1e-300, 1 - 1e-16, error);
  convert(args, "--thetaALT", s.thetaALT, 1e-300, 1 - 1e-16, error);
  convert(args, "--cmPmb", s.cmPmb, 1e-300, 1e300, error);
  convert(args, "--minLLR", s.minLLR, 0.0, 1e300, error);
  convert(args, "--minLink", s.minLink, 0.0, 1e300, error);
  convert(args, "--minHet", s.minHet, 0.0, 1.0, error);
  convert<int64_t>(args, "--minCells", s.minCells, 0, INT64_MAX, error);
  convert<int64_t>(args, "--maxRounds", s.maxRounds, 0, INT64_MAX, error);
  // When just one of the two is given, it is compared with the other setting's initial value.
  if (error.empty() && !(s.thetaREF < s.thetaALT)) error = "--thetaREF must be below --thetaALT";
  if (error.empty()) {
    for (const std::string& name : s.chromosomes) {
      if (name.empty()) error = "--chrom: an empty chromosome name";
    }
  }
  if (error.empty() && s.sample && s.sample->empty()) error = "--sample: an empty name";
  if (error.empty() && s.oriented && *s.oriented == s.phasedVcf) {
    error = "--oriented names the same file as <phased.vcf.gz>";
  }
  if (!error.empty()) return stop("", "hapsweep-phase: " + error + "\n", 1);
  command.run = true;
  return command;
}

}  // namespace hapsweep
