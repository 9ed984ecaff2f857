#include <gtest/gtest.h>

#include <map>

#include "counting/count_allele.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::TempDir;

// The fixture piles every filter case onto one SNP at chr1:201 (REF A, ALT G).
struct ReadFilterFixture : ::testing::Test {
  TempDir dir;
  std::string bam = dir / "filters.bam";
  BarcodeTable barcodes;
  std::optional<AlignmentFile> alignments;

  void SetUp() override {
    testing::makeBam(testing::fixture("read_filters.sam"), bam);
    barcodes = loadBarcodeTable(testing::fixture("read_filters_barcodes.txt"));
    alignments = openAlignmentFile(bam, 0);
    ASSERT_TRUE(alignments);
  }

  std::map<std::string, std::pair<int64_t, int64_t>> count(ReadFilters filters) {
    CellCounts counts;
    countAllele(200, 'A', 'G', *alignments, "chr1", filters, barcodes, counts);
    std::map<std::string, std::pair<int64_t, int64_t>> byBarcode;
    for (const CellCount& cell : counts.cells) {
      byBarcode[std::string(barcodeText(barcodes, cell.cellIndex))] = {cell.counts.cref, cell.counts.calt};
    }
    return byBarcode;
  }
};

using Counts = std::map<std::string, std::pair<int64_t, int64_t>>;

TEST_F(ReadFilterFixture, AppliesEveryReadFilter) {
  // C1: MAPQ 20 (REF) and 255 (ALT) stay; unmapped, MAPQ 19, duplicate and
  // the deletion over the SNP do not. C2: quality 13 (REF), no qualities,
  // both mates (ALT); quality 12 does not; the third base counts nowhere.
  // C3: secondary, QC-fail (ALT) and supplementary (REF) all count; the read
  // without sequence has quality 0. Q: a CB of type A. No CB, an integer CB
  // and an unlisted barcode count nowhere.
  Counts expected{{"C1", {1, 1}}, {"C2", {1, 3}}, {"C3", {1, 2}}, {"Q", {1, 0}}};
  EXPECT_EQ(count({20, 13, 0, 1000}), expected);
}

TEST_F(ReadFilterFixture, BaseQualityZeroAdmitsReadsWithoutABase) {
  // Quality 12 now passes; the read without sequence and the deletion add
  // depth with base "." and so enter their cell without raising a count.
  Counts expected{{"C1", {1, 1}}, {"C2", {2, 3}}, {"C3", {1, 2}}, {"Q", {1, 0}}};
  EXPECT_EQ(count({20, 0, 0, 1000}), expected);
}

TEST_F(ReadFilterFixture, TotalDepthWindowIsClosed) {
  // 11 counted reads, the third base included.
  EXPECT_FALSE(count({20, 13, 11, 11}).empty());
  EXPECT_TRUE(count({20, 13, 12, 1000}).empty());
  EXPECT_TRUE(count({20, 13, 0, 10}).empty());
}

// Cells come in increasing index whatever order the reads meet them in:
// the four cells listed in reverse, alone (a short list), after 5,000
// other barcodes (a long list with few cells at the SNP) and after 70,000
// (a list whose count slots are kept by the cells met, not by the list).
// Only the cells with a read that passes the read filters get state.
TEST_F(ReadFilterFixture, CellsComeInIncreasingIndex) {
  const Counts expected{{"C1", {1, 1}}, {"C2", {1, 3}}, {"C3", {1, 2}}, {"Q", {1, 0}}};
  for (int fillers : {0, 5000, 70000}) {
    std::string list;
    for (int i = 0; i < fillers; ++i) list += "F" + std::to_string(i) + "\n";
    list += "Q\nC3\nC2\nC1\n";
    testing::writeFile(dir / "reversed.txt", list);
    barcodes = loadBarcodeTable(dir / "reversed.txt");
    restartReads(*alignments);  // the read window keeps each read's cell
    CellCounts counts;
    countAllele(200, 'A', 'G', *alignments, "chr1", {20, 13, 0, 1000}, barcodes, counts);
    ASSERT_EQ(counts.cells.size(), 4u) << fillers;
    for (size_t i = 0; i < counts.cells.size(); ++i) {
      EXPECT_EQ(counts.cells[i].cellIndex, fillers + static_cast<int64_t>(i)) << fillers;
    }
    EXPECT_EQ(counts.lookup.cells.size(), 4u) << fillers;
    EXPECT_LE(counts.slotOfKey.size(), fillers > CellCounts::kDenseCells ? 4u : static_cast<size_t>(fillers + 4))
        << fillers;
    EXPECT_EQ(count({20, 13, 0, 1000}), expected) << fillers;
  }
}

TEST_F(ReadFilterFixture, UnknownContigOrRangeSuffixGivesNoReads) {
  CellCounts counts;
  countAllele(200, 'A', 'G', *alignments, "chr9", {20, 13, 0, 1000}, barcodes, counts);
  EXPECT_TRUE(counts.cells.empty());
  countAllele(200, 'A', 'G', *alignments, "chr1:1-1000", {20, 13, 0, 1000}, barcodes, counts);
  EXPECT_TRUE(counts.cells.empty());
}

}  // namespace
}  // namespace hapsweep
