#include <gtest/gtest.h>

#include "common/failure.hpp"
#include "common/held_output.hpp"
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

// What the counting reads of each record of a query, and the record
// buffer's error code after it.
struct QueriedRecords {
  std::vector<std::string> records;
  int errcode = 0;
  size_t plain = 0;  // records read without htslib's parser
};

QueriedRecords queriedRecords(VariantFile& file, const std::string& region) {
  QueriedRecords got;
  queryRecords(file, region, [&](const VariantRecord& record) {
    if (record.parsed == nullptr) ++got.plain;
    const std::string ref = record.parsed != nullptr ? record.parsed->d.allele[0] : record.ref;
    const std::string alt = record.parsed == nullptr ? record.alt
                            : record.parsed->n_allele > 1 ? record.parsed->d.allele[1] : "";
    got.records.push_back(std::to_string(record.pos0) + " " + ref + ">" + alt +
                          (heterozygousInFirst(file, record) ? " het" : " hom") +
                          (keptForSample(file, record) ? " kept" : " dropped"));
  });
  got.errcode = file.record->errcode;
  return got;
}

// Lines of the plain shape are read without htslib's parser, every other
// line by it: either way the counting reads the same record, the sample
// tests give the same answers and the error code is htslib's.
TEST(QueryRecords, PlainLinesReadAsHtslibParsesThem) {
  hts_set_log_level(HTS_LOG_OFF);
  const std::string header =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=100000>\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tdonor\ts2\n";
  // Plain lines, then lines htslib must parse: each a case of its own.
  const char* lines[] = {
      "chr1\t10\t.\tA\tG\t.\tPASS\t.\tGT\t0|1\t1|1",
      "chr1\t20\trs1\ta\tg\t60\t.\t.\tGT\t1/0\t0|1",
      "chr1\t30\tx.y:z-1\tC\tT\t60.5\tPASS\t.\tGT\t./.\t1|0",
      "chr1\t40\t.\tG\tG\t.\tPASS\t.\tGT\t0\t.",
      "chr1\t50\t.\tT\tA\t.\tPASS\t.\tGT\t.|1\t0/.",
      "chr1\t60\t.\tA\tG,T\t.\tPASS\t.\tGT\t0|1\t1|2",
      "chr1\t70\t.\tAT\tA\t.\tPASS\t.\tGT\t0|1\t0|1",
      "chr1\t80\t.\tA\tN\t.\tPASS\t.\tGT\t0|1\t0|1",
      "chr1\t90\t.\tA\t<DEL>\t.\tPASS\t.\tGT\t0|1\t0|1",
      "chr1\t100\t.\tA\tG\t.\tq10\t.\tGT\t0|1\t0|1",
      "chr1\t110\t.\tA\tG\t.\tPASS\tDP=3\tGT\t0|1\t0|1",
      "chr1\t120\t.\tA\tG\t.\tPASS\t.\tGT:DP\t0|1:3\t0|1:4",
      "chr1\t130\trs;2\tA\tG\t6e1\tPASS\t.\tGT\t0|1\t0|1",
      "chr1\t150\t.\tA\tG\t.\tPASS\t.\tGT\t0|1\t0|1\t1|0",
      "chr1\t160\t.\tA\tG\t.\tPASS\t.\tGT\t0|1|1\t1",
      "chr1\t170\t.\tA\tG\t.\tPASS\t.\tGT\t0|1\t0|1\r",
      "chr1\t190\t.\tA\tG\t.\tPASS\t.\tGT\t0|1\t0|1",  // plain after the others
  };
  std::string text = header;
  for (const char* line : lines) text += std::string(line) + "\n";
  text += "chr2\t5\t.\tA\tG\t.\tPASS\tX=1\tGT\t0|1\t0|1\n";  // ends on an error code
  TempDir dir;
  testing::writeFile(dir / "lines.vcf", text);
  testing::makeVcfGz(dir / "lines.vcf", dir / "lines.vcf.gz");
  for (const char* sample : {"", "donor", "s2"}) {
    auto query = [&](bool htslibOnly) {
      if (htslibOnly) setenv("HAPSWEEP_HTSLIB_VARIANTS", "1", 1);
      HeldOutput warnings;  // the error code's warning, the same on either path
      HoldOutput hold(warnings);
      VariantFile file = openVariantFile(dir / "lines.vcf.gz", 0);
      if (sample[0] != '\0') selectSample(file, sample);
      std::vector<QueriedRecords> got{queriedRecords(file, "chr1"), queriedRecords(file, "chr2"),
                                      queriedRecords(file, "chr1")};
      unsetenv("HAPSWEEP_HTSLIB_VARIANTS");
      return got;
    };
    std::vector<QueriedRecords> plain, htslib;
    try {
      plain = query(false);
      htslib = query(true);
    } catch (const Failure& failure) {
      FAIL() << failure.message;
    }
    ASSERT_EQ(htslib[0].records.size(), std::size(lines)) << sample;
    for (size_t q = 0; q < plain.size(); ++q) {
      EXPECT_EQ(plain[q].records, htslib[q].records) << sample << ", query " << q;
      EXPECT_EQ(plain[q].errcode, htslib[q].errcode) << sample << ", query " << q;
    }
    EXPECT_NE(htslib[1].errcode, 0) << sample;
    // The first five lines of chr1, the one whose CR the line reader drops,
    // and the last have the plain shape.
    EXPECT_EQ(plain[0].plain, 7u) << sample;
    EXPECT_EQ(htslib[0].plain, 0u) << sample;
  }
}

}  // namespace hapsweep
