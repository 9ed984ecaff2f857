// The program end to end: gametes of an outbred donor as SAM text, turned
// into BAM and VCF.gz by samtools, bgzip and tabix, counted by hapsweep,
// phased, and the VCFs read back by bcftools.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "support/test_support.hpp"

namespace hapsweep {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::RunResult;
using testing::TempDir;
using testing::writeFile;

// The expected texts below carry these numbers too: 40 blocks columns, 14 cells in the block row.
// The last SNP sits at 3000 + 5000 * 39 = 198000, so a read around it ends at 198029, inside the
// 250000 bases.
constexpr int kCells = 14;
constexpr int kSnps = 40;
constexpr int64_t kLength = 250000;

// The output of a shell command. A pipe that cannot be opened gives an empty text, which the
// callers' size or text checks then reject; a non-zero exit status fails the test but still
// returns what was read. For a pipeline the status is that of its last command.
std::string capture(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return text;
}

// Splits at newlines and drops them. A final newline adds no empty element, so the size is the
// number of lines, and an empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

RunResult runPhase(const std::vector<std::string>& args) { return testing::runProgram(HAPSWEEP_PHASE_BINARY, args); }

// The temporaries and kept old files of a run that a folder still holds.
std::vector<std::string> leftovers(const std::string& folder) {
  // The two marks match anywhere in a file name, and the folder is not searched recursively. A
  // test that plants names of this kind itself has to remove them before it calls this.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.find(".old-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// chr1: 40 SNPs 5 kb apart, 14 cells, each with one read at a SNP or none,
// the read showing the allele of the cell's haplotype there; some cells
// cross over. chr2: SNPs with reads of 3 cells only.
struct Dataset {
  // Must stay the first member: the path members below are initialised from it, in the order of
  // declaration. Its folder holds the inputs, the run and the outputs of the tests.
  TempDir dir;
  std::string reference;
  // 1-based, as in SAM and VCF: the base at position p is reference[p - 1]. chr2 uses the same
  // bases and the first ten of these positions.
  std::vector<int64_t> positions;
  std::vector<bool> hap1Alt;  // the truth
  std::string bam = dir / "cells.bam", barcodes = dir / "barcodes.txt", vcfText = dir / "snps.vcf",
              vcf = dir / "snps.vcf.gz", prefix = dir / "run_";

  Dataset() {
    // The seed is fixed and the values are taken with %, not through a std distribution, whose
    // results differ between standard libraries, so the data are the same on each platform.
    // Adding, removing or moving a draw changes everything generated after it.
    std::mt19937 rng(17);
    const char bases[] = "ACGT";
    for (int64_t i = 0; i < kLength; ++i) reference += bases[rng() % 4];
    for (int i = 0; i < kSnps; ++i) {
      positions.push_back(3000 + 5000 * i);
      hap1Alt.push_back(rng() % 2 == 1);
    }
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(kLength) +
                      "\n@SQ\tSN:chr2\tLN:" + std::to_string(kLength) + "\n";
    std::string cellList;
    int serial = 0;
    std::vector<std::tuple<std::string, int64_t, std::string>> reads;  // chrom, start, line without position
    for (int c = 0; c < kCells; ++c) {
      const std::string barcode = "CELL" + std::to_string(c) + "-1";
      cellList += barcode + "\n";
      // Even cells start on haplotype 1 and odd ones on 2, so both haplotypes are seen at the
      // first SNPs.
      const int start = 1 + c % 2;
      // The index of the first SNP after the crossover; kSnps means none. Cells 0, 3, 6, 9 and 12
      // cross at 5, 11, 17, 23 and 29, so no two switch at the same SNP.
      const int crossover = c % 3 == 0 ? 5 + 2 * c : kSnps;
      for (int i = 0; i < kSnps; ++i) {
        // A cell has a read at a SNP with a chance of 55 in 100, so neighbouring SNPs are often
        // not covered by the same cell.
        if (rng() % 100 >= 55) continue;
        // 3 - start is the other haplotype. Cell 3 starts on 2 and shows haplotype 2 at SNPs 0 to
        // 10, then haplotype 1 from SNP 11 on.
        const int hap = i < crossover ? start : 3 - start;
        // Haplotype 2 carries the opposite allele of haplotype 1, the donor being heterozygous at
        // each of these SNPs. With hap1Alt true, a read of haplotype 1 gives false != true, ALT,
        // and one of haplotype 2 gives true != true, REF.
        addRead(reads, "chr1", positions[static_cast<size_t>(i)], (hap == 2) != hap1Alt[static_cast<size_t>(i)],
                barcode, serial);
      }
      // Cells 0 to 2 alone reach chr2, which is fewer than the 5 cells phasing asks for. They also
      // all fall in the first lane of the lane test, which relies on the second having no chr2
      // reads.
      if (c < 3) {
        for (int i = 0; i < 10; ++i) addRead(reads, "chr2", positions[static_cast<size_t>(i)], c == 1, barcode, serial);
      }
    }
    // The header claims SO:coordinate and a BAM index needs it. Sorting the tuples by name and
    // then by numeric start gives that order, since chr1 comes before chr2 in the @SQ lines as
    // well.
    std::sort(reads.begin(), reads.end());
    for (const auto& [chrom, pos, line] : reads) sam += line;
    writeFile(dir / "cells.sam", sam);
    writeFile(barcodes, cellList);
    testing::makeBam(dir / "cells.sam", bam);
    writeVcf(vcfText, "\tFORMAT\tdonor1", "\tGT\t0/1");
    testing::makeVcfGz(vcfText, vcf);
  }

  // Swaps A with G and C with T, so ALT is a single base that differs from REF at whatever
  // position is asked for.
  char altOf(int64_t pos) const {
    const char ref = reference[static_cast<size_t>(pos - 1)];
    return ref == 'A' ? 'G' : ref == 'C' ? 'T' : ref == 'G' ? 'A' : 'C';
  }

  void addRead(std::vector<std::tuple<std::string, int64_t, std::string>>& reads, const std::string& chrom,
               int64_t snp, bool alt, const std::string& barcode, int& serial) const {
    // Puts the SNP at index 20 of a 50-base read. For the SNP at 3000 the read starts at 2980,
    // substr takes from index 2979, and seq[20] is the base at 3000. With SNPs 5000 apart, a read
    // covers one of them and never the indel or multi-allelic record 1000 bases before a SNP.
    const int64_t start = snp - 20;
    std::string seq = reference.substr(static_cast<size_t>(start - 1), 50);
    if (alt) seq[20] = altOf(snp);
    // The serial number gives each read a name of its own, so no two pass for mates or copies of
    // one read. The cell is known by the CB tag, which has to equal a line of the barcode list.
    reads.emplace_back(chrom, start,
                       "r" + std::to_string(serial++) + "\t0\t" + chrom + "\t" + std::to_string(start) +
                           "\t60\t50M\t*\t0\t0\t" + seq + "\t" + std::string(50, 'I') + "\tCB:Z:" + barcode + "\n");
  }

  // Every SNP of chr1, a multi-allelic record and an indel among them, and
  // chr2's SNPs; `header` and `sample` are the sample columns.
  void writeVcf(const std::string& path, const std::string& header, const std::string& sample,
                int64_t shiftedPos = 0) const {
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(kLength) +
                       ">\n##contig=<ID=chr2,length=" + std::to_string(kLength) +
                       ">\n##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" + header + "\n";
    // shiftedPos moves a record one base on while its ID keeps the old position; the default 0
    // matches no record. A position among the first ten is used on both chromosomes, so there the
    // chr2 record moves too. An empty sample leaves out FORMAT and the genotypes.
    const auto record = [&](const std::string& chrom, int64_t pos, const std::string& ref, const std::string& alt,
                            const std::string& gt) {
      text += chrom + "\t" + std::to_string(pos == shiftedPos ? pos + 1 : pos) + "\tsnp" + std::to_string(pos) +
              "\t" + ref + "\t" + alt + "\t50\tPASS\tDP=7" + (sample.empty() ? "" : "\tGT\t" + gt) + "\n";
    };
    // Cuts the leading "\tGT\t", four characters, which record() puts back: "\tGT\t0/1" leaves
    // "0/1", and two samples leave "0/1\t0/1".
    const std::string gt = sample.empty() ? "" : sample.substr(4);
    for (int i = 0; i < kSnps; ++i) {
      const int64_t pos = positions[static_cast<size_t>(i)];
      const std::string ref(1, reference[static_cast<size_t>(pos - 1)]);
      // Written before the SNP of the same turn, because the VCF has to be sorted to be indexed:
      // the indel at 52000 goes before the SNP at 53000. Its REF is made up and need not match the
      // reference.
      if (i == 10) record("chr1", pos - 1000, "AC", "A", gt);
      // Replaces the first sample's three-character genotype and keeps what follows, so two
      // samples become "1|2\t0/1". The phase in the input is there on purpose: the tests check
      // that it does not come through as phase of the output.
      if (i == 20) record("chr1", pos - 1000, "A", "C,G", sample.empty() ? "" : "1|2" + gt.substr(3));
      record("chr1", pos, ref, std::string(1, altOf(pos)), gt);
    }
    for (int i = 0; i < 10; ++i) {
      const int64_t pos = positions[static_cast<size_t>(i)];
      record("chr2", pos, std::string(1, reference[static_cast<size_t>(pos - 1)]), std::string(1, altOf(pos)), gt);
    }
    writeFile(path, text);
  }

  void runHapsweep() const {
    // The depth limits are set wide open so that the sparse reads, often one per cell and SNP,
    // keep their SNPs in the run; the tests count on 40 rows for chr1.
    const RunResult run = testing::runHapsweep({"--chrom", "chr1,chr2", "--minDP", "0", "--maxDP", "1000",
                                                "--minTotalDP", "1", "--maxTotalDP", "100000", "--cmPmb", "20", bam,
                                                vcf, barcodes, prefix});
    // An ASSERT leaves this function but not its caller, so after a failure here the tests of the
    // suite still start and fail in their turn.
    ASSERT_EQ(run.status, 0) << run.err;
  }
};

// One Dataset and one hapsweep run serve the whole suite, as making them is slow. The tests share
// its folder: each must use output names of its own and put back whatever it moves. Runs on
// data->prefix rewrite the same phase_blocks.tsv and phase_summary.txt.
struct PhaseRun : ::testing::Test {
  static std::unique_ptr<Dataset> data;
  static void SetUpTestSuite() {
    data = std::make_unique<Dataset>();
    data->runHapsweep();
  }
  static void TearDownTestSuite() { data.reset(); }
  std::string out(const std::string& name) const { return data->dir / name; }
  // The order matters to callers that patch a word by index: the --cmPmb value is at 1 and the VCF
  // is second from the end.
  std::vector<std::string> base(const std::string& phased) const {
    return {"--cmPmb", "20", "--threads", "2", data->prefix, data->barcodes, data->vcf, phased};
  }
};
std::unique_ptr<Dataset> PhaseRun::data;

TEST_F(PhaseRun, PhasesEverySnpAndSwapsTheOrientedAlleles) {
  const std::string phased = out("phased.vcf.gz"), oriented = out("oriented.vcf.gz");
  std::vector<std::string> args = {"--oriented", oriented};
  for (const std::string& word : base(phased)) args.push_back(word);
  const RunResult run = runPhase(args);
  ASSERT_EQ(run.status, 0) << run.err;
  // A chromosome with too few cells is reported on standard error and left unphased, but is no
  // failure: the status stays 0.
  EXPECT_EQ(run.err, "hapsweep-phase: chr2 left unphased: 3 cells have reads, fewer than --minCells 5\n");
  ASSERT_TRUE(fs::exists(phased + ".tbi"));
  ASSERT_TRUE(fs::exists(oriented + ".tbi"));

  // Every record in its order; chr1's SNPs phased up to one flip of the one block.
  const auto records = lines(capture("bcftools query -f '%CHROM %POS %REF %ALT %ID %INFO/DP [%GT %PS]\\n' " + phased));
  ASSERT_EQ(records.size(), static_cast<size_t>(kSnps + 2 + 10));
  const auto input = lines(capture("bcftools query -f '%CHROM %POS %REF %ALT %ID %INFO/DP\\n' " + data->vcf));
  ASSERT_EQ(input.size(), records.size());
  // Which haplotype is called 1 is arbitrary, so the first record settles it for the block. If it
  // reads 1|0 while hap1Alt[0] is false, flip is true and the opposite of the truth is expected at
  // each SNP. This holds just because chr1 is one block.
  const bool flip = (records[0].find("1|0") != std::string::npos) != data->hap1Alt[0];
  size_t snp = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].substr(0, input[i].size()), input[i]);
    // The input line is a prefix of the output line; the + 1 skips the space before the genotype,
    // leaving for example "0|1 3000".
    const std::string fields = records[i].substr(input[i].size() + 1);
    // rfind with 0 tests the start of the line. The indel and the multi-allelic record are on chr1
    // too but are not phased, so they must not advance snp, which indexes the truth.
    if (records[i].rfind("chr1", 0) == 0 && records[i].find(" AC A ") == std::string::npos &&
        records[i].find("C,G") == std::string::npos) {
      const bool hap1Alt = data->hap1Alt[snp++] != flip;
      // PS names the block by its first SNP, so the value is 3000 throughout.
      EXPECT_EQ(fields, std::string(hap1Alt ? "1|0 " : "0|1 ") + std::to_string(data->positions[0])) << records[i];
    } else if (records[i].find("C,G") != std::string::npos) {
      EXPECT_EQ(fields, "1/2 .") << records[i];  // its own genotype, unphased
    } else {
      EXPECT_EQ(fields, "0/1 .") << records[i];
    }
  }
  EXPECT_EQ(snp, static_cast<size_t>(kSnps));

  // The oriented VCF: chr1's SNPs, REF and ALT swapped exactly where haplotype 1 carries ALT.
  const auto swapped = lines(capture("bcftools query -f '%CHROM %POS %REF %ALT [%GT]\\n' " + oriented));
  ASSERT_EQ(swapped.size(), static_cast<size_t>(kSnps));
  for (size_t i = 0; i < swapped.size(); ++i) {
    const int64_t pos = data->positions[i];
    const std::string ref(1, data->reference[static_cast<size_t>(pos - 1)]), alt(1, data->altOf(pos));
    const bool hap1Alt = data->hap1Alt[i] != flip;
    // After the swap haplotype 1 always has REF, so the genotype is 0|1 in both cases. With REF A,
    // ALT G and haplotype 1 carrying G, the line ends in "G A 0|1".
    EXPECT_EQ(swapped[i], "chr1 " + std::to_string(pos) + " " + (hap1Alt ? alt + " " + ref : ref + " " + alt) + " 0|1");
  }
  EXPECT_EQ(capture("bcftools query -l " + oriented), "donor1\n");
  const std::string header = capture("bcftools view -h " + oriented);
  EXPECT_NE(header.find("##hapsweep-phaseOriented=REF is the allele of haplotype 1"), std::string::npos);
  EXPECT_NE(header.find("##hapsweep-phaseCommand=hapsweep-phase --oriented " + oriented), std::string::npos);
  EXPECT_NE(header.find("##FORMAT=<ID=PS,"), std::string::npos);

  // The index answers region queries.
  EXPECT_EQ(lines(capture("bcftools view -H -r chr1:1-10000 " + phased)).size(), 2u);
  EXPECT_EQ(lines(capture("bcftools view -H -r chr2 " + phased)).size(), 10u);

  // chr2 has no row, since a chromosome left unphased has no block. The block is named by its
  // first position, so 3000 appears twice, then 198000.
  EXPECT_EQ(readFile(data->prefix + "phase_blocks.tsv"),
            "chrom\tblock\tfirst_pos\tlast_pos\tsnps\tphased_snps\tcells\nchr1\t" + std::to_string(data->positions[0]) +
                "\t" + std::to_string(data->positions[0]) + "\t" + std::to_string(data->positions.back()) + "\t40\t40\t" +
                std::to_string(kCells) + "\n");
  const auto summary = lines(readFile(data->prefix + "phase_summary.txt"));
  ASSERT_EQ(summary.size(), 4u);
  EXPECT_TRUE(testing::matchesWhole(summary[1], "chr1\t40\t[0-9]+\t40\t1\\.0000\t1\\.0000\t1\t[0-9.]+\t[0-9.]+\t[0-9]+\tphased"))
      << summary[1];
  EXPECT_TRUE(summary[2].find("\tunphased: 3 cells have reads") != std::string::npos) << summary[2];
  EXPECT_EQ(leftovers(data->dir.path.string()), std::vector<std::string>{});
}

// The VCFs differ from the one hapsweep counted in their sample columns alone. The sites and
// alleles are the same, so the shared run still matches them and is not repeated.
TEST_F(PhaseRun, TheDonorsSampleColumn) {
  struct Case {
    const char* what;
    std::string header, sample;        // sample columns of the VCF
    std::vector<std::string> options;  // of hapsweep-phase
    int status;
    std::string samples;  // bcftools query -l of the phased VCF, or the error line
  };
  const std::vector<Case> cases = {
      {"no sample: one named donor is added", "", "", {}, 0, "donor\n"},
      {"no sample, --sample names the one added", "", "", {"--sample", "d7"}, 0, "d7\n"},
      {"two samples, --sample picks one", "\tFORMAT\ts1\ts2", "\tGT\t0/1\t0/1", {"--sample", "s2"}, 0, "s2\n"},
      {"two samples without --sample", "\tFORMAT\ts1\ts2", "\tGT\t0/1\t0/1", {}, 1, ": 2 samples; name the donor with --sample\n"},
      {"a --sample the VCF lacks", "\tFORMAT\ts1", "\tGT\t0/1", {"--sample", "s9"}, 1, ": no sample named 's9'\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string text = out("samples" + std::to_string(n) + ".vcf"), gz = text + ".gz";
    const std::string phased = out("samples" + std::to_string(n++) + ".phased.vcf.gz");
    data->writeVcf(text, c.header, c.sample);
    testing::makeVcfGz(text, gz);
    std::vector<std::string> args = c.options;
    for (const std::string& word : {std::string("--chrom"), std::string("chr1"), std::string("--cmPmb"), std::string("20"), data->prefix, data->barcodes, gz, phased}) {
      args.push_back(word);
    }
    const RunResult run = runPhase(args);
    EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
    if (c.status == 0) {
      EXPECT_EQ(capture("bcftools query -l " + phased), c.samples) << c.what;
      const auto gts = lines(capture("bcftools query -f '[%GT]\\n' " + phased));
      // Counts phased genotypes: the 40 SNPs of chr1 and nothing else. chr2 is not asked for, and
      // the 1|2 of the multi-allelic record must not show up with a bar, whether its sample was
      // dropped or its phase removed.
      EXPECT_EQ(std::count_if(gts.begin(), gts.end(), [](const std::string& g) { return g.find('|') != std::string::npos; }),
                kSnps)
          << c.what;
    } else {
      EXPECT_EQ(run.err, "hapsweep-phase: " + gz + c.samples) << c.what;
      EXPECT_FALSE(fs::exists(phased)) << c.what;
    }
  }
}

TEST_F(PhaseRun, BadInputsEndWithOneLineAndNoOutputThatLooksComplete) {
  const std::string shifted = out("shifted.vcf");
  // Moves the eighth SNP, index 7, from 38000 to 38001, so row 8 of the run's annotation finds no
  // record; the expected message counts rows from 1.
  data->writeVcf(shifted, "\tFORMAT\tdonor1", "\tGT\t0/1", data->positions[7]);
  testing::makeVcfGz(shifted, shifted + ".gz");
  // An unfinished run: the size line of one matrix still blank.
  const std::string unfinished = out("unfinished_");
  // Five files make up a run of one chromosome. Copying the whole set makes the blanked line the
  // one thing wrong with it.
  for (const char* suffix : {"_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx", "_viSegInfo.txt"}) {
    fs::copy_file(data->prefix + "chr1" + suffix, unfinished + "chr1" + suffix);
  }
  std::string total = readFile(unfinished + "chr1_totalCount.mtx");
  // Overwrites the second line with as many spaces as it had characters, so the file keeps its
  // length and its other lines stay where they were.
  const size_t line2 = total.find('\n') + 1;
  total.replace(line2, total.find('\n', line2) - line2, std::string(total.find('\n', line2) - line2, ' '));
  writeFile(unfinished + "chr1_totalCount.mtx", total);

  struct Case {
    const char* what;
    std::vector<std::string> args;  // before <phased.vcf.gz>
    std::string pattern;            // the whole standard error
  };
  const std::string& p = data->prefix;
  const std::vector<Case> cases = {
      {"a VCF whose records do not match the run", {"--chrom", "chr1", p, data->barcodes, shifted + ".gz"},
       ".*run_chr1_snpAnnot\\.txt: row 8 \\(chr1:38000 [ACGT]>[ACGT]\\) has no matching record in .*shifted\\.vcf\\.gz; "
       "was the run made on this VCF\\?\n"},
      {"an unfinished run", {unfinished, data->barcodes, data->vcf},
       ".*unfinished_chr1_totalCount\\.mtx: the size line is blank: the run that wrote it did not finish\n"},
      {"a chromosome the run has no files of", {"--chrom", "chr1,chr9", p, data->barcodes, data->vcf},
       ".*run_chr9_snpAnnot\\.txt: cannot open: No such file or directory\n"},
      {"a prefix without any run", {out("nothing_"), data->barcodes, data->vcf},
       "hapsweep-phase: no run under the prefix '.*nothing_': no <prefix><chrom>_snpAnnot\\.txt with its four other files\n"},
      {"a VCF that does not exist", {p, data->barcodes, out("missing.vcf.gz")}, ".*missing\\.vcf\\.gz: cannot open\n"},
      {"a bad option value", {"--minLLR", "x", p, data->barcodes, data->vcf}, "hapsweep-phase: --minLLR: invalid value 'x'\n"},
      {"thetas the wrong way round", {"--thetaREF", "0.9", "--thetaALT", "0.1", p, data->barcodes, data->vcf},
       "hapsweep-phase: --thetaREF must be below --thetaALT\n"},
  };
  const std::string phased = out("kept.vcf.gz");
  // A failing run has to leave this file as it was, which also shows that output is not opened at
  // its final name before the inputs are checked.
  writeFile(phased, "an older file\n");
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--oriented", out("kept_oriented.vcf.gz")});
    args.push_back(phased);
    const RunResult run = runPhase(args);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_TRUE(testing::matchesWhole(run.err, c.pattern)) << c.what << ": " << run.err;
    EXPECT_EQ(readFile(phased), "an older file\n") << c.what;
    // The blocks file is looked for under the unfinished prefix because data->prefix may already
    // have one from a test that ran before.
    for (const std::string& name : {phased + ".tbi", out("kept_oriented.vcf.gz"), unfinished + "phase_blocks.tsv"}) {
      EXPECT_FALSE(fs::exists(name)) << c.what << ": " << name;
    }
    EXPECT_EQ(leftovers(data->dir.path.string()), std::vector<std::string>{}) << c.what;
  }
}

// The outputs of a run are replaced all together or not at all: a failure
// at any output leaves those of the run before byte for byte, and no
// temporary. A file or symlink at a name a temporary could have is never
// written through.
TEST_F(PhaseRun, OutputsAreReplacedTogetherOrNotAtAll) {
  const std::string phased = out("again.vcf.gz"), summary = data->prefix + "phase_summary.txt";
  const std::vector<std::string> finals = {phased, phased + ".tbi", data->prefix + "phase_blocks.tsv", summary};
  // A name that is missing or is a folder gives "(none)", so outputs that disappear or turn up
  // between two calls show as a difference.
  const auto contents = [&] {
    std::vector<std::string> texts;
    for (const std::string& name : finals) texts.push_back(fs::is_regular_file(name) ? readFile(name) : "(none)");
    return texts;
  };
  const std::string outside = out("outside.txt");
  writeFile(outside, "outside\n");
  // Each link leads to outside.txt, so a program that opened one of these fixed names for writing
  // would change that file's text.
  for (const std::string& name : finals) {
    for (const char* tail : {".tmp", ".part", ".tmp-aaaaaa"}) fs::create_symlink(outside, name + tail);
  }
  ASSERT_EQ(runPhase(base(phased)).status, 0);
  EXPECT_EQ(readFile(outside), "outside\n");
  for (const std::string& name : finals) {
    // Removes the link and not its target. The .tmp- links must be gone before the checks below,
    // where leftovers() would count them.
    for (const char* tail : {".tmp", ".part", ".tmp-aaaaaa"}) fs::remove(name + tail);
  }
  const std::vector<std::string> before = contents();

  struct Case {
    const char* what;
    std::vector<std::string> launcher;  // before the program
    std::function<void()> setUp, tearDown;
    std::string pattern;  // the whole standard error
  };
  // Each case makes the run fail while writing, not while reading. The first blocks one output,
  // the summary, so the others must not have been replaced either; the second stops the phased VCF
  // at 300 bytes. The leading (.*\n)* in the patterns lets earlier lines pass, such as the one on
  // chr2.
  const std::vector<Case> cases = {
      {"a folder at the summary's name", {}, [&] { fs::rename(summary, summary + ".kept"), fs::create_directory(summary); },
       [&] { fs::remove(summary), fs::rename(summary + ".kept", summary); },
       "(.*\n)*hapsweep-phase: cannot write " + summary + ": Is a directory\n"},
      {"files may be no larger than 300 bytes", {"/usr/bin/prlimit", "--fsize=300"}, [] {}, [] {},
       "(.*\n)*hapsweep-phase: " + phased + ": write failed: File too large\n"},
  };
  for (const Case& c : cases) {
    c.setUp();
    std::vector<std::string> args = c.launcher;
    args.push_back(HAPSWEEP_PHASE_BINARY);
    for (const std::string& word : base(phased)) args.push_back(word);
    // The program stands at launcher.size(), --cmPmb after it and its value two places on: index 2
    // without a launcher, 4 behind prlimit.
    args[c.launcher.size() + 2] = "30";  // --cmPmb: other outputs than those kept
    const RunResult run = testing::runProgram("/bin/sh", [&] {
      // A write beyond the file size limit raises SIGXFSZ, which kills a process by default. An
      // ignored signal stays ignored across exec, so the program gets the error "File too large"
      // from the write and can clean up. The word "sh" becomes $0, and "$@" is the command itself.
      std::vector<std::string> argv = {"-c", "trap '' XFSZ; exec \"$@\"", "sh"};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    }());
    // Comes before the checks because contents() reads the summary, which the first case has moved
    // aside.
    c.tearDown();
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.err;
    EXPECT_TRUE(testing::matchesWhole(run.err, c.pattern)) << c.what << ": " << run.err;
    EXPECT_TRUE(contents() == before) << c.what;
    EXPECT_EQ(leftovers(data->dir.path.string()), std::vector<std::string>{}) << c.what;
  }
}

// A VCF whose records carry an INFO key its header does not declare, which
// hapsweep reads: the phased VCF keeps the key on its records.
TEST_F(PhaseRun, AnUndeclaredInfoKeyIsKept) {
  std::string text = readFile(data->vcfText);
  // Ends because the new text no longer contains "\tDP=7\t", the six characters searched for. The
  // DP line of the header has no such match.
  for (size_t at; (at = text.find("\tDP=7\t")) != std::string::npos;) text.replace(at, 6, "\tDP=7;XQ=3\t");
  const std::string vcf = out("undeclared.vcf"), phased = out("undeclared.phased.vcf.gz");
  writeFile(vcf, text);
  testing::makeVcfGz(vcf, vcf + ".gz");
  std::vector<std::string> args = base(phased);
  // Puts the new VCF in the place of the suite's own; the counts still come from the shared run,
  // whose sites are the same.
  args[args.size() - 2] = vcf + ".gz";
  const RunResult run = runPhase(args);
  ASSERT_EQ(run.status, 0) << run.err;
  // As in the input, the key stays undeclared: bcftools reads it only as text.
  const auto records = lines(capture("zcat " + phased + " | grep -v '^#'"));
  ASSERT_EQ(records.size(), static_cast<size_t>(kSnps + 2 + 10));
  int phasedRecords = 0;
  for (const std::string& record : records) {
    EXPECT_NE(record.find("\tDP=7;XQ=3\t"), std::string::npos) << record;
    // The colon shows that another FORMAT field follows the genotype. The multi-allelic record,
    // the indel and chr2 have a slash and are not counted.
    phasedRecords += record.find("\t0|1:") != std::string::npos || record.find("\t1|0:") != std::string::npos;
  }
  EXPECT_EQ(phasedRecords, kSnps);
}

// The cells split into two lanes, each counted with its own barcode list:
// phased together they give what the one run of all cells gives, and the
// list's mistakes stop the run with one line.
TEST_F(PhaseRun, LanesOfOneDonorArePhasedAsOneSetOfCells) {
  // A half-open range: with 14 cells, lane a gets CELL0 to CELL6 and lane b CELL7 to CELL13.
  const auto cellList = [](int from, int to) {
    std::string text;
    for (int c = from; c < to; ++c) text += "CELL" + std::to_string(c) + "-1\n";
    return text;
  };
  writeFile(out("lane_a.txt"), cellList(0, kCells / 2));
  writeFile(out("lane_b.txt"), cellList(kCells / 2, kCells));
  for (const char* lane : {"a", "b"}) {
    // Both lanes read the same BAM and differ in their barcode lists. The options repeat those of
    // Dataset::runHapsweep, and must, or the pooled result could not equal that of the single run.
    const RunResult run = testing::runHapsweep({"--chrom", "chr1,chr2", "--minDP", "0", "--maxDP", "1000", "--minTotalDP",
                                                "1", "--maxTotalDP", "100000", "--cmPmb", "20", data->bam, data->vcf,
                                                out(std::string("lane_") + lane + ".txt"), out(std::string("lane_") + lane + "_")});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // Lane b has no chr2 rows at all (its cells have no reads there): rows are aligned by position.
  ASSERT_EQ(readFile(out("lane_b_chr2_snpAnnot.txt")), "POS\tREF\tALT\n");
  const std::string runs = out("runs.tsv");
  writeFile(runs, "# prefix, barcodes, lane\n" + out("lane_a_") + "\t" + out("lane_a.txt") + "\ta\n" + out("lane_b_") +
                      "\t" + out("lane_b.txt") + "\tb\n");
  const RunResult single = runPhase(base(out("single.vcf.gz")));
  ASSERT_EQ(single.status, 0) << single.err;
  // With --runs the list replaces the run prefix and barcode file of each lane, and the first
  // positional word is just the prefix of the new outputs.
  const RunResult pooled = runPhase({"--cmPmb", "20", "--threads", "2", "--runs", runs, out("donor_"), data->vcf,
                                     out("pooled.vcf.gz")});
  ASSERT_EQ(pooled.status, 0) << pooled.err;
  const std::string query = "bcftools query -f '%CHROM %POS %REF %ALT [%GT %PS]\\n' ";
  // Compared without allowing for a flip: pooling must give the same name to each haplotype as the
  // single run does, not merely the same phase.
  EXPECT_EQ(capture(query + out("pooled.vcf.gz")), capture(query + out("single.vcf.gz")));
  EXPECT_EQ(readFile(out("donor_phase_blocks.tsv")), readFile(data->prefix + "phase_blocks.tsv"));
  EXPECT_EQ(readFile(out("donor_phase_summary.txt")), readFile(data->prefix + "phase_summary.txt"));

  struct Bad {
    const char* what;
    std::string list;
    std::string message;
  };
  const std::string a = out("lane_a_") + "\t" + out("lane_a.txt") + "\t";
  // The list is written over the good one, so this has to follow the pooled run. In the last case
  // a second lane with the same prefix but another name passes, and the error is about lane c,
  // measured against the chromosomes found for lane a, the first.
  const std::vector<Bad> bad = {
      {"a lane named twice", a + "a\n" + a + "a\n",
       "hapsweep-phase: run list '" + runs + "' line 2: lane 'a' is named twice\n"},
      {"two fields", out("lane_a_") + "\ta\n",
       "hapsweep-phase: run list '" + runs + "' line 1: 2 fields, not prefix<TAB>barcodeFile<TAB>lane\n"},
      {"a lane without chr2", a + "a\n" + out("lane_a_") + "\t" + out("lane_a.txt") + "\tsame\n" + data->dir / "none_" +
                                  "\t" + out("lane_b.txt") + "\tc\n",
       "hapsweep-phase: lane 'c' has no run of chr1,chr2 under '" + data->dir / "none_" +
           "' that lane 'a' has; give the chromosomes with --chrom\n"},
  };
  for (const Bad& b : bad) {
    writeFile(runs, b.list);
    const RunResult run = runPhase({"--runs", runs, out("bad_"), data->vcf, out("bad.vcf.gz")});
    EXPECT_EQ(run.status, 1) << b.what;
    EXPECT_EQ(run.err, b.message) << b.what;
    EXPECT_FALSE(fs::exists(out("bad.vcf.gz"))) << b.what;
  }
}

// A plain TEST, as these calls end before they read a file and need no Dataset. Help and version
// go to standard output with status 0; a wrong number of words puts the usage on standard error
// with status 1.
TEST(PhaseCommandLine, HelpVersionAndUsage) {
  const RunResult help = runPhase({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("hapsweep-phase [options] <out_prefix> <barcodeFile> <VCF> <phased.vcf.gz>"), std::string::npos);
  const RunResult version = runPhase({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(testing::matchesWhole(version.out, "hapsweep-phase \\S+ \\(htslib [0-9.]+\\S*\\)\n")) << version.out;
  const RunResult usage = runPhase({"only", "two"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err.rfind("  Usage:", 0), 0u) << usage.err;
}

}  // namespace
}  // namespace hapsweep
