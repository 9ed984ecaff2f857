#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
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
};

// A record of the pass with its reference bounds, worked out where it was
// read: the reads that never come near a SNP are then never looked at again.
struct PassRecord {
  BamRecord read;
  int64_t start = 0;  // 0-based: core.pos
  int64_t end = 0;    // 0-based, exclusive: bam_endpos
};

// The next record of the pass into `rec`, whose buffer must be there:
// htslib's result, at least 0 for a record, -1 at the end of the pass,
// below -1 for a read failure.
int readPassRecord(PassSource& source, PassRecord& rec);

// Records of the pass read in the order of the file, and the result that
// ended the pass after them (0: it goes on).
struct RecordBatch {
  std::vector<PassRecord> records;
  size_t taken = 0;  // records already handed to the pass
  int endResult = 0;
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
  static constexpr size_t kBatchesAhead = 3;

  PassSource* source = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<RecordBatch> ready;   // guarded by mutex
  std::vector<BamRecord> buffers;  // guarded by mutex: given back, to be filled again
  bool stopping = false;           // guarded by mutex
  RecordBatch current;             // the program thread's batch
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
// `rec` holding the record, or the result that ended the pass. `spare`
// holds record buffers that the pass is done with; they go back to the
// reading thread.
int takeRecord(ReadAhead& ahead, std::vector<BamRecord>& spare, PassRecord& rec);

}  // namespace hapsweep
