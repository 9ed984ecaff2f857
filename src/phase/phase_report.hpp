#pragma once

#include <string>
#include <vector>

#include "output/output_file.hpp"
#include "phase/phase_chromosome.hpp"

namespace hapsweep {

// Writes the block table: a header line
// "chrom block first_pos last_pos snps phased_snps cells", then one line per
// block, chromosomes in the order given, to `out` (an OutputFile without a
// file reports errno). Write failures throw Failure.
void writePhaseBlocks(OutputFile out, const std::vector<ChromosomePhase>& phases);

// Writes the summary table: one line per chromosome and one for all of them
// (see summaryHeader). Write failures throw Failure.
void writePhaseSummary(OutputFile out, const std::vector<ChromosomePhase>& phases);

// The summary's header line, without its line end.
std::string summaryHeader();

// The one-line account of a chromosome printed on standard output.
std::string phaseProgressLine(const ChromosomePhase& phase);

}  // namespace hapsweep
