#pragma once

#include <optional>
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

// Admits a SNP (see snpBases) as a SNP row when its depth over all cells fits
// the total window, writes the count entries of the cells inside the
// per-cell window in increasing column order, and extends each such cell's
// chain right after its entry.
void admitSnp(const bcf1_t& record, ChromosomeContext& context);

}  // namespace hapsweep
