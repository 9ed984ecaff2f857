#include <gtest/gtest.h>

#include "inputs/variant_file.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::TempDir;

std::vector<int64_t> positionsOf(VariantFile& file, const std::string& region) {
  std::vector<int64_t> positions;
  querySnps(file, region, [&](const bcf1_t& record) { positions.push_back(record.pos + 1); });
  return positions;
}

TEST(QuerySnps, TabixAndCsiQueriesAndTheWholeFile) {
  TempDir dir;
  testing::makeVcfGz(testing::fixture("tiny.vcf"), dir / "t.vcf.gz");
  testing::makeBcf(testing::fixture("tiny.vcf"), dir / "t.bcf");
  const std::vector<int64_t> chr1{100, 300, 500, 700, 900, 1100, 1300, 1500}, chr2{200, 600, 1000};
  for (const char* name : {"t.vcf.gz", "t.bcf"}) {
    VariantFile file = openVariantFile(dir / name, 0);
    EXPECT_EQ(positionsOf(file, "chr1"), chr1) << name;
    EXPECT_EQ(positionsOf(file, "chr1:250-700"), std::vector<int64_t>({300, 500, 700})) << name;
    EXPECT_EQ(positionsOf(file, "chr9"), std::vector<int64_t>{}) << name;
    EXPECT_EQ(positionsOf(file, "chr2"), chr2) << name;
    closeVariantFile(file);
  }
  VariantFile whole = openVariantFile(dir / "t.vcf.gz", 2);
  std::vector<int64_t> all = chr1;
  all.insert(all.end(), chr2.begin(), chr2.end());
  EXPECT_EQ(positionsOf(whole, "*"), all);
  EXPECT_EQ(positionsOf(whole, "-3"), std::vector<int64_t>{});  // the file is read to its end
}

// A VCF of `n` SNPs on chr1 at 10, 20, ..., one sample, with `badLine` in
// place of the line of SNP `bad` (1-based; 0 for none).
std::string manySnps(int n, int bad = 0, const std::string& badLine = "") {
  std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=100000>\n"
                     "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tdonor\n";
  for (int i = 1; i <= n; ++i) {
    text += i == bad ? badLine : "chr1\t" + std::to_string(10 * i) + "\t.\tA\tG\t.\tPASS\t.\tGT\t0|1\n";
  }
  return text + "chr2\t5\t.\tA\tG\t.\tPASS\t.\tGT\t0|1\n";
}

// Records are parsed some way ahead of their visits: every record still
// comes once and in order across those runs, and a line that does not parse
// is reported only after every record before it has been visited, with the
// errcode that its own parse left (0 when the columns check refuses it
// before the parser sees it).
TEST(QuerySnps, ManyRecordsComeInOrderAndABadLineAfterTheRecordsBeforeIt) {
  hts_set_log_level(HTS_LOG_OFF);  // as the program runs: its own one-line reports only
  TempDir dir;
  for (int n : {127, 128, 129, 300}) {
    testing::writeFile(dir / "many.vcf", manySnps(n));
    testing::makeVcfGz(dir / "many.vcf", dir / "many.vcf.gz");
    testing::makeBcf(dir / "many.vcf", dir / "many.bcf");
    std::vector<int64_t> expected;
    for (int i = 1; i <= n; ++i) expected.push_back(10 * i);
    for (const char* name : {"many.vcf.gz", "many.bcf"}) {
      VariantFile file = openVariantFile(dir / name, 0);
      EXPECT_EQ(positionsOf(file, "chr1"), expected) << name << " " << n;
      EXPECT_EQ(positionsOf(file, "chr2"), std::vector<int64_t>{5}) << name << " " << n;
      closeVariantFile(file);
    }
  }
  struct BadLine {
    std::string line;
    std::string report;
  };
  const BadLine badLines[] = {
      // The line is quoted with its tabs escaped; htslib's reason follows.
      {"chr1\t2000\t.\tA\n", R"(bcf_read error: 0: invalid VCF line in '.*bad.vcf.gz': chr1\\t2000\\t\.\\tA)" "\n"},
      {"chr1\t2000\t.\tA\tG\t.\tPASS\t.\tGT\n",  // no sample column
       R"(bcf_read error: 4: invalid VCF line in '.*bad.vcf.gz': chr1\\t2000\\t\.\\tA\\tG\\t\.\\tPASS\\t\.\\tGT.*)" "\n"},
  };
  for (const BadLine& bad : badLines) {
    testing::writeFile(dir / "bad.vcf", manySnps(300, 200, bad.line));
    testing::makeVcfGz(dir / "bad.vcf", dir / "bad.vcf.gz");  // tabix indexes the line; only the parse refuses it
    VariantFile file = openVariantFile(dir / "bad.vcf.gz", 0);
    int64_t visited = 0;
    bool inOrder = true;
    Failure failure = testing::failureOf([&] {
      querySnps(file, "chr1", [&](const bcf1_t& record) { inOrder = inOrder && record.pos + 1 == 10 * ++visited; });
    });
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(visited, 199);  // every record before the bad line is visited first
    EXPECT_EQ(failure.status, 2);
    EXPECT_TRUE(testing::matchesWhole(failure.message, "\\[vcf\\] " + bad.report.substr(0, bad.report.size() - 1)))
        << failure.message;
  }
}

}  // namespace
}  // namespace hapsweep
