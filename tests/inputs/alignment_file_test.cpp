#include <gtest/gtest.h>

#include "inputs/alignment_file.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::TempDir;

TEST(RegionText, FollowsTheQueryBounds) {
  EXPECT_EQ(regionText("chr2", 999, 1000), "chr2:1000-1000");
  EXPECT_EQ(regionText("chr2", -1, 5), "chr2");
  EXPECT_EQ(regionText("chr2", 5, 0), "chr2:6");
  EXPECT_EQ(regionText("chr2", 0, 0), "chr2");
}

struct ReadFields : ::testing::Test {
  TempDir dir;
  std::optional<AlignmentFile> file;
  void SetUp() override {
    testing::makeBam(testing::fixture("read_filters.sam"), dir / "f.bam");
    file = openAlignmentFile(dir / "f.bam", 0);
    ASSERT_TRUE(file);
  }
  // The named read of the fixture, copied out of the query.
  BamRecord find(const std::string& name) {
    BamRecord found(bam_init1());
    queryReads(*file, "chr1", 200, 201, [&](const bam1_t& read, int64_t&) {
      if (bam_get_qname(&read) == name) {
        ASSERT_TRUE(bam_copy1(found.get(), &read));
      }
    });
    return found;
  }
};

TEST_F(ReadFields, TagsBasesAndQualities) {
  EXPECT_EQ(tag(*find("mapq20"), "CB"), std::optional<std::string_view>("C1"));
  EXPECT_EQ(tag(*find("charcb"), "CB"), std::optional<std::string_view>("Q"));
  EXPECT_EQ(tag(*find("intcb"), "CB"), std::nullopt);
  EXPECT_EQ(tag(*find("nocb"), "CB"), std::nullopt);
  BamRecord read = find("q12");
  EXPECT_EQ(baseAtIndex(*read, 5), 'A');
  EXPECT_EQ(qualityAtIndex(*read, 5), 12);
  EXPECT_EQ(baseAtIndex(*read, 10), '.');
  EXPECT_EQ(qualityAtIndex(*read, 10), 0);
  EXPECT_EQ(qualityAtIndex(*find("noqual"), 5), 255);
  BamRecord bare = find("noseq");
  EXPECT_EQ(baseAtIndex(*bare, 0), '.');
  EXPECT_EQ(qualityAtIndex(*bare, 0), 0);
}

TEST_F(ReadFields, BothReadPathsVisitTheSameReadsInOrder) {
  // Queries along the contig, one going backwards, one repeated.
  const int64_t starts[] = {0, 195, 196, 200, 200, 203, 150, 204, 205, 999};
  std::vector<std::string> forward, perQuery;
  for (bool useForward : {true, false}) {
    file->forwardReads = useForward;
    restartReads(*file);
    auto& seen = useForward ? forward : perQuery;
    for (int64_t start : starts) {
      seen.push_back(std::string(1, '@').append(std::to_string(start)));
      queryReads(*file, "chr1", start, start + 1,
                 [&](const bam1_t& read, int64_t&) { seen.emplace_back(bam_get_qname(&read)); });
    }
  }
  EXPECT_EQ(forward, perQuery);
  EXPECT_GT(forward.size(), 60u);
}

}  // namespace
}  // namespace hapsweep
