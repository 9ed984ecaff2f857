#include "inputs/read_ahead.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

namespace hapsweep {
namespace {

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

void readAheadLoop(ReadAhead& ahead) {
  for (;;) {
    RecordBatch batch;
    if (!claimBatch(ahead, batch)) return;
    fillBatch(*ahead.source, batch);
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
  return *this;
}

RecordBatch::~RecordBatch() {
  for (bam1_t& read : reads) freeOwnData(read);
}

int readPassRecord(PassSource& source, bam1_t* read, PassBounds& bounds) {
  int result;
  if (!source.direct) {
    result = hts_itr_next(source.hts->fp.bgzf, source.itr.get(), read, source.hts);
    source.direct = result >= 0 && source.sequential;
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
    if (result >= 0 && (read->core.tid != source.tid || read->core.pos >= source.limit)) return -1;
  }
  if (result >= 0) {
    bounds.start = read->core.pos;
    bounds.end = alignmentEnd(*read);
  }
  return result;
}

bool startReadAhead(ReadAhead& ahead, PassSource& source) {
  stopReadAhead(ahead);
  ahead.source = &source;
  ahead.stopping = false;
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
    if (current.endResult != 0) return current.endResult;
    bool wake;
    {
      std::unique_lock lock(ahead.mutex);
      if (!current.reads.empty()) ahead.emptyBatches.push_back(std::move(current));
      if (ahead.ready.empty()) {
        ahead.passWaiting = true;
        ahead.changed.wait(lock, [&] { return !ahead.ready.empty(); });
        ahead.passWaiting = false;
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
