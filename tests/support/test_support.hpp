#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/failure.hpp"

namespace hapsweep::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The Failure that `run` throws, or {-1, "no failure"} when it returns.
Failure failureOf(const std::function<void()>& run);

// Whether all of `text` matches the (ECMAScript) regular expression `pattern`.
bool matchesWhole(const std::string& text, const std::string& pattern);

// Runs `program` with `args`, standard input closed, and captures both outputs.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args);

// Runs the built hapsweep (or its one-query-per-SNP twin).
RunResult runHapsweep(const std::vector<std::string>& args, bool perQuery = false);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
std::string fixture(const std::string& name);

// One BGZF block of a file: where it starts and its total length.
struct Block {
  size_t offset;
  size_t length;
};

// The BGZF blocks of a file, walked by the block size that each block
// header carries at bytes 16 and 17 (the total length minus 1).
std::vector<Block> bgzfBlocks(const std::string& bytes);

// `bytes` with 16 bytes inverted in the middle of block `index`: the block
// no longer inflates.
std::string withDamagedBlock(const std::string& bytes, size_t index);

// The BGZF block of `bam` in which the first read of `contig` starts.
size_t blockOfFirstRead(const std::string& bam, const std::string& contig);

// Shell out to the real tools; a failure fails the test with the command.
void shell(const std::string& command);
// SAM text -> sorted, indexed BAM at `bam`.
void makeBam(const std::string& samPath, const std::string& bam);
// VCF text -> BGZF VCF with a tabix index at `vcfGz`.
void makeVcfGz(const std::string& vcfPath, const std::string& vcfGz);
// VCF text -> BCF with a CSI index at `bcf`.
void makeBcf(const std::string& vcfPath, const std::string& bcf);

// A run's manifest without the lines that name its thread count
// (command_line and settings.threads) and its inputs' times, for runs
// that differ only in those.
std::string comparableManifest(const std::string& manifest);

// The five output files of one chromosome, in creation order.
std::vector<std::string> outputFiles(const std::string& prefix, const std::string& chrom);

}  // namespace hapsweep::testing
