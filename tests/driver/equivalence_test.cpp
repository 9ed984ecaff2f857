// The forward read window against the one-query-per-SNP path, on a fixture
// made of the cases where the two could part (tests/fixtures/make_read_paths.py):
// long reference skips, a deletion over a SNP, reads without reference
// bases, unmapped placed reads, reads and SNPs at one position, SNPs out of
// order and beyond the contig's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "counting/cell_lookup.hpp"
#include "inputs/alignment_file.hpp"
#include "inputs/variant_file.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::readFile;
using testing::RunResult;
using testing::runHapsweep;
using testing::TempDir;

struct ReadPaths : ::testing::Test {
  TempDir dir;
  std::string bam = dir / "read_paths.bam";
  std::string vcf = dir / "read_paths.vcf.gz";
  // The same SNPs in order and on their contigs, which the own BAM reader
  // counts (up to the read that it hands to htslib).
  std::string sortedVcf = dir / "read_paths_sorted.vcf.gz";
  std::string barcodes = testing::fixture("read_paths_barcodes.txt");
  void SetUp() override {
    testing::makeBam(testing::fixture("read_paths.sam"), bam);
    // Indexed on the ID column, which rises while POS falls back.
    testing::shell("bgzip -c '" + testing::fixture("read_paths.vcf") + "' > '" + vcf +
                   "' && tabix -f -s 1 -b 3 -e 3 -c '#' '" + vcf + "'");
    testing::shell("(grep '^#' '" + testing::fixture("read_paths.vcf") + "'; grep -v '^#' '" +
                   testing::fixture("read_paths.vcf") + "' | awk '($1 == \"chr1\" && $2 <= 3000) || ($1 == \"chr2\")'" +
                   " | sort -s -k1,1 -k2,2n) | bgzip > '" + sortedVcf + "' && tabix -p vcf '" + sortedVcf + "'");
  }
};

struct Snp {
  std::string chrom;
  int64_t pos0;
};

TEST_F(ReadPaths, BothPathsVisitTheSameReadsInTheSameOrderAtEverySnp) {
  // The SNPs as the sweep meets them, chr1 twice as in "--chrom chr1,chr2,chr1".
  std::vector<Snp> snps;
  VariantFile variants = openVariantFile(vcf, 0);
  for (const char* chrom : {"chr1", "chr2", "chr1"}) {
    querySnps(variants, chrom, [&](const bcf1_t& record) { snps.push_back({chrom, record.pos}); });
  }
  closeVariantFile(variants);
  ASSERT_EQ(snps.size(), 30u);

  std::vector<std::string> seen[2];
  for (int threads : {0, 4}) {
    for (bool forward : {true, false}) {
      auto file = openAlignmentFile(bam, threads);
      ASSERT_TRUE(file);
      file->forwardReads = forward;
      std::vector<std::string>& visits = seen[forward ? 0 : 1];
      visits.clear();
      std::string chrom;
      for (const Snp& snp : snps) {
        if (snp.chrom != chrom) restartReads(*file);  // as at the start of every chromosome
        chrom = snp.chrom;
        visits.push_back("@" + snp.chrom + ":" + std::to_string(snp.pos0 + 1));
        queryReads(*file, snp.chrom, snp.pos0, snp.pos0 + 1, [&](const bam1_t& read, int64_t&) {
          visits.push_back(std::string(bam_get_qname(&read)) + "/" + std::to_string(read.core.flag));
        });
      }
      closeAlignmentFile(*file);
    }
    EXPECT_EQ(seen[0], seen[1]) << "threads " << threads;
  }
  // The pile, the long skips over the SNP inside them and the placed
  // unmapped read all come through.
  auto count = [&](const std::string& visit) { return std::count(seen[1].begin(), seen[1].end(), visit); };
  EXPECT_EQ(count("splice1/0"), 2 * 8);  // every chr1 SNP from 200 to 1690, skipped or not, on both passes
  EXPECT_EQ(count("unmapped1/4"), 2 * 2);
  EXPECT_GT(seen[1].size(), 400u);
}

// The bundled example spans many batches of records decoded ahead: with
// decompression threads the visits equal those of the pass read on the
// program's thread and of the per-query path, across a SNP that falls back
// (the reading thread is stopped with batches waiting), a restart in the
// middle of a chromosome and the change of chromosome. The last file is
// left open, so its reading thread is stopped by its destruction.
TEST(ReadAhead, VisitsEqualThoseReadInlineOverManyBatches) {
  const std::string examples = std::string(HAPSWEEP_SOURCE_DIR) + "/examples/";
  std::vector<Snp> snps;
  VariantFile variants = openVariantFile(examples + "example.vcf.gz", 0);
  for (const char* chrom : {"chr1", "chr2"}) {
    querySnps(variants, chrom, [&](const bcf1_t& record) { snps.push_back({chrom, record.pos}); });
  }
  closeVariantFile(variants);
  ASSERT_GT(snps.size(), 200u);
  snps.insert(snps.begin() + 150, snps[40]);

  auto visitsOf = [&](int threads, bool forward, bool close) {
    std::vector<std::string> visits;
    auto file = openAlignmentFile(examples + "example.bam", threads);
    if (!file) return visits;
    file->forwardReads = forward;
    std::string chrom;
    for (size_t i = 0; i < snps.size(); ++i) {
      const Snp& snp = snps[i];
      if (snp.chrom != chrom || i == 100) restartReads(*file);
      chrom = snp.chrom;
      visits.push_back("@" + snp.chrom + ":" + std::to_string(snp.pos0 + 1));
      queryReads(*file, snp.chrom, snp.pos0, snp.pos0 + 1, [&](const bam1_t& read, int64_t&) {
        visits.push_back(std::string(bam_get_qname(&read)) + "/" + std::to_string(read.core.flag));
      });
    }
    if (close) closeAlignmentFile(*file);
    return visits;
  };
  const auto perQuery = visitsOf(0, false, true);
  EXPECT_GT(perQuery.size(), 10 * snps.size());
  EXPECT_EQ(visitsOf(0, true, true), perQuery);
  EXPECT_EQ(visitsOf(1, true, true), perQuery);
  EXPECT_EQ(visitsOf(4, true, false), perQuery);
}

struct OptionCase {
  const char* name;
  std::vector<std::string> options;
};

// A forward run as the test makes it: the thread count, and the environment
// the run's reading is chosen by.
struct ForwardRun {
  const char* name;
  const char* threads;
  std::vector<std::pair<const char*, const char*>> environment;
};

TEST_F(ReadPaths, AllFiveFilesAreByteIdenticalAcrossPathsAndThreadCounts) {
  const OptionCase cases[] = {
      {"default filters", {"--minTotalDP", "2"}},
      {"every base counts", {"--baseq", "0", "--minMAPQ", "0", "--minTotalDP", "1", "--maxTotalDP", "100"}},
      {"narrow cell window", {"--minTotalDP", "2", "--maxDP", "4", "--maxTotalDP", "100"}},
  };
  const ForwardRun forwardRuns[] = {
      {"t0", "0", {}},
      {"t1", "1", {}},
      {"t4", "4", {}},
      // Every record start the index gives begins a segment of its own.
      {"t4seg", "4", {{"HAPSWEEP_WALK_SEGMENT_BYTES", "1"}}},
      {"t0hts", "0", {{"HAPSWEEP_HTSLIB_READS", "1"}}},
      {"t4hts", "4", {{"HAPSWEEP_HTSLIB_READS", "1"}}},
      {"t0htsvcf", "0", {{"HAPSWEEP_HTSLIB_VARIANTS", "1"}}},
  };
  for (const std::string& variants : {vcf, sortedVcf}) {
    for (const OptionCase& c : cases) {
      auto run = [&](const std::string& prefix, const char* threads, bool perQuery) {
        std::vector<std::string> args{"--chrom", "chr1,chr2,chr1", "--threads", threads};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {bam, variants, barcodes, dir / prefix});
        RunResult result = runHapsweep(args, perQuery);
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
        return result.out;
      };
      const std::string label = std::string(c.name) + " (" + variants + ")";
      std::string reference = run("pq_", "0", true);
      for (const ForwardRun& forward : forwardRuns) {
        for (auto [name, value] : forward.environment) setenv(name, value, 1);
        std::string prefix = std::string("fw") + forward.name + "_";
        EXPECT_EQ(run(prefix, forward.threads, false), reference) << label << ", " << forward.name;
        for (auto [name, value] : forward.environment) unsetenv(name);
        for (const char* chrom : {"chr1", "chr2"}) {
          auto expected = testing::outputFiles(dir / "pq_", chrom), actual = testing::outputFiles(dir / prefix, chrom);
          for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(readFile(actual[i]), readFile(expected[i])) << label << ", " << forward.name << ": " << actual[i];
          }
        }
      }
      // Entries on both chromosomes, so the comparison covers counts and states.
      for (const char* chrom : {"chr1", "chr2"}) {
        EXPECT_GT(readFile(dir / ("pq_" + std::string(chrom) + "_vi.mtx")).size(), 110u) << label << " " << chrom;
      }
    }
  }
}

// The own BAM reader hands chr1 back at the read with a CG tag and counts
// chr2 alone, on every thread count.
TEST_F(ReadPaths, TheOwnReaderHandsBackAtTheReadItLeavesToHtslib) {
  setenv("HAPSWEEP_OWN_READS_ONLY", "1", 1);
  for (const char* threads : {"0", "4"}) {
    RunResult chr2 = runHapsweep({"--chrom", "chr2", "-t", threads, bam, sortedVcf, barcodes, dir / "own_"});
    EXPECT_EQ(chr2.status, 0) << chr2.err;
    RunResult chr1 = runHapsweep({"--chrom", "chr1", "-t", threads, bam, sortedVcf, barcodes, dir / "own_"});
    EXPECT_EQ(chr1.err, "hapsweep: the own BAM reader handed chr1 back at 1200\n");
  }
  unsetenv("HAPSWEEP_OWN_READS_ONLY");
}

// The example's cells, last first, spread among `total` made-up barcodes:
// cell indices that do not follow the order of the reads, in a list long
// enough that few of its cells are met at a SNP.
std::string paddedBarcodes(const TempDir& dir, const std::string& examples, size_t total) {
  std::vector<std::string> real;
  std::istringstream in(readFile(examples + "barcodes.tsv"));
  for (std::string line; std::getline(in, line);) real.push_back(line);
  std::string text;
  const size_t every = total / real.size();
  for (size_t i = 0; i < total; ++i) {
    if (i % every == every / 2 && !real.empty()) {
      text += real.back() + "\n";
      real.pop_back();
    } else {
      text += "GGGG" + std::to_string(1000000 + i) + "TTTTT-9\n";
    }
  }
  const std::string path = dir / ("padded" + std::to_string(total) + ".tsv");
  std::ofstream(path) << text;
  return path;
}

// On the bundled example the own reader counts every SNP itself, in one
// stream, on the pool, and in segments as small as the index allows: the
// files are those of htslib's reading, with the example's list and with its
// cells in lists of 5,000 and of 70,000 barcodes (cells kept by cell index
// and by active index).
TEST(OwnReader, CountsEveryExampleSnpAsHtslibReadsThem) {
  TempDir dir;
  const std::string examples = std::string(HAPSWEEP_SOURCE_DIR) + "/examples/example.";
  for (const std::string& barcodes : {examples + "barcodes.tsv", paddedBarcodes(dir, examples, 5000),
                                      paddedBarcodes(dir, examples, 70000)}) {
    auto run = [&](const std::string& prefix, const char* threads) {
      RunResult result = runHapsweep({"--chrom", "chr1,chr2", "-t", threads, examples + "bam", examples + "vcf.gz",
                                      barcodes, dir / prefix});
      EXPECT_EQ(result.status, 0) << prefix << ": " << result.err;
      return result.out;
    };
    setenv("HAPSWEEP_HTSLIB_READS", "1", 1);
    const std::string reference = run("hts_", "0");
    unsetenv("HAPSWEEP_HTSLIB_READS");
    setenv("HAPSWEEP_OWN_READS_ONLY", "1", 1);
    std::vector<std::string> prefixes;
    for (const char* threads : {"0", "1", "3"}) {
      prefixes.push_back(std::string("own") + threads + "_");
      EXPECT_EQ(run(prefixes.back(), threads), reference) << barcodes;
    }
    setenv("HAPSWEEP_WALK_SEGMENT_BYTES", "1", 1);
    prefixes.push_back("seg_");
    EXPECT_EQ(run(prefixes.back(), "2"), reference) << barcodes;
    unsetenv("HAPSWEEP_WALK_SEGMENT_BYTES");
    unsetenv("HAPSWEEP_OWN_READS_ONLY");
    for (const std::string& prefix : prefixes) {
      for (const char* chrom : {"chr1", "chr2"}) {
        auto expected = testing::outputFiles(dir / "hts_", chrom), actual = testing::outputFiles(dir / prefix, chrom);
        for (size_t i = 0; i < expected.size(); ++i) {
          EXPECT_EQ(readFile(actual[i]), readFile(expected[i])) << barcodes << ": " << actual[i];
        }
      }
    }
    EXPECT_GT(readFile(dir / "hts_chr1_vi.mtx").size(), 100u) << barcodes;
  }
}

TEST(FastCellLookup, AnswersAsTheBarcodeTable) {
  TempDir dir;
  // Lengths around the word size and the inline slot (24 bytes), a repeat.
  const std::vector<std::string> listed{"A",
                                        "ACGTACG",
                                        "ACGTACGT",
                                        "ACGTACGTA",
                                        "AAACCTGAGAAGGCCT-1",
                                        "AAACCTGAGAAGGCCT-2",
                                        "ACGTACGTACGTACGTACGTACGT",
                                        "ACGTACGTACGTACGTACGTACGTA",
                                        "TTTGTCATCTGCTTAGCGATTCAGGATTTGTCATCTGC-1"};
  std::string text;
  for (const std::string& barcode : listed) text += barcode + "\n";
  testing::writeFile(dir / "cells.txt", text + listed[1] + "\n");
  BarcodeTable table = loadBarcodeTable(dir / "cells.txt");
  ASSERT_EQ(cellCount(table), static_cast<int64_t>(listed.size()));
  CellLookup lookup;
  prepareCellLookup(lookup, table);

  std::vector<std::string> probes{"", std::string("AC\0GT", 5), std::string("ACGTACGT\0", 9), "C3"};
  for (const std::string& barcode : listed) {
    probes.push_back(barcode);
    probes.push_back(barcode.substr(0, barcode.size() - 1));
    probes.push_back(barcode + "A");
    probes.push_back(barcode + std::string(1, '\0'));
    // One byte changed at every place: each byte of the text is part of
    // what the lookup compares.
    for (size_t at = 0; at < barcode.size(); ++at) {
      std::string changed = barcode;
      changed[at] = changed[at] == 'A' ? 'C' : 'A';
      probes.push_back(changed);
    }
  }
  // Asked twice: the answer the table gave first, then the one learnt.
  auto cellOf = [&](const std::string& probe) {
    const int64_t active = lookupActiveCell(lookup, probe);
    return active < 0 ? active : lookup.cells.at(active);
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string& probe : probes) {
      EXPECT_EQ(cellOf(probe), findCell(table, probe)) << "'" << probe << "' (" << probe.size() << " bytes)";
    }
  }
  EXPECT_EQ(cellOf(listed.back()), static_cast<int64_t>(listed.size() - 1));
  // Only the listed cells met get an active index, once each.
  EXPECT_EQ(lookup.cells.size(), listed.size());
}

}  // namespace
}  // namespace hapsweep
