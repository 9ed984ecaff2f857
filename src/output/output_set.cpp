#include "output/output_set.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/failure.hpp"

namespace hapsweep {
namespace {

constexpr std::string_view kBanner = "%%MatrixMarket matrix coordinate integer general\n";
constexpr int64_t kSizeLineOffset = 49;  // right after the banner's line end
constexpr size_t kSizeLineWidth = 50;

constexpr std::array<const char*, 5> kSuffixes = {"_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx",
                                                   "_viSegInfo.txt"};

// Whatever an earlier run left in the files of the set from `first` on goes:
// each is emptied, or removed when it cannot be opened, so that no file of a
// set that could not be made looks like a finished one.
void dropEarlierContent(const std::array<std::string, 5>& paths, size_t first) {
  for (size_t i = first; i < paths.size(); ++i) {
    int fd = ::open(paths[i].c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    struct stat info;
    if (::lstat(paths[i].c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) ::unlink(paths[i].c_str());
  }
}

// The folder of the output prefix, when it does not exist: the usual reason
// why the first file of a run cannot be made.
std::string missingFolderHint(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  const std::string folder = path.substr(0, slash);
  struct stat info;
  if (::stat(folder.c_str(), &info) == 0) return "";
  return ": the folder " + folder + " does not exist: create it first: mkdir -p " + folder;
}

[[noreturn]] void failToCreate(const std::array<std::string, 5>& paths, size_t failed) {
  dropEarlierContent(paths, failed);
  fail(1, "cannot open file stream: " + paths[failed] + missingFolderHint(paths[failed]));
}

// Takes the advisory lock on an open first file of a set; false when
// another run holds it. A file system without locks (ENOLCK, EOPNOTSUPP)
// leaves the set unlocked.
bool takeSetLock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

HeldSetLock* heldLockOf(const SetLocks* locks, const std::string& path) {
  if (locks == nullptr) return nullptr;
  for (const auto& held : locks->held) {
    if (held->path == path) return held.get();
  }
  return nullptr;
}

// The first file of the set, locked for this run: a second run on the same
// prefix and chromosome finds the lock held and stops before it touches any
// file of the set. The file is emptied only once the lock is held. A lock
// the run took ahead is shared by a second descriptor of the same open file.
OutputFile createLocked(const std::array<std::string, 5>& paths, const SetLocks* locks, bool* touched) {
  const std::string& path = paths[0];
  HeldSetLock* ahead = heldLockOf(locks, path);
  int fd = ahead != nullptr ? ::fcntl(ahead->fd, F_DUPFD_CLOEXEC, 0)
                            : ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) failToCreate(paths, 0);
  if (ahead != nullptr) {
    ahead->opened = true;
  } else if (!takeSetLock(fd)) {
    ::close(fd);
    fail(1, "cannot lock " + path + ": another run is writing this chromosome's files");
  }
  if (touched != nullptr) *touched = true;
  OutputFile file = adoptOutputFile(path, fd);
  if (!file.file) failToCreate(paths, 0);
  // The offset is shared with the lock taken ahead, which a sweep of the
  // same chromosome earlier in the list has moved.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    int err = errno;
    failWithErrno(err, path);
  }
  return file;
}

OutputFile createOrFail(const std::array<std::string, 5>& paths, size_t index) {
  OutputFile file = createOutputFile(paths[index]);
  if (!file.file) failToCreate(paths, index);
  return file;
}

void writeMatrixHeader(OutputFile& matrix) {
  writeText(matrix, kBanner);
  writeText(matrix, std::string(kSizeLineWidth, ' ') + "\n");
}

void writeSizeLine(OutputFile& matrix, std::string_view dimensions) {
  seekTo(matrix, kSizeLineOffset);
  writeText(matrix, dimensions);
}

}  // namespace

SetLocks::~SetLocks() {
  for (const auto& lock : held) {
    if (lock->created && !lock->opened) ::unlink(lock->path.c_str());
    ::close(lock->fd);
  }
}

bool releaseSetFile(SetLocks& locks, const std::string& path) {
  HeldSetLock* held = heldLockOf(&locks, path);
  if (held == nullptr) return false;
  // A file that cannot be emptied must not stay looking like a finished one.
  if (::ftruncate(held->fd, 0) != 0) ::unlink(path.c_str());
  held->opened = false;
  return true;
}

void lockOutputSets(SetLocks& locks, const std::string& prefix, const std::vector<std::string>& chroms) {
  for (const std::string& chrom : chroms) {
    const std::string path = prefix + chrom + kSuffixes[0];
    if (heldLockOf(&locks, path) != nullptr) continue;  // a chromosome listed twice
    auto lock = std::make_unique<HeldSetLock>();
    lock->path = path;
    lock->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    lock->created = lock->fd >= 0;
    if (!lock->created && errno == EEXIST) lock->fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (lock->fd < 0) return;
    if (!takeSetLock(lock->fd)) {
      ::close(lock->fd);
      return;
    }
    locks.held.push_back(std::move(lock));
  }
}

OutputSet openOutputSet(const std::string& prefix, const std::string& chrom, const SetLocks* locks, bool* touched) {
  OutputSet out;
  std::array<std::string, 5> paths;
  for (size_t i = 0; i < paths.size(); ++i) paths[i] = prefix + chrom + kSuffixes[i];
  out.snpAnnot = createLocked(paths, locks, touched);
  out.totalCount = createOrFail(paths, 1);
  out.altCount = createOrFail(paths, 2);
  out.vi = createOrFail(paths, 3);
  out.viSegInfo = createOrFail(paths, 4);
  writeMatrixHeader(out.totalCount);
  writeMatrixHeader(out.altCount);
  writeMatrixHeader(out.vi);
  writeText(out.snpAnnot, "POS\tREF\tALT\n");
  return out;
}

namespace {

void writeSnpRow(OutputSet& out, int64_t pos0, char ref, char alt) {
  out.line.clear();
  appendInt(out.line, pos0 + 1);
  out.line += '\t';
  out.line += ref;
  out.line += '\t';
  out.line += alt;
  out.line += '\n';
  writeText(out.snpAnnot, out.line);
}

void writeCountEntry(OutputSet& out, int64_t row, int64_t cellIndex, const AlleleCount& count) {
  // The two matrices' lines share "row column ": formatted once, then each
  // value is put after it in turn.
  std::string& line = out.line;
  line.clear();
  appendInt(line, row);
  line += ' ';
  appendInt(line, cellIndex + 1);
  line += ' ';
  const size_t shared = line.size();
  appendInt(line, count.cref + count.calt);
  line += '\n';
  writeText(out.totalCount, line);
  line.resize(shared);
  appendInt(line, count.calt);
  line += '\n';
  writeText(out.altCount, line);
}

void writeQueued(OutputSet& out, const QueuedLine& queued) {
  if (queued.column >= 0) {
    writeCountEntry(out, queued.row, queued.column, queued.count);
  } else {
    writeSnpRow(out, queued.count.cref, static_cast<char>(queued.count.calt & 0xff),
                static_cast<char>(queued.count.calt >> 8));
  }
}

// About 128 KiB of rows and entries a hand-off: three such batches live at
// once (filling, handed, being written).
constexpr size_t kLinesPerBatch = 4096;

void writeBatches(OutputSet& out, RowText& text) {
  std::vector<QueuedLine> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> held(text.lock);
      text.changed.wait(held, [&] { return !text.handed.empty() || text.closing; });
      if (text.handed.empty()) return;
      batch.swap(text.handed);
    }
    text.changed.notify_all();
    try {
      for (const QueuedLine& queued : batch) writeQueued(out, queued);
    } catch (...) {
      {
        std::lock_guard<std::mutex> held(text.lock);
        text.failure = std::current_exception();
      }
      // The counting thread may be waiting for the handed batch to be
      // taken: it must wake to the failure.
      text.changed.notify_all();
      return;  // nothing more is written, as when the counting thread wrote
    }
    batch.clear();
  }
}

// Gives the filled batch to the writer once it has taken the one before.
void handOff(RowText& text) {
  {
    std::unique_lock<std::mutex> held(text.lock);
    text.changed.wait(held, [&] { return text.handed.empty() || text.failure; });
    if (text.failure) std::rethrow_exception(text.failure);
    text.handed.swap(text.filling);
  }
  text.changed.notify_all();
  text.filling.reserve(kLinesPerBatch);
}

void queueLine(OutputSet& out, const QueuedLine& queued) {
  RowText& text = *out.rowText;
  text.filling.push_back(queued);
  if (text.filling.size() >= kLinesPerBatch) handOff(text);
}

// Hands the last batch over and waits for the writer's end; gives its
// failure, if a write failed.
std::exception_ptr endRowText(RowText& text) {
  {
    std::unique_lock<std::mutex> held(text.lock);
    text.changed.wait(held, [&] { return text.handed.empty() || text.failure; });
    if (!text.failure) text.handed.swap(text.filling);
    text.closing = true;
  }
  text.changed.notify_all();
  if (text.writer.joinable()) text.writer.join();
  return text.failure;
}

}  // namespace

// A sweep that stopped still leaves every row it admitted in the files, as
// when the counting thread wrote them itself.
RowText::~RowText() { endRowText(*this); }

void startRowText(OutputSet& out) {
  auto text = std::make_unique<RowText>();
  text->filling.reserve(kLinesPerBatch);
  try {
    text->writer = std::jthread([&out, raw = text.get()] { writeBatches(out, *raw); });
  } catch (const std::system_error&) {
    return;  // no thread to spare: the counting thread writes the text itself
  }
  out.rowText = std::move(text);
}

void finishRowText(OutputSet& out) {
  if (!out.rowText) return;
  std::exception_ptr failure = endRowText(*out.rowText);
  out.rowText.reset();
  if (failure) std::rethrow_exception(failure);
}

int64_t addSnpRow(OutputSet& out, int64_t pos0, char ref, char alt) {
  ++out.snpRowCount;
  if (out.rowText) {
    const int64_t letters = static_cast<unsigned char>(ref) | (static_cast<int64_t>(static_cast<unsigned char>(alt)) << 8);
    queueLine(out, {out.snpRowCount, -1, {pos0, letters}});
  } else {
    writeSnpRow(out, pos0, ref, alt);
  }
  return out.snpRowCount;
}

void addCountEntry(OutputSet& out, int64_t row, int64_t cellIndex, const AlleleCount& count) {
  if (out.rowText) {
    queueLine(out, {row, cellIndex, count});
  } else {
    writeCountEntry(out, row, cellIndex, count);
  }
  ++out.entryCount;
}

void closeOutputSet(OutputSet& out, int64_t cellCount) {
  finishRowText(out);
  // Every body is handed to the system before the first size line is
  // written: when the disk fills up, no matrix of the chromosome then shows
  // a size line while a file of its set is still missing lines. The size
  // lines overwrite bytes already on disk and need no new space.
  for (OutputFile* file : {&out.snpAnnot, &out.totalCount, &out.altCount, &out.vi, &out.viSegInfo}) {
    flushOutputFile(*file);
  }
  std::string dimensions;
  appendInt(dimensions, out.snpRowCount);
  dimensions += ' ';
  appendInt(dimensions, cellCount);
  dimensions += ' ';
  appendInt(dimensions, out.entryCount);
  writeSizeLine(out.totalCount, dimensions);
  writeSizeLine(out.altCount, dimensions);
  writeSizeLine(out.vi, dimensions);
  closeOutputFile(out.totalCount);
  closeOutputFile(out.altCount);
  closeOutputFile(out.vi);
  closeOutputFile(out.viSegInfo);
  closeOutputFile(out.snpAnnot);  // last: its close releases the set's lock
}

}  // namespace hapsweep
