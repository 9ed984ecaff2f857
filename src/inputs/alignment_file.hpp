#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/bgzf_reader.hpp"
#include "inputs/hts_handles.hpp"
#include "inputs/read_ahead.hpp"
#include "inputs/read_pool.hpp"

namespace hapsweep {

// A memo slot travels with each read through the queries it is visited in.
// It holds kUnclassified until the visitor stores what it concluded about
// the read, so per-read work (flag, MAPQ and barcode tests) is done once
// even when the read covers many SNPs.
constexpr int64_t kUnclassified = -2;

// One read kept by the forward stream while it may still cover later SNPs.
// Its bounds are kept beside the record, so scanning the window for the
// reads over a SNP reads one contiguous array instead of every record.
struct WindowRead {
  BamRecord read;
  int64_t start;  // 0-based: core.pos
  int64_t end;    // 0-based, exclusive: bam_endpos
  int64_t memo;
};

// The next read of the pass, not yet in the window: in `own` when it was
// read on the program's thread, or in a batch of the reading thread, where
// it stays until the next record is taken. A read that enters the window
// from a batch is copied into a buffer of the window's own, so the batch
// can be filled again as a whole.
struct PendingRead {
  BamRecord own;
  const bam1_t* read = nullptr;  // none when null
  PassBounds bounds;
};

// Serves queries whose starts do not decrease along one contig from a single
// pass that only moves forward, plus the window of reads that overlap the
// current position. Every BGZF block and record is decoded once per contig
// instead of once per SNP, straight into a record buffer recycled from a
// read that has been passed (or into a batch of the reading thread), so
// nothing is allocated per read.
//
// The pass is an index iterator over the contig. In a BAM file it asks the
// iterator for the contig's first read only and then reads the records that
// follow it one by one until the contig ends: the records of a contig
// lie in one run in a coordinate-sorted file, so this yields the same reads
// without the iterator's bookkeeping per record. With decompression threads
// the records are decoded ahead on a thread of their own (ReadAhead).
//
// A fresh index query (the per-query fallback) moves the file position that
// the pass reads from; the pass then starts again from an index query at
// the start of the last query it served, which yields the reads its window
// held and all later ones, in the same order.
struct ForwardStream {
  std::string chrom;  // the chromosome text served
  bool started = false;
  bool usable = false;  // false: the text is no plain contig, or no iterator
  // On the heap, so it stays in place for a reading thread when the file
  // moves; limit: the contig's length.
  std::unique_ptr<PassSource> source = std::make_unique<PassSource>();
  bool displaced = false;   // a fresh index query has moved the file position
  std::vector<WindowRead> window;  // file order
  std::vector<BamRecord> spare;    // recycled record buffers
  PendingRead pending;             // read from the pass, not yet in the window
  bool exhausted = false;
  int64_t lastStart = -1;  // 0-based start of the last query served; -1 before the first
  // Last, so it stops before the source it reads goes away.
  std::unique_ptr<ReadAhead> ahead;  // absent: the records are read on the program's thread
};

// The open alignment file of the run.
struct AlignmentFile {
  HtsFile hts;
  SamHeader hdr;
  BamRecord rec;  // buffer of the per-query path
  HtsIndex idx;
  std::string path;
  bool forwardReads = true;  // false: one fresh index query per call
  bool readAhead = false;    // decode the pass's records on a thread of their own
  bool threaded = false;     // decompression on threads (of its own or of a pool)
  ForwardStream forward;
  // The run's own reader of a BGZF-compressed BAM file (counting/walk_counts.hpp);
  // null for other formats, or with HAPSWEEP_HTSLIB_READS set in the
  // environment, which leaves every read to htslib.
  std::shared_ptr<BgzfFile> own;
  ReadPool* pool = nullptr;  // the run's threads for the own reader; none when null
};

// Whether htslib reads the text `chrom` as exactly the contig of that name.
bool isPlainContig(AlignmentFile& file, const std::string& chrom);

// Opens the file with `threads` decompression workers (none for 0; a thread
// reads ahead from 2 on), checks
// the BGZF end-of-file marker, reads the header and loads the index. A
// missing file, header or index, a thread or end-of-file failure ends the
// run with exit status 1, in one line that says how to mend what it can.
// With a pool, the file decompresses on the pool's threads instead.
std::optional<AlignmentFile> openAlignmentFile(const std::string& path, int threads, htsThreadPool* pool = nullptr);

// One more handle on the file that `opened` reads, for a worker of its own:
// header and index read again, decompression on `pool` (none when null),
// no thread reading ahead. Writes nothing; gives nothing when the system
// refuses any part.
std::optional<AlignmentFile> reopenAlignmentFile(const AlignmentFile& opened, htsThreadPool* pool);

// Forgets the forward stream, so the next query starts a new pass over its
// contig; called at the start of every chromosome of the sweep.
void restartReads(AlignmentFile& file);

void closeAlignmentFile(AlignmentFile& file);

// The region text of a query: "chrom:start0+1-end" and its shorter forms.
std::string regionText(std::string_view chrom, int64_t start0, int64_t end);

// Value of a "Z", "H" or "A" aux tag as text; nothing for other types.
std::optional<std::string_view> tag(const bam1_t& read, const char name[2]);

// The stored base letter at 0-based read index `index`, or '.'. Inline, as
// the counter asks it for every read over every SNP.
inline char baseAtIndex(const bam1_t& read, int64_t index) {
  if (index < 0 || index >= read.core.l_qseq) return '.';
  return seq_nt16_str[bam_seqi(bam_get_seq(&read), index)];
}

// The stored quality byte at 0-based read index `index`, or 0.
inline int qualityAtIndex(const bam1_t& read, int64_t index) {
  if (index < 0 || index >= read.core.l_qseq) return 0;
  return bam_get_qual(&read)[index];
}

// Internals of queryReads; see below. openRegionIterator also marks the
// forward stream displaced, as the new iterator moves the file position.
HtsIterator openRegionIterator(AlignmentFile& file, std::string_view chrom, int64_t start0, int64_t end);
void checkQueryEnd(AlignmentFile& file, const hts_itr_t& itr);
[[noreturn]] void failQuery(int result, std::string_view chrom, int64_t start0, int64_t end);
bool advanceForward(AlignmentFile& file, std::string_view chrom, int64_t start0, int64_t end);

// Calls visit(read, memo) for every read whose alignment overlaps the
// 0-based half-open region [start0, end) of `chrom`, in file order; reads of
// every flag come through. A read failure, a file not sorted as its index
// says and one cut short end the run with exit status 1, for counts cut
// short would look complete.
template <typename Visit>
void queryReads(AlignmentFile& file, std::string_view chrom, int64_t start0, int64_t end, Visit&& visit) {
  if (advanceForward(file, chrom, start0, end)) {
    for (WindowRead& held : file.forward.window) {
      if (held.start < end && held.end > start0) visit(*held.read, held.memo);
    }
    return;
  }
  HtsIterator itr = openRegionIterator(file, chrom, start0, end);
  if (!itr) return;
  int result;
  for (;;) {
    file.rec->core.tid = kNoRecord;
    // At least 0 is a record in every format (the SAM text reader gives 0).
    if ((result = sam_itr_next(file.hts.get(), itr.get(), file.rec.get())) < 0) break;
    int64_t memo = kUnclassified;
    visit(*file.rec, memo);
  }
  if (result < -1) failQuery(result, chrom, start0, end);
  checkQueryEnd(file, *itr);
}

}  // namespace hapsweep
