#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hmm/forward_backward.hpp"
#include "hmm/model.hpp"

namespace hapsweep {

// A stretch of a chromosome and the share of one switch's posterior in it.
// Positions are continuous: a switch between the SNPs at a and b lies in
// (a, b).
struct DensityPiece {
  double from;
  double to;
  double mass;
};

// A crossover of one cell that the decoding called PASS, with the density
// of where its switch lies (masses summing to 1).
struct CalledCrossover {
  int64_t leftPos = 0;  // last SNP of the earlier segment
  int64_t rightPos = 0; // first SNP of the later segment
  std::vector<DensityPiece> density;
};

// The SNPs at which one cell has reads on one chromosome, in chain order,
// and how many reads each has: what a replay of its decoding needs.
struct CellLayout {
  std::vector<int64_t> pos;    // 1-based, not decreasing
  std::vector<int32_t> depth;  // reads at each SNP, at least 1
};

// One cell's chromosome that counts for the genetics: an ok cell on a
// chromosome called haploid.
struct CellChromosome {
  int64_t cell = 0;  // 0-based
  CellLayout layout;
  std::vector<CalledCrossover> crossovers;  // PASS, along the chromosome
  // The model this cell was decoded with when it has one of its own (the
  // report fits each cell's noise): replays draw its reads and decode them
  // under it. Null: the rules' model and thetas. Owned by the caller.
  const ModelParams* model = nullptr;
};

struct GeneticsChromosome {
  std::string name;
  int64_t length = 0;  // position of the last SNP row; the map covers 1..length
  std::vector<CellChromosome> cells;
};

// How the run decoded and filtered its cells, to replay it on simulated
// chains of the same layouts.
struct DecodingRules {
  ModelParams model;       // the run's model, emissions tabulated
  double thetaREF = 0.01;  // ALT-read probabilities of the data, to simulate reads
  double thetaALT = 0.99;
  int64_t minSnps = 2;
  double minScore = 1;
  double minPosterior = 0.5;
};

struct GeneticsSettings {
  DecodingRules rules;
  int64_t binBp = 1000000;      // width of the map's bins
  int64_t gridBp = 2000;        // fine grid of the rate and the hotspots
  int64_t backgroundBp = 1000000;  // windows of the background rate and of detection
  int replicates = 1;           // simulated replays of every cell per model, at least
  int bootstrap = 200;          // resamples of the cells for the intervals
  double hotspotGain = 14;      // log-likelihood a hotspot must add to be called
  uint64_t seed = 1;
  size_t threads = 1;
};

}  // namespace hapsweep
