#include "output/output_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/failure.hpp"

namespace hapsweep {
namespace {

// A system call per 64 KiB of text costs nothing beside the counting; a
// chromosome's five buffers stay at 320 KiB, which at --threads 0 is about
// what the own BAM reader's buffers add to the peak.
constexpr size_t kBufferBytes = 64 << 10;

void giveBuffer(OutputFile& out) {
  if (!out.file) return;
  out.buffer = std::make_unique<char[]>(kBufferBytes);
  std::setvbuf(out.file.get(), out.buffer.get(), _IOFBF, kBufferBytes);
}

}  // namespace

void failWithErrno(int err, const std::string& path) {
  fail(1, "cannot write " + path + ": errno: " + std::to_string(err) + " `" + std::strerror(err) + "`");
}

OutputFile createOutputFile(const std::string& path) {
  OutputFile out;
  out.path = path;
  out.file.reset(std::fopen(path.c_str(), "wb"));
  giveBuffer(out);
  return out;
}

OutputFile adoptOutputFile(const std::string& path, int fd) {
  OutputFile out;
  out.path = path;
  out.file.reset(fdopen(fd, "wb"));
  if (!out.file) {
    int err = errno;
    close(fd);
    errno = err;
  }
  giveBuffer(out);
  return out;
}

void writeText(OutputFile& out, std::string_view text) {
  if (text.empty()) return;
  errno = 0;
  // One thread at a time touches an output file (a set's rows are handed to
  // its text thread and back under a lock), so the stream lock that fwrite
  // takes per line (htslib's workers make the process multi-threaded) is
  // skipped.
  if (fwrite_unlocked(text.data(), 1, text.size(), out.file.get()) != text.size()) {
    failWithErrno(errno != 0 ? errno : EIO, out.path);
  }
}

void flushOutputFile(OutputFile& out) {
  errno = 0;
  if (std::fflush(out.file.get()) != 0) failWithErrno(errno != 0 ? errno : EIO, out.path);
}

void seekTo(OutputFile& out, int64_t offset) {
  flushOutputFile(out);
  if (std::fseek(out.file.get(), static_cast<long>(offset), SEEK_SET) != 0) {
    int err = errno;
    fail(1, "cannot set file position in " + out.path + ": " + std::strerror(err));
  }
}

void closeOutputFile(OutputFile& out) {
  errno = 0;
  int status = std::fclose(out.file.release());
  if (status != 0) failWithErrno(errno != 0 ? errno : EIO, out.path);
}

void appendInt(std::string& line, int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  line.append(digits, result.ptr);
}

}  // namespace hapsweep
