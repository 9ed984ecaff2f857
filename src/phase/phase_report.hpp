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

// Writes the rows the site checks left unphased: a header line
// "chrom pos ref alt cells flag", then one line per such row. Write failures
// throw Failure.
void writePhaseSites(OutputFile out, const std::vector<ChromosomePhase>& phases);

// The warnings of one phased chromosome (cells per row too few to orient,
// rows left out by the site checks), each one line without its end.
std::vector<std::string> phaseWarnings(const ChromosomePhase& phase);

// The summary's header line, without its line end.
std::string summaryHeader();

// The one-line account of a chromosome printed on standard output.
std::string phaseProgressLine(const ChromosomePhase& phase);

}  // namespace hapsweep
