#pragma once

#include <string>
#include <vector>

#include "cli/run_settings.hpp"
#include "common/ordered_workers.hpp"
#include "inputs/alignment_file.hpp"
#include "inputs/barcode_table.hpp"
#include "inputs/variant_file.hpp"

namespace hapsweep {

// The open inputs one chromosome is swept with; the handles are its alone
// while it runs, the barcode table is shared and only read.
struct SweepInputs {
  AlignmentFile& alignments;
  VariantFile& variants;
  const BarcodeTable& barcodes;
};

// What a sweep leaves that the run needs afterwards.
struct ChromosomeRun {
  bool filesOpened = false;  // its output files were (or may have been) created
  bool readSnps = false;     // its query read at least one record
  int endErrcode = 0;        // the variant record buffer's htslib error code at the end of its query
};

// Sweeps one chromosome: counts, decodes and writes its five files. Throws
// a Failure when the chromosome cannot be finished; once `stop` is
// requested it gives up between two SNPs, leaving its files unfinished.
void sweepChromosome(const std::string& chrom, const RunSettings& settings, SweepInputs inputs,
                     ChromosomeRun& run, const ItemStop& stop = {});

// Sweeps every chromosome of the list. With --threads N above 0, up to N
// chromosomes run at once on workers with handles of their own, all
// decompressing on `pool`; standard output, standard error and every file
// are those of the run on one thread, failures included.
void sweepChromosomes(const std::vector<std::string>& chromosomes, const RunSettings& settings, SweepInputs inputs,
                      htsThreadPool* pool);

}  // namespace hapsweep
