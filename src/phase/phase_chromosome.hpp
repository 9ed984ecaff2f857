#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hmm/model.hpp"
#include "runfiles/run_files.hpp"

namespace hapsweep {

// What the phasing of one chromosome needs besides its run.
struct PhaseParams {
  ModelParams model;           // the per-cell model; tabulated by phaseChromosome's caller
  double minSnpLlr = 2.0;      // a SNP is phased when its orientation's log-likelihood ratio reaches this
  // ... and when its cells make it a heterozygous SNP with this posterior
  // probability against the wrong kinds of site (siteEvidence); 0 turns the
  // rule off.
  double minHetPosterior = 0.99;
  double minLinkLlr = 3.0;     // two neighbouring stretches share a block when their link reaches this
  int64_t minCells = 5;        // fewer cells with reads leave the chromosome unphased
  int64_t maxIterations = 40;  // rounds of decoding and re-orienting
  size_t threads = 1;
};

// The phase of one SNP row.
struct RowPhase {
  int64_t pos = 0;
  char ref = 0;  // first base, as in _snpAnnot.txt
  char alt = 0;
  bool phased = false;
  bool hap1Alt = false;  // haplotype 1 carries the ALT allele (GT 1|0); meaningful when phased
  int64_t block = 0;     // the phase set: position of the block's first phased SNP; 0 when unphased
  double llr = 0;        // ln P(reads | this orientation) - ln P(reads | the other one)
  int64_t cells = 0;     // cells with a count entry at the row
  uint8_t siteFlag = 0;  // SiteFlag bits: the cells show the row is no heterozygous SNP; left unphased
  // P(heterozygous SNP | its cells' reads) against homozygous and both-allele
  // sites; below minHetPosterior, and not flagged, the row is `uncertain`.
  double hetPosterior = 1;
  bool uncertain = false;  // left unphased for too low a hetPosterior alone
};

// One phase block: rows that every cut between them links strongly enough,
// with at least two phased SNPs (a SNP alone is left unphased).
struct PhaseBlock {
  int64_t id = 0;  // its phase set, the PS of its SNPs
  int64_t firstPos = 0;
  int64_t lastPos = 0;
  int64_t snps = 0;        // SNP rows from its first to its last phased SNP
  int64_t phasedSnps = 0;
  int64_t cells = 0;       // cells with an entry at one of its phased SNPs
};

struct ChromosomePhase {
  std::string chrom;
  std::vector<RowPhase> rows;  // by row - 1
  std::vector<PhaseBlock> blocks;
  int64_t cellsWithReads = 0;
  int64_t iterations = 0;
  bool converged = false;
  std::string unphasedReason;  // why no SNP was phased at all; empty otherwise
  double medianCells = 0;      // cells with an entry at the median row that has any
};

// Below this many cells at the median SNP row, the orientations rest on too
// few gametes to be reliable.
constexpr double kFewCellsPerRow = 3;

// Infers for each SNP row which donor haplotype carries its ALT allele.
// Rows whose cells show no heterozygous SNP (the site checks of
// hmm/site_check.hpp on the cells' states from their other reads) are left
// out and the rest oriented again; they stay unphased with their siteFlag.
// Throws Failure (status 1) when a cell's entries repeat a row.
ChromosomePhase phaseChromosome(const ChromosomeRun& run, const PhaseParams& params);

}  // namespace hapsweep
