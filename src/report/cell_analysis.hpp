#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "genetics/records.hpp"
#include "hmm/chain_decoding.hpp"
#include "report/cell_chains.hpp"
#include "report/credible_interval.hpp"
#include "report/settings.hpp"

namespace hapsweep {

// Why a crossover is not PASS, as bits.
enum CrossoverFilter : unsigned {
  filterLowPosterior = 1u << 0,
  filterShortSegment = 1u << 1,
  filterLowScore = 1u << 2,
  filterCellFlagged = 1u << 3,
  filterChromFlagged = 1u << 4,
  filterVcfUnphased = 1u << 5,
};

// One change of decoded state between neighbouring nodes of a cell.
struct Crossover {
  int64_t cell = 0;       // 0-based
  int64_t leftPos = 0;    // last SNP of the earlier segment
  int64_t rightPos = 0;   // first SNP of the later segment
  int fromState = 0;      // 1 or 2
  int toState = 0;
  int64_t leftSnps = 0;
  int64_t rightSnps = 0;
  double leftScore = 0;
  double rightScore = 0;
  double posterior = 0;   // P(state differs between leftPos and rightPos)
  // P(the switch lies in that gap or in the gaps within posteriorBp of it):
  // what the PASS filter weighs.
  double nearPosterior = 0;
  CredibleInterval interval;
  unsigned filters = 0;   // CrossoverFilter bits; 0 is PASS
  std::vector<DensityPiece> switchDensity;  // where the switch lies, for the genetics
};

// What one cell shows on one chromosome.
struct CellChromStats {
  int64_t reads = 0;            // REF + ALT reads over its entries
  int64_t altReads = 0;
  int64_t snps = 0;             // entries
  int64_t multiReadEntries = 0; // entries with 2 or more reads
  int64_t mixedEntries = 0;     // of those, entries showing both alleles
  // Pairs of consecutive nodes that each show one allele more than the
  // other, and of those the pairs whose alleles differ.
  int64_t neighbourPairs = 0;
  int64_t discordantPairs = 0;
  int64_t span = 0;             // last node's position - first node's
  // Reads and ALT reads in long decoded segments, by state (0 REF, 1 ALT).
  std::array<int64_t, 2> confidentReads{0, 0};
  std::array<int64_t, 2> confidentAlt{0, 0};
};

struct CellChromResult {
  CellChromStats stats;
  std::vector<Crossover> crossovers;  // along the chromosome
  double logLikelihood = 0;
  CellLayout layout;                  // its SNPs and reads, to replay its decoding
  // ln P(reads | two gametes) and ln P(reads | one) at each noise level:
  // the evidence for a doublet, summed over the chromosomes by cell.
  PathLikelihoods paths;
};

// Segments with at least this many SNPs give the reads from which the
// model's thetas are fitted.
constexpr int64_t kConfidentSegmentSnps = 10;

// Forward-backward on the chain with the cell's model, the crossovers of its
// decoded states with posterior, credible interval and the filters that the
// chain alone decides, and its QC counts.
// `doublet` (doubletModelsOf(model, ...)) weighs the evidence for a doublet;
// the crossovers' posteriors come from `decoding`, the model the chain was
// decoded under.
CellChromResult analyseCell(const CellChain& chain, const ReportSettings& settings, const ModelParams& model,
                            const DoubletModels& doublet, const ModelParams& decoding);

}  // namespace hapsweep
