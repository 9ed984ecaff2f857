#pragma once

#include <cstdint>
#include <vector>

#include "inputs/barcode_table.hpp"
#include "inputs/bgzf_reader.hpp"

namespace hapsweep {

// The SNPs of one contig as the walk over its records needs them, in
// increasing position: the records that reach none of them are passed over
// where they are decoded.
struct WalkSnps {
  std::vector<int64_t> pos;  // 0-based
  std::vector<uint8_t> ref;  // the base as a 4-bit BAM code: A 1, C 2, G 4, T 8
  std::vector<uint8_t> alt;
};

// What a record needs to count, and the contig it must lie on.
struct WalkSettings {
  int32_t tid = -1;
  int64_t limit = 0;     // the contig's length: a record at or past it hands back
  int32_t targets = 0;   // contigs in the header
  int64_t minMAPQ = 0;
  int64_t baseq = 0;
  uint64_t indexedEnd = 0;  // virtual offset where the index ends the contig's records
  const BarcodeTable* barcodes = nullptr;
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
  int64_t firstStart = -1;  // 0-based start of the piece's first record; -1: none
  int64_t lastStart = -1;   // and of its last
};

// Where a segment of the contig's records lies: from the record at virtual
// offset `begin` up to the record at `end`, or, for the last segment, until
// the contig's records end.
struct WalkSegment {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool last = false;
};

enum class WalkEnd {
  done,     // every record of the segment walked, and it ended as it must
  unusual,  // something the htslib path must see for itself: the pieces
            // given so far hold the records before it, all of them clean
};

// Walks the records of `segment` in the inflated bytes, block by block,
// without copying records out (one that straddles blocks is joined in the
// buffer). Calls emit(piece) every `piece` records and at the end; the
// piece is then reused.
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
  auto call = [](void* context, WalkPiece& piece) { (*static_cast<Emit*>(context))(piece); };
  return walkSegmentWith(file, segment, settings, snps, recordsPerPiece, call, &emit);
}

}  // namespace hapsweep
