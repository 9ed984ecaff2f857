// hapsweep-panel against bcftools on one strain VCF: the same sites, REF
// set to the first parent's allele, the donor's genotypes and phase kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::readFile;
using testing::RunResult;
namespace fs = std::filesystem;

RunResult panel(const std::vector<std::string>& args) { return testing::runProgram(HAPSWEEP_PANEL_BINARY, args); }

// Three samples: A and B inbred, C outbred. One record for each way a site
// can be kept or dropped.
const char* const kStrains =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=10000>\n"
    "##contig=<ID=chr2,length=10000>\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC\n"
    "chr1\t100\trs1\tG\tA\t50\tPASS\t.\tGT:DP\t0/0:5\t1/1:6\t0|1:7\n"  // kept, as it is
    "chr1\t200\t.\tT\tC\t10\tPASS\t.\tGT\t1/1\t0/0\t1|0\n"             // kept, swapped; low QUAL
    "chr1\t300\t.\tT\tC\t60\tLowQual\t.\tGT\t0/0\t1/1\t0/0\n"          // not PASS; C homozygous
    "chr1\t400\t.\tA\tG\t.\t.\t.\tGT\t0/0\t0/0\t0/1\n"                 // the same allele; no QUAL
    "chr1\t500\t.\tA\tG,T\t60\tPASS\t.\tGT\t0/0\t1/1\t1/2\n"           // two ALT alleles
    "chr1\t600\t.\tAT\tA\t60\tPASS\t.\tGT\t0/0\t1/1\t0/1\n"            // an indel
    "chr1\t700\t.\tG\tA\t60\tPASS\t.\tGT\t./.\t1/1\t0/1\n"             // A missing
    "chr1\t800\t.\tG\tA\t60\tPASS\t.\tGT\t0/1\t1/1\t1/1\n"             // A heterozygous
    "chr1\t900\t.\tC\tT\t60\tPASS\t.\tGT\t1|1\t0|0\t0/.\n"             // swapped; C half missing
    "chr2\t100\t.\tC\tG\t60\tPASS\t.\tGT\t0\t1\t0/1\n"                 // haploid parents
    "chr2\t200\t.\tCT\tGA\t60\tPASS\t.\tGT\t0/0\t1/1\t0/1\n"           // an MNP
    "chr2\t300\t.\tA\t<DEL>\t60\tPASS\t.\tGT\t0/0\t1/1\t0/1\n"         // a symbolic allele
    "chr2\t400\t.\tc\tt\t60\tPASS\t.\tGT\t0/0\t1/1\t1/0\n"             // lower case
    "chr2\t500\t.\tA\tN\t60\tPASS\t.\tGT\t0/0\t1/1\t0/1\n";            // N: no SNP for hapsweep

struct Strains : ::testing::Test {
  testing::TempDir dir;
  std::string vcf = dir / "strains.vcf.gz", bcf = dir / "strains.bcf";
  void SetUp() override {
    testing::writeFile(dir / "strains.vcf", kStrains);
    testing::makeVcfGz(dir / "strains.vcf", vcf);
    testing::makeBcf(dir / "strains.vcf", bcf);
  }
  std::string query(const std::string& file, const std::string& format) {
    const std::string out = dir / "query.txt";
    testing::shell("bcftools query -f '" + format + "' '" + file + "' > '" + out + "'");
    return readFile(out);
  }
};

// The sites of bcftools' selection, REF and ALT swapped where A is ALT/ALT.
std::string expectedF1(const std::string& selected) {
  std::istringstream lines(selected);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string chrom, pos, ref, alt, gtA;
    fields >> chrom >> pos >> ref >> alt >> gtA;
    const bool swapped = gtA[0] == '1';
    out += chrom + "\t" + pos + "\t" + (swapped ? alt + "\t" + ref + "\t1" : ref + "\t" + alt + "\t.") + "\t0|1\n";
  }
  return out;
}

TEST_F(Strains, TheF1PanelIsTheSitesBcftoolsSelects) {
  // bcftools counts an N allele as a SNP allele; hapsweep admits only A, C, G and T. bcftools 1.16 given
  // -s and -g in one command stops after this fixture's first record, so the selection is a pipeline.
  const std::string select = "bcftools view -s A,B -Ou ";
  const std::string snps = " | bcftools view -g ^miss -m2 -M2 -v snps -e 'REF=\"N\" || ALT=\"N\"' -Ou";
  // bcftools cannot join two comparisons of samples with ||: one selection per orientation.
  const std::string orientations[] = {"GT[0]=\"RR\" && GT[1]=\"AA\"", "GT[0]=\"AA\" && GT[1]=\"RR\""};
  const struct {
    std::vector<std::string> options;
    std::string filters, quality;  // bcftools' for the same options
  } cases[] = {{{}, "", ""}, {{"--pass-only", "--min-qual", "20"}, "-f PASS ", " && QUAL>=20"}};
  for (const std::string& input : {vcf, bcf}) {
    for (const auto& c : cases) {
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"--parents", "A,B", input, dir / "f1.vcf.gz"});
      const RunResult run = panel(args);
      ASSERT_EQ(run.status, 0) << run.err;
      std::string both = "(";
      for (const std::string& orientation : orientations) {
        both += select + "'" + input + "'" + snps + " | bcftools view " + c.filters + "-i '" + orientation + c.quality +
                "' -Ou | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT[\\t%GT]\\n'; ";
      }
      testing::shell(both + ") | sort -k1,1 -k2,2n > '" + (dir / "ref.txt") + "'");
      const std::string want = expectedF1(readFile(dir / "ref.txt"));
      EXPECT_EQ(query(dir / "f1.vcf.gz", "%CHROM\\t%POS\\t%REF\\t%ALT\\t%INFO/SWAPPED[\\t%GT]\\n"), want) << input;
      EXPECT_TRUE(fs::exists(dir / "f1.vcf.gz.tbi"));
      EXPECT_EQ(query(dir / "f1.vcf.gz", "[%SAMPLE]\\n").substr(0, 3), "F1\n");
    }
  }
  const RunResult all = panel({"--parents", "A,B", vcf, dir / "f1.vcf.gz"});
  EXPECT_EQ(all.err,
            "hapsweep-panel: 14 records read, 5 kept (2 with REF and ALT swapped); dropped: 5 not a biallelic SNP, 1 "
            "with a missing genotype, 2 where a parent is not homozygous, 1 where the parents carry the same allele\n");
  EXPECT_NE(readFile(dir / "f1.vcf.gz").size(), 0u);
  testing::shell("bcftools view -h '" + (dir / "f1.vcf.gz") + "' | grep -q '^##hapsweep-panel=parents A,B: REF is A'");
}

TEST_F(Strains, TheDonorPanelKeepsItsHeterozygousSitesAndPhase) {
  const std::string format = "%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT\\t%QUAL[\\t%GT\\t%DP]\\n";
  for (const std::string& input : {vcf, bcf}) {
    const RunResult run = panel({"--donor", "C", input, dir / "d.vcf.gz"});
    ASSERT_EQ(run.status, 0) << run.err;
    testing::shell("bcftools view -s C -Ou '" + input + "' | bcftools view -g het -m2 -M2 -v snps -Ou | bcftools view -e "
                   "'REF=\"N\" || ALT=\"N\"' -Oz -o '" + (dir / "ref.vcf.gz") + "'");
    EXPECT_EQ(query(dir / "d.vcf.gz", format), query(dir / "ref.vcf.gz", format)) << input;
    EXPECT_NE(query(dir / "d.vcf.gz", format).find("0|1"), std::string::npos);
  }
}

TEST_F(Strains, BadRequestsEndWithOneLineAndLeaveNoPanel) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--parents", "A,Z", vcf, dir / "p.vcf.gz"}, 1,
       "hapsweep-panel: " + vcf + ": no sample named 'Z'; its samples: A, B, C\n"},
      {{"--parents", "A", vcf, dir / "p.vcf.gz"}, 1, "hapsweep-panel: --parents 'A': give two sample names, A,B\n"},
      {{"--donor", "C", "--min-qual", "x", vcf, dir / "p.vcf.gz"}, 1, "hapsweep-panel: --min-qual 'x': not a number\n"},
      {{"--donor", "C", dir / "none.vcf.gz", dir / "p.vcf.gz"}, 1,
       "hapsweep-panel: " + dir / "none.vcf.gz" + ": cannot open: No such file or directory\n"},
      {{"--donor", "C", vcf, dir / "nodir/p.vcf.gz"}, 1,
       "hapsweep-panel: " + dir / "nodir/p.vcf.gz" + ": cannot create: No such file or directory\n"},
      {{vcf, dir / "p.vcf.gz"}, 1,
       "  Usage:\n      hapsweep-panel [options] --parents <A,B> <VCF> <out.vcf.gz>\n      hapsweep-panel [options] "
       "--donor <S> <VCF> <out.vcf.gz>\n      hapsweep-panel (-h | --help | --version)\n"},
  };
  for (const auto& c : cases) {
    const RunResult run = panel(c.args);
    EXPECT_EQ(run.status, c.status) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(fs::exists(dir / "p.vcf.gz"));
  }
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
  const RunResult version = panel({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(testing::matchesWhole(version.out, "hapsweep-panel " HAPSWEEP_VERSION " \\(htslib [^ ()]+\\)\n")) << version.out;
  EXPECT_NE(panel({"-h"}).out.find("--parents <A,B>"), std::string::npos);
}

// The panel feeds hapsweep: one sample, heterozygous everywhere, so hapsweep has nothing to warn of.
TEST_F(Strains, HapsweepTakesThePanelWithoutAWarning) {
  ASSERT_EQ(panel({"--parents", "A,B", vcf, dir / "f1.vcf.gz"}).status, 0);
  testing::makeBam(testing::fixture("tiny.sam"), dir / "tiny.bam");
  const RunResult run = testing::runHapsweep({"--chrom", "chr1", "--sample", "F1", dir / "tiny.bam", dir / "f1.vcf.gz",
                                              testing::fixture("tiny_barcodes.txt"), dir / "o_"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace hapsweep
