#include "counting/admit_snp.hpp"

#include <cstdlib>
#include <new>
#include <system_error>

#include "common/failure.hpp"
#include "counting/walk_counts.hpp"
#include "inputs/htslib_reasons.hpp"

namespace hapsweep {
namespace {

// The upper-case letter of a base of A, C, G or T in either case, or 0.
char upperBase(char c) {
  switch (c) {
    case 'A': case 'a': return 'A';
    case 'C': case 'c': return 'C';
    case 'G': case 'g': return 'G';
    case 'T': case 't': return 'T';
    default: return 0;
  }
}

// The one base of an allele text that is exactly one of A, C, G, T (either
// case), upper-cased; 0 for any other allele (empty, longer, N, symbolic).
char singleBase(const char* allele) {
  if (allele == nullptr || allele[0] == '\0' || allele[1] != '\0') return 0;
  return upperBase(allele[0]);
}

}  // namespace

namespace {

std::optional<SnpBases> snpBasesOf(const char* ref, const char* alt) {
  char refBase = singleBase(ref), altBase = singleBase(alt);
  if (refBase == 0 || altBase == 0 || refBase == altBase) return std::nullopt;
  return SnpBases{refBase, altBase, ref[0], alt[0]};
}

}  // namespace

std::optional<SnpBases> snpBases(const bcf1_t& record) {
  if (record.n_allele != 2) return std::nullopt;
  return snpBasesOf(record.d.allele[0], record.d.allele[1]);
}

std::optional<SnpBases> snpBases(const VariantRecord& record) {
  // A plain line has one REF and one ALT base.
  return record.parsed != nullptr ? snpBases(*record.parsed) : snpBasesOf(record.ref, record.alt);
}

namespace {

// A SNP whose depth over all cells lies outside the total window gives no
// row; the run's manifest counts them by the bound they miss.
void tallyDropped(ChromosomeContext& context) {
  const int64_t depth = context.counts.depth;
  if (depth > context.filters.maxTotalDP) {
    ++context.droppedMaxTotalDP;
  } else if (depth < context.filters.minTotalDP) {
    ++context.droppedMinTotalDP;
  }
}

}  // namespace

void admitCounted(const SnpSite& site, ChromosomeContext& context) {
  if (context.counts.cells.empty()) {
    tallyDropped(context);
    return;
  }
  int64_t row = addSnpRow(context.output, site.pos0, site.bases.refText, site.bases.altText);
  for (const CellCount& cell : context.counts.cells) {
    int64_t depth = cell.counts.cref + cell.counts.calt;
    if (depth <= context.minDP || depth >= context.maxDP) continue;
    addCountEntry(context.output, row, cell.cellIndex, cell.counts);
    addViNode(context.cellChains, cell.activeIndex, cell.cellIndex, row, site.pos0 + 1, cell.counts, context.model);
  }
}

namespace {

template <typename Record>
SnpSite siteOf(const Record& record, int64_t pos0) {
  std::optional<SnpBases> bases = snpBases(record);
  return {pos0, bases.has_value(), bases.value_or(SnpBases{0, 0, 0, 0})};
}

// The read-by-read path for one site.
void admitSite(const SnpSite& site, ChromosomeContext& context) {
  if (!site.snp) return;
  countAllele(site.pos0, site.bases.ref, site.bases.alt, context.alignments, context.chrom, context.filters,
              context.barcodes, context.counts);
  admitCounted(site, context);
}

}  // namespace

void admitSnp(const bcf1_t& record, ChromosomeContext& context) { admitSite(siteOf(record, record.pos), context); }

namespace {

// Thrown into the query when the counting has given up on it.
struct QueryCancelled {};

void appendSite(SiteList& list, const SnpSite& site) {
  const size_t chunk = list.count >> SiteList::kChunkBits;
  if (chunk >= SiteList::kMaxChunks) throw std::bad_alloc();
  if (!list.chunks[chunk]) list.chunks[chunk].reset(new SnpSite[SiteList::kChunkSites]);
  list.chunks[chunk][list.count & (SiteList::kChunkSites - 1)] = site;
  ++list.count;
}

void readRecords(SnpSites& sites, VariantFile& variants, const std::string& chrom,
                 const std::function<void(const VariantRecord&)>& beforeRecord) {
  {
    HoldOutput hold(sites.written);
    try {
      queryRecords(variants, chrom, [&](const VariantRecord& record) {
        if (sites.cancelled.load(std::memory_order_relaxed)) throw QueryCancelled{};
        beforeRecord(record);
        SnpSite site = siteOf(record, record.pos0);
        // With --sample, a record where the donor is not heterozygous is no SNP of the panel.
        if (site.snp && !keptForSample(variants, record)) site.snp = false;
        appendSite(sites.sites, site);
        if (sites.ownPass && site.snp) feedOwnPass(*sites.ownPass, site, sites.sites.count - 1);
      });
    } catch (const Failure&) {
      sites.failure = std::current_exception();
    } catch (const QueryCancelled&) {
    } catch (...) {
      sites.stopped = std::current_exception();
    }
  }
  if (sites.ownPass) closeOwnPassFeed(*sites.ownPass);
}

// Waits for the query's end; then `sites` is complete.
void joinQuery(SnpSites& sites) {
  if (sites.reader.joinable()) sites.reader.join();
  // What htslib logged while the records were parsed explains no read failure.
  clearHtslibReason();
}

}  // namespace

void releaseSitesBefore(SiteList& list, size_t site) {
  for (size_t chunk = site >> SiteList::kChunkBits; chunk-- > 0 && list.chunks[chunk];) list.chunks[chunk].reset();
}

SnpSites::~SnpSites() {
  cancelled = true;
  if (reader.joinable()) reader.join();
}

void readSnpSites(SnpSites& sites, VariantFile& variants, ChromosomeContext& context,
                  const std::function<void(const VariantRecord&)>& beforeRecord) {
  sites.ownPass = startOwnPass(context);
  if (sites.ownPass && ownPassWalksOnPool(*sites.ownPass)) {
    try {
      // beforeRecord is copied: the caller's function object may be a temporary.
      sites.reader = std::jthread([&sites, &variants, &context, beforeRecord] {
        readRecords(sites, variants, context.chrom, beforeRecord);
      });
      return;
    } catch (const std::system_error&) {
      // No thread to spare: the records are read here first.
    }
  }
  readRecords(sites, variants, context.chrom, beforeRecord);
  joinQuery(sites);
}

void admitSnpSites(SnpSites& sites, ChromosomeContext& context,
                   const std::function<void(const SnpSite&)>& beforeSite) {
  size_t from = admitWithOwnPass(sites.ownPass.get(), sites.sites, beforeSite, [&] { joinQuery(sites); });
  joinQuery(sites);
  sites.ownPass.reset();  // its walks are done, or no longer wanted
  if (sites.stopped) std::rethrow_exception(sites.stopped);
  // A test hook: the run must count every SNP with its own reader.
  if (std::getenv("HAPSWEEP_OWN_READS_ONLY") != nullptr) {
    for (size_t i = from; i < sites.sites.size(); ++i) {
      if (sites.sites[i].snp) fail(1, "the own BAM reader handed " + context.chrom + " back at " + std::to_string(sites.sites[i].pos0 + 1));
    }
  }
  for (size_t i = from; i < sites.sites.size(); ++i) {
    beforeSite(sites.sites[i]);
    admitSite(sites.sites[i], context);
  }
}

void endSnpSites(SnpSites& sites) {
  // Gone before the chains are decoded, so the sites add nothing to the peak.
  for (auto& chunk : sites.sites.chunks) chunk.reset();
  sites.sites.count = 0;
  // Through the streams' current holder: a chromosome worker holds its own.
  for (const HeldText& piece : sites.written.texts) writeStream(piece.stream, piece.text);
  sites.written.texts.clear();
  if (sites.failure) std::rethrow_exception(sites.failure);
}

}  // namespace hapsweep
