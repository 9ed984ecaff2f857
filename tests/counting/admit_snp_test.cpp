// Which records become rows and which cells get entries, end to end on the
// read-filter fixture: every record sits on its one SNP at chr1:201, where
// the listed cells have (REF A, ALT G) counts C1 (1,1), C2 (1,3), C3 (1,2)
// and Q (1,0), plus one T read of C2; 11 counted reads in all.
#include <gtest/gtest.h>

#include "counting/admit_snp.hpp"
#include "inputs/hts_handles.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::readFile;
using testing::TempDir;

const std::string kBanner = "%%MatrixMarket matrix coordinate integer general\n";
// The SNP, its lower-case twin (the same reads, written as the VCF has it)
// and the C/T record; the records that are no SNP leave no trace.
const std::string kThreeRows = "POS\tREF\tALT\n201\tA\tG\n201\ta\tg\n201\tC\tT\n";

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

TEST_F(Admission, OnlySnpsBecomeRowsAndLowerCaseAllelesCountTheirReads) {
  std::string out = run({});
  EXPECT_EQ(readFile(out + "_snpAnnot.txt"), kThreeRows);
  // Depth 1 (Q, and every cell of the C/T row) is not above minDP 1.
  EXPECT_EQ(readFile(out + "_totalCount.mtx").substr(kBanner.size(), 7), "3 4 6  ");
  EXPECT_EQ(body(readFile(out + "_totalCount.mtx")), "1 1 2\n1 2 4\n1 3 3\n2 1 2\n2 2 4\n2 3 3\n");
  EXPECT_EQ(body(readFile(out + "_altCount.mtx")), "1 1 1\n1 2 3\n1 3 2\n2 1 1\n2 2 3\n2 3 2\n");
}

TEST_F(Admission, PerCellWindowIsOpenAtBothEnds) {
  EXPECT_EQ(body(readFile(run({"--maxDP", "4"}) + "_totalCount.mtx")), "1 1 2\n1 3 3\n2 1 2\n2 3 3\n");
  EXPECT_EQ(body(readFile(run({"--minDP", "2", "--maxDP", "4"}) + "_totalCount.mtx")), "1 3 3\n2 3 3\n");
  std::string none = run({"--minDP", "3", "--maxDP", "4"});
  EXPECT_EQ(readFile(none + "_totalCount.mtx").substr(kBanner.size(), 7), "3 4 0  ");
  EXPECT_EQ(readFile(none + "_snpAnnot.txt"), kThreeRows);
}

TEST_F(Admission, NegativeMinDPGivesEntriesOfZeroAndNodesAtOnePosition) {
  std::string out = run({"--minDP", "-1"});
  // Row 3 (C/T): only C2's T read shows an allele; the other cells' reads
  // show neither, so their entries hold 0.
  std::string totals = body(readFile(out + "_totalCount.mtx"));
  EXPECT_NE(totals.find("3 1 0\n3 2 1\n3 3 0\n3 4 0\n"), std::string::npos) << totals;
  EXPECT_NE(body(readFile(out + "_altCount.mtx")).find("3 1 0\n3 2 1\n3 3 0\n3 4 0\n"), std::string::npos);
  // Every count entry has its decoded state, several per cell at one POS.
  std::string vi = readFile(out + "_vi.mtx");
  EXPECT_EQ(vi.substr(kBanner.size(), 8), "3 4 12  ");
  EXPECT_EQ(std::count(vi.begin(), vi.end(), '\n'), 2 + 12);
}

TEST_F(Admission, TotalDepthWindowIsClosed) {
  EXPECT_EQ(readFile(run({"--minTotalDP", "11", "--maxTotalDP", "11"}) + "_snpAnnot.txt"), kThreeRows);
  EXPECT_EQ(readFile(run({"--minTotalDP", "12"}) + "_snpAnnot.txt"), "POS\tREF\tALT\n");
  EXPECT_EQ(readFile(run({"--maxTotalDP", "10"}) + "_snpAnnot.txt"), "POS\tREF\tALT\n");
}

// The admission rule on records as htslib parses them from VCF text.
TEST(SnpBases, OnlyOneBaseAgainstOneOtherBaseIsASnp) {
  const std::string header =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n##ALT=<ID=DEL,Description=\"Deletion\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  struct Case {
    const char* name;
    const char* alleles;  // REF, a tab, ALT
    const char* bases;    // read bases REF, ALT and the annotation's letters; "" when no SNP
  } cases[] = {
      {"SNP", "A\tG", "AGAG"},
      {"lower-case SNP", "c\tt", "CTct"},
      {"mixed case", "g\tA", "GAgA"},
      {"deletion", "AT\tA", ""},
      {"insertion", "A\tAT", ""},
      {"MNP", "AC\tGT", ""},
      {"symbolic ALT", "A\t<DEL>", ""},
      {"breakend ALT", "A\tA[chr1:500[", ""},
      {"N as REF", "N\tA", ""},
      {"N as ALT", "A\tN", ""},
      {"IUPAC code", "A\tR", ""},
      {"two ALTs", "A\tG,T", ""},
      {"no ALT", "A\t.", ""},
      {"ALT equal to REF, other case", "A\ta", ""},
      {"spanning deletion", "A\t*", ""},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir / "one.vcf";
    testing::writeFile(path, header + "chr1\t100\t.\t" + c.alleles + "\t.\tPASS\t.\n");
    HtsFile file(hts_open(path.c_str(), "r"));
    BcfHeader hdr(bcf_hdr_read(file.get()));
    BcfRecord record(bcf_init());
    ASSERT_EQ(bcf_read(file.get(), hdr.get(), record.get()), 0) << c.name;
    bcf_unpack(record.get(), BCF_UN_STR);
    auto bases = snpBases(*record);
    std::string got = bases ? std::string{bases->ref, bases->alt, bases->refText, bases->altText} : "";
    EXPECT_EQ(got, c.bases) << c.name;
  }
}

// A BCF record may hold an empty allele, which VCF text cannot: no SNP.
TEST(SnpBases, AnEmptyAlleleIsNoSnp) {
  BcfRecord record(bcf_init());
  bcf_hdr_t* hdr = bcf_hdr_init("w");
  BcfHeader owner(hdr);
  bcf_hdr_append(hdr, "##contig=<ID=chr1,length=1000>");
  ASSERT_EQ(bcf_hdr_sync(hdr), 0);
  for (const char* alleles : {",A", "A,"}) {
    ASSERT_EQ(bcf_update_alleles_str(hdr, record.get(), alleles), 0);
    EXPECT_EQ(record->n_allele, 2);
    EXPECT_FALSE(snpBases(*record)) << alleles;
  }
}

}  // namespace
}  // namespace hapsweep
