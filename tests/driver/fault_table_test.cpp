// Every bad input and system fault that a run can meet, end to end through
// the built program: the report on standard error, the exit status, and the
// state of every output file afterwards. Damaged inputs are made here from
// the text fixtures: a BGZF block is damaged by inverting bytes in the
// middle of its deflate data, a file is cut short by dropping its tail.
#include <gtest/gtest.h>

#include <htslib/bgzf.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <tuple>

#include "inputs/hts_handles.hpp"
#include "runfiles/run_manifest.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::bgzfBlocks;
using testing::Block;
using testing::fixture;
using testing::readFile;
using testing::RunResult;
using testing::TempDir;
using testing::blockOfFirstRead;
using testing::withDamagedBlock;
using testing::writeFile;

const std::string kBlankSizeLine(50, ' ');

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
  // The one-query-per-SNP program.
  perQuery,
  // The barcode list comes through a FIFO: once the program waits on it,
  // its BAM (@SHRINKBAM, a fresh copy of tiny.bam) is open, and is then cut
  // before its last block of records (chr2's tail) while the run goes on.
  shrinkWhileReading,
  // An earlier run's complete files of chr1 lie at the prefix, and the
  // third of them (_altCount.mtx) is a directory, so it cannot be created.
  thirdFileBlocked,
  // Another run holds the lock of chr1's set at the prefix while it runs.
  setLocked,
  // The thread that reads records ahead cannot get the memory of its first
  // batch (tests/driver/arena_alloc_fails.cpp, preloaded).
  readingThreadOutOfMemory,
  // The child may map at most 200 MiB (RLIMIT_AS), with one malloc arena:
  // glibc reserves 64 MiB of address space for the arena of every thread
  // otherwise, and with too little room left htslib 1.16's reading threads
  // fail to start and it waits for them for ever.
  memoryLimit,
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
  std::vector<std::string> emptied{};          // chromosomes whose files (those that are files) are empty
  std::map<std::string, std::string> files{};  // file name after the prefix -> its exact content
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

// `sorted` rewritten to `out` with its record number `victim` (from 0)
// changed in place, its length kept, beside an index of the records as they
// were: a file changed after it was indexed.
void changeAfterIndexing(const std::string& sorted, const std::string& out, size_t victim,
                         const std::function<void(bam1_t&)>& change) {
  HtsFile in(hts_open(sorted.c_str(), "r"));
  SamHeader hdr(sam_hdr_read(in.get()));
  HtsFile file(hts_open(out.c_str(), "wb"));
  ASSERT_TRUE(hdr && file);
  ASSERT_EQ(sam_hdr_write(file.get(), hdr.get()), 0);
  BGZF* bgzf = file->fp.bgzf;
  HtsIndex idx(hts_idx_init(hdr->n_targets, HTS_FMT_BAI, static_cast<uint64_t>(bgzf_tell(bgzf)), 14, 5));
  BamRecord read(bam_init1());
  for (size_t i = 0; sam_read1(in.get(), hdr.get(), read.get()) >= 0; ++i) {
    const int tid = read->core.tid;
    const hts_pos_t beg = read->core.pos, end = bam_endpos(read.get());
    const bool mapped = !(read->core.flag & BAM_FUNMAP);
    if (i == victim) change(*read);
    ASSERT_GE(bam_write1(bgzf, read.get()), 0);
    ASSERT_EQ(hts_idx_push(idx.get(), tid, beg, end, static_cast<uint64_t>(bgzf_tell(bgzf)), mapped), 0);
  }
  ASSERT_EQ(bgzf_flush(bgzf), 0);
  ASSERT_EQ(hts_idx_finish(idx.get(), static_cast<uint64_t>(bgzf_tell(bgzf))), 0);
  file.reset();
  ASSERT_EQ(hts_idx_save_as(idx.get(), out.c_str(), nullptr, HTS_FMT_BAI), 0);
}

// The records of `vcfGz` as an indexed BCF, with a copy of its first record
// whose ALT allele is empty before it; VCF text cannot hold such a record.
void withEmptyAllele(const std::string& vcfGz, const std::string& bcf) {
  HtsFile in(hts_open(vcfGz.c_str(), "r"));
  BcfHeader hdr(bcf_hdr_read(in.get()));
  HtsFile file(hts_open(bcf.c_str(), "wb"));
  ASSERT_TRUE(hdr && file);
  ASSERT_EQ(bcf_hdr_write(file.get(), hdr.get()), 0);
  BcfRecord record(bcf_init());
  for (bool first = true; bcf_read(in.get(), hdr.get(), record.get()) == 0; first = false) {
    if (first) {
      BcfRecord empty(bcf_dup(record.get()));
      bcf_unpack(empty.get(), BCF_UN_STR);
      std::string alleles = std::string(empty->d.allele[0]) + ",";
      ASSERT_EQ(bcf_update_alleles_str(hdr.get(), empty.get(), alleles.c_str()), 0);
      ASSERT_EQ(empty->n_allele, 2);
      ASSERT_EQ(bcf_write(file.get(), hdr.get(), empty.get()), 0);
    }
    ASSERT_EQ(bcf_write(file.get(), hdr.get(), record.get()), 0);
  }
  file.reset();
  testing::shell("bcftools index -f '" + bcf + "'");
}

// The uncompressed bytes of a BGZF file.
std::string inflated(const std::string& path) {
  BGZF* in = bgzf_open(path.c_str(), "r");
  std::string bytes;
  char chunk[4096];
  for (ssize_t got; in != nullptr && (got = bgzf_read(in, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<size_t>(got));
  if (in != nullptr) bgzf_close(in);
  return bytes;
}

void deflated(const std::string& bytes, const std::string& path) {
  BGZF* out = bgzf_open(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(bgzf_write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(bgzf_close(out), 0);
}

// `bcf` compressed again beside its CSI index (`clean`), and a copy (`out`)
// whose record number `victim` (from 0) has the 32-bit field at byte
// `field` of its shared part set to `value`, the index kept: 0 is CHROM,
// 4 POS (0-based).
void withDamagedRecord(const std::string& bcf, const std::string& clean, const std::string& out, size_t victim,
                       size_t field, int32_t value) {
  std::string bytes = inflated(bcf);
  ASSERT_EQ(bytes.substr(0, 5), std::string("BCF\2\2", 5));
  uint32_t lengths[2];
  std::memcpy(lengths, bytes.data() + 5, 4);
  size_t at = 9 + lengths[0];
  for (size_t i = 0; i < victim; ++i) {
    std::memcpy(lengths, bytes.data() + at, 8);
    at += 8 + lengths[0] + lengths[1];
  }
  deflated(bytes, clean);
  testing::shell("bcftools index -f '" + clean + "'");
  std::memcpy(bytes.data() + at + 8 + field, &value, 4);
  deflated(bytes, out);
  copyFile(clean + ".csi", out + ".csi");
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

    inputs["@UNSORTEDBAM"] = dir / "unsorted.bam";
    testing::shell("sed 's/SO:coordinate/SO:unsorted/' '" + fixture("tiny.sam") + "' | samtools view -b -o '" +
                   inputs["@UNSORTEDBAM"] + "' -");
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
    inputs["@GZIPVCF"] = dir / "gzip.vcf.gz";
    testing::shell("gzip -c '" + fixture("tiny.vcf") + "' > '" + inputs["@GZIPVCF"] + "'");
    inputs["@NIBCF"] = dir / "noindex.bcf";
    testing::shell("bcftools view -Ob -o '" + inputs["@NIBCF"] + "' '" + fixture("tiny.vcf") + "'");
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
    variant("CONTROLPOS", "chr1\t700\t", "chr1\t7\x1b[2J0\t", false);  // a terminal's clear-screen sequence
    variant("NOCHR2HEADER", "##contig=<ID=chr2,length=2000>\n", "", true);
    variant("BLANKHEADER", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO", "#CHROM POS ID REF ALT QUAL FILTER INFO",
            false);
    // A SNP near the end of chr2, whose reads lie in the BAM's last block.
    variant("TAILVCF", "chr2\t1000\t.\tA\tG\t.\tPASS\t.\n",
            "chr2\t1000\t.\tA\tG\t.\tPASS\t.\nchr2\t1950\t.\tA\tG\t.\tPASS\t.\n", true);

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

  // Inputs of the files that are not what their index says, CRAM, bgzipped
  // SAM, a BCF with an empty allele and barcode lists that no run can read.
  void makeReliabilityInputs() {
    const std::string bam = inputs["@BAM"];
    // A chr1 record a third of the way into chr1 changed after indexing.
    auto changed = [&](const std::string& name, const std::function<void(bam1_t&)>& change) {
      inputs[name] = dir / (name.substr(1) + ".bam");
      changeAfterIndexing(bam, inputs[name], 180, change);
    };
    changed("@FOREIGNBAM", [](bam1_t& read) { read.core.tid = 1; });
    changed("@UNPLACEDBAM", [](bam1_t& read) { read.core.tid = -1; });
    changed("@PASTENDBAM", [](bam1_t& read) { read.core.pos = 2500; });
    inputs["@VICTIM"] = "r286";  // the 181st record, chr1:544
    inputs["@VICTIMNEXT"] = "r249";  // the record after it, chr1:545

    // chr1 declared 5,000 bp long with three reads at 5001-5003, which
    // samtools sorts after the others and indexes.
    std::string pastEnd = readFile(fixture("tiny.sam"));
    pastEnd.replace(pastEnd.find("SN:chr1\tLN:2000"), 15, "SN:chr1\tLN:5000");
    for (int pos = 5001; pos <= 5003; ++pos) {
      pastEnd += "past" + std::to_string(pos) + "\t0\tchr1\t" + std::to_string(pos) + "\t60\t50M\t*\t0\t0\t" +
                 std::string(50, 'A') + "\t" + std::string(50, 'I') + "\tCB:Z:AACC-1\n";
    }
    writeFile(dir / "past_end.sam", pastEnd);
    inputs["@PASTCONTIGENDBAM"] = dir / "past_end.bam";
    testing::makeBam(dir / "past_end.sam", inputs["@PASTCONTIGENDBAM"]);
    inputs["@VICTIMPOS"] = "544";

    // The header, chr1's block and the first of chr2's two, then the
    // end-of-file block: a file cut at a block boundary that looks whole.
    std::string bytes = readFile(bam);
    std::vector<Block> blocks = bgzfBlocks(bytes);
    EXPECT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blockOfFirstRead(bam, "chr2"), 2u);
    inputs["@TAILCUTBAM"] = dir / "tailcut.bam";
    writeFile(inputs["@TAILCUTBAM"], bytes.substr(0, blocks[3].offset) + bytes.substr(bytes.size() - 28));
    copyFile(bam + ".bai", inputs["@TAILCUTBAM"] + ".bai");
    inputs["@SHRINKBAM"] = dir / "shrink.bam";
    inputs["@SHRINKSIZE"] = std::to_string(blocks[3].offset);
    copyFile(bam + ".bai", inputs["@SHRINKBAM"] + ".bai");
    inputs["@FIFO"] = dir / "barcodes.fifo";

    inputs["@SAMGZ"] = dir / "tiny.sam.gz";
    testing::shell("samtools view -h '" + bam + "' | bgzip > '" + inputs["@SAMGZ"] + "' && samtools index '" +
                   inputs["@SAMGZ"] + "'");

    makeCramInputs();

    inputs["@EMPTYALLELEBCF"] = dir / "empty_allele.bcf";
    withEmptyAllele(inputs["@VCF"], inputs["@EMPTYALLELEBCF"]);

    // tiny's fourth record (chr1:700) damaged after indexing.
    testing::makeBcf(fixture("tiny.vcf"), dir / "tiny.bcf");
    for (auto [name, field, value] : {std::tuple{"@UNDEFCONTIGBCF", 0, 99}, std::tuple{"@OTHERCONTIGBCF", 0, 1},
                                      std::tuple{"@NEGATIVEPOSBCF", 4, -5}, std::tuple{"@BACKWARDSBCF", 4, 0}}) {
      inputs[name] = dir / (std::string(name + 1) + ".bcf");
      withDamagedRecord(dir / "tiny.bcf", dir / "tiny_again.bcf", inputs[name], 3, static_cast<size_t>(field), value);
    }

    // A control byte after the first kilobyte, which htslib's format
    // detection does not look at.
    inputs["@CTRLBARCODES"] = dir / "control_barcodes.txt";
    writeFile(inputs["@CTRLBARCODES"],
              readFile(fixture("tiny_barcodes.txt")) + "#" + std::string(1100, '-') + "\nAAAC\x01-1\n");
    // 6 million cells, which the 200 MiB the row allows cannot hold: a
    // listed barcode costs its 18 bytes of text and some 12 more.
    inputs["@MANYBARCODES"] = dir / "many_barcodes.txt";
    std::ofstream many(inputs["@MANYBARCODES"], std::ios::binary);
    char line[32];
    for (int i = 0; i < 6000000; ++i) {
      std::snprintf(line, sizeof line, "%016x-1\n", static_cast<unsigned>(i) * 2654435761u);
      many << line;
    }
  }

  // tiny.bam as CRAM against three references of random bases: one found at
  // the header's UR, one only by its MD5 in REF_PATH (its file is gone), and
  // one found nowhere. REF_PATH and REF_CACHE point into the scene, so no
  // run can look for a reference beyond it.
  void makeCramInputs() {
    std::filesystem::create_directories(dir / "refpath");
    std::filesystem::create_directories(dir / "refcache");
    setenv("REF_PATH", (dir / "refpath/%s").c_str(), 1);
    setenv("REF_CACHE", (dir / "refcache/%s").c_str(), 1);
    for (auto [name, seed] : {std::pair{"UR", 1u}, std::pair{"M5", 2u}, std::pair{"NOREF", 3u}}) {
      std::string fasta = dir / (std::string("ref_") + name + ".fa"), cram = dir / (std::string(name) + ".cram");
      std::string text;
      uint32_t state = seed;
      for (const char* contig : {"chr1", "chr2"}) {
        text += ">" + std::string(contig) + "\n";
        for (int i = 0; i < 2000; ++i) {
          state = state * 1103515245u + 12345u;
          text += "ACGT"[state >> 30];
          if (i % 60 == 59) text += '\n';
        }
        text += '\n';
      }
      writeFile(fasta, text);
      testing::shell("samtools faidx '" + fasta + "' && samtools view -C -T '" + fasta + "' -o '" + cram + "' '" +
                     inputs["@BAM"] + "' && samtools index '" + cram + "'");
      if (std::string(name) == "M5") {
        // REF_PATH files: the bare upper-case sequence, named by its MD5.
        testing::shell("cd '" + (dir / "refpath") + "' && for c in chr1 chr2; do samtools faidx '" + fasta +
                       "' $c | tail -n +2 | tr -d '\\n' > seq && mv seq $(md5sum < seq | cut -c1-32); done");
      }
      if (std::string(name) != "UR") {
        std::filesystem::remove(fasta);
        std::filesystem::remove(fasta + ".fai");
      }
      inputs["@CRAM" + std::string(name)] = cram;
    }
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
    case Launch::perQuery:
      return testing::runHapsweep(args, true);
    case Launch::shrinkWhileReading: {
      const auto& in = scene.inputs;
      std::filesystem::remove(in.at("@FIFO"));
      EXPECT_EQ(mkfifo(in.at("@FIFO").c_str(), 0600), 0);
      copyFile(in.at("@BAM"), in.at("@SHRINKBAM"));
      argv = {"-c",
              "fifo=$1 bam=$2 size=$3 barcodes=$4; shift 4; \"$@\" & pid=$!; exec 3>\"$fifo\"; "
              "truncate -s \"$size\" \"$bam\"; cat \"$barcodes\" >&3; exec 3>&-; wait $pid",
              "sh", in.at("@FIFO"), in.at("@SHRINKBAM"), in.at("@SHRINKSIZE"), in.at("@BARCODES"), binary};
      argv.insert(argv.end(), args.begin(), args.end());
      return testing::runProgram("/bin/sh", argv);
    }
    case Launch::thirdFileBlocked: {
      auto files = testing::outputFiles(args.back(), "chr1"), clean = testing::outputFiles(scene.reference, "chr1");
      for (size_t i = 0; i < files.size(); ++i) copyFile(clean[i], files[i]);
      std::filesystem::remove(files[2]);
      std::filesystem::create_directory(files[2]);
      return testing::runHapsweep(args);
    }
    case Launch::setLocked: {
      std::string first = testing::outputFiles(args.back(), "chr1")[0];
      writeFile(first, "another run's rows\n");
      int fd = open(first.c_str(), O_WRONLY);
      EXPECT_EQ(flock(fd, LOCK_EX), 0);
      RunResult run = testing::runHapsweep(args);
      close(fd);
      return run;
    }
    case Launch::readingThreadOutOfMemory: {
      setenv("LD_PRELOAD", HAPSWEEP_ARENA_SHIM, 1);
      RunResult run = testing::runHapsweep(args);
      unsetenv("LD_PRELOAD");
      return run;
    }
    case Launch::memoryLimit:
      argv = {"MALLOC_ARENA_MAX=1", "/usr/bin/prlimit", "--as=" + std::to_string(200 << 20), binary};
      argv.insert(argv.end(), args.begin(), args.end());
      return testing::runProgram("/usr/bin/env", argv);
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

// The run's manifest, when the run could write beside its files: its status
// is the exit status's, and the chromosomes finished are the complete ones.
void checkManifest(const FaultRow& row, const std::string& prefix, const std::string& name,
                   std::set<std::string>& expected) {
  if (!std::filesystem::exists(prefix + "run.json")) {
    // A full disk or the file size limit may refuse the manifest too.
    EXPECT_TRUE(name.empty() || row.launch == Launch::fullDisk || row.launch == Launch::fileSizeLimit)
        << row.name << ": no run.json";
    return;
  }
  expected.insert(prefix.substr(prefix.rfind('/') + 1) + "run.json");
  const RunManifest manifest = parseRunManifest(readFile(prefix + "run.json"), prefix + "run.json");
  EXPECT_EQ(manifest.status, row.status == 0 ? "finished" : "failed") << row.name;
  EXPECT_EQ(manifest.failure.has_value(), row.status != 0) << row.name;
  for (const ChromosomeCounts& chrom : manifest.chromosomes) {
    const bool complete = std::find(row.complete.begin(), row.complete.end(), chrom.name) != row.complete.end() ||
                          row.sizes.count(chrom.name) > 0;
    const bool unfinished = std::find(row.unfinished.begin(), row.unfinished.end(), chrom.name) != row.unfinished.end();
    if (complete) {
      EXPECT_TRUE(chrom.finished) << row.name << ": " << chrom.name;
    }
    if (unfinished) {
      EXPECT_FALSE(chrom.finished) << row.name << ": " << chrom.name;
    }
  }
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
  for (const std::string& chrom : row.emptied) {
    expect(chrom);
    for (const std::string& file : testing::outputFiles(prefix, chrom)) {
      if (std::filesystem::is_regular_file(file)) {
        EXPECT_EQ(std::filesystem::file_size(file), 0u) << row.name << ": " << file << " keeps an earlier run's content";
      }
    }
  }
  for (const auto& [name, content] : row.files) {
    expected.insert(prefixName + name);
    EXPECT_EQ(readFile(prefix + name), content) << row.name << ": " << name;
  }
  checkManifest(row, prefix, expected.empty() ? "" : prefixName + "run.json", expected);
  EXPECT_EQ(filesWithPrefix(scene.dir.path.string(), prefixName), expected) << row.name;
}

TEST(FaultTable, EveryFaultEndsWithItsReportStatusAndOutputState) {
  Scene scene;
  scene.makeAlignmentInputs();
  scene.makeVariantInputs();
  scene.makeBarcodeInputs();
  scene.makeReliabilityInputs();
  scene.makeOutputPlaces();
  scene.reference = scene / "clean_";
  RunResult clean = testing::runHapsweep({"--chrom", "chr1,chr2", scene.inputs["@BAM"], scene.inputs["@VCF"],
                                          scene.inputs["@BARCODES"], scene.reference});
  ASSERT_EQ(clean.status, 0) << clean.err;

  const std::string bamNotOpened = "; couldn't open input bam\n";
  // "*" reads the whole variant file; the BAM has no contig of that name.
  const std::string starNotInBam =
      "hapsweep: warning: chromosome \"*\" is not in the BAM header\n"
      "hapsweep: warning: no chromosome of the list is in the BAM header: this run writes only empty files\n";
  const std::string starNotInBamPattern =
      "hapsweep: warning: chromosome \"\\*\" is not in the BAM header\n"
      "hapsweep: warning: no chromosome of the list is in the BAM header: this run writes only empty files\n";
  // htslib's read result, the SNP at which the damage is met and htslib's reason.
  const std::string readFailed = R"(^hapsweep: \[bam\] error:-[0-9]+ in bam\.query for tid:)";
  const std::string atSnp = R"( [0-9]+\.\.[0-9]+: CRC32 checksum mismatch; [^\n]*\n$)";
  const std::string damagedBcf = "^hapsweep: \\[vcf\\] bcf_read error: 0: read error in '@DAMAGEDBCF' at ";
  const std::string corrupt = ": the file is corrupt or cut short: [^\n]*Read block operation failed[^\n]*\n$";
  const std::string settings = "min mapq 20 min base qual 13\n@[\"chr1\"]\n";
  const std::string unsorted =
      "the file is not sorted as its index says: sort it and index it again (samtools sort, then samtools index)\n";

  const FaultRow rows[] = {
      // The alignment file.
      {.name = "BAM cut short",
       .command = "--chrom chr1 @CUTBAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [bam] invalid bgzf file: @CUTBAM\n"},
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
       .err = "hapsweep: [bam] index not found for:@NIBAM. No such file or directory: index it: samtools index @NIBAM" +
              bamNotOpened},
      {.name = "unsorted BAM without index: sort and index it, in one line",
       .command = "--chrom chr1 @UNSORTEDBAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [bam] index not found for:@UNSORTEDBAM. No such file or directory: the header does not say it "
              "is sorted by position: sort and index it: samtools sort -o @DIR/unsorted.sorted.bam @UNSORTEDBAM && "
              "samtools index @DIR/unsorted.sorted.bam" + bamNotOpened},
      {.name = "text file as BAM",
       .command = "--chrom chr1 @TEXTBAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [bam] could not read the header of '@TEXTBAM'" + bamNotOpened},
      {.name = "variant file as BAM",
       .command = "--chrom chr1 @VCF @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [bam] could not read the header of '@VCF'" + bamNotOpened},
      {.name = "empty file as BAM",
       .command = "--chrom chr1 @EMPTY @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [bam] could not read the header of '@EMPTY'" + bamNotOpened},
      {.name = "xz-compressed SAM as BAM",
       .command = "--chrom chr1 @XZSAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [bam] could not read the header of '@XZSAM': compressed, but not with gzip or bgzip" + bamNotOpened},

      // Alignment files that are not what their index says.
      {.name = "a record of chr2 among those of chr1",
       .command = "--chrom chr1,chr2 @FOREIGNBAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [bam] read '@VICTIM' at chr2:@VICTIMPOS stands among the reads of chr1: " + unsorted,
       .unfinished = {"chr1"}},
      {.name = "a record of chr2 among those of chr1, one query per SNP",
       .command = "--chrom chr1,chr2 @FOREIGNBAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [bam] read '@VICTIM' at chr2:@VICTIMPOS stands among the reads of chr1: " + unsorted,
       .unfinished = {"chr1"},
       .launch = Launch::perQuery},
      {.name = "a record without a contig among those of chr1",
       .command = "--chrom chr1,chr2 @UNPLACEDBAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [bam] read '@VICTIM' without a contig stands among the reads of chr1: " + unsorted,
       .unfinished = {"chr1"}},
      {.name = "a record past the end of chr1 among those of chr1",
       .command = "--chrom chr1,chr2 @PASTENDBAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [bam] read '@VICTIMNEXT' at chr1:545 comes after a read at 2501 among the reads of chr1: " + unsorted,
       .unfinished = {"chr1"}},
      {.name = "reads past the end of chr1 after all its others, as samtools sorts them",
       .command = "--chrom chr1,chr2 @PASTCONTIGENDBAM @VCF @BARCODES @OUT",
       .status = 0,
       .err = "",
       .complete = {"chr1", "chr2"}},
      {.name = "reads past the end of chr1 after all its others, one query per SNP",
       .command = "--chrom chr1,chr2 @PASTCONTIGENDBAM @VCF @BARCODES @OUT",
       .status = 0,
       .err = "",
       .complete = {"chr1", "chr2"},
       .launch = Launch::perQuery},
      {.name = "BAM missing its last block behind an end-of-file block",
       .command = "--chrom chr1,chr2 @TAILCUTBAM @TAILVCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [bam] the file ends before the last read of chr2 that its index holds: the file is cut short, or "
              "has changed since it was indexed: index it again (samtools index) if it changed, else make it again\n",
       .complete = {"chr1"},
       .unfinished = {"chr2"}},
      {.name = "BAM cut short while the run reads it",
       .command = "--chrom chr1,chr2 @SHRINKBAM @TAILVCF @FIFO @OUT",
       .status = 1,
       // Where the reading meets the cut: at a block boundary, or in a block read ahead by htslib's threads.
       .err = R"(^(hapsweep: warning: the index [^\n]* is older than [^\n]*\n)?hapsweep: \[bam\] (the file ends before )"
              R"(the last read of chr2 that its index holds: the file is cut short, or has changed since it was )"
              R"(indexed: index it again \(samtools index\) if it changed, else make it again|error:-[0-9]+ in bam\.query for tid:chr2 [0-9]+\.\.[0-9]+: .*)\n$)",
       .complete = {"chr1"},
       .unfinished = {"chr2"},
       .launch = Launch::shrinkWhileReading},
      {.name = "CRAM, its reference at the header's UR",
       .command = "--chrom chr1,chr2 @CRAMUR @VCF @BARCODES @OUT",
       .status = 0,
       .err = "",
       .complete = {"chr1", "chr2"}},
      {.name = "CRAM, its reference by MD5 in REF_PATH",
       .command = "--chrom chr1,chr2 @CRAMM5 @VCF @BARCODES @OUT",
       .status = 0,
       .err = "",
       .complete = {"chr1", "chr2"}},
      {.name = "CRAM whose reference is nowhere",
       .command = "--chrom chr1,chr2 @CRAMNOREF @VCF @BARCODES @OUT",
       .status = 1,
       .err = readFailed + "chr1" + R"( [0-9]+\.\.[0-9]+: [^\n]*Failed to populate reference for id 0[^\n]* \(a CRAM )"
              R"(file's reference sequence is found by the MD5 of its header's M5 tag in REF_PATH or REF_CACHE, or )"
              R"(at its UR tag\)\n$)",
       .unfinished = {"chr1"}},
      {.name = "bgzipped SAM",
       .command = "--chrom chr1,chr2 @SAMGZ @VCF @BARCODES @OUT",
       .status = 0,
       .err = "",
       .complete = {"chr1", "chr2"}},
      {.name = "bgzipped SAM on the per-query path",
       .command = "--chrom chr1,chr2 @SAMGZ @VCF @BARCODES @OUT",
       .status = 0,
       .err = "",
       .complete = {"chr1", "chr2"},
       .launch = Launch::perQuery},
      {.name = "out of memory",
       .command = "--chrom chr1 @BAM @VCF @MANYBARCODES @OUT",
       .status = 1,
       .err = "hapsweep: out of memory\n",
       .launch = Launch::memoryLimit},

      // One chromosome: only a run that sweeps one at a time reads ahead.
      {.name = "out of memory on the thread that reads ahead",
       .command = "--chrom chr1 -t 4 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: out of memory\n",
       .unfinished = {"chr1"},
       .launch = Launch::readingThreadOutOfMemory},

      // The variant file.
      {.name = "BCF record with an empty ALT allele: no SNP",
       .command = "--chrom chr1,chr2 @BAM @EMPTYALLELEBCF @BARCODES @OUT",
       .status = 0,
       .err = "",
       .complete = {"chr1", "chr2"}},
      {.name = "VCF.gz without index",
       .command = "--chrom chr1 @BAM @NIVCF @BARCODES @OUT",
       .status = 2,
       .err = "hapsweep: [vcf] no index found for @NIVCF: index it: tabix -p vcf @NIVCF (or bcftools index @NIVCF)\n",
       .unfinished = {"chr1"}},
      {.name = "plain VCF text",
       .command = "--chrom chr1 @BAM @PLAINVCF @BARCODES @OUT",
       .status = 2,
       .err = "hapsweep: [vcf] no index found for @PLAINVCF: the file is not compressed, and only a bgzip file can be "
              "indexed: bgzip -c @PLAINVCF > @PLAINVCF.gz && tabix -p vcf @PLAINVCF.gz (or bcftools index "
              "@PLAINVCF.gz), then give @PLAINVCF.gz\n",
       .unfinished = {"chr1"}},
      {.name = "gzip-compressed VCF, not bgzip",
       .command = "--chrom chr1 @BAM @GZIPVCF @BARCODES @OUT",
       .status = 2,
       .err = "hapsweep: [vcf] no index found for @DIR/gzip.vcf.gz: the file is gzip, not bgzip, and only a bgzip file "
              "can be indexed: zcat @DIR/gzip.vcf.gz | bgzip > @DIR/gzip.vcf.gz.bgz && tabix -p vcf @DIR/gzip.vcf.gz.bgz "
              "(or bcftools index @DIR/gzip.vcf.gz.bgz), then give @DIR/gzip.vcf.gz.bgz\n",
       .unfinished = {"chr1"}},
      {.name = "BCF without index",
       .command = "--chrom chr1 @BAM @NIBCF @BARCODES @OUT",
       .status = 2,
       .err = "hapsweep: [vcf] no index found for @NIBCF: index it: bcftools index @NIBCF\n",
       .unfinished = {"chr1"}},
      {.name = "xz-compressed VCF",
       .command = "--chrom chr1 @BAM @XZVCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [vcf] failed to read the VCF header of @XZVCF: compressed, but not with gzip or bgzip\n"},
      {.name = "VCF header with blanks for tabs: htslib's reason in the line",
       .command = "--chrom chr1 @BAM @BLANKHEADER @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [vcf] failed to read the VCF header of @BLANKHEADER: Could not parse the \"#CHROM..\" line, either "
              "the fields are incorrect or spaces are present instead of tabs: #CHROM POS ID REF ALT QUAL FILTER "
              "INFO\n"},
      {.name = "VCF.gz without its end-of-file block",
       .command = "--chrom chr1 @BAM @CUTVCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [vcf] invalid bgzf file: @CUTVCF\n"},
      {.name = "VCF line cut short in the middle of chr1",
       .command = "--chrom chr2,chr1 @BAM @SHORTLINE @BARCODES @OUT",
       .status = 2,
       .err = "hapsweep: [vcf] bcf_read error: 0: invalid VCF line in '@SHORTLINE': chr1\\t700\\t.\\tG\n",
       .complete = {"chr2"},
       .unfinished = {"chr1"}},
      {.name = "VCF line whose POS is no number, whole-file read",
       .command = "--chrom * @BAM @BADPOS @BARCODES @OUT",
       .status = 2,
       .err = starNotInBam + "hapsweep: [vcf] bcf_read error: 0: invalid VCF line in '@BADPOS': chr1\\t7o0\\t.\\tG\\tA\\t.\\tPASS\\t.\n",
       .unfinished = {"*"}},
      {.name = "VCF line with a control byte: shown escaped",
       .command = "--chrom * @BAM @CONTROLPOS @BARCODES @OUT",
       .status = 2,
       .err = starNotInBam + "hapsweep: [vcf] bcf_read error: 0: invalid VCF line in '@CONTROLPOS': chr1\\t7\\e[2J0\\t.\\tG\\tA\\t.\\tPASS\\t.\n",
       .unfinished = {"*"}},
      {.name = "VCF.gz with a damaged block in chr2",
       .command = "--chrom chr1,chr2 @BAM @DAMAGEDVCF @BARCODES @OUT",
       .status = 2,
       // htslib's decompression threads may meet the damage, and give its reason, before chr2 starts.
       .err = "^hapsweep: \\[vcf\\] bcf_read error: 0: read error in '@DAMAGEDVCF' at chr2: the file is corrupt or cut short(: .*)?\n$",
       .complete = {"chr1"},
       .unfinished = {"chr2"},
       .launch = Launch::htslibLeaksBadBlock},
      {.name = "BCF with a damaged block, whole-file read",
       .command = "--chrom * @BAM @DAMAGEDBCF @BARCODES @OUT",
       .status = 2,
       .err = "^" + starNotInBamPattern + damagedBcf.substr(1) + "\\*" + corrupt,
       .unfinished = {"*"},
       .launch = Launch::htslibLeaksBadBlock},
      {.name = "BCF with a damaged block in chr2, no decompression threads",
       .command = "--chrom chr1,chr2 -t 0 @BAM @DAMAGEDBCF @BARCODES @OUT",
       .status = 2,
       .err = damagedBcf + "chr2" + corrupt,
       .complete = {"chr1"},
       .unfinished = {"chr2"}},
      {.name = "BCF record with a contig id the header lacks, index kept",
       .command = "--chrom chr1,chr2 @BAM @UNDEFCONTIGBCF @BARCODES @OUT",
       .status = 2,
       .err = "hapsweep: [vcf] bcf_read error: 32: read error in '@UNDEFCONTIGBCF' at chr1: the file is corrupt or cut short: "
              "a record among those of chr1 has contig id 99, which the header does not define\n",
       .unfinished = {"chr1"}},
      {.name = "BCF record of chr2 among those of chr1, index kept",
       .command = "--chrom chr1,chr2 @BAM @OTHERCONTIGBCF @BARCODES @OUT",
       .status = 2,
       .err = "hapsweep: [vcf] bcf_read error: 0: read error in '@OTHERCONTIGBCF' at chr1: the file is corrupt or cut short: "
              "a record of chr2 stands among those of chr1: the file is not sorted as its index says\n",
       .unfinished = {"chr1"}},
      {.name = "BCF record with a negative position, index kept",
       .command = "--chrom chr2,chr1 @BAM @NEGATIVEPOSBCF @BARCODES @OUT",
       .status = 2,
       .err = "hapsweep: [vcf] bcf_read error: 0: read error in '@NEGATIVEPOSBCF' at chr1: the file is corrupt or cut short: "
              "a record of chr1 has the position -4\n",
       .complete = {"chr2"},
       .unfinished = {"chr1"}},
      {.name = "BCF record moved back to position 1, index kept",
       .command = "--chrom chr1,chr2 @BAM @BACKWARDSBCF @BARCODES @OUT",
       .status = 2,
       .err = "hapsweep: [vcf] bcf_read error: 0: read error in '@BACKWARDSBCF' at chr1: the file is corrupt or cut short: "
              "the record at chr1:1 comes after one at 500: the file is not sorted as its index says\n",
       .unfinished = {"chr1"}},
      {.name = "SNPs out of order",
       .command = "--chrom chr2,chr1 @BAM @FALLING @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: Wrong order of snps\n",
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
       .err = "hapsweep: cannot read barcode file '@DIR/none.txt': No such file or directory\n"},
      {.name = "barcode file is a directory",
       .command = "--chrom chr1 @BAM @VCF @DIR @OUT",
       .status = 1,
       .err = "hapsweep: cannot read barcode file '@DIR': Is a directory\n"},
      {.name = "barcode file of binary garbage",
       .command = "--chrom chr1 @BAM @VCF @GARBAGE @OUT",
       .status = 1,
       .err = "hapsweep: cannot read barcode file '@GARBAGE': not a text file\n"},
      {.name = "BAM given as the barcode file",
       .command = "--chrom chr1 @BAM @VCF @BAM @OUT",
       .status = 1,
       .err = "hapsweep: cannot read barcode file '@BAM': not a text file\n"},
      {.name = "bgzipped barcode file cut short",
       .command = "--chrom chr1 @BAM @VCF @CUTBARCODES @OUT",
       .status = 1,
       .err = "hapsweep: cannot read barcode file '@CUTBARCODES': the compressed file is cut short\n"},
      {.name = "xz-compressed barcode file",
       .command = "--chrom chr1 @BAM @VCF @XZBARCODES @OUT",
       .status = 1,
       .err = "hapsweep: cannot read barcode file '@XZBARCODES': compressed, but not with gzip or bgzip\n"},
      {.name = "barcode file with a control byte after its first kilobyte",
       .command = "--chrom chr1 @BAM @VCF @CTRLBARCODES @OUT",
       .status = 1,
       .err = "hapsweep: cannot read barcode file '@CTRLBARCODES': not a text file: line 5 holds a control byte: AAAC\\x01-1\n"},
      {.name = "barcode file of one 10 MB line: one cell that no read carries",
       .command = "--chrom chr1 @BAM @VCF @LONGLINE @OUT",
       .status = 0,
       .err = "^hapsweep: warning: no read over the SNPs of chromosome \"chr1\" carries a barcode of @LONGLINE \\(1 "
              "cells, such as \"A{40}\\.\\.\\.\"\\); CB values seen: \"[ACGT]+-1\"(, \"[ACGT]+-1\")*: no suffix or prefix makes them "
              "match: is @LONGLINE the barcode list of this BAM\\?\n$",
       .sizes = {{"chr1", "0 1 0"}},
       .out = settings + "fetch given SNPs in 1  single cells\n"},

      // The output files.
      {.name = "output directory missing",
       .command = "--chrom chr1 @BAM @VCF @BARCODES @DIR/nodir/o_",
       .status = 1,
       .err = "hapsweep: cannot open file stream: @DIR/nodir/o_chr1_snpAnnot.txt: the folder @DIR/nodir does not "
              "exist: create it first: mkdir -p @DIR/nodir\n"},
      {.name = "output directory read-only",
       .command = "--chrom chr1 @BAM @VCF @BARCODES @READONLY/o_",
       .status = 1,
       .err = "hapsweep: cannot open file stream: @READONLY/o_chr1_snpAnnot.txt\n",
       .launch = Launch::unprivileged},
      {.name = "third file of a set cannot be created over an earlier run's files",
       .command = "--chrom chr1 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: cannot open file stream: @OUTchr1_altCount.mtx\n",
       .launch = Launch::thirdFileBlocked,
       .emptied = {"chr1"}},
      {.name = "a second run on one prefix",
       .command = "--chrom chr1 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: cannot lock @OUTchr1_snpAnnot.txt: another run is writing this chromosome's files\n",
       .launch = Launch::setLocked,
       .files = {{"chr1_snpAnnot.txt", "another run's rows\n"}}},
      {.name = "file size limit reached in the second chromosome",
       .command = "--chrom chr2,chr1 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "^hapsweep: cannot write @OUTchr1_[A-Za-z]+\\.(txt|mtx): errno: 27 `File too large`\n$",
       .complete = {"chr2"},
       .unfinished = {"chr1"},
       .launch = Launch::fileSizeLimit},
      {.name = "disk full in the second chromosome",
       .command = "--chrom chr1,chr2 @BAM @VCF @BARCODES @MNT/@OUT",
       .status = 1,
       .err = "^hapsweep: cannot write @MNT/@OUTchr2_[A-Za-z]+\\.(txt|mtx): errno: 28 `No space left on device`\n$",
       .complete = {"chr1"},
       .unfinished = {"chr2"},
       .launch = Launch::fullDisk},

      // Option values.
      {.name = "threads overflow",
       .command = "--threads 99999999999999999999 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: invalid integer: 99999999999999999999\n",
       .out = ""},
      {.name = "minDP one past the largest integer",
       .command = "--minDP 9223372036854775808 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: invalid integer: 9223372036854775808\n",
       .out = ""},
      {.name = "maxTotalDP one below the smallest integer",
       .command = "--maxTotalDP -9223372036854775809 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: invalid integer: -9223372036854775809\n",
       .out = ""},
      {.name = "thetaREF nan",
       .command = "--thetaREF nan @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: invalid float: nan\n",
       .out = ""},
      {.name = "thetaALT inf",
       .command = "--thetaALT inf @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: invalid float: inf\n",
       .out = ""},
      {.name = "cmPmb -inf",
       .command = "--cmPmb -inf @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: invalid float: -inf\n",
       .out = ""},
      {.name = "cmPmb beyond the range of a double",
       .command = "--cmPmb 1e999 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: invalid float: 1e999\n",
       .out = ""},
      {.name = "negative thread count",
       .command = "--threads -1 @BAM @VCF @BARCODES @OUT",
       .status = 1,
       .err = "hapsweep: [bam] error setting number of threads: -1\n"},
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

  // Every row without a thread count of its own runs with none and with four.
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
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer maps terabytes of shadow memory, which no limit on
    // the address space admits, and must come before any preloaded library;
    // its own allocator ends a run that runs out of memory.
    if (row.launch == Launch::memoryLimit || row.launch == Launch::readingThreadOutOfMemory) {
      std::cout << "[ SKIPPED  ] fault row '" << row.name << "': the program is built with AddressSanitizer\n";
      continue;
    }
#endif
    const std::string command = row.command;
    const bool ownThreads = command.find("-t ") != std::string::npos || command.find("--threads") != std::string::npos;
    // Each row on both read paths: the own BAM reader and the own reader of
    // plain VCF lines, which hand anything unusual to htslib, and htslib's
    // alone.
    for (const char* path : {"own", "htslib"}) {
    if (path[0] == 'h') {
      setenv("HAPSWEEP_HTSLIB_READS", "1", 1);
      setenv("HAPSWEEP_HTSLIB_VARIANTS", "1", 1);
    } else {
      unsetenv("HAPSWEEP_HTSLIB_READS");
      unsetenv("HAPSWEEP_HTSLIB_VARIANTS");
    }
    for (const char* threads : {"0", "4"}) {
      if (ownThreads && threads[0] == '4') break;
      std::string prefixName =
          "row" + std::to_string(i) + path[0] + (ownThreads ? "" : std::string("_t") + threads) + "_";
      std::map<std::string, std::string> values = scene.inputs;
      values["@OUT"] = prefixName;
      if (row.launch != Launch::fullDisk) values["@OUT"] = scene / prefixName;
      std::vector<std::string> args;
      if (!ownThreads) args = {"-t", threads};
      for (const std::string& word : words(command)) args.push_back(substitute(word, values));
      const std::string label =
          std::string(row.name) + (ownThreads ? "" : std::string(", threads ") + threads) + ", " + path + " reads";

      RunResult run = launch(row, args, scene);
      EXPECT_EQ(run.status, row.status) << label << "\n" << run.err;
      std::string err = substitute(row.err, values);
      if (!err.empty() && err.front() == '^') {
        EXPECT_TRUE(std::regex_search(run.err, std::regex(err))) << label << ": " << run.err;
      } else {
        EXPECT_EQ(run.err, err) << label;
      }
      if (row.out) {
        EXPECT_EQ(run.out, *row.out) << label;
      }
      FaultRow named = row;
      named.name = label.c_str();
      checkOutputs(named, scene, prefixName);
    }
    }
  }
  unsetenv("HAPSWEEP_HTSLIB_READS");
  unsetenv("HAPSWEEP_HTSLIB_VARIANTS");
}

// Two runs started together on one prefix, a few times over: each either
// finishes or stops at once at the other's lock, and what is left is always
// one consistent set, byte for byte that of a run alone.
TEST(FaultTable, TwoRunsOnOnePrefixLeaveOneConsistentSet) {
  TempDir dir;
  const std::string examples = std::string(HAPSWEEP_SOURCE_DIR) + "/examples/example.";
  const std::vector<std::string> inputs{"--chrom", "chr1,chr2", examples + "bam", examples + "vcf.gz",
                                        examples + "barcodes.tsv"};
  auto withPrefix = [&](const std::string& prefix) {
    std::vector<std::string> args = inputs;
    args.push_back(prefix);
    return args;
  };
  ASSERT_EQ(testing::runHapsweep(withPrefix(dir / "alone_")).status, 0);
  const std::string script =
      "p=$1 d=$2; shift 2; \"$p\" \"$@\" >/dev/null 2>\"$d/err1\" & a=$!; \"$p\" \"$@\" >/dev/null 2>\"$d/err2\" & "
      "b=$!; wait $a; echo $? >\"$d/status1\"; wait $b; echo $? >\"$d/status2\"";
  for (int trial = 0; trial < 5; ++trial) {
    const std::string prefix = dir / ("both" + std::to_string(trial) + "_");
    std::vector<std::string> argv{"-c", script, "sh", HAPSWEEP_BINARY, dir.path.string()};
    for (const std::string& arg : withPrefix(prefix)) argv.push_back(arg);
    ASSERT_EQ(testing::runProgram("/bin/sh", argv).status, 0);
    for (const char* run : {"1", "2"}) {
      std::string status = readFile(dir / (std::string("status") + run)), err = readFile(dir / (std::string("err") + run));
      if (status == "1\n") {
        EXPECT_TRUE(testing::matchesWhole(err, "hapsweep: cannot lock " + prefix + "chr[12]_snpAnnot\\.txt: another run is "
                                               "writing this chromosome's files\n"))
            << err;
      } else {
        EXPECT_EQ(status, "0\n") << err;
      }
    }
    for (const char* chrom : {"chr1", "chr2"}) {
      auto files = testing::outputFiles(prefix, chrom), alone = testing::outputFiles(dir / "alone_", chrom);
      for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(readFile(files[i]), readFile(alone[i])) << files[i];
    }
  }
}

}  // namespace
}  // namespace hapsweep
