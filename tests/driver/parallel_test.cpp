// Chromosomes on several workers against the run on one thread, end to end
// through the built program: standard output, standard error, exit status
// and every file written must be the same bytes at every thread count.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::readFile;
using testing::RunResult;
using testing::TempDir;

// Everything one run leaves: its streams, status and the files under its prefix.
struct RunState {
  RunResult result;
  std::map<std::string, std::string> files;  // name -> bytes
};

RunState runInto(const TempDir& dir, const std::string& name, std::vector<std::string> args, int threads) {
  std::filesystem::create_directory(dir / name);
  args.insert(args.begin(), {"--threads", std::to_string(threads)});
  args.push_back(dir / name + "/o_");
  RunState state;
  state.result = testing::runHapsweep(args);
  for (const auto& entry : std::filesystem::directory_iterator(dir / name)) {
    state.files[entry.path().filename().string()] = readFile(entry.path().string());
  }
  return state;
}

void expectSame(const RunState& sequential, const RunState& parallel, const std::string& what) {
  EXPECT_EQ(parallel.result.status, sequential.result.status) << what;
  EXPECT_EQ(parallel.result.out, sequential.result.out) << what;
  EXPECT_EQ(parallel.result.err, sequential.result.err) << what;
  EXPECT_EQ(parallel.files.size(), sequential.files.size()) << what;
  for (const auto& [name, bytes] : sequential.files) {
    auto found = parallel.files.find(name);
    if (found == parallel.files.end()) {
      ADD_FAILURE() << what << ": " << name << " missing";
    } else if (name.ends_with("run.json")) {
      EXPECT_EQ(testing::comparableManifest(found->second), testing::comparableManifest(bytes)) << what << ": " << name;
    } else {
      EXPECT_TRUE(found->second == bytes) << what << ": " << name << " differs";
    }
  }
}

// Five simulated chromosomes of unequal length, made once for the suite.
struct Genome : ::testing::Test {
  static inline TempDir* dir = nullptr;
  static std::string input(const std::string& suffix) { return *dir / ("g" + suffix); }

  static void SetUpTestSuite() {
    dir = new TempDir;
    testing::shell("/usr/bin/python3 '" HAPSWEEP_SOURCE_DIR "/tools/simulate.py' --out-dir '" + dir->path.string() +
                   "' --prefix g --quiet --seed 3 --cells 24 --coverage 0.8 --threads 1"
                   " --chroms chr1:40000,chr2:30000,chr3:50000,chr4:20000,chr5:30000");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
};

TEST_F(Genome, EveryThreadCountWritesWhatOneThreadWrites) {
  // chr2 listed twice (the second sweep replaces its files), chr9 in no input.
  const std::string list = "chr3,chr2,chr1,chr9,chr2,chr5,chr4";
  for (const char* variants : {".vcf.gz", ".bcf"}) {
    const std::vector<std::string> args = {"--chrom", list, input(".bam"), input(variants), input(".barcodes.tsv")};
    RunState sequential = runInto(*dir, std::string("t0") + variants, args, 0);
    ASSERT_EQ(sequential.result.status, 0) << sequential.result.err;
    ASSERT_EQ(sequential.files.size(), 6u * 5u + 1u);  // and run.json
    for (int threads : {1, 2, 3, 4, 8}) {
      std::string name = "t" + std::to_string(threads) + variants;
      expectSame(sequential, runInto(*dir, name, args, threads), name);
    }
    // Every chromosome in as many segments as its index gives, so the
    // workers' walks share the run's pool of threads.
    setenv("HAPSWEEP_WALK_SEGMENT_BYTES", "1", 1);
    setenv("HAPSWEEP_OWN_READS_ONLY", "1", 1);
    for (int threads : {1, 4}) {
      std::string name = "seg" + std::to_string(threads) + variants;
      expectSame(sequential, runInto(*dir, name, args, threads), name);
    }
    unsetenv("HAPSWEEP_WALK_SEGMENT_BYTES");
    unsetenv("HAPSWEEP_OWN_READS_ONLY");
  }
}

TEST_F(Genome, TheWholeFileQueryKeepsItsPlaceInTheList) {
  // "*" reads the rest of the variant file from where the queries before it
  // left the one handle: chr2 first, then everything from chr2's end on.
  const std::vector<std::string> args = {"--chrom", "chr2,*,chr1,*", input(".bam"), input(".vcf.gz"),
                                         input(".barcodes.tsv")};
  RunState sequential = runInto(*dir, "star_t0", args, 0);
  ASSERT_EQ(sequential.result.status, 0) << sequential.result.err;
  expectSame(sequential, runInto(*dir, "star_t4", args, 4), "star_t4");
}

// A record whose INFO tag the header lacks is read with htslib's error code
// 2 left in the record buffer, and the parser adds the tag to the header:
// the query of its chromosome warns, so does the next query that reads no
// record at all (the buffer still holds the code), and the second sweep of
// that chromosome does not (the header knows the tag by then). Workers
// have handles, and headers, of their own; the warnings must still come at
// the same places.
TEST(ParallelWarnings, ACarriedErrorCodeWarnsAtTheSamePlaces) {
  TempDir dir;
  std::string text = readFile(testing::fixture("tiny.vcf"));
  const std::string last = "chr1\t1500\t.\tA\tG\t.\tPASS\t.";
  size_t at = text.find(last);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, last.size(), "chr1\t1500\t.\tA\tG\t.\tPASS\tXX=1");
  testing::writeFile(dir / "tagged.vcf", text);
  testing::makeVcfGz(dir / "tagged.vcf", dir / "tagged.vcf.gz");
  testing::makeBam(testing::fixture("tiny.sam"), dir / "tiny.bam");
  const std::vector<std::string> args = {"--chrom", "chr1,chr9,chr2,chr9,chr1,chr8", dir / "tiny.bam",
                                         dir / "tagged.vcf.gz", testing::fixture("tiny_barcodes.txt")};
  RunState sequential = runInto(dir, "t0", args, 0);
  ASSERT_EQ(sequential.result.status, 0);
  const std::string warning = "hapsweep: [vcf] bcf_read error: 2\n";
  const std::string absent = "hapsweep: warning: chromosome \"chr9\" is not in the BAM header\n"
                             "hapsweep: warning: chromosome \"chr8\" is not in the BAM header\n";
  EXPECT_EQ(sequential.result.err, absent + warning + warning);  // chr1, then chr9
  for (int threads : {2, 6}) expectSame(sequential, runInto(dir, "t" + std::to_string(threads), args, threads), "t");
}

}  // namespace
}  // namespace hapsweep
