#include "counting/admit_snp.hpp"

#include <cstdlib>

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

std::optional<SnpBases> snpBases(const bcf1_t& record) {
  if (record.n_allele != 2) return std::nullopt;
  const char* ref = record.d.allele[0];
  const char* alt = record.d.allele[1];
  char refBase = singleBase(ref), altBase = singleBase(alt);
  if (refBase == 0 || altBase == 0 || refBase == altBase) return std::nullopt;
  return SnpBases{refBase, altBase, ref[0], alt[0]};
}

void admitCounted(const SnpSite& site, ChromosomeContext& context) {
  if (context.counts.cells.empty()) return;
  int64_t row = addSnpRow(context.output, site.pos0, site.bases.refText, site.bases.altText);
  for (const CellCount& cell : context.counts.cells) {
    int64_t depth = cell.counts.cref + cell.counts.calt;
    if (depth <= context.minDP || depth >= context.maxDP) continue;
    addCountEntry(context.output, row, cell.cellIndex, cell.counts);
    addViNode(context.cellChains, cell.activeIndex, cell.cellIndex, row, site.pos0 + 1, cell.counts, context.model);
  }
}

namespace {

SnpSite siteOf(const bcf1_t& record) {
  std::optional<SnpBases> bases = snpBases(record);
  return {record.pos, bases.has_value(), bases.value_or(SnpBases{0, 0, 0, 0})};
}

// The read-by-read path for one site.
void admitSite(const SnpSite& site, ChromosomeContext& context) {
  if (!site.snp) return;
  countAllele(site.pos0, site.bases.ref, site.bases.alt, context.alignments, context.chrom, context.filters,
              context.barcodes, context.counts);
  admitCounted(site, context);
}

}  // namespace

void admitSnp(const bcf1_t& record, ChromosomeContext& context) { admitSite(siteOf(record), context); }

SnpSites readSnpSites(VariantFile& variants, ChromosomeContext& context, const std::function<void()>& beforeRecord) {
  SnpSites sites;
  sites.ownPass = startOwnPass(context);
  {
    HoldOutput hold(sites.written);
    try {
      querySnps(variants, context.chrom, [&](const bcf1_t& record) {
        beforeRecord();
        sites.sites.push_back(siteOf(record));
        if (sites.ownPass && sites.sites.back().snp) feedOwnPass(*sites.ownPass, sites.sites.back(), sites.sites.size() - 1);
      });
    } catch (const Failure&) {
      sites.failure = std::current_exception();
    }
  }
  if (sites.ownPass) closeOwnPassFeed(*sites.ownPass);
  // What htslib logged while the records were parsed explains no read failure.
  clearHtslibReason();
  return sites;
}

void admitSnpSites(SnpSites& sites, ChromosomeContext& context,
                   const std::function<void(const SnpSite&)>& beforeSite) {
  size_t from = admitWithOwnPass(sites.ownPass.get(), sites.sites, beforeSite);
  sites.ownPass.reset();  // its walks are done, or no longer wanted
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
  std::vector<SnpSite>().swap(sites.sites);
  sites.ownPass.reset();
  // Through the streams' current holder: a chromosome worker holds its own.
  for (const HeldText& piece : sites.written.texts) writeStream(piece.stream, piece.text);
  sites.written.texts.clear();
  if (sites.failure) std::rethrow_exception(sites.failure);
}

}  // namespace hapsweep
