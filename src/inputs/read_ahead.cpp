#include "inputs/read_ahead.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <htslib/bgzf.h>

#include "common/escape.hpp"
#include "common/failure.hpp"

namespace hapsweep {
namespace {

constexpr const char* kTag = "[bam] ";

std::string contigName(const sam_hdr_t& hdr, int tid) {
  if (tid < 0 || tid >= hdr.n_targets) return "no contig";
  return escapeControlBytes(sam_hdr_tid2name(&hdr, tid));
}

// "read 'NAME' at chr1:501", or "read 'NAME' without a contig".
std::string readAt(const bam1_t& read, const sam_hdr_t& hdr) {
  std::string text = "read '" + escapeControlBytes(bam_get_qname(&read)) + "'";
  if (read.core.tid < 0) return text + " without a contig";
  return text + " at " + contigName(hdr, read.core.tid) + ":" + std::to_string(read.core.pos + 1);
}

[[noreturn]] void failUnsorted(const bam1_t& read, const sam_hdr_t& hdr, int tid, const std::string& how) {
  fail(1, kTag + readAt(read, hdr) + " " + how + " the reads of " + contigName(hdr, tid) +
              ": the file is not sorted as its index says: sort it and index it again (samtools sort, then samtools "
              "index)");
}

[[noreturn]] void failCutShort(const sam_hdr_t& hdr, int tid) {
  fail(1, kTag + std::string("the file ends before the last read of ") + contigName(hdr, tid) +
              " that its index holds: the file is cut short, or has changed since it was indexed: index it again "
              "(samtools index) if it changed, else make it again");
}

void checkOrder(PassSource& source, const bam1_t& read);
bool contigsInHeader(const bam1_t& read, const sam_hdr_t& hdr);

// Reads that start past the contig's declared end sort after all its other
// reads, as samtools keeps them: they cover no SNP of the contig, and the
// pass ends at the first. In a BAM file read record by record, the records
// up to the next contig are read on to check that they are all such reads
// in order; `read` is then the record after them (none at the end of the
// file). Elsewhere the pass just ends there.
bam1_t* skipReadsPastTheEnd(PassSource& source, bam1_t* read) {
  if (!source.sequential) return nullptr;
  checkOrder(source, *read);
  int result;
  while ((result = bam_read1(source.hts->fp.bgzf, read)) >= 0 && contigsInHeader(*read, *source.hdr) &&
         read->core.tid == source.tid) {
    checkOrder(source, *read);
  }
  if (result < -1) {
    fail(1, kTag + std::string("cannot read the reads past the end of ") + contigName(*source.hdr, source.tid));
  }
  return result >= 0 ? read : nullptr;
}

// A pass ends at the first record that is not of its contig or starts past
// its end, or at the end of the file. Both are the contig's end only when
// the index puts no record of the contig after that point.
void checkPassEnd(PassSource& source, bam1_t* stopper) {
  if (stopper && stopper->core.tid == source.tid) {
    if (!source.sequential) return;
    stopper = skipReadsPastTheEnd(source, stopper);
  }
  if (source.indexedEnd == 0) return;
  const uint64_t at = static_cast<uint64_t>(bgzf_tell(source.hts->fp.bgzf));
  if (stopper && at <= source.indexedEnd) failUnsorted(*stopper, *source.hdr, source.tid, "stands among");
  if (!stopper && at < source.indexedEnd) failCutShort(*source.hdr, source.tid);
}

void checkOrder(PassSource& source, const bam1_t& read) {
  if (read.core.pos < source.lastStart) {
    failUnsorted(read, *source.hdr, source.tid,
                 "comes after a read at " + std::to_string(source.lastStart + 1) + " among");
  }
  source.lastStart = read.core.pos;
}

// bam_endpos, inline: the end of the reference bases the CIGAR consumes,
// or pos + 1 for an unmapped read or one that consumes none.
int64_t alignmentEnd(const bam1_t& read) {
  int64_t length = 0;
  if (!(read.core.flag & BAM_FUNMAP)) {
    const uint32_t* cigar = bam_get_cigar(&read);
    // Most reads are one aligned block: its length, without the loop.
    if (read.core.n_cigar == 1 && bam_cigar_type(bam_cigar_op(cigar[0])) == 3 && bam_cigar_oplen(cigar[0]) > 0) {
      return read.core.pos + bam_cigar_oplen(cigar[0]);
    }
    for (uint32_t i = 0; i < read.core.n_cigar; ++i) {
      if (bam_cigar_type(bam_cigar_op(cigar[i])) & 2) length += bam_cigar_oplen(cigar[i]);
    }
  }
  return read.core.pos + (length > 0 ? length : 1);
}

bool contigsInHeader(const bam1_t& read, const sam_hdr_t& hdr) {
  return read.core.tid >= -1 && read.core.tid < hdr.n_targets && read.core.mtid >= -1 && read.core.mtid < hdr.n_targets;
}

// A record whose data did not fit its batch's arena got memory of its own
// from htslib; it is freed before the slot is used again. The slot is an
// element of its batch, so htslib must never free the struct itself.
void freeOwnData(bam1_t& read) {
  if (!(bam_get_mempolicy(&read) & BAM_USER_OWNS_DATA) && read.data != nullptr) {
    bam_set_mempolicy(&read, BAM_USER_OWNS_STRUCT);
    bam_destroy1(&read);  // with the struct the user's: frees the data only
  }
}

// Points the slot's data at the free part of the arena. htslib writes the
// record there; for a record larger than that part it allocates memory of
// its own and clears BAM_USER_OWNS_DATA.
void placeInArena(bam1_t& read, uint8_t* free, size_t freeBytes) {
  freeOwnData(read);
  bam_set_mempolicy(&read, BAM_USER_OWNS_STRUCT | BAM_USER_OWNS_DATA);
  read.data = free;
  read.m_data = static_cast<uint32_t>(freeBytes);
}

// Records of formats other than BAM are decoded by htslib's readers for
// those formats; their slots keep memory of their own, as any record does.
void keepOwnData(bam1_t& read) {
  if (bam_get_mempolicy(&read) & BAM_USER_OWNS_DATA) read = bam1_t{};
  bam_set_mempolicy(&read, BAM_USER_OWNS_STRUCT);
}

RecordBatch newBatch() {
  RecordBatch batch;
  batch.reads.resize(ReadAhead::kBatchRecords);
  batch.bounds.resize(ReadAhead::kBatchRecords);
  batch.arena = std::make_unique<uint8_t[]>(ReadAhead::kArenaBytes);
  return batch;
}

// Waits for room and takes a batch to fill; false when stopping. Once the
// queue is full the thread sleeps until there is room for two batches, so
// it is woken once for every two batches rather than for each.
bool claimBatch(ReadAhead& ahead, RecordBatch& batch) {
  std::unique_lock lock(ahead.mutex);
  if (!ahead.stopping && ahead.ready.size() >= ReadAhead::kBatchesAhead) {
    ahead.readerWaiting = true;
    ahead.changed.wait(lock, [&] { return ahead.stopping || ahead.ready.size() + 2 <= ReadAhead::kBatchesAhead; });
    ahead.readerWaiting = false;
  }
  if (ahead.stopping) return false;
  if (ahead.emptyBatches.empty()) {
    lock.unlock();
    batch = newBatch();
    return true;
  }
  batch = std::move(ahead.emptyBatches.back());
  ahead.emptyBatches.pop_back();
  return true;
}

// Reads records into the batch until it is full, its arena is, or the
// pass ends.
void fillBatch(PassSource& source, RecordBatch& batch) {
  batch.filled = 0;
  batch.taken = 0;
  batch.endResult = 0;
  size_t used = 0;
  while (batch.filled < batch.reads.size()) {
    bam1_t& read = batch.reads[batch.filled];
    if (source.sequential) {
      placeInArena(read, batch.arena.get() + used, ReadAhead::kArenaBytes - used);
    } else {
      keepOwnData(read);
    }
    int result = readPassRecord(source, &read, batch.bounds[batch.filled]);
    if (result < 0) {
      batch.endResult = result;
      return;
    }
    ++batch.filled;
    if (!source.sequential) continue;
    if (!(bam_get_mempolicy(&read) & BAM_USER_OWNS_DATA)) return;
    // Each record's data starts 8-aligned, as the CIGAR is read as words.
    used += (static_cast<size_t>(read.l_data) + 7) & ~size_t{7};
    if (used >= ReadAhead::kArenaBytes) return;
  }
}

// What fillBatch throws ends the batch after the records read before it.
void fillBatchOrFail(PassSource& source, RecordBatch& batch) {
  try {
    fillBatch(source, batch);
  } catch (...) {
    batch.failure = std::current_exception();
    batch.endResult = -1;
  }
}

void readAheadBatches(ReadAhead& ahead) {
  for (;;) {
    RecordBatch batch;
    if (!claimBatch(ahead, batch)) return;
    fillBatchOrFail(*ahead.source, batch);
    const bool ended = batch.endResult != 0;
    bool wake;
    {
      std::lock_guard lock(ahead.mutex);
      ahead.ready.push_back(std::move(batch));
      wake = ahead.passWaiting;
    }
    // Woken outside the lock, so the woken thread does not wait for it.
    if (wake) ahead.changed.notify_all();
    if (ended) return;
  }
}

// Nothing the thread throws may end the process: it goes to the program's
// thread as a value and is rethrown there once the batches before it are read.
void readAheadLoop(ReadAhead& ahead) {
  try {
    readAheadBatches(ahead);
  } catch (...) {
    {
      std::lock_guard lock(ahead.mutex);
      ahead.failure = std::current_exception();
    }
    ahead.changed.notify_all();
  }
}

}  // namespace

RecordBatch::RecordBatch(RecordBatch&& other) noexcept { *this = std::move(other); }

RecordBatch& RecordBatch::operator=(RecordBatch&& other) noexcept {
  if (this == &other) return *this;
  for (bam1_t& read : reads) freeOwnData(read);
  reads = std::move(other.reads);
  other.reads.clear();
  bounds = std::move(other.bounds);
  arena = std::move(other.arena);
  filled = std::exchange(other.filled, 0);
  taken = std::exchange(other.taken, 0);
  endResult = std::exchange(other.endResult, 0);
  failure = std::exchange(other.failure, nullptr);
  return *this;
}

RecordBatch::~RecordBatch() {
  for (bam1_t& read : reads) freeOwnData(read);
}

int readPassRecord(PassSource& source, bam1_t* read, PassBounds& bounds) {
  int result;
  if (!source.direct) {
    read->core.tid = kNoRecord;
    result = sam_itr_next(source.hts, source.itr.get(), read);
    source.direct = result >= 0 && source.sequential;
    // The iterator stops at a record of another contig or past the end of
    // the pass as if the contig ended there; it reads only the chunks of
    // the contig, so such a record stands among the contig's records.
    if (result == -1) checkPassEnd(source, read->core.tid == kNoRecord ? nullptr : read);
  } else {
    // sam_read1 on a BAM file, without its dispatch on the format and its
    // filter expression (none is set): bam_read1 and the check of the
    // contig indices against the header.
    result = bam_read1(source.hts->fp.bgzf, read);
    if (result >= 0 && !contigsInHeader(*read, *source.hdr)) {
      errno = ERANGE;
      return -3;
    }
    // The iterator's own stop rule: the next contig, or a start at or past
    // the end of the pass.
    if (result >= 0 && (read->core.tid != source.tid || read->core.pos >= source.limit)) {
      checkPassEnd(source, read);
      return -1;
    }
    if (result == -1) checkPassEnd(source, nullptr);
  }
  if (result >= 0) {
    checkOrder(source, *read);
    bounds.start = read->core.pos;
    bounds.end = alignmentEnd(*read);
  }
  return result;
}

uint64_t indexedEndOf(const hts_itr_t& itr) {
  if (itr.is_cram || itr.n_off <= 0 || itr.off == nullptr) return 0;
  return itr.off[itr.n_off - 1].v;  // the chunks are sorted and do not overlap
}

void checkQueryEnd(const hts_itr_t& itr, const bam1_t& last, const sam_hdr_t& hdr, BGZF* stream) {
  if (last.core.tid != kNoRecord && last.core.tid != itr.tid) failUnsorted(last, hdr, itr.tid, "stands among");
  // The end of the file inside a chunk of the index.
  if (last.core.tid == kNoRecord && !itr.is_cram && stream != nullptr && itr.i >= 0 && itr.i < itr.n_off &&
      itr.curr_off < itr.off[itr.i].v) {
    failCutShort(hdr, itr.tid);
  }
}

bool startReadAhead(ReadAhead& ahead, PassSource& source) {
  stopReadAhead(ahead);
  ahead.source = &source;
  ahead.stopping = false;
  ahead.failure = nullptr;
  try {
    ahead.worker = std::thread(readAheadLoop, std::ref(ahead));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void stopReadAhead(ReadAhead& ahead) {
  if (ahead.worker.joinable()) {
    {
      std::lock_guard lock(ahead.mutex);
      ahead.stopping = true;
    }
    ahead.changed.notify_all();
    ahead.worker.join();
  }
  for (RecordBatch& batch : ahead.ready) ahead.emptyBatches.push_back(std::move(batch));
  ahead.ready.clear();
  if (!ahead.current.reads.empty()) ahead.emptyBatches.push_back(std::move(ahead.current));
  ahead.current = RecordBatch{};
}

ReadAhead::~ReadAhead() { stopReadAhead(*this); }

int takeRecord(ReadAhead& ahead, const bam1_t*& read, PassBounds& bounds) {
  RecordBatch& current = ahead.current;
  while (current.taken == current.filled) {
    if (current.failure) std::rethrow_exception(current.failure);
    if (current.endResult != 0) return current.endResult;
    bool wake;
    {
      std::unique_lock lock(ahead.mutex);
      if (!current.reads.empty()) ahead.emptyBatches.push_back(std::move(current));
      if (ahead.ready.empty()) {
        ahead.passWaiting = true;
        ahead.changed.wait(lock, [&] { return !ahead.ready.empty() || ahead.failure; });
        ahead.passWaiting = false;
        if (ahead.ready.empty()) std::rethrow_exception(ahead.failure);
      }
      current = std::move(ahead.ready.front());
      ahead.ready.pop_front();
      wake = ahead.readerWaiting && ahead.ready.size() + 2 <= ReadAhead::kBatchesAhead;
    }
    if (wake) ahead.changed.notify_all();
  }
  read = &current.reads[current.taken];
  bounds = current.bounds[current.taken];
  ++current.taken;
  return 0;
}

}  // namespace hapsweep
