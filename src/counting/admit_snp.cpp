#include "counting/admit_snp.hpp"

namespace hapsweep {

void admitSnp(const bcf1_t& record, ChromosomeContext& context) {
  if (record.n_allele != 2) return;  // exactly one ALT allele
  int64_t pos0 = record.pos;
  char ref = record.d.allele[0][0];
  char alt = record.d.allele[1][0];
  countAllele(pos0, ref, alt, context.alignments, context.chrom, context.filters, context.barcodes, context.counts);
  if (context.counts.cells.empty()) return;

  int64_t row = addSnpRow(context.output, pos0, ref, alt);
  for (const CellCount& cell : context.counts.cells) {
    int64_t depth = cell.counts.cref + cell.counts.calt;
    if (depth <= context.minDP || depth >= context.maxDP) continue;
    addCountEntry(context.output, row, cell.cellIndex, cell.counts);
    addViNode(context.cellChains, cell.activeIndex, cell.cellIndex, row, pos0 + 1, cell.counts, context.model);
  }
}

}  // namespace hapsweep
