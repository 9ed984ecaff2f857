// Which records become rows and which cells get entries, end to end on the
// read-filter fixture: every record sits on its one SNP at chr1:201, where
// the listed cells have (REF A, ALT G) counts C1 (1,1), C2 (1,3), C3 (1,2)
// and Q (1,0), plus one T read of C2; 11 counted reads in all.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::readFile;
using testing::TempDir;

const std::string kBanner = "%%MatrixMarket matrix coordinate integer general\n";
const std::string kFourRows = "POS\tREF\tALT\n201\tA\tG\n201\tA\tA\n201\tA\t<\n201\tC\tT\n";

std::string body(const std::string& matrix) { return matrix.substr(kBanner.size() + 51); }

struct Admission : ::testing::Test {
  TempDir dir;
  std::string bam = dir / "f.bam", vcf = dir / "a.vcf.gz";
  void SetUp() override {
    testing::makeBam(testing::fixture("read_filters.sam"), bam);
    testing::makeVcfGz(testing::fixture("admission.vcf"), vcf);
  }
  std::string run(const std::vector<std::string>& options) {
    std::vector<std::string> args{"--chrom", "chr1"};
    args.insert(args.end(), options.begin(), options.end());
    std::string prefix = dir / ("run" + std::to_string(runs++) + "_");
    for (const std::string& path : {bam, vcf, testing::fixture("read_filters_barcodes.txt"), prefix}) {
      args.push_back(path);
    }
    auto result = testing::runHapsweep(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return prefix + "chr1";
  }
  int runs = 0;
};

TEST_F(Admission, RecordsWithOneAltBecomeRowsWithTheirFirstCharacters) {
  std::string out = run({});
  // Two ALTs and ALT "." leave no trace; the indel and the symbolic ALT are
  // rows like any other, with their first characters only.
  EXPECT_EQ(readFile(out + "_snpAnnot.txt"), kFourRows);
  // Depth 1 (Q, and every cell of the other rows) is not above minDP 1.
  EXPECT_EQ(readFile(out + "_totalCount.mtx").substr(kBanner.size(), 7), "4 4 3  ");
  EXPECT_EQ(body(readFile(out + "_totalCount.mtx")), "1 1 2\n1 2 4\n1 3 3\n");
  EXPECT_EQ(body(readFile(out + "_altCount.mtx")), "1 1 1\n1 2 3\n1 3 2\n");
}

TEST_F(Admission, PerCellWindowIsOpenAtBothEnds) {
  EXPECT_EQ(body(readFile(run({"--maxDP", "4"}) + "_totalCount.mtx")), "1 1 2\n1 3 3\n");
  EXPECT_EQ(body(readFile(run({"--minDP", "2", "--maxDP", "4"}) + "_totalCount.mtx")), "1 3 3\n");
  std::string none = run({"--minDP", "3", "--maxDP", "4"});
  EXPECT_EQ(readFile(none + "_totalCount.mtx").substr(kBanner.size(), 7), "4 4 0  ");
  EXPECT_EQ(readFile(none + "_snpAnnot.txt"), kFourRows);
}

TEST_F(Admission, NegativeMinDPGivesEntriesOfZeroAndNodesAtOnePosition) {
  std::string out = run({"--minDP", "-1"});
  // Row 4 (C/T): only C2's T read shows an allele; the other cells' reads
  // show neither, so their entries hold 0.
  std::string totals = body(readFile(out + "_totalCount.mtx"));
  EXPECT_NE(totals.find("4 1 0\n4 2 1\n4 3 0\n4 4 0\n"), std::string::npos) << totals;
  EXPECT_NE(body(readFile(out + "_altCount.mtx")).find("4 1 0\n4 2 1\n4 3 0\n4 4 0\n"), std::string::npos);
  // Every count entry has its decoded state, several per cell at one POS.
  std::string vi = readFile(out + "_vi.mtx");
  EXPECT_EQ(vi.substr(kBanner.size(), 8), "4 4 16  ");
  EXPECT_EQ(std::count(vi.begin(), vi.end(), '\n'), 2 + 16);
}

TEST_F(Admission, TotalDepthWindowIsClosed) {
  EXPECT_EQ(readFile(run({"--minTotalDP", "11", "--maxTotalDP", "11"}) + "_snpAnnot.txt"), kFourRows);
  EXPECT_EQ(readFile(run({"--minTotalDP", "12"}) + "_snpAnnot.txt"), "POS\tREF\tALT\n");
  EXPECT_EQ(readFile(run({"--maxTotalDP", "10"}) + "_snpAnnot.txt"), "POS\tREF\tALT\n");
}

}  // namespace
}  // namespace hapsweep
