// A run's five files read back: the tiny fixture run by the program, then
// the same files damaged the ways an unfinished or mixed run leaves them.
#include "runfiles/run_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "inputs/barcode_table.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Runs hapsweep afresh on the tiny fixture for each test, so a test may damage or remove files
// without touching the others. dir comes first because prefix is built from it during
// initialisation.
struct TinyRun : ::testing::Test {
  TempDir dir;
  std::string prefix = dir / "out_";
  std::string barcodes = testing::fixture("tiny_barcodes.txt");
  void SetUp() override {
    testing::makeBam(testing::fixture("tiny.sam"), dir / "tiny.bam");
    testing::makeVcfGz(testing::fixture("tiny.vcf"), dir / "tiny.vcf.gz");
    auto run = testing::runHapsweep({"--chrom", "chr1,chr2", dir / "tiny.bam", dir / "tiny.vcf.gz", barcodes, prefix});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test reads files of a
    // run that failed.
    ASSERT_EQ(run.status, 0) << run.err;
  }
  std::string path(const char* suffix) const { return prefix + "chr1" + suffix; }
};

TEST_F(TinyRun, ReadsTheFilesAsWritten) {
  EXPECT_EQ(chromosomesUnderPrefix(prefix), (std::vector<std::string>{"chr1", "chr2"}));
  // The 3 handed to the reader below is the number of listed cells, which the size lines must
  // match; this ties it to the barcode file.
  ASSERT_EQ(cellCount(loadBarcodeTable(barcodes)), 3);
  const ChromosomeRun run = readChromosomeRun(prefix, "chr1", 3);
  ASSERT_FALSE(run.snps.empty());
  ASSERT_FALSE(run.totalEntries.empty());
  // The ALT counts are kept as bare values: altValues[i] belongs to the row and cell of
  // totalEntries[i], so the lengths must agree.
  EXPECT_EQ(run.altValues.size(), run.totalEntries.size());
  EXPECT_EQ(run.viEntries.size(), run.totalEntries.size());
  // The first annotation line and first entry, as the files hold them.
  const std::string annot = readFile(path("_snpAnnot.txt"));
  // The text between the first and second newline, which is the line after the header.
  const std::string firstRow = annot.substr(annot.find('\n') + 1, annot.find('\n', annot.find('\n') + 1) - annot.find('\n') - 1);
  EXPECT_EQ(firstRow, std::to_string(run.snps[0].pos) + "\t" + run.snps[0].ref + "\t" + run.snps[0].alt);
  int64_t covered = 0;
  for (const SegmentLine& segment : run.segments) covered += segment.snps;
  // The segments' SNP counts add up to the number of state entries, as they must if each entry
  // lies in one segment.
  EXPECT_EQ(covered, static_cast<int64_t>(run.viEntries.size()));
  // The files read side by side give the same run.
  const ChromosomeRun sideBySide = readChromosomeRun(prefix, "chr1", 3, 4);
  EXPECT_EQ(sideBySide.snps.size(), run.snps.size());
  EXPECT_EQ(sideBySide.altValues, run.altValues);
  ASSERT_EQ(sideBySide.viEntries.size(), run.viEntries.size());
  for (size_t i = 0; i < run.viEntries.size(); ++i) {
    EXPECT_EQ(sideBySide.viEntries[i].value, run.viEntries[i].value);
    EXPECT_EQ(sideBySide.totalEntries[i].row, run.totalEntries[i].row);
    EXPECT_EQ(sideBySide.totalEntries[i].cell, run.totalEntries[i].cell);
  }
  EXPECT_EQ(sideBySide.segments.size(), run.segments.size());
}

TEST_F(TinyRun, RefusesUnfinishedTruncatedAndMismatchedFiles) {
  // One way to spoil a file: change takes its intact text and returns the damaged one. problem is
  // a pattern, so literal brackets are escaped, and one that begins with a digit starts with the
  // line number of the fault.
  struct Damage {
    const char* what;
    const char* suffix;
    std::function<std::string(std::string)> change;
    std::string problem;  // the message after "<path>: "
  };
  // The first line takes 49 characters with its newline and the size line the next 50, so this
  // blanks the size line and keeps its newline and all that follows.
  auto blankSizeLine = [](std::string text) { return text.replace(49, 50, std::string(50, ' ')); };
  // Drops the final newline and the character before it, so the file ends inside a line.
  auto cutLastLine = [](std::string text) { return text.substr(0, text.size() - 2); };
  // Removes the last line whole. What is left ends in a newline and looks complete, so only a
  // comparison with other counts can show the loss.
  auto dropLastLine = [](std::string text) {
    text.pop_back();
    return text.substr(0, text.rfind('\n') + 1);
  };
  // The value of the first entry (line 3) replaced.
  auto firstValue = [](const std::string& value) {
    return [value](std::string text) {
      // Skips the header and size lines. The value is what follows the line's last space: with
      // "99", the entry "1 1 4" becomes "1 1 99".
      const size_t line = text.find('\n', text.find('\n') + 1) + 1;
      const size_t at = text.rfind(' ', text.find('\n', line)) + 1;
      return text.replace(at, text.find('\n', line) - at, value);
    };
  };
  // The first two entry lines as the first twice, or swapped.
  auto entryTwice = [](bool swapped) {
    return [swapped](std::string text) {
      const size_t first = text.find('\n', text.find('\n') + 1) + 1;
      const size_t second = text.find('\n', first) + 1, third = text.find('\n', second) + 1;
      const std::string a = text.substr(first, second - first), b = text.substr(second, third - second);
      return text.replace(first, third - first, swapped ? b + a : a + a);
    };
  };
  // The large numbers would look harmless if cut short: 4294967298 is 2^32 + 2 and would turn into
  // 2 in 32 bits, and 18446744073709551617 would turn into 1 in 64 bits. The latter is refused as
  // no entry at all, the others as beyond the limit.
  const Damage damages[] = {
      {"blank size line", "_totalCount.mtx", blankSizeLine,
       "the size line is blank: the run that wrote it did not finish"},
      {"cut mid-line", "_altCount.mtx", cutLastLine, "the last line is cut short \\(the file is truncated\\)"},
      {"lost entry", "_vi.mtx", dropLastLine, "the size line gives \\d+ entries, the file holds \\d+"},
      {"lost segment", "_viSegInfo.txt", dropLastLine, "the segments of ithSperm\\d cover \\d+ SNPs, _vi.mtx has \\d+"},
      {"lost annotation row", "_snpAnnot.txt", dropLastLine, "the size line gives .* expected .*"},
      {"empty file", "_snpAnnot.txt", [](std::string) { return std::string(); }, "no \"POS\tREF\tALT\" header line"},
      {"not a matrix", "_vi.mtx", [](std::string) { return std::string("hello\n"); },
       "not a coordinate integer Matrix Market file"},
      {"count beyond 32 bits", "_totalCount.mtx", firstValue("4294967298"),
       "3: the value 4294967298 is beyond any count hapsweep writes \\(at most 2147483647\\)"},
      {"count one past 2^31 - 1", "_altCount.mtx", firstValue("2147483648"),
       "3: the value 2147483648 is beyond any count hapsweep writes \\(at most 2147483647\\)"},
      {"count of 2^64 + 1", "_totalCount.mtx", firstValue("18446744073709551617"),
       "3: not a \"row column value\" entry"},
      {"rows beyond 32 bits", "_vi.mtx",
       [](std::string text) {
         // Replaces the first number of the size line, the row count, with 2^31, one above the
         // largest accepted.
         const size_t line = text.find('\n') + 1;
         return text.replace(line, text.find(' ', line) - line, "2147483648");
       },
       "the size line's 2147483648 is beyond the rows and cells of any run hapsweep writes \\(at most 2147483647\\)"},
      {"ALT above total", "_altCount.mtx", firstValue("99"), "3: ALT count 99 above the total 4 of the total count matrix's entry"},
      {"entry given twice", "_totalCount.mtx", entryTwice(false), "4: entry \\(1, 1\\) given twice: .*"},
      {"entries out of order", "_totalCount.mtx", entryTwice(true), "4: entry \\(1, 1\\) out of order: .*"},
  };
  for (const Damage& damage : damages) {
    // The same line whether the files are read one by one or side by side.
    for (const size_t threads : {1, 3}) {
      SCOPED_TRACE(std::string(damage.what) + ", threads " + std::to_string(threads));
      const std::string file = path(damage.suffix);
      const std::string original = readFile(file);
      writeFile(file, damage.change(original));
      Failure failure = testing::failureOf([&] { readChromosomeRun(prefix, "chr1", 3, threads); });
      // The original goes back before any expectation is checked, so the next round starts from an
      // intact set.
      writeFile(file, original);
      EXPECT_EQ(failure.status, 1);
      // "lost annotation row" names the total count matrix, whose shape no longer fits.
      const std::string named = std::string(damage.what) == "lost annotation row" ? path("_totalCount.mtx") : file;
      // With a line number the message reads "path:3: ...", without one "path: ...", so the
      // separator depends on how the pattern starts.
      const bool lineNumber = std::isdigit(static_cast<unsigned char>(damage.problem[0])) != 0;
      EXPECT_TRUE(testing::matchesWhole(failure.message, named + (lineNumber ? ":" : ": ") + damage.problem))
          << failure.message;
    }
  }

  // The files are intact here; only the caller's cell count, 4 instead of 3, disagrees with them.
  Failure wrongCells = testing::failureOf([&] { readChromosomeRun(prefix, "chr1", 4); });
  EXPECT_EQ(wrongCells.status, 1);
  EXPECT_TRUE(testing::matchesWhole(wrongCells.message, path("_totalCount.mtx") + ": the size line gives .* 4 listed cells.*"))
      << wrongCells.message;

  // This file is not put back, so the check has to stay the last of the test.
  std::filesystem::remove(path("_vi.mtx"));
  for (const size_t threads : {1, 3}) {
    Failure missing = testing::failureOf([&] { readChromosomeRun(prefix, "chr1", 3, threads); });
    EXPECT_EQ(missing.message, path("_vi.mtx") + ": cannot open: No such file or directory");
  }
}

// A chromosome with some of its five files is an error naming the first
// missing one, whichever it is, and a set that a run holds locked says so.
TEST_F(TinyRun, AnIncompleteOrLockedSetIsAnError) {
  // Each of the five files is taken away in turn and put back at the end of the round, so exactly
  // one is absent each time.
  for (const char* suffix : {"_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx", "_viSegInfo.txt"}) {
    SCOPED_TRACE(suffix);
    const std::string file = path(suffix), original = readFile(file);
    std::filesystem::remove(file);
    Failure failure = testing::failureOf([&] { chromosomesUnderPrefix(prefix); });
    EXPECT_EQ(failure.status, 1);
    EXPECT_EQ(failure.message, file + ": missing, while other files of chr1 are there: the chromosome's set is "
                                      "incomplete (run hapsweep on chr1 again, or remove its files)");
    // A directory under the file's name exists but can't be read as one of the set, so it must be
    // refused too, with its own wording.
    std::filesystem::create_directory(file);
    EXPECT_TRUE(testing::failureOf([&] { chromosomesUnderPrefix(prefix); }).message.find(": not a regular file, ") !=
                std::string::npos);
    std::filesystem::remove(file);
    writeFile(file, original);
  }
  // All five files are back, so the listing works again; this shows that the loop left nothing
  // behind.
  EXPECT_EQ(chromosomesUnderPrefix(prefix), (std::vector<std::string>{"chr1", "chr2"}));

  const int fd = open(path("_snpAnnot.txt").c_str(), O_RDONLY);
  // A flock lock belongs to the open file description, so the reader's own open of the file
  // conflicts with it even within this process. The lock on _snpAnnot.txt alone stands for the
  // whole set.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const std::string writing =
      path("_snpAnnot.txt") + ": a hapsweep run is writing this chromosome's files now; wait until it has ended";
  EXPECT_EQ(testing::failureOf([&] { chromosomesUnderPrefix(prefix); }).message, writing);
  EXPECT_EQ(testing::failureOf([&] { readChromosomeRun(prefix, "chr1", 3); }).message, writing);
  // Closing the only descriptor releases the lock, after which the same read must succeed.
  close(fd);
  EXPECT_NO_THROW(readChromosomeRun(prefix, "chr1", 3));
}

TEST(ChromosomesUnderPrefix, NaturalOrder) {
  TempDir dir;
  for (const char* chrom : {"chr10", "chr2", "chrX", "chr1", "chr1_random"}) {
    for (const char* suffix : {"_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx", "_viSegInfo.txt"}) {
      // The files are empty, so the listing has to work from names alone. chr1_random has an
      // underscore itself, so the chromosome name can't simply end at the first one.
      writeFile(dir / (std::string("s_") + chrom + suffix), "");
    }
  }
  EXPECT_EQ(chromosomesUnderPrefix(dir / "s_"),
            (std::vector<std::string>{"chr1", "chr1_random", "chr2", "chr10", "chrX"}));
}


// A run large enough that its matrices are parsed in many pieces on several
// threads: the same entries as one pass, and each fault found at its own line
// wherever the pieces fall, the first in file order reported.
struct LargeRun : ::testing::Test {
  static constexpr int64_t kRows = 20000, kCells = 3;
  TempDir dir;
  std::string prefix = dir / "big_";
  std::string path(const char* suffix) const { return prefix + "c1" + suffix; }
  // The text of line `line` (1-based) of a matrix, one entry per row and cell.
  static int64_t lineOf(int64_t row, int64_t cell) { return 2 + (row - 1) * kCells + cell; }
  void SetUp() override {
    std::string annot = "POS\tREF\tALT\n", total, alt, vi, segments;
    const std::string head = "%%MatrixMarket matrix coordinate integer general\n" + std::to_string(kRows) + " " +
                             std::to_string(kCells) + " " + std::to_string(kRows * kCells) + "\n";
    for (int64_t row = 1; row <= kRows; ++row) {
      annot += std::to_string(row * 10) + "\tA\tG\n";
      for (int64_t cell = 1; cell <= kCells; ++cell) {
        // Totals run from 1 to 7 and ALT counts are 0 or 1, so no ALT count exceeds its total. Row
        // 17000 has 17000 % 7 + 1 = 5, the total named by the ALT fault below.
        total += std::to_string(row) + " " + std::to_string(cell) + " " + std::to_string(row % 7 + 1) + "\n";
        alt += std::to_string(row) + " " + std::to_string(cell) + " " + std::to_string(row % 2) + "\n";
      }
    }
    for (int64_t cell = 1; cell <= kCells; ++cell) {
      // Within a cell the rows fall from the last to the first. State 1 throughout gives each cell
      // one segment, from 10 to 200000 over 20000 SNPs.
      for (int64_t row = kRows; row >= 1; --row) vi += std::to_string(row) + " " + std::to_string(cell) + " 1\n";
      segments += "ithSperm" + std::to_string(cell - 1) + " 10 " + std::to_string(kRows * 10) + " 0.5 " +
                  std::to_string(kRows) + " 1\n";
    }
    writeFile(path("_snpAnnot.txt"), annot);
    writeFile(path("_totalCount.mtx"), head + total);
    writeFile(path("_altCount.mtx"), head + alt);
    writeFile(path("_vi.mtx"), head + vi);
    writeFile(path("_viSegInfo.txt"), segments);
  }
  // The file with the entry line `line` replaced.
  void replaceLine(const char* suffix, int64_t line, const std::string& text) const {
    std::string content = readFile(path(suffix));
    size_t at = 0;
    for (int64_t n = 1; n < line; ++n) at = content.find('\n', at) + 1;
    content.replace(at, content.find('\n', at) - at, text);
    writeFile(path(suffix), content);
  }
};

TEST_F(LargeRun, PiecesGiveTheEntriesAndFaultsOfOnePass) {
  const ChromosomeRun one = readChromosomeRun(prefix, "c1", kCells, 1);
  const ChromosomeRun four = readChromosomeRun(prefix, "c1", kCells, 4);
  ASSERT_EQ(one.totalEntries.size(), static_cast<size_t>(kRows * kCells));
  ASSERT_EQ(four.totalEntries.size(), one.totalEntries.size());
  ASSERT_EQ(four.viEntries.size(), one.viEntries.size());
  EXPECT_EQ(four.altValues, one.altValues);
  for (size_t i = 0; i < one.totalEntries.size(); ++i) {
    const MatrixEntry &a = one.totalEntries[i], &b = four.totalEntries[i], &v = one.viEntries[i], &w = four.viEntries[i];
    // An assertion, so that a shift in the entries stops at the first index that differs instead
    // of reporting thousands.
    ASSERT_TRUE(a.row == b.row && a.cell == b.cell && a.value == b.value && v.row == w.row && v.cell == w.cell) << i;
  }
  EXPECT_EQ(one.totalEntries.back().row, kRows);
  struct Fault {
    const char* what;
    std::vector<std::tuple<const char*, int64_t, std::string>> lines;  // file, line, its new text
    const char* file;  // named by the message
    int64_t line;      // 0: none named
    std::string problem;
  };
  const int64_t deep = lineOf(15001, 2), deeper = lineOf(17000, 1);
  const Fault faults[] = {
      {"not an entry", {{"_totalCount.mtx", deep, "15001 2"}}, "_totalCount.mtx", deep,
       "not a \"row column value\" entry"},
      {"outside the shape", {{"_vi.mtx", deep, "15001 9 1"}}, "_vi.mtx", deep, "entry outside the size line's shape"},
      {"the first of two faults in a file", {{"_altCount.mtx", deeper, "x"}, {"_altCount.mtx", deep, "15001 2 3000000000"}},
       "_altCount.mtx", deep, "the value 3000000000 is beyond any count hapsweep writes (at most 2147483647)"},
      {"a parse fault before a later file's", {{"_vi.mtx", lineOf(3, 1), "x"}, {"_totalCount.mtx", deeper, "17000 1"}},
       "_totalCount.mtx", deeper, "not a \"row column value\" entry"},
      {"a parse fault before an earlier mismatch", {{"_altCount.mtx", lineOf(5, 1), "5 2 0"}, {"_altCount.mtx", deeper, "1 1"}},
       "_altCount.mtx", deeper, "not a \"row column value\" entry"},
      {"entry given twice", {{"_totalCount.mtx", deep, "15001 1 1"}}, "_totalCount.mtx", deep,
       "entry (15001, 1) given twice: entries go row by row, cells rising within a row"},
      {"ALT above total", {{"_altCount.mtx", deeper, "17000 1 9"}}, "_altCount.mtx", deeper,
       "ALT count 9 above the total 5 of the total count matrix's entry"},
  };
  for (const Fault& fault : faults) {
    std::vector<std::pair<std::string, std::string>> originals;
    for (const auto& [suffix, line, text] : fault.lines) {
      // The copy is taken just before each replacement. When a case changes one file twice, the
      // second copy already holds the first change.
      originals.emplace_back(path(suffix), readFile(path(suffix)));
      replaceLine(suffix, line, text);
    }
    const std::string expected = path(fault.file) + ":" + std::to_string(fault.line) + ": " + fault.problem;
    for (const size_t threads : {1, 4}) {
      SCOPED_TRACE(std::string(fault.what) + ", threads " + std::to_string(threads));
      const Failure failure = testing::failureOf([&] { readChromosomeRun(prefix, "c1", kCells, threads); });
      EXPECT_EQ(failure.status, 1);
      EXPECT_EQ(failure.message, expected);
    }
    // Goes backwards for that reason: the copy taken first, the only undamaged one, is written
    // last and stays.
    for (auto it = originals.rbegin(); it != originals.rend(); ++it) writeFile(it->first, it->second);
  }
}

}  // namespace
}  // namespace hapsweep
