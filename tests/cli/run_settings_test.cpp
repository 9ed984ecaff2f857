/*
 * Checks parseRunSettings and the usage texts through tables of command lines. One table holds
 * lines that must stop the program, with their exact output and exit status; another holds lines
 * that must run, each with the change it makes to the default settings. The defaults are pinned as
 * literal numbers in a test of their own, since the table of running lines starts from RunSettings
 * itself. Chromosome names are a separate part of the outcome and have a separate table.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include <htslib/hts.h>

#include "cli/run_settings.hpp"
#include "cli/usage.hpp"

namespace hapsweep {
namespace {

using Words = std::vector<std::string>;

// The usage text, kept as an independent copy of the bytes.
std::string goldenUsageText() {
  // Binary mode keeps line ends as they are in the file. A file that cannot be opened gives an
  // empty string, which the size and prefix assertions of the tests below catch.
  std::ifstream in(HAPSWEEP_SOURCE_DIR "/tests/cli/usage_text.txt", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole of standard error for any usage error; the cases compare against it exactly.
const std::string kUsageSection = "Usage:\n      hapsweep [options] <BAM> <VCF> <barcodeFile> <out_prefix>\n";

// The four positional arguments after the given options.
Words withInputs(Words words) {
  // The inputs come last on purpose for cases that end in an option without its value: in
  // "--threads in.bam in.vcf cells.tsv out/" the option takes in.bam, three positionals remain,
  // and the result is a usage error.
  words.insert(words.end(), {"in.bam", "in.vcf", "cells.tsv", "out/"});
  return words;
}

TEST(UsageText, IsTheTextOfPartOneOne) {
  const std::string golden = goldenUsageText();
  // Stops the test when the reference text itself is not the expected one, before anything is
  // compared with it.
  ASSERT_EQ(golden.size(), 1817U);
  EXPECT_EQ(kUsageText, golden);
  EXPECT_EQ(usageSectionText(), kUsageSection);
}

// Command lines that end the process: help, usage errors and bad values.
TEST(ParseRunSettings, CommandLinesThatStop) {
  const std::string golden = goldenUsageText();
  // Trimmed: without the two leading blanks and the final "\n  ".
  const std::string help = golden.substr(2, golden.size() - 5) + "\n";
  // These two assertions guard the trimming above: had the offsets 2 and 5 stopped fitting the
  // text, every help case below would fail with a less telling message.
  ASSERT_EQ(help.substr(0, 6), "Obtain");
  ASSERT_EQ(help.substr(help.size() - 7), "ccsnp-\n");

  // One command line and everything it must produce. Both streams are compared in full, so a case
  // also checks that the other stream stays empty.
  struct Case {
    Words words;
    std::string stdoutText, stderrText;
    int exitStatus;
  };
  // Where two values are bad, the expected message shows that conversion follows a fixed order and
  // not the command line: "--cmPmb x --threads y" reports y. The limits differ by option: threads
  // refuses 2147483648, one above the 32-bit range, while minTotalDP is refused only at
  // 9223372036854775808, one above the 64-bit range.
  const std::vector<Case> cases = {
      // Help, even without positionals and before any value is converted.
      {{"-h"}, help, "", 0},
      {{"--help", "in.bam"}, help, "", 0},
      {withInputs({"-h", "--threads", "4.5"}), help, "", 0},
      {{"-chrName", "chr"}, "", kUsageSection, 1},  // --chrName, no longer -h in a cluster
      // The version, only as the one word; otherwise the usage decides.
      {{"--version"}, std::string("hapsweep " HAPSWEEP_VERSION " (htslib ") + hts_version() + ")\n", "", 0},
      {{"--version", "-h"}, help, "", 0},
      {{"--version", "in.bam"}, "", kUsageSection, 1},
      {withInputs({"--version"}), "", kUsageSection, 1},
      {{"--vers"}, "", kUsageSection, 1},
      // Usage errors.
      {{}, "", kUsageSection, 1},
      {withInputs({"-MQ"}), "", kUsageSection, 1},  // --minMAPQ without its value
      {withInputs({"-M", "30"}), "", kUsageSection, 1},
      {withInputs({"-MQX", "30"}), "", kUsageSection, 1},
      {withInputs({"--min", "5"}), "", kUsageSection, 1},  // ambiguous prefix
      {withInputs({"--th", "5"}), "", kUsageSection, 1},
      {withInputs({"--minDP", "1", "--minDP", "2"}), "", kUsageSection, 1},
      {withInputs({"-t4", "-t", "5"}), "", kUsageSection, 1},
      {withInputs({"--foo"}), "", kUsageSection, 1},
      {withInputs({"--foo=1"}), "", kUsageSection, 1},
      {{"in.bam", "in.vcf", "cells.tsv"}, "", kUsageSection, 1},
      {withInputs({"surplus"}), "", kUsageSection, 1},
      {withInputs({"--threads"}), "", kUsageSection, 1},       // no value left
      {withInputs({"--chrom", ""}), "", kUsageSection, 1},     // docopt: empty word is no value
      {{"--", "in.bam", "in.vcf", "cells.tsv", "out/"}, "", kUsageSection, 1},  // docopt keeps "--"
      {withInputs({"--help=yes"}), "", kUsageSection, 1},
      // Bad values, in the order they are converted.
      {withInputs({"-thetaREF", "x"}), "", "hapsweep: invalid float: x\n", 1},
      {withInputs({"-minDP=x"}), "", "hapsweep: invalid integer: x\n", 1},
      {withInputs({"-t", "-h"}), "", "hapsweep: invalid integer: -h\n", 1},
      {withInputs({"--threads", "4.5"}), "", "hapsweep: invalid integer: 4.5\n", 1},
      {withInputs({"--minDP", "abc"}), "", "hapsweep: invalid integer: abc\n", 1},
      {withInputs({"--minDP="}), "", "hapsweep: invalid integer: \n", 1},
      {withInputs({"--maxDP", "+-1"}), "", "hapsweep: invalid integer: +-1\n", 1},
      {withInputs({"--maxDP", " 1"}), "", "hapsweep: invalid integer:  1\n", 1},
      {withInputs({"--threads", "2147483648"}), "", "hapsweep: invalid integer: 2147483648\n", 1},
      {withInputs({"--threads", "-2147483649"}), "", "hapsweep: invalid integer: -2147483649\n", 1},
      {withInputs({"--minTotalDP", "9223372036854775808"}), "", "hapsweep: invalid integer: 9223372036854775808\n", 1},
      {withInputs({"--baseq", "1.5"}), "", "hapsweep: invalid integer: 1.5\n", 1},
      {withInputs({"--cmPmb", "x", "--threads", "y"}), "", "hapsweep: invalid integer: y\n", 1},
      {withInputs({"--minMAPQ", "q", "--minTotalDP", "z"}), "", "hapsweep: invalid integer: z\n", 1},
      {withInputs({"--thetaALT", "a", "--thetaREF", "r"}), "", "hapsweep: invalid float: r\n", 1},
      {withInputs({"--thetaREF", "abc"}), "", "hapsweep: invalid float: abc\n", 1},
      {withInputs({"--thetaALT", "nan"}), "", "hapsweep: invalid float: nan\n", 1},
      {withInputs({"--thetaALT", "-inf"}), "", "hapsweep: invalid float: -inf\n", 1},
      {withInputs({"--cmPmb", "0x1p3"}), "", "hapsweep: invalid float: 0x1p3\n", 1},
      {withInputs({"--cmPmb", "1e"}), "", "hapsweep: invalid float: 1e\n", 1},
      {withInputs({"--cmPmb", "."}), "", "hapsweep: invalid float: .\n", 1},
      {withInputs({"--cmPmb", "1e400"}), "", "hapsweep: invalid float: 1e400\n", 1},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets keep empty words and words with blanks recognisable in a failure message.
    for (const std::string& word : c.words) shown += " [" + word + "]";
    const ParseOutcome outcome = parseRunSettings(c.words);
    EXPECT_FALSE(outcome.run) << shown;
    EXPECT_EQ(outcome.stdoutText, c.stdoutText) << shown;
    EXPECT_EQ(outcome.stderrText, c.stderrText) << shown;
    EXPECT_EQ(outcome.exitStatus, c.exitStatus) << shown;
  }
}

// A tuple of references, so it is valid only while `s` lives. Equality covers just the members
// listed here: a new setting must be added, or the table of running command lines will not notice
// a wrong value in it.
auto asTuple(const RunSettings& s) {
  return std::tie(s.bam, s.vcf, s.barcodeFile, s.outPrefix, s.threads, s.minMAPQ, s.baseq, s.minDP, s.maxDP,
                  s.maxTotalDP, s.minTotalDP, s.thetaREF, s.thetaALT, s.cmPmb);
}

// Literal numbers on purpose: comparing with RunSettings{} would still pass after an accidental
// change of a default.
TEST(ParseRunSettings, DefaultsAreThoseOfTheTable) {
  const ParseOutcome outcome = parseRunSettings({"in.bam", "in.vcf", "cells.tsv", "out/"});
  ASSERT_TRUE(outcome.run);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.stdoutText, "");
  EXPECT_EQ(outcome.stderrText, "");
  const RunSettings& s = outcome.settings;
  EXPECT_EQ(s.bam, "in.bam");
  EXPECT_EQ(s.vcf, "in.vcf");
  EXPECT_EQ(s.barcodeFile, "cells.tsv");
  EXPECT_EQ(s.outPrefix, "out/");
  EXPECT_EQ(s.threads, 4);
  EXPECT_EQ(s.minMAPQ, 20);
  EXPECT_EQ(s.baseq, 13);
  EXPECT_EQ(s.minDP, 1);
  EXPECT_EQ(s.maxDP, 10);       // not the usage text's 5
  EXPECT_EQ(s.maxTotalDP, 30);  // not the usage text's 25
  EXPECT_EQ(s.minTotalDP, 10);
  EXPECT_EQ(s.thetaREF, 0.1);
  EXPECT_EQ(s.thetaALT, 0.9);
  EXPECT_EQ(s.cmPmb, 0.1);
}

// Command lines that run: the expected settings are the defaults with the
// inputs of withInputs and the change the case names.
TEST(ParseRunSettings, CommandLinesThatRun) {
  // `change` is applied to the expected settings, so a case states only what differs from the
  // defaults; any other setting the parser altered makes the comparison fail.
  struct Case {
    Words words;
    std::function<void(RunSettings&)> change;
  };
  // Abbreviations work when they are unique: --minM can only be minMAPQ, whereas --min also fits
  // minDP and minTotalDP and is refused in the table above. The extreme values lie just inside the
  // limits tested there: threads takes -2147483648 and +2147483647, minDP takes INT64_MIN. Leading
  // zeros are decimal, so +007 is 7.
  const std::vector<Case> cases = {
      {withInputs({"--minMAPQ=30"}), [](RunSettings& s) { s.minMAPQ = 30; }},
      {withInputs({"--minMAPQ", "30"}), [](RunSettings& s) { s.minMAPQ = 30; }},
      {withInputs({"--minM", "30"}), [](RunSettings& s) { s.minMAPQ = 30; }},
      {withInputs({"-t", "8"}), [](RunSettings& s) { s.threads = 8; }},
      {withInputs({"-t8"}), [](RunSettings& s) { s.threads = 8; }},
      {withInputs({"--thr=0"}), [](RunSettings& s) { s.threads = 0; }},
      {withInputs({"--threads", "-2147483648"}), [](RunSettings& s) { s.threads = -2147483648LL; }},
      {withInputs({"--threads", "+2147483647"}), [](RunSettings& s) { s.threads = 2147483647; }},
      {withInputs({"--minDP", "-9223372036854775808"}), [](RunSettings& s) { s.minDP = INT64_MIN; }},
      {withInputs({"--maxDP", "+007", "--maxTotalDP", "-1"}), [](RunSettings& s) { s.maxDP = 7, s.maxTotalDP = -1; }},
      {withInputs({"--minTotalDP", "0", "--baseq", "30"}), [](RunSettings& s) { s.minTotalDP = 0, s.baseq = 30; }},
      {withInputs({"--thetaREF", "-0.5"}), [](RunSettings& s) { s.thetaREF = -0.5; }},
      {withInputs({"--thetaREF", "1e-1"}), [](RunSettings& s) { s.thetaREF = 0.1; }},
      {withInputs({"--thetaALT", "+.5"}), [](RunSettings& s) { s.thetaALT = 0.5; }},
      {withInputs({"--cmPmb", "5.", "--thetaALT", "2E+2"}), [](RunSettings& s) { s.cmPmb = 5, s.thetaALT = 200; }},
      // The dash forms of the usage text are their long options.
      {withInputs({"-MQ", "30"}), [](RunSettings& s) { s.minMAPQ = 30; }},
      {withInputs({"-BQ=5", "-minDP", "2", "-maxDP", "9"}), [](RunSettings& s) { s.baseq = 5, s.minDP = 2, s.maxDP = 9; }},
      {withInputs({"-minTotalDP", "3", "-maxTotalDP=40"}), [](RunSettings& s) { s.minTotalDP = 3, s.maxTotalDP = 40; }},
      {withInputs({"-thetaREF", "0.2", "-thetaALT", "0.8", "-cmPmb", "10"}),
       [](RunSettings& s) { s.thetaREF = 0.2, s.thetaALT = 0.8, s.cmPmb = 10; }},
      {withInputs({"--thetaREF", "-0.5", "-cmPmb", "-1"}), [](RunSettings& s) { s.thetaREF = -0.5, s.cmPmb = -1; }},
      // Options between the positionals.
      {{"in.bam", "--maxDP", "7", "in.vcf", "cells.tsv", "--cmPmb=2", "out/"},
       [](RunSettings& s) { s.maxDP = 7, s.cmPmb = 2; }},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& word : c.words) shown += " [" + word + "]";
    RunSettings expected;
    expected.bam = "in.bam", expected.vcf = "in.vcf", expected.barcodeFile = "cells.tsv", expected.outPrefix = "out/";
    c.change(expected);
    const ParseOutcome outcome = parseRunSettings(c.words);
    // An assertion, since the settings mean nothing when parsing stopped; the parser's own message
    // is shown as the reason.
    ASSERT_TRUE(outcome.run) << shown << " " << outcome.stderrText;
    EXPECT_TRUE(asTuple(outcome.settings) == asTuple(expected)) << shown;
  }
}

// Covers which names apply when --chrom is absent and how a given --chrom is split.
TEST(ParseRunSettings, ChromosomeList) {
  const Words numbered = {"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9", "10", "11",
                          "12", "13", "14", "15", "16", "17", "18", "19", "X", "Y"};
  Words prefixed;
  // The same 21 names in the same order, each with "chr" in front.
  for (const std::string& name : numbered) prefixed.push_back("chr" + name);
  struct Case {
    Words words;
    Words chromosomes;
  };
  // Only the presence of --chrName matters: "x" and an empty value both select the names with
  // "chr", and an explicit --chrom overrides them. The list is split at every comma with nothing
  // trimmed or dropped, so ",a,,a ,a," has five commas and gives six names, three of them empty.
  // "--chrom=" gives one empty name, while an empty separate word is a usage error in the table
  // above.
  const std::vector<Case> cases = {
      {withInputs({}), numbered},
      {withInputs({"--chrName", "x"}), prefixed},
      {withInputs({"--chrName="}), prefixed},
      {withInputs({"--chrName", "chr", "--chrom", "5"}), {"5"}},
      {withInputs({"--chrom", "1, 2"}), {"1", " 2"}},
      {withInputs({"--chrom", ",a,,a ,a,"}), {"", "a", "", "a ", "a", ""}},
      {withInputs({"--chrom="}), {""}},
      {withInputs({"--chrom", "*"}), {"*"}},
      {withInputs({"-chrName", "chr"}), prefixed},
      {withInputs({"-CHR", "5,6"}), {"5", "6"}},
      {withInputs({"--chrom", "-MQ"}), {"-MQ"}},  // a value stays as it is
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = parseRunSettings(c.words);
    // Ends the test before the names of a stopped parse are compared.
    ASSERT_TRUE(outcome.run);
    EXPECT_EQ(outcome.chromosomes, c.chromosomes) << c.words.front();
  }
}

}  // namespace
}  // namespace hapsweep
