#pragma once

#include <string>
#include <vector>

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
};

// Admits a biallelic record as a SNP row when its depth over all cells fits
// the total window, writes the count entries of the cells inside the
// per-cell window in increasing column order, and extends each such cell's
// chain right after its entry.
void admitSnp(const bcf1_t& record, ChromosomeContext& context);

}  // namespace hapsweep
