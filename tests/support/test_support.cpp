/*
 * Gives the tests their means to run programs, build input files, damage them and read results.
 * Programs under test run in a forked child whose exit status and outputs are collected, while the
 * tools that build fixtures go through the shell, where a nonzero exit is a test failure. Scratch
 * files live in a directory object that deletes them when it goes out of scope. The BGZF helpers
 * share one walk over block headers, so a block index found for a read can be used to damage that
 * same block.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include <htslib/bgzf.h>

#include "inputs/hts_handles.hpp"

namespace hapsweep::testing {

// Catches only Failure; another exception type passes through to the caller.
Failure failureOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const Failure& failure) {
    return failure;
  }
  return {-1, "no failure"};
}

bool matchesWhole(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and is
  // stored only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "hapsweep-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away rights on the directory, and without them its entries could not be
  // removed. The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path, ignored);
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args) {
  TempDir capture;
  // Output goes to files, not pipes, so a child that prints a lot cannot block while the parent
  // sits in waitpid.
  std::string outPath = capture / "stdout", errPath = capture / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers inherited
    // from the test process.
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  RunResult result;
  // A child killed by signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

RunResult runHapsweep(const std::vector<std::string>& args, bool perQuery) {
  return runProgram(perQuery ? HAPSWEEP_PERQUERY_BINARY : HAPSWEEP_BINARY, args);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so a program started next sees the
  // whole text.
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<Block> bgzfBlocks(const std::string& bytes) {
  std::vector<Block> blocks;
  for (size_t at = 0; at + 18 <= bytes.size();) {
    // Little-endian: bytes 0x1b 0x00 give 27, plus 1 is a length of 28. The casts stop bytes above
    // 0x7f from turning negative, and the added 1 means the walk moves forward each time.
    size_t length = (static_cast<unsigned char>(bytes[at + 16]) | static_cast<unsigned char>(bytes[at + 17]) << 8) + 1u;
    blocks.push_back({at, length});
    at += length;
  }
  return blocks;
}

std::string withDamagedBlock(const std::string& bytes, size_t index) {
  std::vector<Block> blocks = bgzfBlocks(bytes);
  EXPECT_LT(index, blocks.size());
  std::string damaged = bytes;
  // A block at 100 of length 60 has bytes 130 to 145 inverted. The block must be at least 31 bytes
  // long for the run to stay inside it.
  size_t middle = blocks.at(index).offset + blocks.at(index).length / 2;
  for (size_t i = middle; i < middle + 16; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  return damaged;
}

std::string fixture(const std::string& name) { return std::string(HAPSWEEP_FIXTURES) + "/" + name; }

void shell(const std::string& command) {
  // The parentheses make the redirection cover each command of an && chain.
  int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
  ASSERT_EQ(status, 0) << command;
}

void makeBam(const std::string& samPath, const std::string& bam) {
  shell("samtools sort -o '" + bam + "' '" + samPath + "' && samtools index '" + bam + "'");
}

void makeVcfGz(const std::string& vcfPath, const std::string& vcfGz) {
  shell("bgzip -c '" + vcfPath + "' > '" + vcfGz + "' && tabix -f -p vcf '" + vcfGz + "'");
}

void makeBcf(const std::string& vcfPath, const std::string& bcf) {
  shell("bcftools view -O b -o '" + bcf + "' '" + vcfPath + "' && bcftools index -f '" + bcf + "'");
}

std::vector<std::string> outputFiles(const std::string& prefix, const std::string& chrom) {
  std::vector<std::string> files;
  for (const char* suffix : {"_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx", "_viSegInfo.txt"}) {
    files.push_back(prefix + chrom + suffix);
  }
  return files;
}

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
    // Taken before the read, since afterwards the position is already that of the next record.
    int64_t at = bgzf_tell(file->fp.bgzf);
    if (sam_read1(file.get(), header.get(), read.get()) < 0) break;
    if (read->core.tid != tid) continue;
    for (size_t i = 0; i < blocks.size(); ++i) {
      // A BGZF virtual offset holds the block's file offset above its low 16 bits, so the shift
      // leaves a value comparable with Block::offset.
      if (blocks[i].offset == static_cast<size_t>(at >> 16)) return i;
    }
  }
  ADD_FAILURE() << "no read of " << contig << " in " << bam;
  return 0;
}

std::string comparableManifest(const std::string& manifest) {
  std::string kept;
  for (size_t at = 0, end; at < manifest.size(); at = end + 1) {
    end = manifest.find('\n', at);
    // A last line without a line end is still handled, and gains one if kept.
    if (end == std::string::npos) end = manifest.size();
    const std::string line = manifest.substr(at, end - at);
    if (line.find("\"command_line\": ") == std::string::npos && line.find("\"threads\": ") == std::string::npos &&
        line.find("\"mtime\": ") == std::string::npos) {
      kept += line + "\n";
    }
  }
  return kept;
}

}  // namespace hapsweep::testing
