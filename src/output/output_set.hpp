#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "counting/allele_count.hpp"
#include "output/output_file.hpp"

namespace hapsweep {

// A SNP row (column < 0: `count` holds POS - 1 and the two letters) or a
// count entry, waiting for its text.
struct QueuedLine {
  int64_t row;
  int64_t column;
  AlleleCount count;
};

// The text of the SNP rows and count entries, formatted and written on a
// thread of its own, in the order the counting gave them: the counting
// thread fills one batch while the writer writes the one before. A write
// that fails stops the writer; its failure is thrown on the counting thread
// at the next hand-off or at finishRowText.
struct RowText {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<QueuedLine> filling;  // the counting thread's
  std::vector<QueuedLine> handed;   // waiting for the writer; empty once taken
  bool closing = false;
  std::exception_ptr failure;
  std::jthread writer;  // last: joined first
  RowText() = default;
  RowText(const RowText&) = delete;
  RowText& operator=(const RowText&) = delete;
  ~RowText();
};

// The five output files of one chromosome and its two counters. The three
// matrix files carry a blank size line until closeOutputSet writes it.
struct OutputSet {
  OutputFile snpAnnot;
  OutputFile totalCount;
  OutputFile altCount;
  OutputFile vi;
  OutputFile viSegInfo;
  int64_t snpRowCount = 0;
  int64_t entryCount = 0;
  std::string line;  // reused line buffer
  // When set, the rows' and entries' text is written by its own thread
  // (only snpAnnot, totalCount and altCount are its files until
  // finishRowText).
  std::unique_ptr<RowText> rowText;
};

// The locks of a run's sets, taken in list order before its chromosomes are
// swept side by side: two runs on one prefix then meet at the first
// chromosome they share, and the one that comes second stops there, as on
// one thread, instead of each taking some sets of the other's list. A lock
// is the set's first file, opened without emptying it.
struct HeldSetLock {
  std::string path;
  int fd = -1;
  bool created = false;             // the run made the file: removed again if its set is never opened
  std::atomic<bool> opened{false};  // openOutputSet has taken the file over
};

struct SetLocks {
  std::vector<std::unique_ptr<HeldSetLock>> held;
  SetLocks() = default;
  SetLocks(const SetLocks&) = delete;
  SetLocks& operator=(const SetLocks&) = delete;
  ~SetLocks();  // releases every lock
};

// Locks the sets of `chroms` in order up to the first one that cannot be
// opened or is held by another run; that one, and those after it, are left
// to openOutputSet, which reports them in their turn.
void lockOutputSets(SetLocks& locks, const std::string& prefix, const std::vector<std::string>& chroms);

// When `path` is a first file locked ahead: empties it and counts its set as
// never opened (so a file the run made is removed with the locks) and gives
// true; else false.
bool releaseSetFile(SetLocks& locks, const std::string& path);

// Creates prefix + chrom + suffix for the five files and writes their
// headers, holding an advisory lock (flock) on the first until the set is
// closed (or, when `locks` holds it, until the locks are released). A set
// locked by another run, or a file that cannot be created, ends the run
// with exit status 1; in the second case no file of the set keeps an
// earlier run's content (each is emptied or removed). `*touched` becomes
// true once the lock is held, before any file of the set changes.
OutputSet openOutputSet(const std::string& prefix, const std::string& chrom, const SetLocks* locks = nullptr,
                        bool* touched = nullptr);

// Gives the SNP at 0-based `pos0` the next row and writes its annotation
// line (POS and the first characters of REF and ALT); returns the row.
int64_t addSnpRow(OutputSet& out, int64_t pos0, char ref, char alt);

// Writes the entry (row, cell column, cref + calt) to the total matrix and
// (row, cell column, calt) to the ALT matrix.
void addCountEntry(OutputSet& out, int64_t row, int64_t cellIndex, const AlleleCount& count);

// From here on the text of the rows and entries is written on a thread of
// its own; the set must not move until finishRowText. Stays on the calling
// thread when no thread can be started.
void startRowText(OutputSet& out);

// Waits until the text of every row and entry given so far is written, ends
// the writer's thread and throws the failure of its writes, if one failed.
void finishRowText(OutputSet& out);

// Writes the dimension text "rows cells entries" into the size line of the
// three matrices and closes all five files.
void closeOutputSet(OutputSet& out, int64_t cellCount);

}  // namespace hapsweep
