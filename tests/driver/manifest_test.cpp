// The run's manifest and the warnings about inputs that do not match, end
// to end through the built program on the tiny fixture, its inputs changed
// by samtools, bcftools and sed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output/run_manifest.hpp"
#include "runfiles/run_manifest.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::readFile;
using testing::RunResult;
using testing::writeFile;
using Words = std::vector<std::string>;
namespace fs = std::filesystem;

// Drives the built program over small BAM, VCF and barcode inputs and checks what a run leaves
// behind: exit status, standard error, the manifest and the per-chromosome files. The BAM and VCF
// are built from text fixtures in a fresh temporary directory for each test, and run() adds the
// input paths and an output prefix to a test's options. A test then reads the manifest back with
// readRunManifest and compares it with counts taken from the matrices and annotation files, or
// compares the files of two runs byte for byte. Variants of the inputs must be built and indexed
// before the run that names them.
struct Tiny : ::testing::Test {
  testing::TempDir dir;
  // These paths are formed from dir in the initialisers, and members are initialised in
  // declaration order, so dir has to stay declared above them.
  std::string bam = dir / "tiny.bam", vcf = dir / "tiny.vcf.gz", barcodes = testing::fixture("tiny_barcodes.txt");
  void SetUp() override {
    testing::makeBam(testing::fixture("tiny.sam"), bam);
    testing::makeVcfGz(testing::fixture("tiny.vcf"), vcf);
  }
  // An empty path argument selects the fixture's own file, so a test names just the input it
  // replaces. The options are taken by value: the paths appended here do not reach the caller's
  // list, which some tests use again for a later run.
  RunResult run(Words options, const std::string& prefix, const std::string& useBam = "", const std::string& useVcf = "",
                const std::string& useBarcodes = "") {
    // The positional order is BAM, VCF, barcode list, prefix, all after the options. The manifest
    // test expects the same order in the recorded command line.
    options.insert(options.end(), {useBam.empty() ? bam : useBam, useVcf.empty() ? vcf : useVcf,
                                   useBarcodes.empty() ? barcodes : useBarcodes, prefix});
    return testing::runHapsweep(options);
  }
};

int64_t lineCount(const std::string& path) {
  const std::string text = readFile(path);
  // Counts newline characters, so a last line without one would not be counted.
  return std::count(text.begin(), text.end(), '\n');
}

// The size line of a finished matrix, as three numbers.
std::vector<int64_t> sizeOf(const std::string& matrix) {
  // The size line is taken to start at byte 49, so a change in the length of the matrix header has
  // to be carried over here. A file shorter than that makes substr throw, which fails the test.
  std::istringstream line(readFile(matrix).substr(49, 50));
  std::vector<int64_t> numbers(3);
  // Callers use the first number as the rows and the third as the entries; the second is read to
  // get past it.
  line >> numbers[0] >> numbers[1] >> numbers[2];
  return numbers;
}

// The distinct columns of a count matrix's entries.
int64_t columnsWithEntries(const std::string& matrix) {
  std::istringstream text(readFile(matrix));
  std::string line;
  std::set<int64_t> columns;
  for (int i = 0; std::getline(text, line); ++i) {
    // Entries start on the third line. Were the size line let through, its second number would
    // enter the set as if it were a column.
    if (i < 2) continue;
    std::istringstream entry(line);
    int64_t row = 0, column = 0;
    entry >> row >> column;
    // The set holds a column once however many rows it has entries in, which makes its size
    // comparable with the manifest's cellsWithEntries.
    columns.insert(column);
  }
  return static_cast<int64_t>(columns.size());
}

TEST_F(Tiny, TheManifestDescribesTheRunAndAgreesWithItsFiles) {
  const std::string prefix = dir / "m_";
  // The options mix several spellings on purpose of coverage: single dashes, a value after a space
  // and a value after an equals sign. The command line must come back word for word, while the
  // settings must hold the parsed values, such as 5 from -cmPmb=5.
  const RunResult result = run({"-MQ", "30", "-CHR", "chr1,chr2", "-cmPmb=5", "--threads", "0"}, prefix);
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(result.out.starts_with("min mapq 30 min base qual 13\n")) << result.out;
  // Python's reader is the referee for the JSON itself.
  testing::shell("python3 -c 'import json, sys; json.load(open(sys.argv[1]))' '" + prefix + "run.json'");
  const auto manifest = readRunManifest(prefix);
  // Everything below dereferences the manifest, so an unreadable one has to end the test here.
  ASSERT_TRUE(manifest);
  const RunManifest& m = *manifest;
  EXPECT_EQ(m.format, "hapsweep-run 1");
  EXPECT_EQ(m.program, "hapsweep");
  EXPECT_EQ(m.version, HAPSWEEP_VERSION);
  EXPECT_EQ(m.status, "finished");
  EXPECT_FALSE(m.failure);
  EXPECT_EQ(m.commandLine, (Words{"hapsweep", "-MQ", "30", "-CHR", "chr1,chr2", "-cmPmb=5", "--threads", "0", bam, vcf,
                                  barcodes, prefix}));
  EXPECT_EQ(m.settings.minMAPQ, 30);
  EXPECT_EQ(m.settings.threads, 0);
  // This option is not on the command line above, so the manifest must also record values that the
  // run took by default.
  EXPECT_EQ(m.settings.maxDP, 10);
  EXPECT_EQ(m.settings.cmPmb, 5);
  EXPECT_EQ(m.settings.chrom, (Words{"chr1", "chr2"}));
  EXPECT_FALSE(m.settings.chrName);
  EXPECT_FALSE(m.settings.sample);
  EXPECT_EQ(m.bam.path, std::filesystem::absolute(bam).string());
  EXPECT_EQ(m.bam.size, static_cast<int64_t>(std::filesystem::file_size(bam)));
  EXPECT_EQ(m.barcodes.path, barcodes);
  EXPECT_EQ(m.cells, 3);
  // Just the form is checked: the prefix and sixteen lower-case hexadecimal digits. The checksum's
  // value is not compared with anything.
  EXPECT_TRUE(testing::matchesWhole(m.checksum, "fnv1a64:[0-9a-f]{16}")) << m.checksum;
  ASSERT_EQ(m.chromosomes.size(), 2u);
  const std::map<std::string, int64_t> records = {{"chr1", 8}, {"chr2", 3}};
  for (const ChromosomeCounts& c : m.chromosomes) {
    EXPECT_TRUE(c.finished) << c.name;
    // The lookup with at() throws for a chromosome name outside the table, so an unexpected name
    // fails the test instead of comparing with zero.
    EXPECT_EQ(c.snpRecords, records.at(c.name));
    const std::vector<int64_t> size = sizeOf(prefix + c.name + "_totalCount.mtx");
    EXPECT_EQ(c.rows, size[0]) << c.name;
    // The annotation file has a header line above its rows: 8 rows make 9 newlines, and 9 - 1 = 8.
    EXPECT_EQ(c.rows, lineCount(prefix + c.name + "_snpAnnot.txt") - 1) << c.name;
    EXPECT_EQ(c.entries, size[2]) << c.name;
    EXPECT_EQ(c.cellsWithEntries, columnsWithEntries(prefix + c.name + "_totalCount.mtx")) << c.name;
    // Each SNP record must be accounted for once, as a row or under one of the two drop counts. A
    // record counted under both, or under neither, breaks this sum.
    EXPECT_EQ(c.rows + c.droppedMinTotalDP + c.droppedMaxTotalDP, c.snpRecords) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(prefix + "run.json.tmp." + std::to_string(0)));
}

// Each depth window's drops: every SNP of chr1 has reads, none more than 30.
TEST_F(Tiny, TheManifestCountsWhatEachDepthWindowDrops) {
  // With a window of 1000 to 2000, totals of at most 30 fall below the minimum, so all 8 count as
  // droppedMin. With -5 to -1, totals of 1 to 30 pass the minimum but exceed the maximum, so all 8
  // count as droppedMax.
  const struct {
    Words options;
    int64_t rows, droppedMin, droppedMax;
  } cases[] = {
      {{}, 8, 0, 0},
      {{"--minTotalDP", "1000", "--maxTotalDP", "2000"}, 0, 8, 0},
      {{"--minTotalDP", "-5", "--maxTotalDP", "-1"}, 0, 0, 8},
  };
  int n = 0;
  for (const auto& c : cases) {
    Words options = c.options;
    options.insert(options.end(), {"--chrom", "chr1"});
    // The counter advances here, after its value went into the prefix: a failure message ending in
    // 1 belongs to the run with prefix w0_.
    const std::string prefix = dir / ("w" + std::to_string(n++) + "_");
    ASSERT_EQ(run(options, prefix).status, 0);
    // The counts are copied because the manifest is a temporary that ends with this statement; a
    // reference into its chromosomes would dangle.
    const ChromosomeCounts counts = readRunManifest(prefix)->chromosomes.at(0);
    EXPECT_EQ(counts.rows, c.rows) << n;
    EXPECT_EQ(counts.droppedMinTotalDP, c.droppedMin) << n;
    EXPECT_EQ(counts.droppedMaxTotalDP, c.droppedMax) << n;
  }
}

// Inputs that match nothing still run to status 0 with their files; one
// line each on standard error names what does not match and the fix.
TEST_F(Tiny, InputsThatDoNotMatchAreNamedWithTheirFix) {
  const std::string sam = testing::fixture("tiny.sam");
  // The VCF's contigs without "chr".
  testing::shell("printf 'chr1 1\\nchr2 2\\n' > '" + (dir / "rename.txt") + "' && bcftools annotate --rename-chrs '" +
                 (dir / "rename.txt") + "' -Oz -o '" + (dir / "plain.vcf.gz") + "' '" + vcf + "' && tabix -p vcf '" +
                 (dir / "plain.vcf.gz") + "'");
  // The BAM's barcodes without their "-1".
  testing::shell("sed 's/CB:Z:\\([ACGT]*\\)-1/CB:Z:\\1/' '" + sam + "' > '" + (dir / "bare.sam") + "'");
  testing::makeBam(dir / "bare.sam", dir / "bare.bam");
  writeFile(dir / "bare_barcodes.txt", "AAAC\nAAAG\nAACC\n");
  // These barcodes already end in "-1" like the BAM's, so neither adding nor removing a suffix can
  // explain the mismatch, and the warning has to ask about the list itself.
  writeFile(dir / "other_barcodes.txt", "TTTT-1\nGGGG-1\n");
  // chr2 renamed chr20: a contig the default list leaves out.
  testing::shell("sed 's/chr2/chr20/g' '" + sam + "' > '" + (dir / "chr20.sam") + "'");
  testing::makeBam(dir / "chr20.sam", dir / "chr20.bam");
  // A BAM changed after it was indexed.
  fs::copy_file(bam, dir / "stale.bam");
  fs::copy_file(bam + ".bai", dir / "stale.bam.bai");
  // The copied index is written after the copied BAM and would count as the newer file. Moving the
  // BAM's time an hour past the original's reverses that order without changing a byte of either.
  fs::last_write_time(dir / "stale.bam", fs::last_write_time(bam) + std::chrono::hours(1));
  const std::string w = "hapsweep: warning: ";
  // Empty paths fall back to the fixture's files through run(), so each case varies one input or
  // the options. In the patterns, [^\n]* keeps a gap within one line, so it cannot swallow a
  // second warning.
  const struct {
    const char* name;
    Words options;
    std::string bam, vcf, barcodes;
    std::string err;  // a regular expression for the whole of standard error
  } cases[] = {
      {"VCF contigs without chr", {"--chrom", "chr1,chr2"}, "", dir / "plain.vcf.gz", "",
       w + "chromosome \"chr1\" has [0-9]+ reads in the BAM but no record in the VCF, whose contigs are \"1\", \"2\": "
           "the VCF names it \"1\": rename the VCF's contigs to the BAM's \\(bcftools annotate --rename-chrs FILE, "
           "with lines \"1 chr1\"\\)\n" +
           w + "chromosome \"chr2\" has [0-9]+ reads [^\n]*the VCF names it \"2\"[^\n]*\n"},
      {"list without the BAM's -1 suffix", {"--chrom", "chr1,chr2"}, "", "", dir / "bare_barcodes.txt",
       w + "no read over the SNPs of any chromosome \\(\"chr1\", \"chr2\"\\) carries a barcode of [^ ]*bare_barcodes.txt "
           "\\(3 cells, such as \"AAAC\"\\); CB values seen: [^\n]*: the BAM's values carry a \"-1\" suffix that the "
           "list lacks: add it to the list: sed 's/\\$/-1/' [^ ]*bare_barcodes.txt > barcodes-1.tsv\n"},
      {"BAM without the list's -1 suffix", {"--chrom", "chr1"}, dir / "bare.bam", "", "",
       w + "no read over the SNPs of chromosome \"chr1\" carries a barcode of [^\n]*: the list's barcodes carry a "
           "\"-1\" suffix that the BAM's values lack: take it off: sed 's/-1\\$//' [^ ]*tiny_barcodes.txt > "
           "barcodes.tsv\n"},
      {"a list of other cells", {"--chrom", "chr1"}, "", "", dir / "other_barcodes.txt",
       w + "no read [^\n]*: no suffix or prefix makes them match: is [^ ]*other_barcodes.txt the barcode list of "
           "this BAM\\?\n"},
      {"a contig the default list leaves out", {"--chrName", "chr"}, dir / "chr20.bam", "", "",
       "(" + w + "chromosome \"chr[0-9XY]+\" is not in the BAM header\n)+" + w +
           "the BAM has reads on 1 contig that the default chromosome list leaves out: \"chr20\": to sweep them, "
           "name the chromosomes with --chrom \\(separated by commas\\)\n"},
      {"an index older than its BAM", {"--chrom", "chr1,chr2"}, dir / "stale.bam", "", "",
       w + "the index [^ ]*stale.bam.bai is older than [^ ]*stale.bam: if the file changed after it was indexed, "
           "index it again: samtools index [^ ]*stale.bam\n"},
      {"everything matches", {"--chrom", "chr1,chr2"}, "", "", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string prefix = dir / ("x" + std::to_string(n++) + "_");
    const RunResult result = run(c.options, prefix, c.bam, c.vcf, c.barcodes);
    EXPECT_EQ(result.status, 0) << c.name;
    // regex_match has to cover the whole text, so an additional warning line fails a case just as
    // an absent one does.
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << c.name << ":\n" << result.err;
    EXPECT_EQ(readRunManifest(prefix)->status, "finished") << c.name;
  }
}

// A strain VCF: genotype columns of two samples. --sample keeps exactly the
// records where its sample is heterozygous: the run equals, file for file,
// one on the records that bcftools keeps for that sample.
TEST_F(Tiny, SampleKeepsExactlyItsHeterozygousSites) {
  const std::string text = readFile(testing::fixture("tiny.vcf"));
  // One row per record in file order, donor first, then other. Donor is heterozygous in five rows
  // (0/1, 1|0, 0|1, 0/1, 1/0); the other six are 0/0, 1/1 twice, ./., the half-called 0/. and the
  // single-allele 0.
  const char* genotypes[][2] = {{"0/1", "0/0"}, {"1|0", "1/1"}, {"0/0", "0/1"}, {"1/1", "0|1"}, {"./.", "0/1"},
                                {"0/.", "1/0"}, {"0|1", "./."}, {"1/1", "1/1"}, {"0/1", "0/1"}, {"0", "0/1"},
                                {"1/0", "0/0"}};
  std::string strains;
  std::istringstream lines(text);
  std::string line;
  size_t record = 0;
  while (std::getline(lines, line)) {
    // Tested before the single "#", which these lines also start with; in the other order each of
    // them would get sample columns.
    if (line.starts_with("##")) {
      strains += line + "\n";
    } else if (line.starts_with("#")) {
      // The GT definition goes in just above the column line, because VCF meta lines must precede
      // it.
      strains += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n" + line + "\tFORMAT\tdonor\tother\n";
    } else {
      strains += line + "\tGT\t" + genotypes[record][0] + "\t" + genotypes[record][1] + "\n";
      ++record;
    }
  }
  // A fixture with another number of records would shift or leave over genotypes, and the count of
  // 6 of 11 further down would no longer hold.
  ASSERT_EQ(record, std::size(genotypes));
  writeFile(dir / "strains.vcf", strains);
  testing::makeVcfGz(dir / "strains.vcf", dir / "strains.vcf.gz");
  testing::makeBcf(dir / "strains.vcf", dir / "strains.bcf");
  // The reference comes from another program, so the comparison does not rest on this program's
  // own reading of genotypes. Selecting donor matters for the filter too: with both samples
  // present, a heterozygous call in the other one would also keep a record.
  testing::shell("bcftools view -s donor -g het -Oz -o '" + (dir / "donor_het.vcf.gz") + "' '" + (dir / "strains.vcf.gz") +
                 "' && tabix -p vcf '" + (dir / "donor_het.vcf.gz") + "'");
  // The reference run and both --sample runs share these options, so a difference between their
  // files comes from the choice of records.
  const Words chroms = {"--chrom", "chr1,chr2", "--minTotalDP", "0"};
  ASSERT_EQ(run(chroms, dir / "ref_", "", dir / "donor_het.vcf.gz").status, 0);
  for (const std::string& input : {dir / "strains.vcf.gz", dir / "strains.bcf"}) {
    Words options = chroms;
    options.insert(options.end(), {"--sample", "donor"});
    // Both input formats write to the same prefix, so the files have to be compared inside the
    // loop, before the next run replaces them.
    const RunResult result = run(options, dir / "s_", "", input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "") << input;
    for (const char* chrom : {"chr1", "chr2"}) {
      const auto files = testing::outputFiles(dir / "s_", chrom), reference = testing::outputFiles(dir / "ref_", chrom);
      // Files are paired by index, which relies on outputFiles listing them in the same order for
      // both prefixes.
      for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(readFile(files[i]), readFile(reference[i])) << files[i];
    }
    EXPECT_EQ(readRunManifest(dir / "s_")->settings.sample, "donor");
  }

  // Without --sample every record counts, and the line says so; a name the VCF lacks ends the run.
  const RunResult all = run(chroms, dir / "a_", "", dir / "strains.vcf.gz");
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err,
            "hapsweep: warning: the VCF has 2 sample columns (\"donor\", \"other\") and --sample was not given: every "
            "SNP record counts, also where the donor is homozygous: give --sample with the donor's name to keep only "
            "its heterozygous sites\n");
  Words missing = chroms;
  missing.insert(missing.end(), {"--sample", "nobody"});
  const RunResult none = run(missing, dir / "n_", "", dir / "strains.vcf.gz");
  // An unknown sample is an error with status 1, unlike the mismatches above, which warn and still
  // finish with status 0.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "hapsweep: [vcf] --sample nobody: " + (dir / "strains.vcf.gz") +
                          " has no such sample; its samples: donor, other\n");

  // One sample: the warning counts the records where it is not heterozygous.
  testing::shell("bcftools view -s donor -Oz -o '" + (dir / "donor.vcf.gz") + "' '" + (dir / "strains.vcf.gz") +
                 "' && tabix -p vcf '" + (dir / "donor.vcf.gz") + "'");
  const RunResult one = run(chroms, dir / "o_", "", dir / "donor.vcf.gz");
  // Donor's calls in the table give the number: 11 records less 5 heterozygous ones leaves 6.
  // Half-called, uncalled and single-allele genotypes are on the not-heterozygous side.
  EXPECT_EQ(one.err,
            "hapsweep: warning: 6 of 11 SNP records are not heterozygous in the VCF's sample \"donor\" but were "
            "counted: give --sample donor to keep only its heterozygous sites\n");
}

// A contig whose name holds ':' is named in --chrom as the header has it,
// or in htslib's braces, with or without a range.
TEST_F(Tiny, AContigNameWithAColonCanBeSwept) {
  // The name is replaced throughout, in the header and in the reads, as the two have to agree for
  // the BAM to be built.
  testing::shell("sed 's/chr2/chr2:alt/g' '" + testing::fixture("tiny.sam") + "' > '" + (dir / "colon.sam") + "'");
  testing::shell("sed 's/chr2/chr2:alt/g' '" + testing::fixture("tiny.vcf") + "' > '" + (dir / "colon.vcf") + "'");
  testing::makeBam(dir / "colon.sam", dir / "colon.bam");
  testing::makeVcfGz(dir / "colon.vcf", dir / "colon.vcf.gz");
  testing::makeBcf(dir / "colon.vcf", dir / "colon.bcf");
  // The same data under the plain name is the reference; renaming a contig must not change its
  // rows or counts.
  ASSERT_EQ(run({"--chrom", "chr2"}, dir / "plain_").status, 0);
  const std::string rows = readFile(dir / "plain_chr2_snpAnnot.txt");
  // The rows up to position 700.
  std::string rangeRows;
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) {
    // The header test comes first so that stoll, which throws on text without a number, is not
    // given the header line. Position 700 itself is kept, as the range 1-700 includes its end.
    if (line.starts_with("POS") || std::stoll(line) <= 700) rangeRows += line + "\n";
  }
  // If no row lay beyond 700, the range would select everything and its comparison below could not
  // show that it was applied.
  ASSERT_NE(rangeRows, rows);
  ASSERT_GE(lineCount(dir / "plain_chr2_snpAnnot.txt"), 2);  // rows to compare
  for (const std::string& variants : {dir / "colon.vcf.gz", dir / "colon.bcf"}) {
    // Unbraced, chr2:alt has to be taken as a whole name and not as a range on chr2; with braces
    // the name ends at the closing one, and what follows is the range. Three list items make three
    // sets of files, each named by the item as typed.
    const RunResult result = run({"--chrom", "chr2:alt,{chr2:alt},{chr2:alt}:1-700"}, dir / "c_", dir / "colon.bam", variants);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "") << variants;
    EXPECT_EQ(readFile(dir / "c_chr2:alt_snpAnnot.txt"), rows) << variants;
    EXPECT_EQ(readFile(dir / "c_{chr2:alt}_snpAnnot.txt"), rows) << variants;
    EXPECT_EQ(readFile(dir / "c_{chr2:alt}:1-700_snpAnnot.txt"), rangeRows) << variants;
    EXPECT_EQ(readFile(dir / "c_chr2:alt_totalCount.mtx"), readFile(dir / "plain_chr2_totalCount.mtx")) << variants;
  }
}

}  // namespace
}  // namespace hapsweep
