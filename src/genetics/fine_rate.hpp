#pragma once

#include <cstdint>
#include <vector>

#include "genetics/records.hpp"

namespace hapsweep {

// The crossover rate along one chromosome that explains all of its called
// crossovers at once: a mixture of an even background in each window of
// backgroundBp and narrow components, one grid cell of gridBp each, at the
// hotspots. Grid cell c covers positions c * gridBp .. (c + 1) * gridBp - 1.
struct FineRate {
  int64_t gridBp = 2000;
  int64_t cellsPerWindow = 500;
  int64_t cells = 0;
  double observations = 0;              // crossovers fitted
  std::vector<double> background;       // share of the crossovers by window
  std::vector<int64_t> hotspotCells;    // rising
  std::vector<double> hotspotShares;    // share of the crossovers in each
  double logLikelihood = 0;

  // Share of the crossovers per bp in grid cell c.
  double densityAt(int64_t c) const;
};

// One hotspot: a run of neighbouring components taken together.
struct HotspotCall {
  int64_t start;       // 1-based, inclusive: where the peak may lie
  int64_t end;
  int64_t peak;        // centre of its strongest component
  double crossovers;   // expected called crossovers in it
  double gain;         // log-likelihood it adds to the fit
};

// Fits the rate by maximum likelihood: EM over the background windows,
// then components added one at a time where the gradient of the
// likelihood is highest (the cell that most crossovers' densities share),
// each kept only while it adds at least `minGain` to the log-likelihood.
FineRate fitFineRate(const std::vector<const CalledCrossover*>& crossovers, int64_t length, int64_t gridBp,
                     int64_t backgroundBp, double minGain);

// The hotspots of a fitted rate, with where each could lie (the cells where
// moving it costs under two log-likelihood units).
std::vector<HotspotCall> hotspotsOf(const FineRate& rate, const std::vector<const CalledCrossover*>& crossovers);

// Where one crossover lies under the fitted rate: its density times the
// rate, as pieces summing to 1.
std::vector<DensityPiece> allocate(const FineRate& rate, const CalledCrossover& crossover);

}  // namespace hapsweep
