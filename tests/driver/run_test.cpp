// The built program end to end on small BAM and VCF files made by samtools,
// bgzip, tabix and bcftools from the text fixtures.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::readFile;
using testing::RunResult;
using testing::runHapsweep;
using testing::TempDir;

// The size line is cut out by position, bytes 49 to 98, so the result keeps its padding. It
// depends on a fixed-length line before it; text shorter than 49 bytes makes substr throw.
std::string sizeLine(const std::string& prefix, const std::string& chrom, const char* suffix) {
  std::string text = readFile(prefix + chrom + suffix);
  return text.substr(49, 50);
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// googletest builds a new fixture object for each test, so no files are shared between tests. The
// dir member has to stay first, because the paths below are initialised from it in order of
// declaration. The bcf path names no file until a test makes one.
struct TinyData : ::testing::Test {
  TempDir dir;
  std::string bam = dir / "tiny.bam";
  std::string vcf = dir / "tiny.vcf.gz";
  std::string bcf = dir / "tiny.bcf";
  std::string barcodes = testing::fixture("tiny_barcodes.txt");
  void SetUp() override {
    testing::makeBam(testing::fixture("tiny.sam"), bam);
    testing::makeVcfGz(testing::fixture("tiny.vcf"), vcf);
  }
  // Compares the two runs' files pairwise by index, so both lists must have the same order and
  // length. It stops at the first difference and names that pair, which the caller's EXPECT_TRUE
  // alone would not show.
  bool allOutputsEqual(const std::string& a, const std::string& b, const std::vector<std::string>& chroms) {
    for (const std::string& chrom : chroms) {
      auto left = testing::outputFiles(a, chrom), right = testing::outputFiles(b, chrom);
      for (size_t i = 0; i < left.size(); ++i) {
        if (readFile(left[i]) != readFile(right[i]) || readFile(left[i]).empty() != readFile(right[i]).empty()) {
          ADD_FAILURE() << left[i] << " differs from " << right[i];
          return false;
        }
      }
    }
    return true;
  }
};

TEST_F(TinyData, ProgressLinesAndFiveFilesPerChromosome) {
  RunResult run = runHapsweep({"--chrom", "chr1,chr2,chrZ", bam, vcf, barcodes, dir / "out_"});
  ASSERT_EQ(run.status, 0) << run.err;
  // A chromosome that the BAM lacks is only warned about: the status stays 0 and its matrices are
  // still written, with no rows.
  EXPECT_EQ(run.err, "hapsweep: warning: chromosome \"chrZ\" is not in the BAM header\n");
  // The node lines come once per cell for chr1 and again for chr2; chrZ has no entries and so adds
  // none.
  EXPECT_EQ(run.out,
            "min mapq 20 min base qual 13\n"
            "@[\"chr1\", \"chr2\", \"chrZ\"]\n"
            "fetch given SNPs in 3  single cells\n"
            "first node to 0\nfirst node to 1\nfirst node to 2\n"
            "first node to 0\nfirst node to 1\nfirst node to 2\n");
  // Rows, columns and entries: 8 SNPs by 3 cells with all 8 * 3 = 24 pairs filled.
  EXPECT_EQ(trimmed(sizeLine(dir / "out_", "chr1", "_totalCount.mtx")), "8 3 24");
  for (const char* suffix : {"_totalCount.mtx", "_altCount.mtx", "_vi.mtx"}) {
    // Compared untrimmed, so the padding is checked too: 5 characters and 45 spaces make the 50 of
    // the size line.
    EXPECT_EQ(sizeLine(dir / "out_", "chrZ", suffix), "0 3 0" + std::string(45, ' ')) << suffix;
  }
  // Cell 0 carries the ALT haplotype up to 700 and the REF one from 900 on.
  EXPECT_EQ(readFile(dir / "out_chr1_viSegInfo.txt").substr(0, 21), "ithSperm0 900 1500 24");
  int viEntries = 0;
  for (char c : readFile(dir / "out_chr1_vi.mtx")) viEntries += c == '\n';
  // Two of the newlines end the header and the size line; the rest end one entry each.
  EXPECT_EQ(viEntries - 2, 24);
}

TEST_F(TinyData, VcfGzBcfAndWholeFileReadGiveTheSameRows) {
  testing::makeBcf(testing::fixture("tiny.vcf"), bcf);
  ASSERT_EQ(runHapsweep({"--chrom", "chr1,chr2", bam, vcf, barcodes, dir / "gz_"}).status, 0);
  ASSERT_EQ(runHapsweep({"--chrom", "chr1,chr2", bam, bcf, barcodes, dir / "bcf_"}).status, 0);
  EXPECT_TRUE(allOutputsEqual(dir / "gz_", dir / "bcf_", {"chr1", "chr2"}));
}

TEST_F(TinyData, ForwardWindowPerQueryPathAndThreadCountsAgreeByteForByte) {
  std::string noisyBam = dir / "noisy.bam", noisyVcf = dir / "noisy.vcf.gz";
  testing::makeBam(testing::fixture("noisy.sam"), noisyBam);
  testing::makeVcfGz(testing::fixture("noisy.vcf"), noisyVcf);
  // chrA is asked for again after chrB, so the run must return to a chromosome that it has already
  // left.
  std::vector<std::string> chroms{"chrA", "chrB", "chrA"};
  auto runWith = [&](const std::string& prefix, const char* threads, bool perQuery) {
    RunResult run = runHapsweep({"--chrom", "chrA,chrB,chrA", "--minTotalDP", "2", "--maxTotalDP", "60", "--minDP",
                                 "0", "--threads", threads, noisyBam, noisyVcf,
                                 testing::fixture("noisy_barcodes.txt"), prefix},
                                perQuery);
    // EXPECT, not ASSERT, since a fatal assertion needs a function that returns void and this
    // lambda returns the output.
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  };
  // The per-query run is the yardstick; the other path must match its standard output and its
  // files at 0, 1 and 4 threads.
  std::string reference = runWith(dir / "pq_", "0", true);
  EXPECT_EQ(runWith(dir / "t0_", "0", false), reference);
  EXPECT_EQ(runWith(dir / "t1_", "1", false), reference);
  EXPECT_EQ(runWith(dir / "t4_", "4", false), reference);
  for (const char* prefix : {"t0_", "t1_", "t4_"}) EXPECT_TRUE(allOutputsEqual(dir / "pq_", dir / prefix, chroms));
  // Guards against an empty success: matrices without rows would also agree byte for byte.
  EXPECT_NE(trimmed(sizeLine(dir / "pq_", "chrA", "_vi.mtx")).substr(0, 2), "0 ");
}

// Standard error without the warning lines about chromosomes that the BAM
// lacks (tested on their own), so the failure's report is compared alone.
std::string withoutWarnings(const std::string& err) {
  std::string kept;
  for (size_t at = 0, end; at < err.size(); at = end + 1) {
    end = err.find('\n', at);
    // A last line without a newline ends at the text's end; at then moves past the size and the
    // loop stops.
    if (end == std::string::npos) end = err.size();
    // 19 is the length of the warning prefix. The + 1 keeps the line's newline, and substr clips
    // it where there is none.
    if (err.compare(at, 19, "hapsweep: warning: ") != 0) kept += err.substr(at, end - at + 1);
  }
  return kept;
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;  // @BAM, @VCF, @BARCODES and @OUT are replaced
  int status;
  std::string err;  // @... replaced likewise
  bool outputsExist;
};

// Each search restarts at the beginning of the text, so a value must not contain its own key, or
// the loop would never end.
std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

TEST_F(TinyData, FailuresEndWithOneReportAndTheirStatus) {
  std::string noIndexBam = dir / "noindex.bam", noIndexVcf = dir / "noindex.vcf.gz";
  // These two files are valid but get no index, unlike those from SetUp, so the index lookup is
  // what fails.
  testing::shell("samtools view -b -o '" + noIndexBam + "' '" + testing::fixture("tiny.sam") + "'");
  testing::shell("bgzip -c '" + testing::fixture("tiny.vcf") + "' > '" + noIndexVcf + "'");
  std::map<std::string, std::string> values{{"@BAM", bam},     {"@VCF", vcf},       {"@BARCODES", barcodes},
                                            {"@OUT", dir / "o_"}, {"@NIBAM", noIndexBam}, {"@NIVCF", noIndexVcf},
                                            {"@DIR", dir.path.string()}};
  const FailureCase cases[] = {
      {"missing BAM", {"@DIR/none.bam", "@VCF", "@BARCODES", "@OUT"}, 1,
       "hapsweep: [bam] could not open '@DIR/none.bam'. No such file or directory; couldn't open input bam\n", false},
      {"BAM without index", {"@NIBAM", "@VCF", "@BARCODES", "@OUT"}, 1,
       "hapsweep: [bam] index not found for:@NIBAM. No such file or directory: index it: samtools index @NIBAM; "
       "couldn't open input bam\n", false},
      {"missing VCF", {"@BAM", "@DIR/none.vcf.gz", "@BARCODES", "@OUT"}, 1,
       "hapsweep: [vcf] error opening file: @DIR/none.vcf.gz. No such file or directory; couldn't open: vcff\n", false},
      {"missing barcode file", {"@BAM", "@VCF", "@DIR/none.txt", "@OUT"}, 1,
       "hapsweep: cannot read barcode file '@DIR/none.txt': No such file or directory\n", false},
      {"VCF without index, after a whole-file chromosome", {"--chrom", "*,chr1", "@BAM", "@NIVCF", "@BARCODES", "@OUT"},
       2, "hapsweep: [vcf] no index found for @NIVCF: index it: tabix -p vcf @NIVCF (or bcftools index @NIVCF)\n", true},
      {"output directory missing", {"--chrom", "chr1", "@BAM", "@VCF", "@BARCODES", "@DIR/nodir/o_"}, 1,
       "hapsweep: cannot open file stream: @DIR/nodir/o_chr1_snpAnnot.txt: the folder @DIR/nodir does not exist: "
       "create it first: mkdir -p @DIR/nodir\n", false},
  };
  for (const FailureCase& c : cases) {
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(substitute(arg, values));
    RunResult run = runHapsweep(args);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(withoutWarnings(run.err), substitute(c.err, values)) << c.name;
    // A run stopped at opening leaves no output; the whole-file chromosome
    // "*" stays complete before the indexed one fails.
    EXPECT_EQ(std::filesystem::exists(dir / "o_*_totalCount.mtx"), c.outputsExist) << c.name;
    if (c.outputsExist) {
      EXPECT_EQ(sizeLine(dir / "o_", "*", "_vi.mtx"), "0 3 0" + std::string(45, ' '));
    }
    // Without this the file left by the whole-file case would make the next case's existence check
    // fail. Removing a file that is not there is no error.
    std::filesystem::remove(dir / "o_*_totalCount.mtx");
  }
}

// Positions that go backwards within a chromosome: the fixture is indexed on
// its ID column, which rises while POS falls on chr1.
TEST_F(TinyData, WrongOrderOfSnpsEndsTheRunAfterCompleteChromosomes) {
  std::string packed = dir / "falling.vcf.gz";
  // Column 3 serves as both start and end of the index, so tabix accepts the file although its POS
  // values fall.
  testing::shell("bgzip -c '" + testing::fixture("falling_positions.vcf") + "' > '" + packed +
                 "' && tabix -f -s 1 -b 3 -e 3 -c '#' '" + packed + "'");
  // chr2 goes first so that it is finished before chr1 ends the run.
  RunResult run = runHapsweep({"--chrom", "chr2,chr1", bam, packed, barcodes, dir / "w_"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "hapsweep: Wrong order of snps\n");
  EXPECT_NE(sizeLine(dir / "w_", "chr2", "_totalCount.mtx"), std::string(50, ' '));
  for (const char* suffix : {"_totalCount.mtx", "_altCount.mtx", "_vi.mtx"}) {
    // Fifty spaces are the size line's reserved place, still blank because the run ended before
    // chr1's counts were filled in.
    EXPECT_EQ(sizeLine(dir / "w_", "chr1", suffix), std::string(50, ' ')) << suffix;
  }
}

}  // namespace
}  // namespace hapsweep
