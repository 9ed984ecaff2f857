#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace hapsweep {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// One buffered, write-only, seekable output text file. Every write, seek,
// flush and close is checked: a refusal ends the run with exit status 1 and
// the system's error number and text.
struct OutputFile {
  // The stream's buffer, given to it by the program: glibc sizes a buffer of
  // its own by the file system's block size whatever size is asked, and
  // 4 KB writes are a system call for every few hundred lines. Declared
  // before the stream, so it outlives it.
  std::unique_ptr<char[]> buffer;
  std::unique_ptr<std::FILE, FileCloser> file;
  std::string path;
};

// Ends the run (status 1) with the line
// "cannot write <path>: errno: <err> `<its text>`" that an output the system
// refused reports.
[[noreturn]] void failWithErrno(int err, const std::string& path);

// Creates (or truncates) `path`; gives an OutputFile without a file when the
// system refuses, leaving errno set.
OutputFile createOutputFile(const std::string& path);

// An OutputFile writing to `fd`, an open descriptor of `path` that it owns
// from here on; without a file when the system refuses, errno set.
OutputFile adoptOutputFile(const std::string& path, int fd);

void writeText(OutputFile& out, std::string_view text);
// Hands everything buffered to the system.
void flushOutputFile(OutputFile& out);
void seekTo(OutputFile& out, int64_t offset);
void closeOutputFile(OutputFile& out);

// Appends the decimal text of `value` to `line`, a reused line buffer.
void appendInt(std::string& line, int64_t value);

}  // namespace hapsweep
