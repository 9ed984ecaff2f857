#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "inputs/hts_handles.hpp"

namespace hapsweep {

// Where a forward pass over one contig reads its records: the contig's
// index iterator, asked for the first read only in a BAM file, whose later
// records follow one by one until the contig ends.
struct PassSource {
  htsFile* hts = nullptr;
  sam_hdr_t* hdr = nullptr;
  HtsIterator itr;
  bool sequential = false;  // BAM: record by record after the iterator's first read
  bool direct = false;      // that first read has come: records follow one by one
  int tid = -1;             // the contig's header index
  int64_t limit = 0;        // 0-based, exclusive: the pass covers [0, limit)
  // Where the contig's records end in the file by its index (a BGZF
  // virtual offset; 0: not known, as in CRAM). A pass that ends before it
  // has met a misplaced record or a file cut short.
  uint64_t indexedEnd = 0;
  int64_t lastStart = -1;   // 0-based start of the record read last; -1 before the first
};

// The reference bounds of a record of the pass, worked out where it was
// read: the reads that never come near a SNP are then never looked at again.
struct PassBounds {
  int64_t start = 0;  // 0-based: core.pos
  int64_t end = 0;    // 0-based, exclusive: bam_endpos
};

// The next record of the pass into `read`: htslib's result, at least 0 for
// a record, -1 at the end of the pass, below -1 for a read failure. Reads
// that start past the contig's declared end, which samtools sorts after its
// others, end the pass (they cover none of its SNPs). A file that is not
// sorted as its index says (a record of another contig or of none among the
// contig's records, a start before the one before it) or that ends before
// the contig's records do throws a Failure (exit status 1), for the reads
// after it would be lost unseen.
int readPassRecord(PassSource& source, bam1_t* read, PassBounds& bounds);

// The contig's end in the file by the index, from an iterator over the
// whole contig (see PassSource::indexedEnd).
uint64_t indexedEndOf(const hts_itr_t& itr);

// Checks how an index query over [itr->beg, itr->end) ended (result -1):
// `last` holds the record that ended it, or tid kNoRecord when none was read.
void checkQueryEnd(const hts_itr_t& itr, const bam1_t& last, const sam_hdr_t& hdr, BGZF* stream);

// The tid a record buffer is given before a read, to tell whether the read
// put a record into it.
constexpr int32_t kNoRecord = -2;

// Records of the pass read in the order of the file, and the result that
// ended the pass after them (0: it goes on). The records' variable-length
// data lie one after another in `arena`, where htslib writes them in order
// as it decodes them (the records do not own their data); a record that
// does not fit gets memory of its own from htslib and ends the batch, and
// records of formats other than BAM keep memory of their own. A batch is
// filled, read by the pass, and then filled again as a whole. The bounds
// are kept apart from the records: the pass reads the bounds of every
// record, but many records it never looks at, and the reading thread can
// then fill their cache lines again without taking them back from the
// pass's core.
struct RecordBatch {
  std::vector<bam1_t> reads;       // kBatchRecords slots; made once
  std::vector<PassBounds> bounds;  // of reads[i]
  std::unique_ptr<uint8_t[]> arena;
  size_t filled = 0;  // records read into the slots
  size_t taken = 0;   // records already handed to the pass
  int endResult = 0;
  std::exception_ptr failure;  // what the reading thread threw after the records; rethrown where it stands

  RecordBatch() = default;
  RecordBatch(RecordBatch&& other) noexcept;
  RecordBatch& operator=(RecordBatch&& other) noexcept;
  ~RecordBatch();
};

// Decodes the records of a pass on a thread of its own while the program's
// thread counts: with decompression on htslib's workers, decoding the
// records is most of what is left to the reading thread, and it overlaps the
// counting instead of adding to it. A few batches of records wait at most,
// so memory stays bounded; the records come in the order of the file, and a
// read failure comes at the place of the record that failed.
//
// Only this thread touches the file and the source while it runs; stop it
// (stopReadAhead, or destroy it) before anything else uses either.
struct ReadAhead {
  static constexpr size_t kBatchRecords = 2048;
  static constexpr size_t kArenaBytes = kBatchRecords * 512;
  static constexpr size_t kBatchesAhead = 3;

  PassSource* source = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<RecordBatch> ready;          // guarded by mutex
  std::vector<RecordBatch> emptyBatches;  // guarded by mutex: read by the pass, to be filled again
  bool stopping = false;                  // guarded by mutex
  bool readerWaiting = false;             // guarded by mutex: the reading thread waits for room
  bool passWaiting = false;               // guarded by mutex: the program's thread waits for records
  std::exception_ptr failure;             // guarded by mutex: the reading thread ended by it, after `ready`
  RecordBatch current;                    // the program thread's batch
  std::thread worker;

  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();
};

// Starts reading `source` ahead; it must stay in place until the reading
// stops. False when the system refuses the thread: nothing was read.
bool startReadAhead(ReadAhead& ahead, PassSource& source);

// Stops the thread and waits for it; the records read ahead are dropped.
void stopReadAhead(ReadAhead& ahead);

// The next record of the pass, as readPassRecord gives it: at least 0 with
// `read` and `bounds` set, or the result that ended the pass. The record
// stays in place until the next call. What the reading thread threw (a
// Failure, std::bad_alloc) is rethrown here, after the records before it.
int takeRecord(ReadAhead& ahead, const bam1_t*& read, PassBounds& bounds);

}  // namespace hapsweep
