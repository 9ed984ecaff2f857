#pragma once

#include <string>
#include <vector>

#include "cli/run_settings.hpp"
#include "inputs/alignment_file.hpp"

namespace hapsweep {

// The warnings about a chromosome list whose names the alignment file does
// not hold, one line each without its line end, in list order:
//   - one line for every distinct name of `list` that is not in `contigs`
//     (the header's contig names); when the header holds the same name with
//     or without a "chr" prefix, the line says which option fixes the list:
//     --chrName chr for the default list, running without --chrName for the
//     default "chr" list, --chrom with the header's names for a given list;
//   - one more line when no name of the list is in the header at all, since
//     the run then writes only empty files.
// None when every name is a contig. `chromGiven`: the list came from --chrom;
// `chrNameGiven`: --chrName was given.
std::vector<std::string> missingChromosomeWarnings(const std::vector<std::string>& list,
                                                   const std::vector<std::string>& contigs, bool chromGiven,
                                                   bool chrNameGiven);

// The contig names of the open alignment file's header, in header order.
std::vector<std::string> headerContigs(const AlignmentFile& alignments);

// Writes the warnings for the run's list against the alignment file's header
// to standard error. The run goes on: its standard output, files and exit
// status stay those of a run without the check.
void warnMissingChromosomes(const ParseOutcome& parsed, const AlignmentFile& alignments);

// The warning about an index file older than the data file it indexes (a
// file changed after it was indexed reads wrongly or not at all), one line
// without its line end; empty when `index` is not older or either is missing.
// `command` is what indexes the file again.
std::string staleIndexWarning(const std::string& data, const std::string& index, const std::string& command);

// Writes the warnings for the run's alignment and variant files' indexes
// to standard error (an index is looked for where htslib looks first).
void warnStaleIndexes(const RunSettings& settings);

}  // namespace hapsweep
