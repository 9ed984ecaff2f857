#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/held_output.hpp"
#include "counting/walk_counts.hpp"
#include "inputs/variant_file.hpp"

#include "counting/count_allele.hpp"
#include "hmm/chains.hpp"
#include "hmm/model.hpp"
#include "inputs/alignment_file.hpp"
#include "inputs/barcode_table.hpp"
#include "output/output_set.hpp"

namespace hapsweep {

// Everything a SNP of the chromosome being swept needs.
struct ChromosomeContext {
  std::string chrom;
  AlignmentFile& alignments;
  const BarcodeTable& barcodes;
  ReadFilters filters;
  int64_t minDP;  // a cell needs minDP < cref + calt < maxDP
  int64_t maxDP;
  ModelParams model;
  OutputSet& output;
  CellChains& cellChains;
  CellCounts counts;  // scratch, reused from SNP to SNP
  int64_t droppedMinTotalDP = 0;  // SNPs whose depth over all cells fell below the total window
  int64_t droppedMaxTotalDP = 0;  // ... rose above it
};

// The alleles of a record that is a SNP: one ALT, and REF and ALT each one
// base of A, C, G, T in either case, the two different. Reads are compared
// with the upper-case bases (read bases are upper case); the annotation
// keeps the letters as the variant file writes them.
struct SnpBases {
  char ref;
  char alt;
  char refText;
  char altText;
};

// The bases of `record` when it is a SNP; nothing for any other record
// (several or no ALT, an indel, an MNP, a symbolic or N allele, REF = ALT).
std::optional<SnpBases> snpBases(const bcf1_t& record);
std::optional<SnpBases> snpBases(const VariantRecord& record);

// Admits a SNP (see snpBases) as a SNP row when its depth over all cells fits
// the total window, writes the count entries of the cells inside the
// per-cell window in increasing column order, and extends each such cell's
// chain right after its entry.
void admitSnp(const bcf1_t& record, ChromosomeContext& context);

// One record of the chromosome's variant query, as the counting needs it.
struct SnpSite {
  int64_t pos0;
  bool snp;         // snpBases gave bases: the record is counted
  SnpBases bases;   // when snp
};

// The records of a chromosome's variant query in order, appended by the
// thread that reads them. Entries never move once written (chunks that are
// never reallocated), so the counting thread reads every entry before one
// that the query has handed on (a SNP published to the own reader's pass)
// while the query goes on.
struct SiteList {
  static constexpr size_t kChunkBits = 16;
  static constexpr size_t kChunkSites = size_t{1} << kChunkBits;
  static constexpr size_t kMaxChunks = size_t{1} << 12;
  std::vector<std::unique_ptr<SnpSite[]>> chunks = std::vector<std::unique_ptr<SnpSite[]>>(kMaxChunks);
  size_t count = 0;  // read by other threads only once the query has ended
  const SnpSite& operator[](size_t i) const { return chunks[i >> kChunkBits][i & (kChunkSites - 1)]; }
  size_t size() const { return count; }
};

// Frees the chunks that hold only sites below `site`; they are never read again.
void releaseSitesBefore(SiteList& list, size_t site);

// The records of a chromosome's variant query, read beside the counting: on
// a thread of their own when the own BAM reader walks on the run's pool
// (its walks need the SNPs as they come), else before the counting. What
// the query wrote and how it ended are kept, to be given out where the run
// that counts record by record gives them: after the last record is counted.
struct SnpSites {
  SiteList sites;
  HeldOutput written;          // what the query wrote, held
  std::exception_ptr failure;  // the Failure that ended the query, after `sites`
  std::exception_ptr stopped;  // anything else it threw (the sweep stopped, out of memory)
  OwnPassHandle ownPass;       // the own BAM reader's pass, fed as the records come; none when it cannot read
  std::atomic<bool> cancelled{false};  // the counting gave up: the query stops at its next record
  std::jthread reader;         // last: joined first, before what it uses goes away

  SnpSites() = default;
  SnpSites(const SnpSites&) = delete;
  SnpSites& operator=(const SnpSites&) = delete;
  ~SnpSites();
};

// Reads the records of the chromosome of `context` into `sites`;
// beforeRecord() runs before each is kept, maybe on another thread (what it
// refers to must live until `sites` has been admitted). Starts the own BAM reader's pass
// first, so its walks run while the records are read.
void readSnpSites(SnpSites& sites, VariantFile& variants, ChromosomeContext& context,
                  const std::function<void(const VariantRecord&)>& beforeRecord);

// Counts and admits the sites in order, calling beforeSite(site) before
// each as the query's visits did: with the run's own BAM reader where it
// can, and with the read-by-read path from the first site it did not take.
void admitSnpSites(SnpSites& sites, ChromosomeContext& context,
                   const std::function<void(const SnpSite&)>& beforeSite);

// Writes what the query wrote and rethrows how it failed, if it did.
void endSnpSites(SnpSites& sites);

// Admits one site whose counts are in context.counts (see admitSnp).
void admitCounted(const SnpSite& site, ChromosomeContext& context);

}  // namespace hapsweep
