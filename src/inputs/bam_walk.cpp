#include "inputs/bam_walk.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <string_view>

#include <htslib/sam.h>

#include "counting/cell_lookup.hpp"
#include "counting/read_index.hpp"

namespace hapsweep {
namespace {

// A record longer than this is left to htslib (its length word is likely
// damage, and the buffer would have to hold it whole).
constexpr uint32_t kMaxRecordBytes = uint32_t{1} << 28;
constexpr uint8_t kNoBase = 0xff;

uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
int32_t sle32(const uint8_t* p) { return static_cast<int32_t>(le32(p)); }

// CB values that are no listed cell kept by one walk, for the mismatch
// warnings: a few are enough to show what the list lacks.
constexpr size_t kUnlistedPerWalk = 5;

// Where a block's inflated bytes begin in the segment's byte stream.
struct Span {
  uint64_t linear;
  BlockPlace place;
};

enum class RecordEnd { walked, stopper, unusual, abandoned };
enum class TagFound { text, none, unusual };

// A thread's buffers, kept from segment to segment.
struct WalkScratch {
  BlockReader reader;
  Decompressor inflater = newDecompressor();
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> cigar;
  std::vector<uint64_t> sortScratch;
  std::vector<uint32_t> sortCounts;
  // The barcodes met by this thread's walks of one pass, so each segment
  // does not learn them again from the table.
  CellLookup cells;
  uint64_t cellsPass = 0;
};

struct Walker {
  Walker(const WalkSettings& s, const WalkSnps& n, const WalkSegment& g, WalkScratch& x)
      : settings(s), snps(n), segment(g), scratch(x) {}
  const WalkSettings& settings;
  const WalkSnps& snps;
  const WalkSegment& segment;
  WalkScratch& scratch;
  BlockReader& reader = scratch.reader;
  Decompressor& inflater = scratch.inflater;
  std::vector<uint8_t>& bytes = scratch.bytes;  // inflated bytes from `base` on
  size_t filled = 0;
  size_t at = 0;               // the next record's place in `bytes`
  uint64_t base = 0;           // stream position of bytes[0]
  std::deque<Span> spans;      // the blocks whose bytes are in `bytes`
  BlockPlace lastBlock;
  bool anyBlock = false;
  bool targetKnown = false;
  uint64_t target = 0;         // stream position of the segment's end
  CellLookup& cells = scratch.cells;
  size_t snpCursor = 0;
  int64_t cursorPos = INT64_MAX;  // the position of the SNP at the cursor; INT64_MAX past the published ones
  bool cursorPlaced = false;
  int64_t frontier = -1;  // every SNP before it is known here
  size_t snpCount = 0;    // SNPs published when `frontier` was read
  int64_t lastStart = -1;
  std::vector<uint32_t>& cigar = scratch.cigar;
  WalkPiece piece;
  size_t recordsInPiece = 0;
  std::vector<std::string> unlistedNoted;  // distinct CB values kept for the mismatch warnings, a few per walk
  std::vector<uint64_t>& sortScratch = scratch.sortScratch;
  std::vector<uint32_t>& sortCounts = scratch.sortCounts;
};

// Stream positions are virtual offsets made linear: a record that starts
// where a block ends starts where the next begins, so both of the two
// virtual offsets of that place name one position.
BlockResult appendBlock(Walker& w) {
  if (w.at > 0) {
    std::memmove(w.bytes.data(), w.bytes.data() + w.at, w.filled - w.at);
    w.base += w.at;
    w.filled -= w.at;
    w.at = 0;
    while (!w.spans.empty() && w.spans.front().linear + w.spans.front().place.size <= w.base) w.spans.pop_front();
  }
  const uint64_t start = w.base + w.filled;
  BlockPlace place;
  BlockResult result = inflateNextBlock(w.reader, w.inflater, w.bytes, w.filled, place);
  if (result != BlockResult::block) return result;
  w.spans.push_back({start, place});
  w.lastBlock = place;
  w.anyBlock = true;
  if (!w.segment.last && !w.targetKnown) {
    const uint64_t endAddress = w.segment.end >> 16, endOffset = w.segment.end & 0xffff;
    if (place.address == endAddress) {
      if (endOffset > place.size) return BlockResult::unusual;
      w.target = start + endOffset;
      w.targetKnown = true;
    } else if (w.reader.next == endAddress && endOffset == 0) {
      w.target = w.base + w.filled;
      w.targetKnown = true;
    } else if (place.address > endAddress || w.reader.next > endAddress) {
      return BlockResult::unusual;  // no block starts where the segment ends
    }
  }
  return BlockResult::block;
}

// The virtual offset of stream position `linear` as htslib's reader tells
// it: at the end of a block it has moved on to the start of the next.
uint64_t virtualOffsetOf(const Walker& w, uint64_t linear) {
  for (const Span& span : w.spans) {
    if (linear >= span.linear && linear < span.linear + span.place.size) {
      return span.place.address << 16 | (linear - span.linear);
    }
  }
  return (w.lastBlock.address + w.lastBlock.length) << 16;
}

// The first aux field named `name`, walked as bam_aux_get walks them: its
// type byte in `field`. A field that does not parse is unusual: htslib's own
// walk decides what it gives there.
TagFound findTag(const uint8_t* p, const uint8_t* end, char n0, char n1, const uint8_t*& field) {
  while (p < end) {
    if (end - p < 4) return TagFound::unusual;
    if (p[0] == n0 && p[1] == n1) {
      field = p + 2;
      return TagFound::text;
    }
    const uint8_t type = p[2];
    p += 3;
    size_t size = 0;
    switch (type) {
      case 'A': case 'c': case 'C': size = 1; break;
      case 's': case 'S': size = 2; break;
      case 'i': case 'I': case 'f': size = 4; break;
      case 'd': size = 8; break;
      case 'Z': case 'H': {
        const void* nul = std::memchr(p, '\0', static_cast<size_t>(end - p));
        if (!nul) return TagFound::unusual;
        size = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) + 1;
        break;
      }
      case 'B': {
        if (end - p < 5) return TagFound::unusual;
        size_t each = 0;
        switch (p[0]) {
          case 'c': case 'C': each = 1; break;
          case 's': case 'S': each = 2; break;
          case 'i': case 'I': case 'f': each = 4; break;
          default: return TagFound::unusual;
        }
        size = 5 + each * le32(p + 1);
        break;
      }
      default:
        return TagFound::unusual;
    }
    if (size > static_cast<size_t>(end - p)) return TagFound::unusual;
    p += size;
  }
  return TagFound::none;
}

// The "CB" tag as tag() reads it: text for types Z, H and A, none for the
// other types.
TagFound findBarcode(const uint8_t* p, const uint8_t* end, std::string_view& text) {
  const uint8_t* field = nullptr;
  const TagFound found = findTag(p, end, 'C', 'B', field);
  if (found != TagFound::text) return found;
  const uint8_t* value = field + 1;
  switch (field[0]) {
    case 'Z': case 'H': {
      const void* nul = std::memchr(value, '\0', static_cast<size_t>(end - value));
      if (!nul) return TagFound::unusual;
      text = std::string_view(reinterpret_cast<const char*>(value), static_cast<const uint8_t*>(nul) - value);
      return TagFound::text;
    }
    case 'A':
      text = std::string_view(reinterpret_cast<const char*>(value), 1);
      return TagFound::text;
    default:
      return TagFound::none;
  }
}

// The index of the read base over `pos0` (see readIndexAt).
// A single-op CIGAR is `firstOp` alone; a longer one is in w.cigar.
int64_t indexAt(const Walker& w, uint32_t nCigar, uint32_t firstOp, int64_t pos, int64_t pos0) {
  if (nCigar == 1 && bam_cigar_type(bam_cigar_op(firstOp)) == 3) {
    const int64_t offset = pos0 - pos;
    return offset >= 0 && offset < bam_cigar_oplen(firstOp) ? offset : -1;
  }
  if (nCigar <= 1) return readIndexAt(&firstOp, nCigar, pos, pos0);
  return readIndexAt(w.cigar.data(), nCigar, pos, pos0);
}

void placeCursor(Walker& w, size_t snp) {
  w.snpCursor = snp;
  w.cursorPos = snp < w.snpCount ? snpPos(w.snps, snp) : INT64_MAX;
}

// Moves the cursor past the SNPs before `pos`: one compare for the records
// that start before the next SNP.
void advanceCursor(Walker& w, int64_t pos) {
  while (w.cursorPos < pos) placeCursor(w, w.snpCursor + 1);
}

// Waits until every SNP before `end` is published; false when the walk is
// abandoned instead.
bool waitForSnps(Walker& w, int64_t end) {
  WalkSnps& snps = const_cast<WalkSnps&>(w.snps);
  w.frontier = snps.frontier.load(std::memory_order_acquire);
  if (w.frontier < end) {
    std::unique_lock lock(snps.mutex);
    snps.changed.wait(lock, [&] {
      return snps.abandoned.load() || snps.frontier.load(std::memory_order_acquire) >= end;
    });
    if (snps.abandoned.load()) return false;
    w.frontier = snps.frontier.load(std::memory_order_acquire);
  }
  w.snpCount = snps.published.load(std::memory_order_acquire);
  if (w.cursorPlaced) placeCursor(w, w.snpCursor);
  return true;
}

size_t firstSnpAtOrAfter(const Walker& w, int64_t pos) {
  size_t low = std::min(w.segment.snpFloor, w.snpCount), high = w.snpCount;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (snpPos(w.snps, mid) < pos) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// A CB value over a SNP that is no listed cell, kept once per walk: the
// walks in file order give the run the first few distinct values, as the
// read-by-read path sees them.
void noteUnlisted(Walker& w, std::string_view barcode) {
  for (const std::string& seen : w.unlistedNoted) {
    if (seen == barcode) return;
  }
  w.unlistedNoted.emplace_back(barcode);
  w.piece.unlisted.emplace_back(barcode);
}

// One record: the checks bam_read1 and the pass make, then the read-level
// tests and the items of the SNPs it covers.
RecordEnd walkRecord(Walker& w, const uint8_t* r, uint32_t blockLen) {
  const WalkSettings& s = w.settings;
  const int32_t tid = sle32(r), mtid = sle32(r + 20);
  const int64_t pos = sle32(r + 4);
  const uint32_t x2 = le32(r + 8), x3 = le32(r + 12);
  const int32_t lSeq = sle32(r + 16);
  const uint32_t lName = x2 & 0xff, mapq = (x2 >> 8) & 0xff, flag = x3 >> 16, nCigar = x3 & 0xffff;
  const uint64_t lData = blockLen - 32;
  if (lSeq < 0 || lName < 1) return RecordEnd::unusual;
  const uint64_t seqBytes = (static_cast<uint64_t>(lSeq) + 1) / 2;
  if (uint64_t{nCigar} * 4 + lName + seqBytes + static_cast<uint64_t>(lSeq) > lData) return RecordEnd::unusual;
  const uint8_t* data = r + 32;
  if (data[lName - 1] != '\0') return RecordEnd::unusual;  // htslib mends such a name
  // The CIGAR is read where it lies; it is copied out only for a read that
  // counts, whose bases at the SNPs are looked up through it.
  const uint8_t* cigar = data + lName;
  const uint8_t* aux = cigar + size_t{nCigar} * 4 + seqBytes + lSeq;
  const uint32_t firstOp = nCigar > 0 ? le32(cigar) : 0;
  // A CIGAR that starts with a soft clip of the whole read may stand for a
  // long one kept in a CG tag, which htslib then puts in its place.
  if (nCigar > 0 && tid >= 0 && pos >= 0 && bam_cigar_op(firstOp) == BAM_CSOFT_CLIP &&
      bam_cigar_oplen(firstOp) == static_cast<uint32_t>(lSeq)) {
    const uint8_t* field = nullptr;
    if (findTag(aux, data + lData, 'C', 'G', field) != TagFound::none) return RecordEnd::unusual;
  }
  int64_t refLength = 0, queryLength = 0;
  for (uint32_t i = 0; i < nCigar; ++i) {
    const uint32_t op = le32(cigar + size_t{i} * 4);
    const int type = bam_cigar_type(bam_cigar_op(op));
    if (type & 1) queryLength += bam_cigar_oplen(op);
    if (type & 2) refLength += bam_cigar_oplen(op);
  }
  if (nCigar > 0 && lSeq > 0 && !(flag & BAM_FUNMAP) && queryLength != lSeq) return RecordEnd::unusual;
  if (tid < -1 || tid >= s.targets || mtid < -1 || mtid >= s.targets) return RecordEnd::unusual;
  // A read placed past the contig's end cannot cover a SNP, but whether the
  // pass accepts it is the htslib path's to say.
  if (tid == s.tid && (pos >= s.limit || pos < 0)) return RecordEnd::unusual;
  if (tid != s.tid) return RecordEnd::stopper;
  if (pos < w.lastStart) return RecordEnd::unusual;

  std::string_view barcode;
  TagFound found = TagFound::none;
  const int64_t end = pos + ((flag & BAM_FUNMAP) || refLength == 0 ? 1 : refLength);
  bool counts = !(flag & BAM_FUNMAP) && mapq >= s.minMAPQ && !(flag & BAM_FDUP);
  if (counts) {
    if (end > w.frontier && !waitForSnps(w, end)) return RecordEnd::abandoned;
    if (!w.cursorPlaced) {
      w.cursorPlaced = true;
      placeCursor(w, firstSnpAtOrAfter(w, pos));
    }
    advanceCursor(w, pos);
    counts = w.cursorPos < end;
  }
  if (counts) {
    found = findBarcode(aux, data + lData, barcode);
    if (found == TagFound::unusual) return RecordEnd::unusual;
  }
  w.lastStart = pos;
  // Past the SNPs before every later record, whatever this one counts, so
  // the SNPs behind the cursor are never read again.
  if (w.cursorPlaced && pos <= w.frontier) advanceCursor(w, pos);
  if (w.piece.firstStart < 0) w.piece.firstStart = pos;
  w.piece.lastStart = pos;
  if (found != TagFound::text) return RecordEnd::walked;
  const int64_t active = lookupActiveCell(w.cells, barcode);
  if (active < 0) {
    if (w.unlistedNoted.size() < kUnlistedPerWalk) noteUnlisted(w, barcode);
    return RecordEnd::walked;
  }
  const int64_t cell = w.cells.cells[active];
  w.piece.readCells.push_back(static_cast<int32_t>(cell));
  if (nCigar > 1) {
    w.cigar.resize(nCigar);
    std::memcpy(w.cigar.data(), cigar, size_t{nCigar} * 4);
  }
  const uint8_t* seq = cigar + size_t{nCigar} * 4;
  const uint8_t* qual = seq + seqBytes;
  for (size_t j = w.snpCursor; j < w.snpCount && snpPos(w.snps, j) < end; ++j) {
    const int64_t index = indexAt(w, nCigar, firstOp, pos, snpPos(w.snps, j));
    const bool inRead = index >= 0 && index < lSeq;
    if ((inRead ? qual[index] : 0) < s.baseq) continue;
    const uint8_t base = inRead ? (seq[index >> 1] >> ((~index & 1) << 2)) & 0xf : kNoBase;
    const uint32_t allele = base == snpRef(w.snps, j) ? kAlleleRef : base == snpAlt(w.snps, j) ? kAlleleAlt : kAlleleOther;
    w.piece.items.push_back(packItem(j, cell, allele));
  }
  return RecordEnd::walked;
}

// Orders the piece's items by SNP: a counting sort over the SNPs they span.
void sortItems(Walker& w) {
  std::vector<uint64_t>& items = w.piece.items;
  if (std::is_sorted(items.begin(), items.end(), [](uint64_t a, uint64_t b) { return itemSnp(a) < itemSnp(b); })) {
    return;
  }
  size_t low = itemSnp(items[0]), high = low;
  for (uint64_t item : items) {
    low = std::min(low, itemSnp(item));
    high = std::max(high, itemSnp(item));
  }
  w.sortCounts.assign(high - low + 2, 0);
  for (uint64_t item : items) ++w.sortCounts[itemSnp(item) - low + 1];
  for (size_t i = 1; i < w.sortCounts.size(); ++i) w.sortCounts[i] += w.sortCounts[i - 1];
  w.sortScratch.resize(items.size());
  for (uint64_t item : items) w.sortScratch[w.sortCounts[itemSnp(item) - low]++] = item;
  items.swap(w.sortScratch);
}

void emitPiece(Walker& w, EmitPiece emit, void* context) {
  if (w.piece.firstStart < 0) return;
  sortItems(w);
  w.piece.snpCursor = w.snpCursor;
  emit(context, w.piece);
  w.piece.items.clear();
  w.piece.readCells.clear();
  w.piece.unlisted.clear();
  w.piece.firstStart = w.piece.lastStart = -1;
  w.recordsInPiece = 0;
}

// The contig's records end at a record of another contig (its end at
// stream position `stopperEnd`) or at the end of the file (`stopperEnd` 0):
// as the pass checks it, only where the index puts no record of the contig
// behind that point.
bool endsWhereIndexSays(const Walker& w, uint64_t stopperEnd) {
  if (w.settings.indexedEnd == 0 || !w.anyBlock) return false;
  if (stopperEnd != 0) return virtualOffsetOf(w, stopperEnd) > w.settings.indexedEnd;
  return (w.lastBlock.address + w.lastBlock.length) << 16 >= w.settings.indexedEnd;
}

}  // namespace

bool addWalkSnp(WalkSnps& snps, int64_t pos, uint8_t ref, uint8_t alt, uint32_t site) {
  const size_t j = snps.added;
  const size_t chunk = j >> WalkSnps::kChunkBits;
  if (chunk >= WalkSnps::kMaxChunks || pos < 0 || pos > INT32_MAX) return false;
  // Not zeroed: entries are read only once published, pages touched as filled.
  if (!snps.chunks[chunk]) snps.chunks[chunk].reset(new WalkSnps::Chunk);
  const size_t at = j & (WalkSnps::kChunkSnps - 1);
  snps.chunks[chunk]->pos[at] = static_cast<int32_t>(pos);
  snps.chunks[chunk]->ref[at] = ref;
  snps.chunks[chunk]->alt[at] = alt;
  snps.chunks[chunk]->site[at] = site;
  ++snps.added;
  if (snps.added % WalkSnps::kPublishEvery == 0) publishWalkSnps(snps, false);
  return true;
}

void publishWalkSnps(WalkSnps& snps, bool closed) {
  {
    std::lock_guard lock(snps.mutex);
    snps.published.store(snps.added, std::memory_order_release);
    // The last SNP's own position is not yet a bound: another may share it.
    int64_t bound = snps.added > 0 ? snpPos(snps, snps.added - 1) : -1;
    snps.frontier.store(closed ? INT64_MAX : bound, std::memory_order_release);
  }
  snps.changed.notify_all();
}

void releaseWalkSnpsBefore(WalkSnps& snps, size_t snp) {
  for (size_t chunk = snp >> WalkSnps::kChunkBits; chunk-- > 0 && snps.chunks[chunk];) snps.chunks[chunk].reset();
}

void abandonWalk(WalkSnps& snps) {
  {
    std::lock_guard lock(snps.mutex);
    snps.abandoned.store(true);
  }
  snps.changed.notify_all();
}

WalkEnd walkSegmentWith(const BgzfFile& file, const WalkSegment& segment, const WalkSettings& settings,
                        const WalkSnps& snps, size_t recordsPerPiece, EmitPiece emit, void* context) {
  thread_local WalkScratch scratch;
  Walker w(settings, snps, segment, scratch);
  if (scratch.cellsPass != settings.pass || settings.pass == 0) {
    scratch.cells = CellLookup{};
    scratch.cellsPass = settings.pass;
  }
  prepareCellLookup(w.cells, *settings.barcodes);
  startBlockReader(w.reader, file, segment.begin >> 16);
  if (!segment.last) w.reader.readLimit = (segment.end >> 16) + 2 * 65536;
  // A block and the start of a record that straddles into it.
  if (w.bytes.size() < 2 * 65536) w.bytes.resize(2 * 65536);
  auto unusual = [&] {
    emitPiece(w, emit, context);
    return WalkEnd::unusual;
  };
  if (appendBlock(w) != BlockResult::block) return unusual();
  w.at = segment.begin & 0xffff;
  if (w.at > w.filled) return unusual();
  for (;;) {
    if (w.targetKnown) {
      const uint64_t here = w.base + w.at;
      if (here > w.target) return unusual();
      if (here == w.target) {
        emitPiece(w, emit, context);
        return WalkEnd::done;
      }
    }
    if (w.filled - w.at < 4) {
      if (snps.abandoned.load(std::memory_order_relaxed)) return WalkEnd::unusual;
      const BlockResult result = appendBlock(w);
      if (result == BlockResult::block) continue;
      // The end of the file, between two records.
      if (result == BlockResult::end && w.filled == w.at && segment.last && endsWhereIndexSays(w, 0)) {
        emitPiece(w, emit, context);
        return WalkEnd::done;
      }
      return unusual();
    }
    const uint32_t blockLen = le32(w.bytes.data() + w.at);
    if (blockLen < 32 || blockLen > kMaxRecordBytes) return unusual();
    if (w.filled - w.at < size_t{4} + blockLen) {
      if (appendBlock(w) != BlockResult::block) return unusual();
      continue;
    }
    const RecordEnd end = walkRecord(w, w.bytes.data() + w.at + 4, blockLen);
    if (end == RecordEnd::abandoned) return WalkEnd::unusual;
    if (end == RecordEnd::unusual) return unusual();
    if (end == RecordEnd::stopper) {
      if (!segment.last || !endsWhereIndexSays(w, w.base + w.at + 4 + blockLen)) return unusual();
      emitPiece(w, emit, context);
      return WalkEnd::done;
    }
    w.at += size_t{4} + blockLen;
    if (++w.recordsInPiece >= recordsPerPiece) emitPiece(w, emit, context);
  }
}

}  // namespace hapsweep
