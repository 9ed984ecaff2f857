#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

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


// With decompression threads the records of a BAM are decoded into one
// arena per batch; a record larger than what is left of it gets memory of
// its own and ends the batch, and other formats keep memory of their own
// throughout. Each way, the visits (and the bytes of the big tag) equal
// those of the pass read on the program's thread.
TEST(ReadAhead, RecordsLargerThanTheArenaAndOtherFormats) {
  TempDir dir;
  const std::string seq(100, 'A'), qual(100, '?'), big(300000, 'x');
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000000\n";
  for (int pos = 1, n = 0; pos < 60000; pos += 7, ++n) {
    // Every 500th read carries a tag of 300 kB: a few of them overflow an arena.
    sam += "r" + std::to_string(n) + "\t0\tchr1\t" + std::to_string(pos) + "\t60\t100M\t*\t0\t0\t" + seq + "\t" +
           qual + "\tCB:Z:C" + std::to_string(n % 7) + (n % 500 == 0 ? "\tXB:Z:" + big : "") + "\n";
  }
  testing::writeFile(dir / "reads.sam", sam);
  testing::makeBam(dir / "reads.sam", dir / "reads.bam");
  testing::shell("bgzip -c '" + (dir / "reads.sam") + "' > '" + (dir / "reads.sam.gz") + "' && samtools index '" +
                 (dir / "reads.sam.gz") + "'");
  auto visitsOf = [&](const std::string& path, int threads) {
    std::vector<std::string> visits;
    auto file = openAlignmentFile(path, threads);
    if (!file) return visits;
    for (int64_t pos0 = 50; pos0 < 60000; pos0 += 37) {
      queryReads(*file, "chr1", pos0, pos0 + 1, [&](const bam1_t& read, int64_t&) {
        auto text = tag(read, "XB");
        visits.push_back(std::string(bam_get_qname(&read)) + (text ? ":" + std::to_string(text->size()) : ""));
        if (text && *text != big) visits.push_back("damaged tag");
      });
    }
    closeAlignmentFile(*file);
    return visits;
  };
  const auto inline0 = visitsOf(dir / "reads.bam", 0);
  ASSERT_GT(inline0.size(), 20000u);
  EXPECT_NE(std::find(inline0.begin(), inline0.end(), "r500:300000"), inline0.end());
  EXPECT_EQ(visitsOf(dir / "reads.bam", 2), inline0);
  EXPECT_EQ(visitsOf(dir / "reads.sam.gz", 0), inline0);
  EXPECT_EQ(visitsOf(dir / "reads.sam.gz", 2), inline0);
}

// Damage in reads that no query needs. The pass read on the program's thread
// never meets it; the reading thread meets it ahead of the last query, and
// must neither report it nor spoil the file for the next chromosome.
TEST(ReadAheadDeathTest, DamageAheadOfTheLastQueryStaysUnseen) {
  TempDir dir;
  const std::string seq(100, 'A'), qual(100, '?');
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000000\n@SQ\tSN:chr2\tLN:100000\n";
  int n = 0;
  auto add = [&](const char* chrom, int pos) {
    sam += "r" + std::to_string(++n) + "\t0\t" + chrom + "\t" + std::to_string(pos) + "\t60\t100M\t*\t0\t0\t" + seq +
           "\t" + qual + "\tCB:Z:C1\n";
  };
  for (int pos = 1; pos < 300000; pos += 10) add("chr1", pos);
  for (int pos = 1; pos < 2000; pos += 10) add("chr2", pos);
  testing::writeFile(dir / "reads.sam", sam);
  testing::makeBam(dir / "reads.sam", dir / "clean.bam");
  testing::writeFile(dir / "damaged.bam", testing::withDamagedBlock(testing::readFile(dir / "clean.bam"), 5));
  testing::shell("cp '" + (dir / "clean.bam.bai") + "' '" + (dir / "damaged.bam.bai") + "'");

  // What went wrong with the given thread count, or nothing.
  auto problems = [&](int threads) {
    std::string found;
    auto file = openAlignmentFile(dir / "damaged.bam", threads);
    if (!file) return std::string("cannot open");
    int covering = 0;
    queryReads(*file, "chr1", 149, 150, [&](const bam1_t&, int64_t&) { ++covering; });
    if (covering != 10) found += "chr1: " + std::to_string(covering) + " reads; ";
    if (ReadAhead* ahead = file->forward.ahead.get()) {
      // Wait until the reading thread has met the damage, in the batch the
      // pass has taken or in one waiting.
      bool met = ahead->current.endResult < -1;
      for (int wait = 0; wait < 500 && !met; ++wait) {
        {
          std::lock_guard lock(ahead->mutex);
          for (const RecordBatch& batch : ahead->ready) met = met || batch.endResult < -1;
        }
        if (!met) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!met) found += "the reading thread did not get to the damaged block; ";
    }
    restartReads(*file);
    covering = 0;
    queryReads(*file, "chr2", 149, 150, [&](const bam1_t&, int64_t&) { ++covering; });
    if (covering != 10) found += "chr2: " + std::to_string(covering) + " reads; ";
    closeAlignmentFile(*file);
    return found;
  };
  EXPECT_EQ(problems(0), "");
  // htslib 1.16 leaks 32 bytes in its thread pool when a block fails to
  // inflate on a worker thread, so with threads the test runs in a child
  // that ends with _Exit, before the leak check.
  EXPECT_EXIT(
      {
        std::string found = problems(3);
        std::fputs(found.c_str(), stderr);
        std::_Exit(found.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hapsweep
