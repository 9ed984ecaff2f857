// Every bad input and system fault that a run can meet, end to end through
// the built program: the report on standard error, the exit status, and the
// state of every output file afterwards. Damaged inputs are made here from
// the text fixtures: a BGZF block is damaged by inverting bytes in the
// middle of its deflate data, a file is cut short by dropping its tail.
#include <gtest/gtest.h>

#include <htslib/bgzf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <tuple>

#include "inputs/hts_handles.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::bgzfBlocks;
using testing::Block;
using testing::fixture;
using testing::readFile;
using testing::RunResult;
using testing::TempDir;
using testing::withDamagedBlock;
using testing::writeFile;

const std::string kBlankSizeLine(50, ' ');

// The BGZF block of `bam` in which the first read of `contig` starts.
size_t blockOfFirstRead(const std::string& bam, const std::string& contig) {
  HtsFile file(hts_open(bam.c_str(), "r"));
  SamHeader header(file ? sam_hdr_read(file.get()) : nullptr);
  BamRecord read(bam_init1());
  if (!header) {
    ADD_FAILURE() << "cannot read " << bam;
    return 0;
  }
  int tid = sam_hdr_name2tid(header.get(), contig.c_str());
  std::vector<Block> blocks = bgzfBlocks(readFile(bam));
  for (;;) {
    int64_t at = bgzf_tell(file->fp.bgzf);
    if (sam_read1(file.get(), header.get(), read.get()) < 0) break;
    if (read->core.tid != tid) continue;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].offset == static_cast<size_t>(at >> 16)) return i;
    }
  }
  ADD_FAILURE() << "no read of " << contig << " in " << bam;
  return 0;
}

// An xz-compressed copy: a compression that htslib recognises but whose
// text its line reader cannot read.
void xz(const std::string& from, const std::string& to) {
  const std::string script =
      "import lzma, sys; sys.stdout.buffer.write(lzma.compress(open(sys.argv[1], \"rb\").read()))";
  testing::shell("python3 -c '" + script + "' '" + from + "' > '" + to + "'");
}

void copyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
  // Longest names first, so that no name takes the start of a longer one.
  std::vector<std::pair<std::string, std::string>> ordered(values.begin(), values.end());
  std::sort(ordered.begin(), ordered.end(), [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [key, value] : ordered) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

bool hasSizeLine(const std::string& matrixPath) {
  std::string text = readFile(matrixPath);
  return text.size() >= 100 && text.substr(49, 50) != kBlankSizeLine;
}

// How the program is started for a row.
enum class Launch {
  direct,
  // The BGZF reader of htslib 1.16 leaks the thread pool's result of a block
  // that fails to inflate on a worker thread; leak checking of a sanitizer
  // build is switched off for such a child, everything else stays checked.
  htslibLeaksBadBlock,
  // The largest file the child may write is 200 bytes (RLIMIT_FSIZE), with
  // SIGXFSZ ignored, so a write beyond it fails with EFBIG.
  fileSizeLimit,
  // The output prefix lies on a tmpfs of nine pages, mounted in a private
  // mount namespace; the files are copied out when the child has ended.
  fullDisk,
  // The child runs as an unprivileged user, so that a directory of mode
  // 0555 refuses it even when the tests run as root.
  unprivileged,
};

struct FaultRow {
  const char* name;
  // The command line, split at blanks; @-names stand for the inputs made
  // below, @OUT for the row's own output prefix.
  const char* command;
  int status;
  std::string err;  // exact standard error, @-names replaced; a leading '^' makes it a regular expression
  std::vector<std::string> complete{};         // chromosomes whose five files equal those of a clean run
  std::vector<std::string> unfinished{};       // chromosomes whose files exist, their matrices without size line
  std::map<std::string, std::string> sizes{};  // chromosome -> dimension text of its finished matrices
  std::optional<std::string> out{};            // exact standard output
  Launch launch = Launch::direct;
};

std::vector<std::string> words(const std::string& command) {
  std::vector<std::string> split;
  for (size_t at = 0; at < command.size();) {
    size_t blank = std::min(command.find(' ', at), command.size());
    split.push_back(command.substr(at, blank - at));
    at = blank + 1;
  }
  return split;
}

struct Scene {
  TempDir dir;
  std::map<std::string, std::string> inputs;
  std::string reference;  // prefix of a clean run over chr1 and chr2
  std::optional<std::string> fullDiskSkipped, unprivilegedSkipped;  // why a launch cannot be made here

  std::string operator/(const std::string& name) const { return dir / name; }

  void makeAlignmentInputs() {
    std::string bam = dir / "tiny.bam";
    testing::makeBam(fixture("tiny.sam"), bam);
    std::string bytes = readFile(bam);
    inputs["@BAM"] = bam;

    inputs["@CUTBAM"] = dir / "cut.bam";
    writeFile(inputs["@CUTBAM"], bytes.substr(0, bytes.size() / 2));
    copyFile(bam + ".bai", inputs["@CUTBAM"] + ".bai");

    // The two contigs written apart and joined block by block, so that
    // chr2's reads start a block of their own; then the block of the first
    // reads of each contig damaged.
    std::string split = dir / "split.bam";
    testing::shell("samtools view -b -o '" + (dir / "chr1.bam") + "' '" + bam + "' chr1 && samtools view -b -o '" +
                   (dir / "chr2.bam") + "' '" + bam + "' chr2 && samtools cat -o '" + split + "' '" +
                   (dir / "chr1.bam") + "' '" + (dir / "chr2.bam") + "' && samtools index '" + split + "'");
    for (auto [name, contig] : {std::pair{"@BADCHR1BAM", "chr1"}, std::pair{"@BADCHR2BAM", "chr2"}}) {
      inputs[name] = dir / (std::string(name + 1) + ".bam");
      writeFile(inputs[name], withDamagedBlock(readFile(split), blockOfFirstRead(split, contig)));
      copyFile(split + ".bai", inputs[name] + ".bai");
    }

    inputs["@NIBAM"] = dir / "noindex.bam";
    testing::shell("samtools view -b -o '" + inputs["@NIBAM"] + "' '" + fixture("tiny.sam") + "'");
    inputs["@TEXTBAM"] = dir / "text.bam";
    writeFile(inputs["@TEXTBAM"], "this is a text file, not alignments\n");
    inputs["@EMPTY"] = dir / "empty.bam";
    writeFile(inputs["@EMPTY"], "");
    inputs["@XZSAM"] = dir / "tiny.sam.xz";
    xz(fixture("tiny.sam"), inputs["@XZSAM"]);
  }

  void makeVariantInputs() {
    std::string vcfText = readFile(fixture("tiny.vcf"));
    inputs["@VCF"] = dir / "tiny.vcf.gz";
    testing::makeVcfGz(fixture("tiny.vcf"), inputs["@VCF"]);
    inputs["@PLAINVCF"] = fixture("tiny.vcf");
    inputs["@NIVCF"] = dir / "noindex.vcf.gz";
    testing::shell("bgzip -c '" + fixture("tiny.vcf") + "' > '" + inputs["@NIVCF"] + "'");

    // Without its 28-byte end-of-file block the file ends at a block
    // boundary and reads like a complete, shorter one.
    std::string packed = readFile(inputs["@VCF"]);
    inputs["@CUTVCF"] = dir / "cut.vcf.gz";
    writeFile(inputs["@CUTVCF"], packed.substr(0, packed.size() - 28));
    copyFile(inputs["@VCF"] + ".tbi", inputs["@CUTVCF"] + ".tbi");

    // tiny.vcf with one piece of text replaced, indexed or as plain text.
    auto variant = [&](const std::string& name, const std::string& from, const std::string& to, bool indexed) {
      std::string text = vcfText;
      size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
      inputs["@" + name] = dir / (name + ".vcf");
      writeFile(inputs["@" + name], text);
      if (indexed) {
        testing::makeVcfGz(inputs["@" + name], inputs["@" + name] + ".gz");
        inputs["@" + name] += ".gz";
      }
    };
    variant("SHORTLINE", "chr1\t700\t.\tG\tA\t.\tPASS\t.\n", "chr1\t700\t.\tG\n", true);
    variant("BADPOS", "chr1\t700\t", "chr1\t7o0\t", false);  // tabix refuses to index it
    variant("NOCHR2HEADER", "##contig=<ID=chr2,length=2000>\n", "", true);

    inputs["@XZVCF"] = dir / "tiny.vcf.xz";
    xz(fixture("tiny.vcf"), inputs["@XZVCF"]);

    inputs["@FALLING"] = dir / "falling.vcf.gz";
    testing::shell("bgzip -c '" + fixture("falling_positions.vcf") + "' > '" + inputs["@FALLING"] +
                   "' && tabix -f -s 1 -b 3 -e 3 -c '#' '" + inputs["@FALLING"] + "'");

    // tiny's chr1, then enough chr2 records for a second BGZF block, which
    // is damaged: chr1 streams from the first block alone.
    std::string longText = vcfText.substr(0, vcfText.find("chr2\t"));
    for (int pos = 1; pos <= 4000; ++pos) longText += "chr2\t" + std::to_string(pos) + "\t.\tG\tA\t.\tPASS\t.\n";
    writeFile(dir / "long.vcf", longText);
    testing::makeVcfGz(dir / "long.vcf", dir / "long.vcf.gz");
    testing::makeBcf(dir / "long.vcf", dir / "long.bcf");
    for (auto [name, suffix, index] :
         {std::tuple{"@DAMAGEDVCF", ".vcf.gz", ".tbi"}, std::tuple{"@DAMAGEDBCF", ".bcf", ".csi"}}) {
      std::string from = dir / ("long" + std::string(suffix));
      std::string bytes = readFile(from);
      EXPECT_GE(bgzfBlocks(bytes).size(), 3u) << from;  // header and chr1, chr2's tail, end of file
      inputs[name] = dir / ("damaged" + std::string(suffix));
      writeFile(inputs[name], withDamagedBlock(bytes, 1));
      copyFile(from + index, inputs[name] + index);
    }
  }

  void makeBarcodeInputs() {
    inputs["@BARCODES"] = fixture("tiny_barcodes.txt");
    inputs["@DIR"] = dir.path.string();
    std::string garbage;
    uint32_t state = 12345;  // a fixed linear congruential sequence: the same bytes on every run
    for (int i = 0; i < 4096; ++i) {
      state = state * 1103515245u + 12345u;
      garbage += static_cast<char>(state >> 24);
    }
    inputs["@GARBAGE"] = dir / "garbage.bin";
    writeFile(inputs["@GARBAGE"], garbage);
    inputs["@LONGLINE"] = dir / "long_line.txt";
    writeFile(inputs["@LONGLINE"], std::string(10 * 1000 * 1000, 'A') + "\n");
    std::string packed = dir / "barcodes.gz";
    testing::shell("bgzip -c '" + fixture("tiny_barcodes.txt") + "' > '" + packed + "'");
    std::string bytes = readFile(packed);
    inputs["@CUTBARCODES"] = dir / "cut_barcodes.gz";
    writeFile(inputs["@CUTBARCODES"], bytes.substr(0, bytes.size() - 28));
    inputs["@XZBARCODES"] = dir / "barcodes.xz";
    xz(fixture("tiny_barcodes.txt"), inputs["@XZBARCODES"]);
  }

  void makeOutputPlaces() {
    std::filesystem::create_directory(dir / "readonly");
    std::filesystem::permissions(dir / "readonly", std::filesystem::perms(0555));
    inputs["@READONLY"] = dir / "readonly";
    std::filesystem::create_directory(dir / "mnt");
    inputs["@MNT"] = dir / "mnt";

    const std::string mount = "mount -t tmpfs -o size=4k tmpfs \"$0\"";
    RunResult probe = testing::runProgram("/usr/bin/unshare", {"-m", "/bin/sh", "-c", mount, dir / "mnt"});
    while (!probe.err.empty() && probe.err.back() == '\n') probe.err.pop_back();
    if (probe.status != 0) fullDiskSkipped = "cannot mount a tmpfs in a private mount namespace here: " + probe.err;
    if (geteuid() == 0) {
      // The child reads the inputs and runs the program as user 65534.
      std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
      RunResult check = testing::runProgram(
          "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                               "test -x \"$0\" && test -r \"$1\"", HAPSWEEP_BINARY, inputs["@BAM"]});
      while (!check.err.empty() && check.err.back() == '\n') check.err.pop_back();
      if (check.status != 0) {
        unprivilegedSkipped = "running as root, and user 65534 cannot run " + std::string(HAPSWEEP_BINARY) +
                              " through setpriv: " + check.err;
      }
    }
  }
};

RunResult launch(const FaultRow& row, const std::vector<std::string>& args, const Scene& scene) {
  const std::string binary = HAPSWEEP_BINARY;
  std::vector<std::string> argv;
  switch (row.launch) {
    case Launch::direct:
      return testing::runHapsweep(args);
    case Launch::htslibLeaksBadBlock: {
      setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
      RunResult run = testing::runHapsweep(args);
      unsetenv("LSAN_OPTIONS");
      return run;
    }
    case Launch::fileSizeLimit:
      argv = {"-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=200 \"$@\"", "sh", binary};
      argv.insert(argv.end(), args.begin(), args.end());
      return testing::runProgram("/bin/sh", argv);
    case Launch::fullDisk: {
      std::string size = std::to_string(9 * sysconf(_SC_PAGESIZE));
      argv = {"-m", "/bin/sh", "-c",
              "size=$1 mnt=$2 back=$3; shift 3; mount -t tmpfs -o size=$size tmpfs \"$mnt\" || exit 97; "
              "\"$@\"; status=$?; cp -p \"$mnt\"/* \"$back\"/; exit $status",
              "sh", size, scene.inputs.at("@MNT"), scene.dir.path.string(), binary};
      argv.insert(argv.end(), args.begin(), args.end());
      return testing::runProgram("/usr/bin/unshare", argv);
    }
    case Launch::unprivileged:
      if (geteuid() != 0) return testing::runHapsweep(args);
      argv = {"--reuid=65534", "--regid=65534", "--clear-groups", binary};
      argv.insert(argv.end(), args.begin(), args.end());
      return testing::runProgram("/usr/bin/setpriv", argv);
  }
  return {};
}

// The files whose names start with the row's prefix, and those expected.
std::set<std::string> filesWithPrefix(const std::string& dir, const std::string& name) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string file = entry.path().filename().string();
    if (file.rfind(name, 0) == 0) files.insert(file);
  }
  return files;
}

void checkOutputs(const FaultRow& row, const Scene& scene, const std::string& prefixName) {
  const std::string prefix = scene / prefixName;
  std::set<std::string> expected;
  auto expect = [&](const std::string& chrom) {
    for (const std::string& file : testing::outputFiles(prefixName, chrom)) expected.insert(file);
  };
  for (const std::string& chrom : row.complete) {
    expect(chrom);
    auto files = testing::outputFiles(prefix, chrom), clean = testing::outputFiles(scene.reference, chrom);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(readFile(files[i]), readFile(clean[i])) << row.name << ": " << files[i] << " is not complete";
    }
  }
  for (const std::string& chrom : row.unfinished) {
    expect(chrom);
    auto files = testing::outputFiles(prefix, chrom);
    for (size_t i = 1; i <= 3; ++i) {
      EXPECT_FALSE(hasSizeLine(files[i])) << row.name << ": " << files[i] << " looks finished";
    }
  }
  for (const auto& [chrom, dimensions] : row.sizes) {
    expect(chrom);
    auto files = testing::outputFiles(prefix, chrom);
    std::string sizeLine = dimensions + std::string(50 - dimensions.size(), ' ');
    for (size_t i = 1; i <= 3; ++i) {
      EXPECT_EQ(readFile(files[i]).substr(49, 50), sizeLine) << row.name << ": " << files[i];
    }
  }
  EXPECT_EQ(filesWithPrefix(scene.dir.path.string(), prefixName), expected) << row.name;
}

TEST(FaultTable, EveryFaultEndsWithItsReportStatusAndOutputState) {
  Scene scene;
  scene.makeAlignmentInputs();
  scene.makeVariantInputs();
  scene.makeBarcodeInputs();
  scene.makeOutputPlaces();
  scene.reference = scene / "clean_";
  RunResult clean = testing::runHapsweep({"--chrom", "chr1,chr2", scene.inputs["@BAM"], scene.inputs["@VCF"],
                                          scene.inputs["@BARCODES"], scene.reference});
  ASSERT_EQ(clean.status, 0) << clean.err;

  const std::string bamNotOpened = "\ncouldn't open input bam\n";
  // "*" reads the whole variant file; the BAM has no contig of that name.
  const std::string starNotInBam =
      "hapsweep: warning: chromosome \"*\" is not in the BAM header\n"
      "hapsweep: warning: no chromosome of the list is in the BAM header: this run writes only empty files\n";
  // htslib's read result and the SNP at which the damage is met.
  const std::string readFailed = R"(^\[bam\] error:-[0-9]+ in bam\.query for tid:)";
  const std::string atSnp = R"( [0-9]+\.\.[0-9]+\n$)";
  const std::string settings = "min mapq 20 min base qual 13\n@[\"chr1\"]\n";

  const FaultRow rows[] = {
      // The alignment file.
      {.name = "BAM cut short",
       .command = "--chrom chr1 @CUTBAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "[bam] invalid bgzf file: @CUTBAM\n"},
      {.name = "BAM with a damaged block",
       .command = "--chrom chr1,chr2 -t 0 @BADCHR1BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = readFailed + "chr1" + atSnp,
       .unfinished = {"chr1"}},
      {.name = "BAM with a damaged block, decompression threads",
       .command = "--chrom chr1,chr2 -t 3 @BADCHR1BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = readFailed + "chr1" + atSnp,
       .unfinished = {"chr1"},
       .launch = Launch::htslibLeaksBadBlock},
      {.name = "second chromosome's reads damaged: the first stays complete",
       .command = "--chrom chr1,chr2 @BADCHR2BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = readFailed + "chr2" + atSnp,
       .complete = {"chr1"},
       .unfinished = {"chr2"},
       .launch = Launch::htslibLeaksBadBlock},
      {.name = "BAM without index",
       .command = "--chrom chr1 @NIBAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "index not found for:@NIBAM. No such file or directory" + bamNotOpened},
      {.name = "text file as BAM",
       .command = "--chrom chr1 @TEXTBAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "[bam] could not read the header of '@TEXTBAM'" + bamNotOpened},
      {.name = "variant file as BAM",
       .command = "--chrom chr1 @VCF @VCF @BARCODES @OUT",
       .status = 1,
       .err = "[bam] could not read the header of '@VCF'" + bamNotOpened},
      {.name = "empty file as BAM",
       .command = "--chrom chr1 @EMPTY @VCF @BARCODES @OUT",
       .status = 1,
       .err = "[bam] could not read the header of '@EMPTY'" + bamNotOpened},
      {.name = "xz-compressed SAM as BAM",
       .command = "--chrom chr1 @XZSAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "[bam] could not read the header of '@XZSAM': compressed, but not with gzip or bgzip" + bamNotOpened},

      // The variant file.
      {.name = "VCF.gz without index",
       .command = "--chrom chr1 @BAM @NIVCF @BARCODES @OUT",
       .status = 2,
       .err = "[vcf] no index found for @NIVCF\n",
       .unfinished = {"chr1"}},
      {.name = "plain VCF text",
       .command = "--chrom chr1 @BAM @PLAINVCF @BARCODES @OUT",
       .status = 2,
       .err = "[vcf] no index found for @PLAINVCF\n",
       .unfinished = {"chr1"}},
      {.name = "xz-compressed VCF",
       .command = "--chrom chr1 @BAM @XZVCF @BARCODES @OUT",
       .status = 1,
       .err = "[vcf] failed to read the VCF header of @XZVCF: compressed, but not with gzip or bgzip\n"},
      {.name = "VCF.gz without its end-of-file block",
       .command = "--chrom chr1 @BAM @CUTVCF @BARCODES @OUT",
       .status = 1,
       .err = "[vcf] invalid bgzf file: @CUTVCF\n"},
      {.name = "VCF line cut short in the middle of chr1",
       .command = "--chrom chr2,chr1 @BAM @SHORTLINE @BARCODES @OUT",
       .status = 2,
       .err = "[vcf] bcf_read error: 0: invalid VCF line in '@SHORTLINE': chr1\t700\t.\tG\n",
       .complete = {"chr2"},
       .unfinished = {"chr1"}},
      {.name = "VCF line whose POS is no number, whole-file read",
       .command = "--chrom * @BAM @BADPOS @BARCODES @OUT",
       .status = 2,
       .err = starNotInBam + "[vcf] bcf_read error: 0: invalid VCF line in '@BADPOS': chr1\t7o0\t.\tG\tA\t.\tPASS\t.\n",
       .unfinished = {"*"}},
      {.name = "VCF.gz with a damaged block in chr2",
       .command = "--chrom chr1,chr2 @BAM @DAMAGEDVCF @BARCODES @OUT",
       .status = 2,
       .err = "[vcf] bcf_read error: 0: read error in '@DAMAGEDVCF' at chr2: the file is corrupt or cut short\n",
       .complete = {"chr1"},
       .unfinished = {"chr2"},
       .launch = Launch::htslibLeaksBadBlock},
      {.name = "BCF with a damaged block, whole-file read",
       .command = "--chrom * @BAM @DAMAGEDBCF @BARCODES @OUT",
       .status = 2,
       .err = starNotInBam + "[vcf] bcf_read error: 0: read error in '@DAMAGEDBCF' at *: the file is corrupt or cut short\n",
       .unfinished = {"*"},
       .launch = Launch::htslibLeaksBadBlock},
      {.name = "BCF with a damaged block in chr2, no decompression threads",
       .command = "--chrom chr1,chr2 -t 0 @BAM @DAMAGEDBCF @BARCODES @OUT",
       .status = 2,
       .err = "[vcf] bcf_read error: 0: read error in '@DAMAGEDBCF' at chr2: the file is corrupt or cut short\n",
       .complete = {"chr1"},
       .unfinished = {"chr2"}},
      {.name = "SNPs out of order",
       .command = "--chrom chr2,chr1 @BAM @FALLING @BARCODES @OUT",
       .status = 1,
       .err = "Wrong order of snps\n",
       .complete = {"chr2"},
       .unfinished = {"chr1"}},
      {.name = "contig missing from the VCF header: counted as if declared",
       .command = "--chrom chr1,chr2 @BAM @NOCHR2HEADER @BARCODES @OUT",
       .status = 0,
       .err = "",
       .complete = {"chr1", "chr2"}},

      // The barcode list.
      {.name = "barcode file missing",
       .command = "--chrom chr1 @BAM @VCF @DIR/none.txt @OUT",
       .status = 1,
       .err = "cannot read barcode file '@DIR/none.txt': No such file or directory\n"},
      {.name = "barcode file is a directory",
       .command = "--chrom chr1 @BAM @VCF @DIR @OUT",
       .status = 1,
       .err = "cannot read barcode file '@DIR': Is a directory\n"},
      {.name = "barcode file of binary garbage",
       .command = "--chrom chr1 @BAM @VCF @GARBAGE @OUT",
       .status = 1,
       .err = "cannot read barcode file '@GARBAGE': not a text file\n"},
      {.name = "BAM given as the barcode file",
       .command = "--chrom chr1 @BAM @VCF @BAM @OUT",
       .status = 1,
       .err = "cannot read barcode file '@BAM': not a text file\n"},
      {.name = "bgzipped barcode file cut short",
       .command = "--chrom chr1 @BAM @VCF @CUTBARCODES @OUT",
       .status = 1,
       .err = "cannot read barcode file '@CUTBARCODES': the compressed file is cut short\n"},
      {.name = "xz-compressed barcode file",
       .command = "--chrom chr1 @BAM @VCF @XZBARCODES @OUT",
       .status = 1,
       .err = "cannot read barcode file '@XZBARCODES': compressed, but not with gzip or bgzip\n"},
      {.name = "barcode file of one 10 MB line: one cell that no read carries",
       .command = "--chrom chr1 @BAM @VCF @LONGLINE @OUT",
       .status = 0,
       .err = "",
       .sizes = {{"chr1", "0 1 0"}},
       .out = settings + "fetch given SNPs in 1  single cells\n"},

      // The output files.
      {.name = "output directory missing",
       .command = "--chrom chr1 @BAM @VCF @BARCODES @DIR/nodir/o_",
       .status = 1,
       .err = "cannot open file stream: @DIR/nodir/o_chr1_snpAnnot.txt\n"},
      {.name = "output directory read-only",
       .command = "--chrom chr1 @BAM @VCF @BARCODES @READONLY/o_",
       .status = 1,
       .err = "cannot open file stream: @READONLY/o_chr1_snpAnnot.txt\n",
       .launch = Launch::unprivileged},
      {.name = "file size limit reached in the second chromosome",
       .command = "--chrom chr2,chr1 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "errno: 27 `File too large`\n",
       .complete = {"chr2"},
       .unfinished = {"chr1"},
       .launch = Launch::fileSizeLimit},
      {.name = "disk full in the second chromosome",
       .command = "--chrom chr1,chr2 @BAM @VCF @BARCODES @MNT/@OUT",
       .status = 1,
       .err = "errno: 28 `No space left on device`\n",
       .complete = {"chr1"},
       .unfinished = {"chr2"},
       .launch = Launch::fullDisk},

      // Option values.
      {.name = "threads overflow",
       .command = "--threads 99999999999999999999 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "invalid integer: 99999999999999999999\n",
       .out = ""},
      {.name = "minDP one past the largest integer",
       .command = "--minDP 9223372036854775808 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "invalid integer: 9223372036854775808\n",
       .out = ""},
      {.name = "maxTotalDP one below the smallest integer",
       .command = "--maxTotalDP -9223372036854775809 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "invalid integer: -9223372036854775809\n",
       .out = ""},
      {.name = "thetaREF nan",
       .command = "--thetaREF nan @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "invalid float: nan\n",
       .out = ""},
      {.name = "thetaALT inf",
       .command = "--thetaALT inf @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "invalid float: inf\n",
       .out = ""},
      {.name = "cmPmb -inf",
       .command = "--cmPmb -inf @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "invalid float: -inf\n",
       .out = ""},
      {.name = "cmPmb beyond the range of a double",
       .command = "--cmPmb 1e999 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "invalid float: 1e999\n",
       .out = ""},
      {.name = "negative thread count",
       .command = "--threads -1 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "[bam] error setting number of threads: -1\n"},
      {.name = "empty per-cell window: rows without entries",
       .command = "--chrom chr1 --minDP 4 --maxDP 5 @BAM @VCF @BARCODES @OUT",
       .status = 0,
       .err = "",
       .sizes = {{"chr1", "8 3 0"}}},
      {.name = "negative per-cell window",
       .command = "--chrom chr1 --maxDP -3 @BAM @VCF @BARCODES @OUT",
       .status = 0,
       .err = "",
       .sizes = {{"chr1", "8 3 0"}}},
      {.name = "total window below zero: no rows",
       .command = "--chrom chr1 --minTotalDP -5 --maxTotalDP -1 @BAM @VCF @BARCODES @OUT",
       .status = 0,
       .err = "",
       .sizes = {{"chr1", "0 3 0"}}},
  };

  for (size_t i = 0; i < std::size(rows); ++i) {
    const FaultRow& row = rows[i];
    if (row.launch == Launch::fullDisk && scene.fullDiskSkipped) {
      std::cout << "[ SKIPPED  ] fault row '" << row.name << "': " << *scene.fullDiskSkipped << "\n";
      continue;
    }
    if (row.launch == Launch::unprivileged && scene.unprivilegedSkipped) {
      std::cout << "[ SKIPPED  ] fault row '" << row.name << "': " << *scene.unprivilegedSkipped << "\n";
      continue;
    }
    std::string prefixName = "row" + std::to_string(i) + "_";
    std::map<std::string, std::string> values = scene.inputs;
    values["@OUT"] = prefixName;
    if (row.launch != Launch::fullDisk) values["@OUT"] = scene / prefixName;
    std::vector<std::string> args;
    for (const std::string& word : words(row.command)) args.push_back(substitute(word, values));

    RunResult run = launch(row, args, scene);
    EXPECT_EQ(run.status, row.status) << row.name << "\n" << run.err;
    std::string err = substitute(row.err, values);
    if (!err.empty() && err.front() == '^') {
      EXPECT_TRUE(std::regex_search(run.err, std::regex(err))) << row.name << ": " << run.err;
    } else {
      EXPECT_EQ(run.err, err) << row.name;
    }
    if (row.out) {
      EXPECT_EQ(run.out, *row.out) << row.name;
    }
    checkOutputs(row, scene, prefixName);
  }
}

}  // namespace
}  // namespace hapsweep
