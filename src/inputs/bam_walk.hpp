#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "inputs/barcode_table.hpp"
#include "inputs/bgzf_reader.hpp"

namespace hapsweep {

// The SNPs of one contig as the walk over its records needs them, in
// increasing position: the records that reach none of them are passed over
// where they are decoded. The variant query fills it while the walks run:
// entries are written once, in chunks that never move, and published in
// runs; a walk that needs SNPs not yet published waits for them.
struct WalkSnps {
  static constexpr size_t kChunkBits = 14;
  static constexpr size_t kChunkSnps = size_t{1} << kChunkBits;
  static constexpr size_t kMaxChunks = size_t{1} << 12;  // 67 M SNPs; a contig with more hands back
  static constexpr size_t kPublishEvery = 512;
  struct Chunk {
    int32_t pos[kChunkSnps];  // 0-based; BAM positions fit 32 bits, and a SNP past the contig is never added
    uint8_t ref[kChunkSnps];  // the base as a 4-bit BAM code: A 1, C 2, G 4, T 8
    uint8_t alt[kChunkSnps];
    uint32_t site[kChunkSnps];  // the SNP's place among the records of the variant query
  };
  std::vector<std::unique_ptr<Chunk>> chunks = std::vector<std::unique_ptr<Chunk>>(kMaxChunks);
  size_t added = 0;                        // written by the query's thread
  std::atomic<size_t> published{0};        // entries the walks may read
  std::atomic<int64_t> frontier{-1};       // every SNP before it is published; INT64_MAX once closed
  std::atomic<bool> abandoned{false};      // the walks stop: their results are not wanted
  std::mutex mutex;
  std::condition_variable changed;
};

inline int64_t snpPos(const WalkSnps& snps, size_t j) { return snps.chunks[j >> WalkSnps::kChunkBits]->pos[j & (WalkSnps::kChunkSnps - 1)]; }
inline uint8_t snpRef(const WalkSnps& snps, size_t j) { return snps.chunks[j >> WalkSnps::kChunkBits]->ref[j & (WalkSnps::kChunkSnps - 1)]; }
inline uint32_t snpSite(const WalkSnps& snps, size_t j) { return snps.chunks[j >> WalkSnps::kChunkBits]->site[j & (WalkSnps::kChunkSnps - 1)]; }
inline uint8_t snpAlt(const WalkSnps& snps, size_t j) { return snps.chunks[j >> WalkSnps::kChunkBits]->alt[j & (WalkSnps::kChunkSnps - 1)]; }

// Adds a SNP at or after the last one (false when the table is full).
bool addWalkSnp(WalkSnps& snps, int64_t pos, uint8_t ref, uint8_t alt, uint32_t site);
// Publishes what was added; with `closed`, no SNP comes after them.
void publishWalkSnps(WalkSnps& snps, bool closed);
// Tells the walks to stop as soon as they can.
void abandonWalk(WalkSnps& snps);

// Frees the chunks that hold only SNPs below `snp`, which no walk reads again.
void releaseWalkSnpsBefore(WalkSnps& snps, size_t snp);

// What a record needs to count, and the contig it must lie on.
struct WalkSettings {
  int32_t tid = -1;
  int64_t limit = 0;     // the contig's length: a record at or past it hands back
  int32_t targets = 0;   // contigs in the header
  int64_t minMAPQ = 0;
  int64_t baseq = 0;
  uint64_t indexedEnd = 0;  // virtual offset where the index ends the contig's records
  const BarcodeTable* barcodes = nullptr;
  uint64_t pass = 0;  // tells one pass from another: a thread's barcode lookup is kept for the pass's segments
};

// A compact item: one read of a listed cell over one SNP whose base there
// passed the base quality, packed as (SNP index << 32) | (cell << 2) | allele.
constexpr uint32_t kAlleleOther = 0, kAlleleRef = 1, kAlleleAlt = 2;
constexpr int64_t kMaxItemCells = int64_t{1} << 30;
inline uint64_t packItem(size_t snp, int64_t cell, uint32_t allele) {
  return static_cast<uint64_t>(snp) << 32 | static_cast<uint64_t>(cell) << 2 | allele;
}
inline size_t itemSnp(uint64_t item) { return static_cast<size_t>(item >> 32); }
inline int64_t itemCell(uint64_t item) { return static_cast<int64_t>((item >> 2) & 0x3fffffff); }
inline uint32_t itemAllele(uint64_t item) { return static_cast<uint32_t>(item & 3); }

// What a run of consecutive records gives the counting: the items ordered
// by SNP, and the cells of the reads that passed the read-level tests and
// lie over at least one SNP, in file order (a cell's first read is where it
// becomes active). Nothing of the records themselves.
struct WalkPiece {
  std::vector<uint64_t> items;
  std::vector<int32_t> readCells;
  std::vector<std::string> unlisted;  // a few CB values over a SNP that are no listed cell
  int64_t firstStart = -1;  // 0-based start of the piece's first record; -1: none
  int64_t lastStart = -1;   // and of its last
  size_t snpCursor = 0;     // the walk reads no SNP below this one again
};

// Where a segment of the contig's records lies: from the record at virtual
// offset `begin` up to the record at `end`, or, for the last segment, until
// the contig's records end.
struct WalkSegment {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool last = false;
  // No SNP below this one is read: the SNPs before it were counted when the
  // segment was handed out, so every record of the segment starts after
  // them, and the counting may free them while the segment is walked.
  size_t snpFloor = 0;
};

enum class WalkEnd {
  done,     // every record of the segment walked, and it ended as it must
  unusual,  // something the htslib path must see for itself: the pieces
            // given so far hold the records before it, all of them clean
};

// Walks the records of `segment` in the inflated bytes, block by block,
// without copying records out (one that straddles blocks is joined in the
// buffer), waiting for the SNPs each counted read needs to be published.
// Calls emit(piece) every `recordsPerPiece` records and at the end; the
// piece is then cleared and filled again.
template <typename Emit>
WalkEnd walkSegment(const BgzfFile& file, const WalkSegment& segment, const WalkSettings& settings,
                    const WalkSnps& snps, size_t recordsPerPiece, Emit&& emit);

// The untemplated walk; emit through a function pointer.
using EmitPiece = void (*)(void* context, WalkPiece& piece);
WalkEnd walkSegmentWith(const BgzfFile& file, const WalkSegment& segment, const WalkSettings& settings,
                        const WalkSnps& snps, size_t recordsPerPiece, EmitPiece emit, void* context);

template <typename Emit>
WalkEnd walkSegment(const BgzfFile& file, const WalkSegment& segment, const WalkSettings& settings,
                    const WalkSnps& snps, size_t recordsPerPiece, Emit&& emit) {
  using Callable = std::remove_reference_t<Emit>;
  auto call = [](void* context, WalkPiece& piece) { (*static_cast<Callable*>(context))(piece); };
  return walkSegmentWith(file, segment, settings, snps, recordsPerPiece, call, &emit);
}

}  // namespace hapsweep
