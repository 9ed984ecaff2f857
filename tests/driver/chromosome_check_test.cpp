// Warnings about chromosomes that the BAM header lacks: the lines for each
// kind of list, and end to end that only standard error changes.
#include <gtest/gtest.h>

#include <map>

#include "driver/chromosome_check.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using Names = std::vector<std::string>;

const Names kChrHeader{"chr1", "chr2"};
const Names kPlainHeader{"1", "2"};
const std::string kW = "hapsweep: warning: ";
// Expected after the lines for the single names, and only when not one name of the list is in the
// header.
const std::string kNone = kW + "no chromosome of the list is in the BAM header: this run writes only empty files";

TEST(MissingChromosomeWarnings, NameTheMissingOnesAndTheFix) {
  struct Case {
    const char* name;
    Names list;
    Names header;
    // These two choose the advice at the end of a line: with chromGiven it is about --chrom;
    // without it, chrNameGiven decides between dropping --chrName and adding it.
    bool chromGiven, chrNameGiven;
    Names lines;
  };
  // Lines come in the order of the list, one for each distinct missing name. Advice is given only
  // if the header has the name with "chr" added or taken off: "1" against chr1 and chr2 gets it,
  // "3" does not. Tabs and line breaks within a name are expected as escapes, so that a warning
  // stays on one line.
  const Case cases[] = {
      {"all present", {"chr1", "chr2"}, kChrHeader, true, false, {}},
      {"one present, one absent", {"chr1", "chrZ"}, kChrHeader, true, false,
       {kW + "chromosome \"chrZ\" is not in the BAM header"}},
      {"given without the header's prefix", {"1", "chr2"}, kChrHeader, true, false,
       {kW + "chromosome \"1\" is not in the BAM header; the header has \"chr1\": give --chrom with the header's names"}},
      {"given with a prefix the header lacks", {"chr1"}, kPlainHeader, true, false,
       {kW + "chromosome \"chr1\" is not in the BAM header; the header has \"1\": give --chrom with the header's names",
        kNone}},
      {"default list against chr names", {"1", "2", "3"}, kChrHeader, false, false,
       {kW + "chromosome \"1\" is not in the BAM header; the header has \"chr1\": add --chrName chr",
        kW + "chromosome \"2\" is not in the BAM header; the header has \"chr2\": add --chrName chr",
        kW + "chromosome \"3\" is not in the BAM header", kNone}},
      {"default chr list against plain names", {"chr1", "chrX"}, kPlainHeader, false, true,
       {kW + "chromosome \"chr1\" is not in the BAM header; the header has \"1\": run without --chrName",
        kW + "chromosome \"chrX\" is not in the BAM header", kNone}},
      {"repeats warned once", {"chrZ", "chr1", "chrZ"}, kChrHeader, true, false,
       {kW + "chromosome \"chrZ\" is not in the BAM header"}},
      {"empty and odd names stay one line", {"", "a\tb\n"}, kChrHeader, true, false,
       {kW + "chromosome \"\" is not in the BAM header", kW + "chromosome \"a\\tb\\n\" is not in the BAM header",
        kNone}},
      {"a header without contigs", {"chr1"}, {}, true, false, {kW + "chromosome \"chr1\" is not in the BAM header", kNone}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(missingChromosomeWarnings(c.list, c.header, c.chromGiven, c.chrNameGiven), c.lines) << c.name;
  }
}

// The tiny fixture twice: as it is (chr1, chr2) and with "chr" taken off
// every contig name of the BAM and the VCF (1, 2).
struct PrefixData : ::testing::Test {
  testing::TempDir dir;
  std::string barcodes = testing::fixture("tiny_barcodes.txt");
  std::map<std::string, std::pair<std::string, std::string>> inputs;  // "chr"/"plain" -> BAM, VCF
  // Runs anew for each test of the fixture, so every test has its own folder and its own four
  // input files.
  void SetUp() override {
    testing::makeBam(testing::fixture("tiny.sam"), dir / "chr.bam");
    testing::makeVcfGz(testing::fixture("tiny.vcf"), dir / "chr.vcf.gz");
    // The pattern takes "chr" off only where 1 or 2 follows, and on every such place in a line, so
    // header lines and records change together. BAM and VCF must both be converted, or their names
    // would no longer match each other.
    testing::shell("sed 's/chr\\([12]\\)/\\1/g' '" + testing::fixture("tiny.sam") + "' > '" + (dir / "plain.sam") + "'");
    testing::shell("sed 's/chr\\([12]\\)/\\1/g' '" + testing::fixture("tiny.vcf") + "' > '" + (dir / "plain.vcf") + "'");
    testing::makeBam(dir / "plain.sam", dir / "plain.bam");
    testing::makeVcfGz(dir / "plain.vcf", dir / "plain.vcf.gz");
    inputs = {{"chr", {dir / "chr.bam", dir / "chr.vcf.gz"}}, {"plain", {dir / "plain.bam", dir / "plain.vcf.gz"}}};
  }
};

TEST_F(PrefixData, OnlyStandardErrorTellsOfMissingChromosomes) {
  struct Case {
    const char* data;
    Names options;
    Names present, absent;  // the names of the list by whether the header holds them
    std::string err;
  };
  // The last row shows that --chrName does not touch names given with --chrom: "1" is found in the
  // plain header as it stands, and the warning names "Z", not "chrZ".
  const Case cases[] = {
      {"chr", {"--chrom", "chr1,chr2"}, {"chr1", "chr2"}, {}, ""},
      {"chr", {"--chrom", "chr1,2"}, {"chr1"}, {"2"},
       kW + "chromosome \"2\" is not in the BAM header; the header has \"chr2\": give --chrom with the header's names\n"},
      {"chr", {"--chrom", "chrZ"}, {}, {"chrZ"}, kW + "chromosome \"chrZ\" is not in the BAM header\n" + kNone + "\n"},
      {"plain", {"--chrom", "1,2"}, {"1", "2"}, {}, ""},
      {"plain", {"--chrom", "chr1,2"}, {"2"}, {"chr1"},
       kW + "chromosome \"chr1\" is not in the BAM header; the header has \"1\": give --chrom with the header's names\n"},
      {"plain", {"--chrName", "chr", "--chrom", "1,Z"}, {"1"}, {"Z"}, kW + "chromosome \"Z\" is not in the BAM header\n"},
  };
  for (const Case& c : cases) {
    const auto& [bam, vcf] = inputs.at(c.data);
    Names list = c.present;
    list.insert(list.end(), c.absent.begin(), c.absent.end());
    Names args = c.options;
    args.insert(args.end(), {bam, vcf, barcodes, dir / "w_"});
    testing::RunResult run = testing::runHapsweep(args);
    EXPECT_EQ(run.status, 0) << c.options[1];
    // The whole of standard error is compared, so one further line of any kind fails the row, and
    // the rows with an empty text demand silence.
    EXPECT_EQ(run.err, c.err) << c.options[1];

    // The same lines and files as a run over the present names alone; the
    // absent names get the files of a chromosome without SNPs.
    std::string chroms;
    for (const std::string& name : c.present) chroms += (chroms.empty() ? "" : ",") + name;
    // With no name present there is no smaller run to compare with; such a row is checked only by
    // its status, its warnings and the empty files below.
    if (!c.present.empty()) {
      testing::RunResult alone = testing::runHapsweep({"--chrom", chroms, bam, vcf, barcodes, dir / "p_"});
      ASSERT_EQ(alone.status, 0) << alone.err;
      EXPECT_EQ(alone.err, "");
      // The text before "first node" is left out of the comparison. If an output lacks these
      // words, find gives npos and substr throws, so the test fails rather than comparing nothing.
      const auto nodesFrom = [](const std::string& out) { return out.substr(out.find("first node")); };
      EXPECT_EQ(nodesFrom(run.out), nodesFrom(alone.out)) << c.options[1];
      for (const std::string& name : c.present) {
        const auto left = testing::outputFiles(dir / "w_", name), right = testing::outputFiles(dir / "p_", name);
        for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(testing::readFile(left[i]), testing::readFile(right[i]));
      }
    }
    for (const std::string& name : c.absent) {
      const std::string total = testing::readFile(dir / ("w_" + name + "_totalCount.mtx"));
      // The line after the Matrix Market banner gives rows, columns and entries: no SNPs, three
      // cells and no counts. The file must exist even for a name that the header lacks.
      EXPECT_EQ(total.substr(total.find('\n') + 1, 6), "0 3 0 ") << name;
    }
  }
}

TEST_F(PrefixData, TheDefaultListAgainstEitherHeader) {
  testing::RunResult chr = testing::runHapsweep({inputs["chr"].first, inputs["chr"].second, barcodes, dir / "d_"});
  EXPECT_EQ(chr.status, 0);
  // Only "1" and "2" have a counterpart in the header, so the advice to add --chrName stops after
  // two lines and "3" is reported without it.
  EXPECT_TRUE(chr.err.starts_with(kW + "chromosome \"1\" is not in the BAM header; the header has \"chr1\": add "
                                       "--chrName chr\n" +
                                  kW + "chromosome \"2\" is not in the BAM header; the header has \"chr2\": add "
                                       "--chrName chr\n" +
                                  kW + "chromosome \"3\" is not in the BAM header\n"))
      << chr.err;
  EXPECT_TRUE(chr.err.ends_with(kW + "chromosome \"Y\" is not in the BAM header\n" + kNone + "\n")) << chr.err;
  // One line for each of the 21 names of the default list, and the closing line that none of them
  // was found.
  EXPECT_EQ(std::count(chr.err.begin(), chr.err.end(), '\n'), 22);

  // The reverse case: the prefix is asked for but the header has plain names. Both runs may write
  // under the same prefix because their files are not read here.
  testing::RunResult plain = testing::runHapsweep(
      {"--chrName", "chr", inputs["plain"].first, inputs["plain"].second, barcodes, dir / "d_"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(plain.err.starts_with(kW + "chromosome \"chr1\" is not in the BAM header; the header has \"1\": run "
                                         "without --chrName\n"))
      << plain.err;
  EXPECT_TRUE(plain.err.ends_with(kNone + "\n"));
}

}  // namespace
}  // namespace hapsweep
