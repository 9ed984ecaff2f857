// The companions on a run's prefix alone: hapsweep-report and
// hapsweep-phase take the barcode list, the model and the chromosomes from
// the run's manifest, and refuse a list or a run state that contradicts it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runfiles/run_manifest.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::readFile;
using testing::RunResult;
using testing::writeFile;
namespace fs = std::filesystem;

const std::string kExamples = HAPSWEEP_SOURCE_DIR "/examples/example.";

RunResult report(const std::vector<std::string>& args) { return testing::runProgram(HAPSWEEP_REPORT_BINARY, args); }
RunResult phase(const std::vector<std::string>& args) { return testing::runProgram(HAPSWEEP_PHASE_BINARY, args); }

struct ExampleRun : ::testing::Test {
  testing::TempDir dir;
  std::string prefix = dir / "run_";
  std::string barcodes = kExamples + "barcodes.tsv";
  void SetUp() override {
    const RunResult run = testing::runHapsweep({"--chrom", "chr1,chr2", "--cmPmb", "5", kExamples + "bam",
                                                kExamples + "vcf.gz", barcodes, prefix});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // The report's tables, read whole.
  std::string reportFiles() const {
    std::string all;
    for (const char* name : {"report_crossovers.tsv", "report_cells.tsv", "report_map.tsv"}) all += readFile(prefix + name);
    return all;
  }
};

TEST_F(ExampleRun, TheReportNeedsOnlyThePrefixAndTakesTheRunsModel) {
  RunResult alone = report({prefix});
  ASSERT_EQ(alone.status, 0) << alone.err;
  // Warnings about the data may follow, none about the run's options.
  EXPECT_EQ(alone.err.find("(run.json)"), std::string::npos) << alone.err;
  const std::string fromRun = reportFiles();
  // The same as with the run's list and --cmPmb given.
  ASSERT_EQ(report({"--cmPmb", "5", prefix, barcodes}).status, 0);
  EXPECT_EQ(reportFiles(), fromRun);
  // Another --cmPmb is used, with a warning.
  RunResult other = report({"--cmPmb", "0.1", prefix});
  EXPECT_EQ(other.status, 0);
  EXPECT_TRUE(other.err.starts_with(
      "hapsweep-report: warning: --cmPmb 0.1 differs from the run's 5 (run.json); the value given is used\n"))
      << other.err;
  EXPECT_NE(reportFiles(), fromRun);
}

TEST_F(ExampleRun, APrefixThatContradictsItsManifestEndsWithOneLine) {
  const std::string text = readFile(barcodes);
  // Same number of cells, one barcode changed.
  std::string changed = text;
  changed[0] = changed[0] == 'A' ? 'C' : 'A';
  writeFile(dir / "changed.tsv", changed);
  writeFile(dir / "short.tsv", text.substr(0, text.find('\n') + 1));
  const RunResult sameCount = report({prefix, dir / "changed.tsv"});
  EXPECT_EQ(sameCount.status, 1);
  EXPECT_TRUE(testing::matchesWhole(
      sameCount.err, "hapsweep-report: the barcode list .*changed.tsv is not the run's .*example.barcodes.tsv: the same "
                     "number of cells \\(32\\) but other content \\(fnv1a64:[0-9a-f]{16} where the run had "
                     "fnv1a64:[0-9a-f]{16}\\): give the run's list, or leave it out to use it\n"))
      << sameCount.err;
  const RunResult fewer = phase({prefix, dir / "short.tsv", kExamples + "vcf.gz", dir / "p.vcf.gz"});
  EXPECT_EQ(fewer.status, 1);
  EXPECT_TRUE(testing::matchesWhole(fewer.err, "hapsweep-phase: the barcode list .*short.tsv is not the run's .*: 1 "
                                               "cells where the run had 32: .*\n"))
      << fewer.err;

  fs::rename(prefix + "chr2_vi.mtx", dir / "vi.mtx");
  const RunResult missing = report({prefix});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "hapsweep-report: " + prefix + "run.json lists chromosome chr2 as finished, but " + prefix +
                             "chr2_vi.mtx is missing (No such file or directory): run hapsweep again\n");
  // Named by --chrom, the finished chromosome alone is reported.
  EXPECT_EQ(report({"--chrom", "chr1", prefix}).status, 0);
  fs::rename(dir / "vi.mtx", prefix + "chr2_vi.mtx");

  writeFile(prefix + "run.json", "{\"format\": \"hapsweep-run 1\", \"program\": 7}\n");
  const RunResult damaged = report({prefix});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.err, "hapsweep-report: " + prefix + "run.json: not a run manifest: program is not a string\n");
  fs::remove(prefix + "run.json");
  const RunResult older = report({prefix});
  EXPECT_EQ(older.status, 1);
  EXPECT_EQ(older.err, "hapsweep-report: no " + prefix + "run.json (a run of an older hapsweep, or no run under '" +
                           prefix + "'): give the barcode list\n");
  EXPECT_EQ(report({prefix, barcodes}).status, 0);
}

// A run that failed at its second chromosome: the manifest says which
// finished, and a companion asked for the whole run says what to do.
TEST(FailedRun, CompanionsRefuseAChromosomeThatDidNotFinish) {
  testing::TempDir dir;
  const std::string noIndex = dir / "noindex.vcf.gz", prefix = dir / "f_";
  fs::copy_file(kExamples + "vcf.gz", noIndex);
  // "*" reads the whole file; chr1 then needs the index it lacks.
  const RunResult run = testing::runHapsweep({"--chrom", "*,chr1", kExamples + "bam", noIndex, kExamples + "barcodes.tsv", prefix});
  ASSERT_EQ(run.status, 2);
  const auto manifest = readRunManifest(prefix);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, "failed");
  EXPECT_TRUE(run.err.ends_with(manifest->failure.value_or("?") + "\n")) << run.err;
  ASSERT_EQ(manifest->chromosomes.size(), 2u);
  EXPECT_TRUE(manifest->chromosomes[0].finished);
  EXPECT_FALSE(manifest->chromosomes[1].finished);
  const RunResult whole = phase({prefix, kExamples + "vcf.gz", dir / "p.vcf.gz"});
  EXPECT_EQ(whole.status, 1);
  EXPECT_TRUE(testing::matchesWhole(whole.err, "hapsweep-phase: the run under '.*f_' did not finish chromosome chr1 "
                                               "\\(.*f_run.json: status failed: hapsweep: \\[vcf\\] no index found "
                                               "for .*\\): run hapsweep again, or give --chrom \\*\n"))
      << whole.err;
  EXPECT_FALSE(fs::exists(dir / "p.vcf.gz"));
}

// One run per chromosome on one prefix, as a cluster runs them: the
// manifest holds both, and the report on the prefix alone reads both.
TEST(JobPerChromosome, TheRunsShareOneManifest) {
  testing::TempDir dir;
  const std::string prefix = dir / "job_";
  for (const char* chrom : {"chr2", "chr1"}) {
    ASSERT_EQ(testing::runHapsweep({"--chrom", chrom, kExamples + "bam", kExamples + "vcf.gz", kExamples + "barcodes.tsv",
                                    prefix})
                  .status,
              0);
  }
  const auto manifest = readRunManifest(prefix);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->chromosomes.size(), 2u);
  EXPECT_EQ(manifest->chromosomes[0].name, "chr2");
  EXPECT_EQ(manifest->chromosomes[1].name, "chr1");
  const RunResult run = report({prefix});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("2 chromosomes, 32 cells"), std::string::npos) << run.out;
  // Another setting is another run: its manifest replaces the first.
  ASSERT_EQ(testing::runHapsweep({"--chrom", "chr1", "--minMAPQ", "30", kExamples + "bam", kExamples + "vcf.gz",
                                  kExamples + "barcodes.tsv", prefix})
                .status,
            0);
  EXPECT_EQ(readRunManifest(prefix)->chromosomes.size(), 1u);
}

TEST_F(ExampleRun, PhaseTakesThePrefixAndTheVcfAlone) {
  const RunResult three = phase({prefix, kExamples + "vcf.gz", dir / "three.vcf.gz"});
  ASSERT_EQ(three.status, 0) << three.err;
  const std::string blocks = readFile(prefix + "phase_blocks.tsv");
  const RunResult four = phase({"--cmPmb", "5", prefix, barcodes, kExamples + "vcf.gz", dir / "four.vcf.gz"});
  ASSERT_EQ(four.status, 0) << four.err;
  EXPECT_EQ(four.out.substr(0, four.out.rfind(dir / "")), three.out.substr(0, three.out.rfind(dir / "")));
  EXPECT_EQ(readFile(prefix + "phase_blocks.tsv"), blocks);
  testing::shell("bcftools view -H '" + (dir / "three.vcf.gz") + "' > '" + (dir / "three.txt") + "' && bcftools view -H '" +
                 (dir / "four.vcf.gz") + "' > '" + (dir / "four.txt") + "' && cmp '" + (dir / "three.txt") + "' '" +
                 (dir / "four.txt") + "'");
}

// A run whose files hold no SNP row still gets its (empty) report, with a
// warning that says why, from the run's own counts, and what to change.
TEST(EmptyRun, TheReportSaysWhyNoRowIsThereAndHowToMendIt) {
  const std::string unknownCells = "unknown_barcodes.tsv";
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool otherBarcodes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"chromosome of neither file", {"--chrom", "chrZ"}, false, "the VCF has no SNP record on the run's 1 chromosome"},
      {"depth window", {"--chrom", "chr1", "--minTotalDP", "100000"}, false,
       "hapsweep's depth window dropped all"},
      {"barcodes of another BAM", {"--chrom", "chr1", "--minTotalDP", "0"}, true,
       "no read of the listed cells lies over any of the"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string prefix = dir / "run_";
    std::string barcodes = kExamples + "barcodes.tsv";
    if (c.otherBarcodes) {
      barcodes = dir / unknownCells;
      writeFile(barcodes, "NOSUCHCELL-1\n");
    }
    std::vector<std::string> args = c.options;
    for (const std::string& a : {kExamples + "bam", kExamples + "vcf.gz", barcodes, prefix}) args.push_back(a);
    ASSERT_EQ(testing::runHapsweep(args).status, 0);
    const RunResult r = report({prefix});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("hapsweep-report: warning: " + c.reason), std::string::npos) << r.err;
    EXPECT_NE(readFile(prefix + "report_summary.txt").find("warning\t" + c.reason), std::string::npos);
  }
}

}  // namespace
}  // namespace hapsweep
