#include "counting/admit_snp.hpp"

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

void admitSnp(const bcf1_t& record, ChromosomeContext& context) {
  std::optional<SnpBases> bases = snpBases(record);
  if (!bases) return;
  int64_t pos0 = record.pos;
  countAllele(pos0, bases->ref, bases->alt, context.alignments, context.chrom, context.filters, context.barcodes,
              context.counts);
  if (context.counts.cells.empty()) {
    const int64_t depth = context.counts.depth;
    if (depth > context.filters.maxTotalDP) {
      ++context.droppedMaxTotalDP;
    } else if (depth < context.filters.minTotalDP) {
      ++context.droppedMinTotalDP;
    }
    return;
  }

  int64_t row = addSnpRow(context.output, pos0, bases->refText, bases->altText);
  for (const CellCount& cell : context.counts.cells) {
    int64_t depth = cell.counts.cref + cell.counts.calt;
    if (depth <= context.minDP || depth >= context.maxDP) continue;
    addCountEntry(context.output, row, cell.cellIndex, cell.counts);
    addViNode(context.cellChains, cell.activeIndex, cell.cellIndex, row, pos0 + 1, cell.counts, context.model);
  }
}

}  // namespace hapsweep
