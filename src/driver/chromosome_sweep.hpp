#pragma once

#include <string>
#include <vector>

#include "cli/run_settings.hpp"
#include "common/ordered_workers.hpp"
#include "inputs/alignment_file.hpp"
#include "inputs/barcode_table.hpp"
#include "inputs/variant_file.hpp"
#include "output/output_set.hpp"
#include "output/run_manifest.hpp"

namespace hapsweep {

// The open inputs one chromosome is swept with; the handles are its alone
// while it runs, the barcode table is shared and only read.
struct SweepInputs {
  AlignmentFile& alignments;
  VariantFile& variants;
  const BarcodeTable& barcodes;
  const SetLocks* locks = nullptr;  // the output sets' locks taken ahead, if any
};

// What one place of the list came to: its counts for the run's manifest
// and what its reads said of the barcode list, for the mismatch warnings.
struct PlaceTally {
  ChromosomeCounts counts;            // counts.finished: the place's five files were completed
  int64_t listedReads = 0;            // reads over its SNPs whose CB is a listed cell
  std::vector<std::string> unlisted;  // a few CB values over its SNPs that are not
  int64_t notHeterozygous = 0;        // without --sample, in a one-sample VCF: records where it is not heterozygous
};

// What a sweep leaves that the run needs afterwards.
struct SweepOutcome {
  bool filesOpened = false;  // its output files were (or may have been) changed: its set's lock was held
  bool readSnps = false;     // its query read at least one record
  int endErrcode = 0;        // the variant record buffer's htslib error code at the end of its query
  PlaceTally tally;
};

// Sweeps one chromosome: counts, decodes and writes its five files. Throws
// a Failure when the chromosome cannot be finished; once `stop` is
// requested it gives up between two SNPs, leaving its files unfinished.
void sweepChromosome(const std::string& chrom, const RunSettings& settings, SweepInputs inputs,
                     SweepOutcome& run, const ItemStop& stop = {});

// How many chromosomes of the list run at once at the run's --threads N:
// up to N when N is above 0, the list holds more than one chromosome and
// the inputs can be opened once more for each worker; else one. A list
// with the whole-file query "*" runs on one thread, as that query reads
// the rest of the variant file from where the queries before it left the
// one handle.
size_t chromosomeWorkers(const std::vector<std::string>& chromosomes, const RunSettings& settings);

// Sweeps every chromosome of the list, up to `workers` at once. Workers
// beyond the first have handles of their own, opened here, and each
// worker inflates its own blocks. Standard output, standard error and
// every file are those of the run on one thread, failures included.
// `tallies` gets one element per place, in list order; a place that was
// not finished when a failure ended the sweep keeps counts.finished false.
void sweepChromosomes(const std::vector<std::string>& chromosomes, const RunSettings& settings, SweepInputs inputs,
                      size_t workers, std::vector<PlaceTally>& tallies);

}  // namespace hapsweep
