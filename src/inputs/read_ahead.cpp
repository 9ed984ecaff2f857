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

// Waits for room and takes the buffers of the next batch; false when stopping.
bool claimBuffers(ReadAhead& ahead, RecordBatch& batch) {
  std::unique_lock lock(ahead.mutex);
  ahead.changed.wait(lock, [&] { return ahead.stopping || ahead.ready.size() < ReadAhead::kBatchesAhead; });
  if (ahead.stopping) return false;
  while (batch.records.size() < ReadAhead::kBatchRecords && !ahead.buffers.empty()) {
    batch.records.push_back({std::move(ahead.buffers.back())});
    ahead.buffers.pop_back();
  }
  return true;
}

void readAheadLoop(ReadAhead& ahead) {
  for (;;) {
    RecordBatch batch;
    batch.records.reserve(ReadAhead::kBatchRecords);
    if (!claimBuffers(ahead, batch)) return;
    while (batch.records.size() < ReadAhead::kBatchRecords) batch.records.push_back({BamRecord(bam_init1())});
    size_t filled = 0;
    while (filled < batch.records.size()) {
      int result = readPassRecord(*ahead.source, batch.records[filled]);
      if (result < 0) {
        batch.endResult = result;
        break;
      }
      ++filled;
    }
    std::lock_guard lock(ahead.mutex);
    while (batch.records.size() > filled) {
      ahead.buffers.push_back(std::move(batch.records.back().read));
      batch.records.pop_back();
    }
    const bool ended = batch.endResult != 0;
    ahead.ready.push_back(std::move(batch));
    ahead.changed.notify_all();
    if (ended) return;
  }
}

}  // namespace

int readPassRecord(PassSource& source, PassRecord& rec) {
  bam1_t* read = rec.read.get();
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
    rec.start = read->core.pos;
    rec.end = alignmentEnd(*read);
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
  for (RecordBatch& batch : ahead.ready) {
    for (PassRecord& record : batch.records) {
      if (record.read) ahead.buffers.push_back(std::move(record.read));
    }
  }
  ahead.ready.clear();
  for (PassRecord& record : ahead.current.records) {
    if (record.read) ahead.buffers.push_back(std::move(record.read));
  }
  ahead.current = RecordBatch{};
}

ReadAhead::~ReadAhead() { stopReadAhead(*this); }

int takeRecord(ReadAhead& ahead, std::vector<BamRecord>& spare, PassRecord& rec) {
  RecordBatch& current = ahead.current;
  while (current.taken == current.records.size()) {
    if (current.endResult != 0) return current.endResult;
    std::unique_lock lock(ahead.mutex);
    for (BamRecord& record : spare) ahead.buffers.push_back(std::move(record));
    spare.clear();
    ahead.changed.notify_all();
    ahead.changed.wait(lock, [&] { return !ahead.ready.empty(); });
    current = std::move(ahead.ready.front());
    ahead.ready.pop_front();
    ahead.changed.notify_all();
  }
  rec = std::move(current.records[current.taken++]);
  return 0;
}

}  // namespace hapsweep
