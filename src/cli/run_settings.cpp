#include "cli/run_settings.hpp"

#include <docopt/docopt.h>

#include <charconv>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/chromosome_list.hpp"
#include "cli/usage.hpp"

namespace hapsweep {

namespace {

using Args = std::map<std::string, docopt::value>;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An optionally signed decimal integer, the whole text, that fits int64_t.
std::optional<int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!isDigit(c)) return std::nullopt;
  }
  // from_chars takes the '-' itself (so INT64_MIN converts) but not a '+'.
  const std::string_view number = text.front() == '+' ? digits : text;
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || ptr != number.data() + number.size()) return std::nullopt;
  return value;
}

// A decimal floating-point number, the whole text: optional sign, digits with
// an optional fraction (at least one digit in all: "5", "5.", ".5", "5.25"),
// optional exponent ("e" or "E", optional sign, digits). No "nan", "inf" or
// hexadecimal forms; a value beyond the double range (1e400, 1e-400) does not
// convert either.
std::optional<double> parseReal(std::string_view text) {
  std::size_t at = 0;
  const auto skipSign = [&] {
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  };
  const auto skipDigits = [&] {
    const std::size_t start = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    return at - start;
  };
  skipSign();
  std::size_t mantissaDigits = skipDigits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    mantissaDigits += skipDigits();
  }
  if (mantissaDigits == 0) return std::nullopt;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    skipSign();
    if (skipDigits() == 0) return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;

  // from_chars rejects a leading '+'; the check above allows only one sign.
  const std::string_view number = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || ptr != number.data() + number.size()) return std::nullopt;
  return value;
}

// The text the command line gave for `key`, or nothing when it was not given.
// docopt hands back an absent option as an empty value (or, for --baseq,
// the "13" it reads from the usage text), a given one as a string.
const std::string* givenText(const Args& args, const std::string& key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->second.isString()) return nullptr;
  return &found->second.asString();
}

// The resolution steps write the first failure into `error` and
// do nothing once it is set, so the steps read in their required order.
void convertInteger(const Args& args, const std::string& key, int64_t& setting, std::string& error,
                    int64_t lowest = std::numeric_limits<int64_t>::min(),
                    int64_t highest = std::numeric_limits<int64_t>::max()) {
  if (!error.empty()) return;
  const std::string* text = givenText(args, key);
  if (text == nullptr) return;  // the RunSettings default stays
  const auto value = parseInteger(*text);
  if (!value || *value < lowest || *value > highest) {
    error = "invalid integer: " + *text;
    return;
  }
  setting = *value;
}

void convertReal(const Args& args, const std::string& key, double& setting, std::string& error) {
  if (!error.empty()) return;
  const std::string* text = givenText(args, key);
  if (text == nullptr) return;  // the RunSettings default stays
  const auto value = parseReal(*text);
  if (!value) {
    error = "invalid float: " + *text;
    return;
  }
  setting = *value;
}

void requirePositional(const Args& args, const std::string& key, std::string& setting,
                       std::string_view missingMessage, std::string& error) {
  if (!error.empty()) return;
  const std::string* text = givenText(args, key);
  if (text == nullptr) {
    error = missingMessage;
    return;
  }
  setting = *text;
}

ParseOutcome stopWith(std::string stdoutText, std::string stderrText, int exitStatus) {
  ParseOutcome outcome;
  outcome.stdoutText = std::move(stdoutText);
  outcome.stderrText = std::move(stderrText);
  outcome.exitStatus = exitStatus;
  return outcome;
}

// The dash forms that the usage text lists beside each long option. docopt
// would read them as clusters of one-letter options (-MQ as -M and -Q), so
// they are turned into their long options before it sees the words.
constexpr std::pair<std::string_view, std::string_view> kDashForms[] = {
    {"-MQ", "--minMAPQ"},           {"-BQ", "--baseq"},         {"-CHR", "--chrom"},
    {"-minDP", "--minDP"},          {"-maxDP", "--maxDP"},      {"-maxTotalDP", "--maxTotalDP"},
    {"-minTotalDP", "--minTotalDP"}, {"-chrName", "--chrName"}, {"-thetaREF", "--thetaREF"},
    {"-thetaALT", "--thetaALT"},    {"-cmPmb", "--cmPmb"},
};

// Whether `word`, an option word, leaves its value to the next word: a long
// option without "=" (but --help) or the bare -t.
bool takesNextWord(std::string_view word) {
  if (word == "-t") return true;
  if (!word.starts_with("--") || word.size() == 2) return false;
  return word.find('=') == std::string_view::npos && !std::string_view("--help").starts_with(word);
}

}  // namespace

std::vector<std::string> withLongDashForms(const std::vector<std::string>& words) {
  std::vector<std::string> rewritten;
  bool valueNext = false;
  bool positionalOnly = false;  // after "--" every word is an argument
  for (const std::string& word : words) {
    std::string out = word;
    if (!valueNext && !positionalOnly) {
      const std::string_view name = std::string_view(word).substr(0, word.find('='));
      for (const auto& [dash, option] : kDashForms) {
        if (name == dash) out = std::string(option) + word.substr(name.size());
      }
      positionalOnly = word == "--";
      valueNext = takesNextWord(out);
    } else {
      valueNext = false;
    }
    rewritten.push_back(std::move(out));
  }
  return rewritten;
}

ParseOutcome parseRunSettings(const std::vector<std::string>& givenWords) {
  // Only the word alone: with anything else the usage decides, as before.
  if (givenWords.size() == 1 && givenWords[0] == "--version") return stopWith(versionText(), "", 0);
  const std::vector<std::string> words = withLongDashForms(givenWords);
  Args args;
  try {
    args = docopt::docopt_parse(std::string(kUsageText), words, /*help=*/true, /*version=*/false,
                                /*options_first=*/false);
  } catch (const docopt::DocoptExitHelp&) {
    return stopWith(helpText(), "", 0);
  } catch (const docopt::DocoptArgumentError&) {
    return stopWith("", usageSectionText(), 1);
  } catch (const docopt::DocoptLanguageError& e) {
    // Only a broken usage text gets here, never a user's words.
    return stopWith("", std::string("hapsweep: usage text is not valid docopt: ") + e.what() + "\n", 1);
  } catch (const std::exception& e) {
    return stopWith("", std::string("hapsweep: command line parsing failed: ") + e.what() + "\n", 1);
  } catch (...) {
    return stopWith("", "hapsweep: command line parsing failed\n", 1);
  }

  ParseOutcome outcome;
  RunSettings& s = outcome.settings;
  std::string error;
  convertInteger(args, "--threads", s.threads, error, std::numeric_limits<int32_t>::min(),
                 std::numeric_limits<int32_t>::max());
  convertInteger(args, "--minDP", s.minDP, error);
  convertInteger(args, "--maxDP", s.maxDP, error);
  convertInteger(args, "--maxTotalDP", s.maxTotalDP, error);
  convertInteger(args, "--minTotalDP", s.minTotalDP, error);
  requirePositional(args, "<BAM>", s.bam, "input bam is required", error);
  requirePositional(args, "<barcodeFile>", s.barcodeFile, "input barcodeFile is required", error);
  requirePositional(args, "<out_prefix>", s.outPrefix, "output prefix is required", error);
  requirePositional(args, "<VCF>", s.vcf, "input VCF file is required", error);
  convertInteger(args, "--minMAPQ", s.minMAPQ, error);
  convertInteger(args, "--baseq", s.baseq, error);
  convertReal(args, "--thetaREF", s.thetaREF, error);
  convertReal(args, "--thetaALT", s.thetaALT, error);
  convertReal(args, "--cmPmb", s.cmPmb, error);
  if (!error.empty()) return stopWith("", "hapsweep: " + error + "\n", 1);

  const std::string* chrom = givenText(args, "--chrom");
  outcome.chromGiven = chrom != nullptr;
  const std::string* chrName = givenText(args, "--chrName");
  outcome.chrNameGiven = chrName != nullptr;
  if (chrName != nullptr) s.chrName = *chrName;
  if (const std::string* sample = givenText(args, "--sample")) s.sample = *sample;
  outcome.chromosomes = chromosomeList(chrom ? std::optional<std::string_view>(*chrom) : std::nullopt,
                                       outcome.chrNameGiven);
  outcome.run = true;
  return outcome;
}

std::string settingsLine(const RunSettings& settings) {
  return "min mapq " + std::to_string(settings.minMAPQ) + " min base qual " + std::to_string(settings.baseq);
}

}  // namespace hapsweep
