#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/cell_analysis.hpp"
#include "report/settings.hpp"

namespace hapsweep {

// Every cell's results on one chromosome.
struct ChromosomeResult {
  std::string chrom;
  int64_t rows = 0;         // SNP rows of the chromosome
  int64_t lastRowPos = 0;   // position of its last SNP row (0 without rows)
  std::vector<CellChromResult> cells;  // by cell index
  bool vcfUnphased = false;  // the cells show that the VCF does not follow the donor's haplotypes
};

enum class ChromCall { haploid, noData, nullisomic, disomic };

struct CellChromCall {
  double depthRatio;  // NaN when the cell has no median to compare with
  ChromCall call;
  double depthZ = 0;  // Poisson deviations of its reads from what the median predicts
};

struct CellQc {
  int64_t reads = 0;
  int64_t snps = 0;
  int64_t chromsWithData = 0;
  int64_t crossovers = 0;
  int64_t crossoversPass = 0;
  double mixedFraction = 0;     // NaN without entries of 2 or more reads
  // The share of consecutive SNPs whose majority alleles differ, over the
  // chromosomes not called disomic; NaN without such pairs.
  double discordance = 0;
  bool lowCoverage = false;
  bool doublet = false;
  double contamination = 0;     // share of foreign reads its noise implies
  bool contaminated = false;
  // ln P(reads | two gametes) - ln P(reads | one): its alleles over the
  // chromosomes not called disomic, and its reads against other cells'.
  double twoPathGain = 0;
  bool flagged() const { return lowCoverage || doublet || contaminated; }
};

// The copy-number call of every cell on every chromosome, by [chrom][cell]:
// a chromosome's reads per SNP row against the cell's median over the
// chromosomes, with a Poisson margin so that thin cells are not called.
std::vector<std::vector<CellChromCall>> callChromosomes(const std::vector<ChromosomeResult>& results);

// The QC of every cell, by cell index; crossoversPass is filled by
// applyFilters.
std::vector<CellQc> qualityOfCells(const std::vector<ChromosomeResult>& results,
                                   const std::vector<std::vector<CellChromCall>>& calls, int64_t minCellSnps);

// The flags that the cells' own noise and their likelihoods decide:
// contaminated above maxContamination; doublet where two gametes explain
// the reads better than one (twoPathGain) by more than single cells do:
// their median and 2.33 robust standard deviations above it, and at least
// doubletLlr; low_coverage below minCellShare of the median cell's SNPs.
void markNoisyCells(const std::vector<ChromosomeResult>& results, const std::vector<std::vector<CellChromCall>>& calls,
                    const std::vector<double>& contamination, const ReportSettings& settings,
                    std::vector<CellQc>& cells);

// The level a PASS call's posterior must reach: settings.minPosterior, or
// a lower one where the calls are sure enough: the lowest at which the
// calls that pass every other filter still hold an expected share of
// false ones (the mean of 1 - posterior) of at most settings.maxFdr. Never
// below kLowestPassPosterior: a switch less likely than not is no call.
constexpr double kLowestPassPosterior = 0.5;

// Marks the crossovers of flagged cells, of chromosomes not called haploid
// and those below the posterior level, counts each cell's PASS crossovers
// and gives the level.
double applyFilters(std::vector<ChromosomeResult>& results, const std::vector<std::vector<CellChromCall>>& calls,
                    std::vector<CellQc>& cells, const ReportSettings& settings);

}  // namespace hapsweep
