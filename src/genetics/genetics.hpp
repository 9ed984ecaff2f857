#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "genetics/fine_rate.hpp"
#include "genetics/records.hpp"

namespace hapsweep {

// One bin of the map corrected for detection.
struct MapEstimate {
  size_t chrom;          // index into the chromosomes
  int64_t start;         // 1-based, inclusive
  int64_t end;
  double crossovers;     // called crossovers placed in the bin by the fine rate
  int64_t cells;         // cells that count on the chromosome
  double cellsDetect;    // cells weighted by their chance to call a crossover here
  double cM, cMLow, cMHigh;
};

struct LengthEstimate {
  std::string chrom;     // or "all"
  int64_t lengthBp;
  double cM, cMLow, cMHigh;
};

struct HotspotEstimate {
  size_t chrom;
  HotspotCall call;
  double cM, cMLow, cMHigh;
};

struct InterferenceEstimate {
  std::string chrom;     // or "all"
  int64_t pairs;         // neighbouring called crossovers in one cell
  double nu, nuLow, nuHigh;
};

struct CoincidenceEstimate {
  std::string chrom;     // or "all"
  int64_t distStart;     // bp between the centres of the two intervals
  int64_t distEnd;
  double pairs;          // interval pairs with a called crossover in both
  double coc, cocLow, cocHigh;
  double modelCoc;       // the fitted model's, seen through the same calls
};

struct FineRateRow {
  size_t chrom;
  int64_t start;
  int64_t end;
  double cMPerMb;
};

struct GeneticsResult {
  std::vector<std::string> chroms;
  std::vector<MapEstimate> map;
  std::vector<LengthEstimate> lengths;
  std::vector<HotspotEstimate> hotspots;
  std::vector<InterferenceEstimate> interference;
  std::vector<CoincidenceEstimate> coincidence;
  std::vector<FineRateRow> fineRate;
};

// The genetics of the run's called crossovers: the map corrected for what
// each cell can detect (measured by replaying every cell's own layout
// through the decoding), the fine-scale rate and its hotspots, and crossover
// interference, with intervals from resampling the cells.
GeneticsResult analyseGenetics(const std::vector<GeneticsChromosome>& chroms, const GeneticsSettings& settings);

// The tables, each with its header line.
std::string mapTable(const GeneticsResult& g);
std::string lengthsTable(const GeneticsResult& g);
std::string hotspotsTable(const GeneticsResult& g);
std::string interferenceTable(const GeneticsResult& g);
std::string coincidenceTable(const GeneticsResult& g);
std::string fineRateTable(const GeneticsResult& g);

}  // namespace hapsweep
