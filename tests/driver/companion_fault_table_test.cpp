// The companions' fault table: hapsweep-report and hapsweep-phase on a run
// set that is incomplete, damaged or being written, with outputs they
// cannot replace, symlinks at temporary names, memory that runs out and
// threads that cannot start. Every row ends with its status and one line,
// and leaves the outputs of the run before byte for byte (or, at status 0,
// the same outputs again) and no temporary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "support/test_support.hpp"

namespace hapsweep {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::RunResult;
using testing::TempDir;
using testing::writeFile;

enum class Program { report, phase };

enum class Launch {
  direct,
  memoryLimit,         // `ulimit -v` of the row's KB
  workerOutOfMemory,   // every operator new off the main thread fails (worker_alloc_fails.cpp)
  threadsCannotStart,  // pthread_create fails with EAGAIN (threads_fail.cpp)
  fileSizeLimit,       // no file may grow beyond 2,000 bytes (RLIMIT_FSIZE, SIGXFSZ ignored): a full disk
};

struct Row {
  const char* name;
  Program program;
  // Called between the healthy first run and the run under test, with the path prefix of the row's
  // own copy. The default changes nothing, for rows whose fault lies in the launch alone.
  std::function<void(const std::string& prefix)> damage = [](const std::string&) {};
  // -1 accepts either 0 or 1, for faults whose outcome depends on the machine.
  int status = 0;
  std::string err = "";  // a regular expression for the last line of standard error; empty: none
  Launch launch = Launch::direct;
  int kilobytes = 0;  // memoryLimit
  // Called after the run under test and before its outputs are compared, so whatever the damage
  // added can be taken away or released here.
  std::function<void(const std::string& prefix)> undo = [](const std::string&) {};
};

// The first entry's value of a matrix replaced.
void setFirstValue(const std::string& path, const std::string& value) {
  std::string text = readFile(path);
  const size_t line = text.find('\n', text.find('\n') + 1) + 1, end = text.find('\n', line);
  const size_t at = text.rfind(' ', end) + 1;
  writeFile(path, text.replace(at, end - at, value));
}

struct Scene {
  TempDir dir;
  // The paths are built from dir, so dir must stay declared before them.
  std::string run = dir / "run_", barcodes = dir / "g.barcodes.tsv", vcf = dir / "g.vcf.gz";
  // Shared by the lock and unlock steps of one row; the descriptor has to stay open between them,
  // since closing it gives up the lock.
  int lockFd = -1;

  // The simulated data and the counting are made once for the whole table. Rows never damage this
  // run set, only the copies that folderOf makes.
  Scene() {
    testing::shell("/usr/bin/python3 '" HAPSWEEP_SOURCE_DIR "/tools/simulate.py' --out-dir '" + dir.path.string() +
                   "' --prefix g --quiet --seed 5 --cells 60 --coverage 0.8 --threads 1"
                   " --chroms chr1:200000,chr2:150000");
    const RunResult counted = testing::runHapsweep({"--chrom", "chr1,chr2", "--minDP", "0", "--maxDP", "1000",
                                                    "--minTotalDP", "1", "--maxTotalDP", "100000", dir / "g.bam", vcf,
                                                    barcodes, run});
    EXPECT_EQ(counted.status, 0) << counted.err;
  }

  // The row's folder: a copy of the run set under prefix "o_".
  std::string folderOf(size_t row) const {
    const std::string folder = dir / ("row" + std::to_string(row));
    fs::create_directory(folder);
    for (const char* chrom : {"chr1", "chr2"}) {
      for (const std::string& file : testing::outputFiles(run, chrom)) {
        // substr(4) drops "run_", so run_chr1_vi.mtx becomes o_chr1_vi.mtx.
        fs::copy_file(file, folder + "/o_" + fs::path(file).filename().string().substr(4));
      }
    }
    return folder;
  }

  // Both programs run through /bin/sh, which sets the limits for itself and then becomes the
  // program by exec. The limits therefore hold for the program and not for the test, and the
  // status returned is the program's own.
  RunResult launch(const Row& row, const std::string& prefix) const {
    std::vector<std::string> args;
    if (row.program == Program::report) {
      args = {HAPSWEEP_REPORT_BINARY, "-t", "4", prefix, barcodes};
    } else {
      args = {HAPSWEEP_PHASE_BINARY, "-t", "4", prefix, barcodes, vcf, prefix + "phased.vcf.gz"};
    }
    std::string preload;
    if (row.launch == Launch::workerOutOfMemory) preload = HAPSWEEP_WORKER_ALLOC_SHIM;
    if (row.launch == Launch::threadsCannotStart) preload = HAPSWEEP_THREADS_SHIM;
    // The child inherits the variable from the test's environment. It is removed right after the
    // run, or the healthy first run of the next row would load the library too.
    if (!preload.empty()) setenv("LD_PRELOAD", preload.c_str(), 1);
    // The shell takes the first argument after the script as $0, here the limit in KB or
    // "unlimited", and the rest as $@, which is the program with its arguments.
    std::vector<std::string> argv = {"-c", "ulimit -v \"$0\" && exec \"$@\"",
                                     row.launch == Launch::memoryLimit ? std::to_string(row.kilobytes) : "unlimited"};
    if (row.launch == Launch::fileSizeLimit) {
      // An ignored signal stays ignored across exec, so a write past 2,000 bytes returns the error
      // "File too large" instead of killing the program. The final "sh" only fills $0.
      argv = {"-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=2000 \"$@\"", "sh"};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult result = testing::runProgram("/bin/sh", argv);
    unsetenv("LD_PRELOAD");
    return result;
  }
};

// Every file of the folder by name; files of a run's set are left out.
std::map<std::string, std::string> outputsIn(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The run's set is left out because the damage may change it on purpose. Any other name stays
    // in, so a temporary left behind makes two maps differ.
    if (std::regex_match(name, std::regex("o_chr[12]_.*"))) continue;
    // Links are recorded as links and not by the text they lead to, so a link that was replaced by
    // a file of equal content still shows as a change.
    files[name] = entry.is_directory() ? "(folder)" : entry.is_symlink() ? "(symlink)" : readFile(entry.path().string());
  }
  return files;
}

// A file beside the row's folder, which its symlinks point to.
std::string outsideOf(const std::string& prefix) { return prefix.substr(0, prefix.rfind('/')) + "/../outside.txt"; }

std::string lastLine(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Without a line break the whole text is the last line; "a\nb\n" gives "b". The break at the end
  // is dropped first, or the result would be empty.
  return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

// Each row goes through the same steps in its own folder: a healthy run, a snapshot, the damage, a
// second snapshot, the run under test, the undo and the comparison. The order matters, since a
// failed run is held to the second snapshot and a successful one to the first.
TEST(CompanionFaultTable, EveryFaultEndsWithOneLineAndTheOlderOutputsUnchanged) {
  Scene scene;
  const std::string incomplete =
      ": missing, while other files of chr2 are there: the chromosome's set is incomplete \\(run hapsweep on chr2 "
      "again, or remove its files\\)";
  const std::string writing = "o_chr1_snpAnnot\\.txt: a hapsweep run is writing this chromosome's files now; wait "
                              "until it has ended";
  // Takes a file from chr2 only; chr1 stays whole, and the other files of chr2 are what make its
  // set incomplete rather than absent.
  const auto removeFile = [](const char* suffix) {
    return [suffix](const std::string& prefix) { fs::remove(prefix + "chr2" + suffix); };
  };
  const auto firstValue = [](const char* suffix, const char* value) {
    return [suffix, value](const std::string& prefix) { setFirstValue(prefix + "chr1" + suffix, value); };
  };
  const auto folderAt = [](const char* name) {
    return [name](const std::string& prefix) {
      // The healthy run has left a file of this name, and a folder cannot be created over it.
      fs::remove(prefix + name);
      fs::create_directory(prefix + name);
    };
  };
  // Symlinks at every name a temporary had before, to a file outside.
  const auto symlinksAt = [](std::vector<std::string> names) {
    return [names](const std::string& prefix) {
      // The path leads from the row's folder to its parent, so all rows share this one file. It is
      // written afresh for each row that uses it, and the links reach it by the same relative
      // path.
      writeFile(outsideOf(prefix), "outside\n");
      for (const std::string& name : names) fs::create_symlink("../outside.txt", prefix + name);
    };
  };
  const auto symlinksGone = [](std::vector<std::string> names) {
    return [names](const std::string& prefix) {
      // The text is unchanged only if the program did not write through a link. The links are then
      // removed, not their target, so that the folder can equal the snapshot taken before they
      // were made.
      EXPECT_EQ(readFile(outsideOf(prefix)), "outside\n");
      for (const std::string& name : names) fs::remove(prefix + name);
    };
  };
  const std::vector<std::string> reportParts = {"report_map.tsv.part", "report_summary.txt.part"};
  const std::vector<std::string> phaseParts = {"phase_blocks.tsv.tmp", "phase_summary.txt.tmp", "phased.vcf.gz.tmp",
                                               "phased.vcf.gz.tbi.tmp"};
  auto lock = [&](const std::string& prefix) {
    // flock needs no write access for an exclusive lock. The lock belongs to this open descriptor,
    // so the program, which opens the file for itself, finds it taken.
    scene.lockFd = open((prefix + "chr1_snpAnnot.txt").c_str(), O_RDONLY);
    EXPECT_EQ(flock(scene.lockFd, LOCK_EX), 0);
  };
  auto unlock = [&](const std::string&) { close(scene.lockFd); };

  std::vector<Row> rows;
  for (Program program : {Program::report, Program::phase}) {
    const std::string who = program == Program::report ? "hapsweep-report" : "hapsweep-phase";
    // Fields left out keep the defaults of Row: no damage, status 0, a direct launch. Those that
    // are given must follow the order of declaration. The count 4294967298 is chosen to be 2 when
    // cut to 32 bits, a value that would pass unnoticed if the range were not checked first.
    const std::vector<Row> both = {
        {.name = "a set without its _vi.mtx", .program = program, .damage = removeFile("_vi.mtx"), .status = 1,
         .err = ".*o_chr2_vi\\.mtx" + incomplete},
        {.name = "a set without its _snpAnnot.txt", .program = program, .damage = removeFile("_snpAnnot.txt"),
         .status = 1, .err = ".*o_chr2_snpAnnot\\.txt" + incomplete},
        {.name = "a count of 2^32 + 2", .program = program, .damage = firstValue("_totalCount.mtx", "4294967298"),
         .status = 1,
         .err = ".*o_chr1_totalCount\\.mtx:3: the value 4294967298 is beyond any count hapsweep writes \\(at most "
                "2147483647\\)"},
        {.name = "ALT above total", .program = program, .damage = firstValue("_altCount.mtx", "1000"), .status = 1,
         .err = ".*o_chr1_altCount\\.mtx:3: ALT count 1000 above the total [0-9]+ of the total count matrix's entry"},
        {.name = "a set another run is writing", .program = program, .damage = lock, .status = 1,
         .err = ".*" + writing, .undo = unlock},
        {.name = "out of memory on the worker threads", .program = program, .status = 1, .err = who + ": out of memory",
         .launch = Launch::workerOutOfMemory},
        {.name = "threads that cannot start: the same outputs on one", .program = program,
         .launch = Launch::threadsCannotStart},
        {.name = "an output that cannot grow (as on a full disk)", .program = program, .status = 1,
         .err = "(" + who + ": cannot write .*: File too large|cannot write .*: errno: 27 `File too large`|.*: write "
                "failed: File too large)",
         .launch = Launch::fileSizeLimit},
    };
    rows.insert(rows.end(), both.begin(), both.end());
    // Each limit, in KB of address space, becomes a row of its own. The error text is matched only
    // if the run fails.
    for (int kilobytes : {10000, 14000, 20000, 30000, 60000}) {
      // Where the memory runs out depends on the limit: anywhere, the run
      // ends with "out of memory" or finishes.
      rows.push_back({.name = "memory limit", .program = program, .status = -1, .err = who + ": out of memory",
                      .launch = Launch::memoryLimit, .kilobytes = kilobytes});
    }
  }
  const std::vector<Row> own = {
      {.name = "a folder at report_map.tsv", .program = Program::report, .damage = folderAt("report_map.tsv"),
       .status = 1, .err = "hapsweep-report: cannot write .*o_report_map\\.tsv: Is a directory"},
      {.name = "symlinks at the report's old temporary names", .program = Program::report,
       .damage = symlinksAt(reportParts), .undo = symlinksGone(reportParts)},
      {.name = "a folder at phase_summary.txt", .program = Program::phase, .damage = folderAt("phase_summary.txt"),
       .status = 1, .err = "hapsweep-phase: cannot write .*o_phase_summary\\.txt: Is a directory"},
      {.name = "symlinks at the phase step's old temporary names", .program = Program::phase,
       .damage = symlinksAt(phaseParts), .undo = symlinksGone(phaseParts)},
  };
  rows.insert(rows.end(), own.begin(), own.end());

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer maps terabytes of shadow memory and must come before
    // any preloaded library.
    if (row.launch != Launch::direct) continue;
#endif
    const std::string label = std::string(row.program == Program::report ? "report: " : "phase: ") + row.name +
                              (row.kilobytes > 0 ? " " + std::to_string(row.kilobytes) + " KB" : "");
    const std::string folder = scene.folderOf(i), prefix = folder + "/o_";
    // A row with nothing but the program set runs it without any fault, which gives the older
    // outputs that the run under test must keep or reproduce.
    const RunResult first = scene.launch({.name = "", .program = row.program}, prefix);
    // Without these outputs no later check of the row has a meaning, so a failure here ends the
    // whole table; the checks below let the next rows go on.
    ASSERT_EQ(first.status, 0) << label << ": " << first.err;
    const std::map<std::string, std::string> before = outputsIn(folder);
    row.damage(prefix);
    // The damage itself can add folders or links outside the run's set, so a failed run is
    // compared with this state and not with the one before.
    const std::map<std::string, std::string> damaged = outputsIn(folder);
    const RunResult run = scene.launch(row, prefix);
    // Comes before the comparisons. A row whose undo removes files must therefore succeed: after a
    // failure the folder would lack what the damaged snapshot holds.
    row.undo(prefix);
    if (row.status >= 0) {
      EXPECT_EQ(run.status, row.status) << label << ": " << run.err;
    } else {
      EXPECT_TRUE(run.status == 0 || run.status == 1) << label << ": " << run.status << " " << run.err;
    }
    if (run.status != 0) {
      // The expression has to match the entire last line, so text before or after the message must
      // be allowed for in the row, as the leading ".*" does for paths.
      EXPECT_TRUE(std::regex_match(lastLine(run.err), std::regex(row.err))) << label << ": " << run.err;
      EXPECT_TRUE(outputsIn(folder) == damaged) << label << ": the older outputs changed";
    } else {
      EXPECT_TRUE(outputsIn(folder) == before) << label << ": other outputs than the run's own";
    }
  }
}

}  // namespace
}  // namespace hapsweep
