// Failures of a run whose chromosomes go to several workers: with the
// failure in the first, a middle or the last chromosome of the list, the
// run at --threads 4 must end as the run on one thread does: the same
// standard output, standard error and status, the chromosomes before the
// failing one complete, the failing one left as that run leaves it, and no
// file of a later chromosome.
#include <gtest/gtest.h>

#include <htslib/bgzf.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "inputs/hts_handles.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::readFile;
using testing::RunResult;
using testing::TempDir;
using testing::writeFile;

const std::string kChromosomes = "chr1,chr2,chr3,chr4,chr5";

struct RunState {
  RunResult result;
  std::map<std::string, std::string> files;
};

enum class Fault {
  shortVcfLine,     // a record cut after REF in the middle of the chromosome's SNPs
  damagedBamBlock,  // the block of the chromosome's first read no longer inflates
  outputRefused,    // a directory stands where its count matrix is to be written
};

struct Scene {
  TempDir dir;
  std::string bam, vcf, barcodes;

  Scene() {
    testing::shell("/usr/bin/python3 '" HAPSWEEP_SOURCE_DIR "/tools/simulate.py' --out-dir '" + dir.path.string() +
                   "' --prefix g --quiet --seed 5 --cells 24 --coverage 0.8 --threads 1"
                   " --chroms chr1:40000,chr2:30000,chr3:50000,chr4:20000,chr5:30000");
    // One BGZF run of blocks per chromosome, so damage stays in one of them.
    std::string parts;
    for (int i = 1; i <= 5; ++i) {
      std::string part = dir / ("chr" + std::to_string(i) + ".bam");
      testing::shell("samtools view -b -o '" + part + "' '" + (dir / "g.bam") + "' chr" + std::to_string(i));
      parts += " '" + part + "'";
    }
    bam = dir / "split.bam";
    testing::shell("samtools cat -o '" + bam + "'" + parts + " && samtools index '" + bam + "'");
    vcf = dir / "g.vcf.gz";
    barcodes = dir / "g.barcodes.tsv";
  }

  // Inputs with the fault placed in `chrom`: (bam, vcf).
  std::pair<std::string, std::string> faulty(Fault fault, const std::string& chrom) {
    if (fault == Fault::damagedBamBlock) {
      std::string damaged = dir / ("damaged_" + chrom + ".bam");
      writeFile(damaged, testing::withDamagedBlock(readFile(bam), testing::blockOfFirstRead(bam, chrom)));
      std::filesystem::copy_file(bam + ".bai", damaged + ".bai", std::filesystem::copy_options::overwrite_existing);
      return {damaged, vcf};
    }
    if (fault == Fault::shortVcfLine) {
      std::string text = dir / ("short_" + chrom + ".vcf");
      testing::shell("zcat '" + vcf + "' > '" + text + "'");
      std::string body = readFile(text);
      size_t first = body.find("\n" + chrom + "\t"), after = body.find("\n", first + 1);
      for (int i = 0; i < 40; ++i) after = body.find("\n", after + 1);  // some SNPs into the chromosome
      size_t lineStart = after + 1;
      size_t refEnd = lineStart;
      for (int tabs = 0; tabs < 4; ++tabs) refEnd = body.find('\t', refEnd) + 1;
      body.replace(lineStart, body.find('\n', lineStart) - lineStart, body.substr(lineStart, refEnd - 1 - lineStart));
      writeFile(text, body);
      testing::makeVcfGz(text, text + ".gz");
      return {bam, text + ".gz"};
    }
    return {bam, vcf};
  }

  // `htslibReads`: every read by htslib, none by the run's own BAM reader.
  RunState run(Fault fault, const std::string& chrom, int threads, const std::string& list = kChromosomes,
               bool htslibReads = false) {
    auto [bamPath, vcfPath] = faulty(fault, chrom);
    // The same place for every run, as the reports name the paths.
    const std::string name = "run";
    std::filesystem::remove_all(dir / name);
    std::filesystem::create_directory(dir / name);
    if (fault == Fault::outputRefused) std::filesystem::create_directory(dir / name + "/o_" + chrom + "_totalCount.mtx");
    // htslib 1.16 leaks the thread pool's result of a block that fails to
    // inflate; leak checking of a sanitizer build is off for that child.
    if (fault == Fault::damagedBamBlock) setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
    if (htslibReads) setenv("HAPSWEEP_HTSLIB_READS", "1", 1);
    if (htslibReads) setenv("HAPSWEEP_HTSLIB_VARIANTS", "1", 1);
    RunState state;
    state.result = testing::runHapsweep({"--threads", std::to_string(threads), "--chrom", list, bamPath,
                                         vcfPath, barcodes, dir / name + "/o_"});
    unsetenv("LSAN_OPTIONS");
    unsetenv("HAPSWEEP_HTSLIB_READS");
    unsetenv("HAPSWEEP_HTSLIB_VARIANTS");
    for (const auto& entry : std::filesystem::directory_iterator(dir / name)) {
      const std::string file = entry.path().filename().string();
      state.files[file] = entry.is_directory() ? "(directory)" : readFile(entry.path().string());
      if (file.ends_with("run.json")) state.files[file] = testing::comparableManifest(state.files[file]);
    }
    return state;
  }
};

TEST(ParallelFaults, AFailureEndsTheRunAsOnOneThread) {
  Scene scene;
  const struct {
    Fault fault;
    const char* chrom;
    int status;
  } cases[] = {
      {Fault::shortVcfLine, "chr1", 2},    {Fault::shortVcfLine, "chr3", 2},    {Fault::shortVcfLine, "chr5", 2},
      {Fault::damagedBamBlock, "chr1", 1}, {Fault::damagedBamBlock, "chr3", 1}, {Fault::damagedBamBlock, "chr5", 1},
      {Fault::outputRefused, "chr1", 1},   {Fault::outputRefused, "chr3", 1},   {Fault::outputRefused, "chr5", 1},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(static_cast<int>(c.fault)) + " in " + c.chrom;
    RunState sequential = scene.run(c.fault, c.chrom, 0);
    RunState parallel = scene.run(c.fault, c.chrom, 4);
    EXPECT_EQ(sequential.result.status, c.status) << what << "\n" << sequential.result.err;
    // The failing chromosome's place: every chromosome before it complete, none after it.
    const int place = c.chrom[3] - '0';
    for (int i = 1; i <= 5; ++i) {
      const std::string matrix = "o_chr" + std::to_string(i) + "_snpAnnot.txt";
      EXPECT_EQ(sequential.files.count(matrix), i <= place ? 1u : 0u) << what << ": " << matrix;
    }
    EXPECT_EQ(parallel.result.status, sequential.result.status) << what;
    EXPECT_EQ(parallel.result.out, sequential.result.out) << what;
    EXPECT_EQ(parallel.result.err, sequential.result.err) << what;
    EXPECT_EQ(parallel.files, sequential.files) << what;
    // The own reader hands the damaged chromosome to htslib: as if htslib had read everything.
    RunState htslib = scene.run(c.fault, c.chrom, 0, kChromosomes, true);
    EXPECT_EQ(sequential.result.err, htslib.result.err) << what;
    EXPECT_EQ(sequential.files, htslib.files) << what;
  }
}

// One chromosome: no workers, the files on htslib's pool of decompression
// threads, a block that fails to inflate on a thread of the pool.
TEST(ParallelFaults, ADamagedBlockOnThePoolEndsTheRunAsOnOneThread) {
  Scene scene;
  RunState sequential = scene.run(Fault::damagedBamBlock, "chr3", 0, "chr3");
  RunState pooled = scene.run(Fault::damagedBamBlock, "chr3", 4, "chr3");
  EXPECT_EQ(sequential.result.status, 1) << sequential.result.err;
  EXPECT_EQ(pooled.result.status, 1);
  EXPECT_EQ(pooled.result.out, sequential.result.out);
  EXPECT_EQ(pooled.result.err, sequential.result.err);
  EXPECT_NE(sequential.result.err.find("CRC32 checksum mismatch"), std::string::npos) << sequential.result.err;
  // The manifest holds the line too, so it is compared the same way.
  for (RunState* state : {&sequential, &pooled}) {
    std::string& manifest = state->files["o_run.json"];
    const size_t at = manifest.find("\"failure\": ");
    ASSERT_NE(at, std::string::npos);
    manifest.erase(manifest.find("; ", at), manifest.find("\",\n", at) - manifest.find("; ", at));
  }
  EXPECT_EQ(pooled.files, sequential.files);
}

// A CRAM and a VCF.gz damaged at several places: htslib's threads decode
// CRAM containers ahead and report a damaged later one at once, the handle
// that met a damaged container fails every later query, and tabix reports
// a line it cannot parse on two lines. With one chromosome (htslib's
// threads) and with two (chromosome workers), the run at --threads 4 ends
// as that at 0, byte for byte, wherever the damage is.
TEST(ParallelFaults, DamagedCramAndVcfGzEndTheRunAsOnOneThread) {
  TempDir dir;
  testing::shell("/usr/bin/python3 '" HAPSWEEP_SOURCE_DIR "/tools/simulate.py' --out-dir '" + dir.path.string() +
                 "' --prefix g --quiet --seed 7 --cells 30 --coverage 0.5 --threads 1 --fasta --snp-spacing 40"
                 " --chroms chr1:150000,chr2:100000");
  testing::shell("samtools view -C -T '" + (dir / "g.fa") + "' -o '" + (dir / "g.cram") + "' '" + (dir / "g.bam") +
                 "' && samtools index '" + (dir / "g.cram") + "'");
  struct Damaged {
    std::string file, index;
    bool alignments;
  };
  for (const Damaged& damaged : {Damaged{dir / "g.cram", ".crai", true}, Damaged{dir / "g.vcf.gz", ".tbi", false}}) {
    const std::string bytes = readFile(damaged.file);
    const std::string copy = dir / ("d" + damaged.file.substr(damaged.file.find('.', damaged.file.rfind('/'))));
    int failed = 0;
    for (const double at : {0.2, 0.35, 0.5, 0.57, 0.65, 0.8, 0.95}) {
      std::string changed = bytes;
      changed[static_cast<size_t>(at * static_cast<double>(bytes.size()))] ^= 0x5a;
      writeFile(copy, changed);
      std::filesystem::copy_file(damaged.file + damaged.index, copy + damaged.index,
                                 std::filesystem::copy_options::overwrite_existing);
      for (const char* list : {"chr1", "chr1,chr2"}) {
        RunState runs[2];
        // htslib 1.16 leaks what its threads decoded ahead of a damaged
        // container or block; leak checking of a sanitizer build is off
        // for these children.
        setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
        for (int i = 0; i < 2; ++i) {
          std::filesystem::remove_all(dir / "run");
          std::filesystem::create_directory(dir / "run");
          runs[i].result = testing::runHapsweep(
              {"--threads", i == 0 ? "0" : "4", "--chrom", list, damaged.alignments ? copy : dir / "g.bam",
               damaged.alignments ? dir / "g.vcf.gz" : copy, dir / "g.barcodes.tsv", dir / "run/o_"});
          for (const auto& entry : std::filesystem::directory_iterator(dir / "run")) {
            const std::string name = entry.path().filename().string();
            runs[i].files[name] = readFile(entry.path().string());
            if (name.ends_with("run.json")) runs[i].files[name] = testing::comparableManifest(runs[i].files[name]);
          }
        }
        unsetenv("LSAN_OPTIONS");
        const std::string what = copy + " damaged at " + std::to_string(at) + ", " + list;
        failed += runs[0].result.status != 0;
        EXPECT_EQ(runs[1].result.status, runs[0].result.status) << what;
        EXPECT_EQ(runs[1].result.out, runs[0].result.out) << what;
        EXPECT_EQ(runs[1].result.err, runs[0].result.err) << what;
        EXPECT_TRUE(runs[1].files == runs[0].files) << what;
      }
    }
    EXPECT_GE(failed, 8) << damaged.file;  // the damage is met, mostly
  }
}

}  // namespace
}  // namespace hapsweep
