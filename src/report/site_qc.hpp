#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hmm/model.hpp"
#include "hmm/site_check.hpp"
#include "report/cell_chains.hpp"
#include "report/settings.hpp"
#include "runfiles/run_files.hpp"

namespace hapsweep {

// What the cells show at one SNP row. A cell's state there is the decoded
// state of its nearest decoded nodes on both sides, when they agree (its own
// node left out, so that a wrong site cannot vouch for itself); its vote is
// its majority allele there, none on a tie.
struct SiteTally {
  int64_t cells = 0;        // cells with a count entry at the row
  int64_t reads = 0;        // their reads
  std::array<int64_t, 2> stateReads{0, 0};  // reads of the cells in state 1 and 2
  std::array<int64_t, 2> stateAlt{0, 0};
  SiteVotes votes;                          // the cells' votes by state
};

// The SNP rows of one chromosome and what the cells show there.
struct ChromosomeSites {
  std::string chrom;
  std::vector<SnpRow> snps;          // by row
  std::vector<SiteTally> tallies;    // by row, from the last decoding
  std::vector<uint8_t> flags;        // by row, SiteFlag bits
  // Before any row is left out: the median over the cells with at least 10
  // neighbour pairs of their share of neighbouring majority alleles that
  // differ; NaN without such cells.
  double runDiscordance = 0;
};

// One chromosome's chains: all of them as counted, and the ones decoded
// without the flagged rows.
struct ChromosomeChains {
  ChromosomeSites sites;
  std::vector<CellChain> full;       // by cell; the run's own decoding
  std::vector<CellChain> decoded;    // by cell; flagged rows left out, decoded again; empty until then
  std::vector<int64_t> moleculeSpan; // by cell: how close its nodes lie to count as one; set at the first decoding
};

// A cell's noise: its votes against the state its neighbours show.
struct CellNoise {
  int64_t votes = 0;
  int64_t mismatches = 0;
  double mismatch = 0;       // shrunk towards the cells' mean
  double contamination = 0;  // share of foreign reads it implies: twice the excess over the cleanest cells
};

// What the rounds of site checks and decoding found.
struct CleanDecoding {
  std::vector<ModelParams> cellModels;  // by cell, tabulated
  // By cell, the model its chains are decoded and their crossovers weighed
  // under: cellModels' with the cell's share of foreign reads and the
  // thetas of read errors alone (cellModels' own without foreign reads).
  std::vector<ModelParams> decodingModels;
  std::vector<CellNoise> noise;         // by cell
  // By cell, the share of its nodes that foreign molecules explain, fitted
  // to the decoded chains; empty when not fitted.
  std::vector<double> foreignShares;
  double thetaREF = 0;                  // fitted to the clean rows and cells
  double thetaALT = 0;
  double mismatch = 0;                  // the cells' mean share of mismatched votes
  double cleanMismatch = 0;             // that of the cleanest tenth of the cells: read errors alone
  int64_t rounds = 0;
};

// The chains of one chromosome, as the run decoded them; takes the run's
// SNP rows.
ChromosomeChains chromosomeChainsOf(ChromosomeRun&& run, const std::string& prefix);

// A cell's chain as last decoded: the run's own until the report decodes.
const CellChain& decodedCell(const ChromosomeChains& c, size_t cell);

// Rounds of: site checks from the current decoding, each cell's noise and
// model fitted to the unflagged rows, every cell decoded again without the
// flagged rows under its model, until the flags stay the same or
// settings.siteRounds is reached. Without site checks (settings.siteQc
// false) the rows all stay in; without per-cell models (settings.cellNoise
// false) every cell gets the global fit.
CleanDecoding cleanAndDecode(std::vector<ChromosomeChains>& chroms, const ReportSettings& settings, int64_t cellCount);

}  // namespace hapsweep
