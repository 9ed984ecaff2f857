#include "inputs/alignment_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <htslib/bgzf.h>

#include "common/escape.hpp"
#include "common/failure.hpp"
#include "inputs/htslib_reasons.hpp"

namespace hapsweep {
namespace {

constexpr const char* kTag = "[bam]";

// The alignment file cannot be used: one line, the reason and what the
// run driver says of it, and how to mend it where that is known.
[[noreturn]] void failToOpen(const std::string& reason) {
  fail(1, std::string(kTag) + " " + reason + "; couldn't open input bam");
}

// Whether the header says the reads are sorted by position (@HD SO:coordinate).
bool sortedByPosition(const sam_hdr_t* hdr) {
  kstring_t order = KS_INITIALIZE;
  std::unique_ptr<kstring_t, KstringFreer> owner(&order);
  return sam_hdr_find_tag_hd(const_cast<sam_hdr_t*>(hdr), "SO", &order) == 0 && std::string_view(ks_str(&order)) == "coordinate";
}

// What to run for an alignment file that has no index: one sorted by
// position needs only the index; any other is sorted first.
std::string indexHint(const std::string& path, const sam_hdr_t* hdr) {
  if (sortedByPosition(hdr)) return ": index it: samtools index " + path;
  std::string sorted = path;
  const size_t dot = sorted.rfind('.');
  if (dot != std::string::npos && sorted.find('/', dot) == std::string::npos) sorted.resize(dot);
  sorted += ".sorted.bam";
  return ": the header does not say it is sorted by position: sort and index it: samtools sort -o " + sorted + " " +
         path + " && samtools index " + sorted;
}

// The forward stream can stand in for the index query of "chrom:P-P" only
// when htslib reads that text as this very contig with that very base.
bool resolvesToPlainContig(AlignmentFile& file, const std::string& chrom) {
  int tid = sam_hdr_name2tid(file.hdr.get(), chrom.c_str());
  if (tid < 0) return false;
  int parsedTid = -1;
  hts_pos_t beg = 0, end = 0;
  std::string probe = chrom + ":1-1";
  const char* rest = sam_parse_region(file.hdr.get(), probe.c_str(), &parsedTid, &beg, &end, HTS_PARSE_THOUSANDS_SEP);
  return rest != nullptr && *rest == '\0' && parsedTid == tid && beg == 0 && end == 1;
}

void recycleWindow(ForwardStream& fwd) {
  for (WindowRead& held : fwd.window) fwd.spare.push_back(std::move(held.read));
  fwd.window.clear();
  if (fwd.pending.own) fwd.spare.push_back(std::move(fwd.pending.own));
  fwd.pending.read = nullptr;
}

// A read failure that the reading thread met in reads no query asked for
// is left in the stream's error code; it concerns no count, so it goes with
// those reads (else the file's close would report it, and only with threads).
void forgetUnaskedErrors(htsFile* hts) {
  if (hts != nullptr && hts->is_bgzf) hts->fp.bgzf->errcode = 0;
}

// A pending read in a batch goes with the batches; every way on from here
// starts the pass again.
void stopReading(ForwardStream& fwd) {
  if (!fwd.ahead) return;
  stopReadAhead(*fwd.ahead);
  forgetUnaskedErrors(fwd.source->hts);
  if (fwd.pending.read != fwd.pending.own.get()) fwd.pending.read = nullptr;
}

// Positions the pass at the first read that overlaps [from, limit).
void openPass(AlignmentFile& file, int64_t from) {
  ForwardStream& fwd = file.forward;
  stopReading(fwd);
  fwd.exhausted = false;
  fwd.source->direct = false;
  fwd.displaced = false;
  fwd.source->itr.reset(sam_itr_queryi(file.idx.get(), fwd.source->tid, from, fwd.source->limit));
  fwd.usable = fwd.source->itr != nullptr;
  fwd.source->lastStart = -1;
  fwd.source->indexedEnd = fwd.usable ? indexedEndOf(*fwd.source->itr) : 0;
  if (!fwd.usable || !file.readAhead) return;
  if (!fwd.ahead) fwd.ahead = std::make_unique<ReadAhead>();
  // Without a thread of its own the pass reads on the program's thread:
  // the same records, only slower.
  if (!startReadAhead(*fwd.ahead, *fwd.source)) fwd.ahead.reset();
}

void startForwardStream(AlignmentFile& file, std::string_view chrom) {
  ForwardStream& fwd = file.forward;
  stopReading(fwd);
  recycleWindow(fwd);
  fwd.chrom.assign(chrom);
  fwd.started = true;
  fwd.lastStart = -1;
  *fwd.source = PassSource{file.hts.get(), file.hdr.get(), nullptr, false, false, -1, 0};
  fwd.usable = resolvesToPlainContig(file, fwd.chrom);
  if (!fwd.usable) return;
  // The contig's declared length bounds the pass: an index query over
  // [0, HTS_POS_MAX) walks every bin the index format can hold (tens of
  // thousands), one over the contig only the bins it has.
  fwd.source->tid = sam_hdr_name2tid(file.hdr.get(), fwd.chrom.c_str());
  hts_pos_t length = sam_hdr_tid2len(file.hdr.get(), fwd.source->tid);
  fwd.source->limit = length > 0 ? length : HTS_POS_MAX;
  const htsFormat* format = hts_get_format(file.hts.get());
  fwd.source->sequential = format->format == bam && format->compression == bgzf;
  openPass(file, 0);
}

BamRecord takeSpare(ForwardStream& fwd) {
  if (fwd.spare.empty()) return BamRecord(bam_init1());
  BamRecord record = std::move(fwd.spare.back());
  fwd.spare.pop_back();
  return record;
}

// The next record of the pass into the pending read, from the reading
// thread or read here; the result as readPassRecord gives it.
int nextRecord(ForwardStream& fwd) {
  PendingRead& next = fwd.pending;
  if (fwd.ahead) return takeRecord(*fwd.ahead, next.read, next.bounds);
  if (!next.own) next.own = takeSpare(fwd);
  int result = readPassRecord(*fwd.source, next.own.get(), next.bounds);
  if (result >= 0) next.read = next.own.get();
  return result;
}

// The pending read as a record of the window's own: its buffer when it was
// read here, a copy when it lies in a batch of the reading thread.
BamRecord holdPending(ForwardStream& fwd) {
  PendingRead& next = fwd.pending;
  if (next.read == next.own.get()) return std::move(next.own);
  BamRecord copy = takeSpare(fwd);
  if (!bam_copy1(copy.get(), next.read)) fail(1, std::string(kTag) + " out of memory while keeping a read");
  return copy;
}

// Drops the reads that end at or before `start0`; later queries start no
// earlier, so none of them can overlap these reads again. The kept reads
// close ranks in place (file order stays) and the dropped records go back
// to the pool, so nothing is allocated once the pool has grown.
void dropPassedReads(ForwardStream& fwd, int64_t start0) {
  auto kept = fwd.window.begin();
  for (auto it = fwd.window.begin(); it != fwd.window.end(); ++it) {
    if (it->end <= start0) {
      fwd.spare.push_back(std::move(it->read));
    } else {
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
  }
  fwd.window.erase(kept, fwd.window.end());
}

// A read failure met with decompression threads may be one that they met
// ahead, in a part of the file the run has not reached (htslib decodes
// CRAM containers ahead, and reports a damaged later one at once): on one
// thread the run would count everything before it first. So the file is
// opened again without threads and the pass goes on from the current query;
// a real failure then comes where, and as, it comes on one thread. False
// when the file already reads on one thread, or cannot be opened again.
bool readOnOneThread(AlignmentFile& file, int64_t start0) {
  if (!file.threaded) return false;
  std::optional<AlignmentFile> plain = reopenAlignmentFile(file, nullptr);
  if (!plain) return false;
  const std::string chrom = file.forward.chrom;
  restartReads(file);
  // The header stays: the run holds it; the records of the new handle have
  // the same contig indices.
  file.hts = std::move(plain->hts);
  file.idx = std::move(plain->idx);
  file.threaded = false;
  file.readAhead = false;
  clearHtslibReason();
  startForwardStream(file, chrom);
  if (!file.forward.usable) return false;
  file.forward.lastStart = start0;
  openPass(file, start0);
  return file.forward.usable;
}

// Pulls reads from the iterator while they start before `end`.
void pullReads(AlignmentFile& file, int64_t start0, int64_t end) {
  ForwardStream& fwd = file.forward;
  while (!fwd.exhausted) {
    if (!fwd.pending.read) {
      int result = nextRecord(fwd);
      if (result < -1 && readOnOneThread(file, start0)) continue;
      if (result < -1) failQuery(result, fwd.chrom, start0, end);
      if (result < 0) {
        fwd.exhausted = true;
        break;
      }
    }
    const PassBounds bounds = fwd.pending.bounds;
    if (bounds.start >= end) break;
    if (bounds.end > start0) fwd.window.push_back({holdPending(fwd), bounds.start, bounds.end, kUnclassified});
    fwd.pending.read = nullptr;
  }
}

}  // namespace

std::optional<AlignmentFile> openAlignmentFile(const std::string& path, int threads, htsThreadPool* pool) {
  AlignmentFile file;
  file.path = path;
  errno = 0;
  file.hts.reset(hts_open(path.c_str(), "r"));
  if (!file.hts) {
    int err = errno != 0 ? errno : EIO;
    failToOpen("could not open '" + path + "'. " + std::strerror(err));
  }
  // htslib detects xz, bzip2 and zstd, but its SAM text reader aborts the
  // process on any compression but gzip and BGZF. CRAM compresses in its own
  // way, read by htslib's CRAM reader.
  const htsFormat& format = *hts_get_format(file.hts.get());
  if (format.format != cram && format.compression != no_compression && format.compression != gzip &&
      format.compression != bgzf) {
    failToOpen("could not read the header of '" + path + "': compressed, but not with gzip or bgzip");
  }
  // The end-of-file marker is looked for before the threads start: htslib's
  // threaded reader can miss the answer of its reading thread when that
  // thread has already stopped at a cut end, and wait for it forever.
  const int endMarker = hts_check_EOF(file.hts.get());
  if (setDecompression(file.hts.get(), threads, pool) != 0) {
    fail(1, std::string(kTag) + " error setting number of threads: " + std::to_string(threads));
  }
  if (endMarker <= 0) fail(1, std::string(kTag) + " invalid bgzf file: " + path);
  errno = 0;
  clearHtslibReason();
  file.hdr.reset(sam_hdr_read(file.hts.get()));
  if (!file.hdr) failToOpen("could not read the header of '" + path + "'" + withHtslibReason());
  file.rec.reset(bam_init1());
  file.threaded = threads > 0 || pool != nullptr;
  if (format.format == bam && format.compression == bgzf && std::getenv("HAPSWEEP_HTSLIB_READS") == nullptr) {
    file.own = openBgzfFile(path);
  }
  // With one worker the decompression is the slowest stage: a reading
  // thread would only add the cost of handing records between cores.
  file.readAhead = threads > 1;
  errno = 0;
  file.idx.reset(sam_index_load(file.hts.get(), path.c_str()));
  if (!file.idx) {
    int err = errno != 0 ? errno : ENOENT;
    failToOpen("index not found for:" + path + ". " + std::strerror(err) + indexHint(path, file.hdr.get()));
  }
  return file;
}

std::optional<AlignmentFile> reopenAlignmentFile(const AlignmentFile& opened, htsThreadPool* pool) {
  AlignmentFile file;
  file.path = opened.path;
  file.forwardReads = opened.forwardReads;
  file.own = opened.own;
  file.pool = opened.pool;
  file.hts.reset(hts_open(file.path.c_str(), "r"));
  if (!file.hts || setDecompression(file.hts.get(), 0, pool) != 0) return std::nullopt;
  file.threaded = pool != nullptr;
  file.hdr.reset(sam_hdr_read(file.hts.get()));
  file.rec.reset(bam_init1());
  if (!file.hdr || !file.rec) return std::nullopt;
  file.idx.reset(sam_index_load(file.hts.get(), file.path.c_str()));
  if (!file.idx) return std::nullopt;
  return file;
}

void restartReads(AlignmentFile& file) {
  // The reading thread stops before the source it reads is replaced.
  stopReading(file.forward);
  file.forward.ahead.reset();
  file.forward = ForwardStream{};
}

void closeAlignmentFile(AlignmentFile& file) {
  restartReads(file);
  // A read failure that only the close learns of (from the decompression
  // threads) may have cut the counts short.
  clearHtslibReason();
  if (file.hts && hts_close(file.hts.release()) != 0) {
    fail(1, std::string(kTag) + " error closing '" + file.path + "'" + withHtslibReason());
  }
}

std::string regionText(std::string_view chrom, int64_t start0, int64_t end) {
  // htslib's "{name}:beg-end" names a contig with ':' in it; the range is
  // the variant file's, and the reads over one SNP need only the name.
  const size_t close = chrom.find("}:");
  if (chrom.starts_with("{") && close != std::string_view::npos && start0 >= 0) chrom = chrom.substr(0, close + 1);
  std::string text(chrom);
  if (start0 < 0) return text;
  if (end > 0) return text + ":" + std::to_string(start0 + 1) + "-" + std::to_string(end);
  if (start0 != 0) return text + ":" + std::to_string(start0 + 1);
  return text;
}

HtsIterator openRegionIterator(AlignmentFile& file, std::string_view chrom, int64_t start0, int64_t end) {
  stopReading(file.forward);
  if (file.forward.started) file.forward.displaced = true;
  std::string region = regionText(chrom, start0, end);
  clearHtslibReason();
  HtsIterator itr(sam_itr_querys(file.idx.get(), file.hdr.get(), region.c_str()));
  // A region that names no contig gives no reads and no message; one that
  // htslib refuses to read (an ambiguous name) would give no reads unseen.
  if (!itr) {
    std::string reason = takeHtslibReason();
    if (!reason.empty()) fail(1, std::string(kTag) + " cannot query '" + escapeControlBytes(region) + "': " + reason);
  }
  return itr;
}

void checkQueryEnd(AlignmentFile& file, const hts_itr_t& itr) {
  checkQueryEnd(itr, *file.rec, *file.hdr, file.hts->is_bgzf ? file.hts->fp.bgzf : nullptr);
}

// A CRAM record is decoded against its reference sequence; without it
// htslib can only say that it failed to fetch it.
std::string referenceHint(const std::string& reason) {
  if (reason.find("reference") == std::string::npos) return "";
  return " (a CRAM file's reference sequence is found by the MD5 of its header's M5 tag in REF_PATH or"
         " REF_CACHE, or at its UR tag)";
}

void failQuery(int result, std::string_view chrom, int64_t start0, int64_t end) {
  std::string reason = takeHtslibReason();
  std::string message = std::string(kTag) + " error:" + std::to_string(result) + " in bam.query for tid:" +
                        escapeControlBytes(chrom) + " " + std::to_string(start0) + ".." + std::to_string(end);
  if (!reason.empty()) message += ": " + reason + referenceHint(reason);
  fail(1, message);
}

bool isPlainContig(AlignmentFile& file, const std::string& chrom) { return resolvesToPlainContig(file, chrom); }

bool advanceForward(AlignmentFile& file, std::string_view chrom, int64_t start0, int64_t end) {
  if (!file.forwardReads || start0 < 0 || end <= start0) return false;
  ForwardStream& fwd = file.forward;
  if (!fwd.started || fwd.chrom != chrom) startForwardStream(file, chrom);
  // A query reaching past the contig's end may need reads the pass does not
  // hold (a record placed beyond the declared length), so the index answers it.
  if (!fwd.usable || start0 < fwd.lastStart || end > fwd.source->limit) return false;
  if (fwd.displaced) {
    recycleWindow(fwd);
    openPass(file, std::max<int64_t>(fwd.lastStart, 0));
    if (!fwd.usable) return false;
  }
  fwd.lastStart = start0;
  dropPassedReads(fwd, start0);
  pullReads(file, start0, end);
  return true;
}

std::optional<std::string_view> tag(const bam1_t& read, const char name[2]) {
  // The usual layout first: the tag asked for is the record's first aux
  // field and holds text ended within the record. bam_aux_get would find
  // this very field, so the answer is the same without its walk.
  const uint8_t* aux = bam_get_aux(&read);
  const uint8_t* auxEnd = read.data + read.l_data;
  if (auxEnd - aux >= 4 && aux[0] == name[0] && aux[1] == name[1] && (aux[2] == 'Z' || aux[2] == 'H')) {
    const uint8_t* text = aux + 3;
    if (const void* nul = std::memchr(text, '\0', static_cast<size_t>(auxEnd - text))) {
      return std::string_view(reinterpret_cast<const char*>(text), static_cast<const uint8_t*>(nul) - text);
    }
  }
  const uint8_t* data = bam_aux_get(&read, name);
  if (!data) return std::nullopt;
  switch (data[0]) {
    case 'Z':
    case 'H': {
      const char* text = bam_aux2Z(data);
      if (!text) return std::nullopt;
      return std::string_view(text);
    }
    case 'A':
      return std::string_view(reinterpret_cast<const char*>(data + 1), 1);
    default:
      return std::nullopt;
  }
}

}  // namespace hapsweep
