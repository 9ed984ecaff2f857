#include "inputs/alignment_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/fatal.hpp"

namespace hapsweep {
namespace {

constexpr const char* kTag = "[bam]";

void reportOpenFailure(const std::string& path) {
  int err = errno != 0 ? errno : EIO;
  std::fprintf(stderr, "%s could not open '%s'. %s\n", kTag, path.c_str(), std::strerror(err));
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

void startForwardStream(AlignmentFile& file, std::string_view chrom) {
  ForwardStream& fwd = file.forward;
  for (WindowRead& held : fwd.window) fwd.spare.push_back(std::move(held.read));
  fwd.window.clear();
  fwd.pending.reset();
  fwd.chrom.assign(chrom);
  fwd.started = true;
  fwd.exhausted = false;
  fwd.lastStart = -1;
  fwd.itr.reset();
  fwd.usable = resolvesToPlainContig(file, fwd.chrom);
  if (fwd.usable) {
    int tid = sam_hdr_name2tid(file.hdr.get(), fwd.chrom.c_str());
    fwd.itr.reset(sam_itr_queryi(file.idx.get(), tid, 0, HTS_POS_MAX));
    fwd.usable = fwd.itr != nullptr;
  }
}

BamRecord takeSpare(ForwardStream& fwd) {
  if (fwd.spare.empty()) return BamRecord(bam_init1());
  BamRecord record = std::move(fwd.spare.back());
  fwd.spare.pop_back();
  return record;
}

// Drops the reads that end at or before `start0`; later queries start no
// earlier, so none of them can overlap these reads again.
void dropPassedReads(ForwardStream& fwd, int64_t start0) {
  auto kept = std::stable_partition(fwd.window.begin(), fwd.window.end(),
                                    [start0](const WindowRead& held) { return held.end > start0; });
  for (auto it = kept; it != fwd.window.end(); ++it) fwd.spare.push_back(std::move(it->read));
  fwd.window.erase(kept, fwd.window.end());
}

// Pulls reads from the iterator while they start before `end`.
void pullReads(AlignmentFile& file, int64_t start0, int64_t end) {
  ForwardStream& fwd = file.forward;
  while (!fwd.exhausted) {
    if (!fwd.pending) {
      BamRecord next = takeSpare(fwd);
      int result = hts_itr_next(file.hts->fp.bgzf, fwd.itr.get(), next.get(), file.hts.get());
      if (result < -1) failQuery(result, fwd.chrom, start0, end);
      if (result < 0) {
        fwd.exhausted = true;
        fwd.spare.push_back(std::move(next));
        break;
      }
      fwd.pending = std::move(next);
    }
    if (fwd.pending->core.pos >= end) break;
    int64_t readEnd = bam_endpos(fwd.pending.get());
    if (readEnd > start0) {
      fwd.window.push_back({std::move(fwd.pending), readEnd, kUnclassified});
    } else {
      fwd.spare.push_back(std::move(fwd.pending));
    }
  }
}

}  // namespace

std::optional<AlignmentFile> openAlignmentFile(const std::string& path, int threads) {
  AlignmentFile file;
  file.path = path;
  errno = 0;
  file.hts.reset(hts_open(path.c_str(), "r"));
  if (!file.hts) {
    reportOpenFailure(path);
    return std::nullopt;
  }
  if (threads != 0 && hts_set_threads(file.hts.get(), threads) != 0) {
    fatal(1, std::string(kTag) + " error setting number of threads: " + std::to_string(threads));
  }
  if (hts_check_EOF(file.hts.get()) <= 0) fatal(1, std::string(kTag) + " invalid bgzf file: " + path);
  errno = 0;
  file.hdr.reset(sam_hdr_read(file.hts.get()));
  if (!file.hdr) {
    std::fprintf(stderr, "%s could not read the header of '%s'\n", kTag, path.c_str());
    return std::nullopt;
  }
  file.rec.reset(bam_init1());
  errno = 0;
  file.idx.reset(sam_index_load(file.hts.get(), path.c_str()));
  if (!file.idx) {
    int err = errno != 0 ? errno : ENOENT;
    std::fprintf(stderr, "index not found for:%s. %s\n", path.c_str(), std::strerror(err));
    return std::nullopt;
  }
  return file;
}

void restartReads(AlignmentFile& file) {
  file.forward = ForwardStream{};
}

void closeAlignmentFile(AlignmentFile& file) {
  restartReads(file);
  file.hts.reset();
}

std::string regionText(std::string_view chrom, int64_t start0, int64_t end) {
  std::string text(chrom);
  if (start0 < 0) return text;
  if (end > 0) return text + ":" + std::to_string(start0 + 1) + "-" + std::to_string(end);
  if (start0 != 0) return text + ":" + std::to_string(start0 + 1);
  return text;
}

HtsIterator openRegionIterator(AlignmentFile& file, std::string_view chrom, int64_t start0, int64_t end) {
  std::string region = regionText(chrom, start0, end);
  return HtsIterator(sam_itr_querys(file.idx.get(), file.hdr.get(), region.c_str()));
}

void failQuery(int result, std::string_view chrom, int64_t start0, int64_t end) {
  fatal(1, std::string(kTag) + " error:" + std::to_string(result) + " in bam.query for tid:" + std::string(chrom) +
               " " + std::to_string(start0) + ".." + std::to_string(end));
}

bool advanceForward(AlignmentFile& file, std::string_view chrom, int64_t start0, int64_t end) {
  if (!file.forwardReads || start0 < 0 || end <= start0) return false;
  ForwardStream& fwd = file.forward;
  if (!fwd.started || fwd.chrom != chrom) startForwardStream(file, chrom);
  if (!fwd.usable || start0 < fwd.lastStart) return false;
  fwd.lastStart = start0;
  dropPassedReads(fwd, start0);
  pullReads(file, start0, end);
  return true;
}

std::optional<std::string_view> tag(const bam1_t& read, const char name[2]) {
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

char baseAtIndex(const bam1_t& read, int64_t index) {
  if (index < 0 || index >= read.core.l_qseq) return '.';
  return seq_nt16_str[bam_seqi(bam_get_seq(&read), index)];
}

int qualityAtIndex(const bam1_t& read, int64_t index) {
  if (index < 0 || index >= read.core.l_qseq) return 0;
  return bam_get_qual(&read)[index];
}

}  // namespace hapsweep
