#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/chromosome_sweep.hpp"
#include "inputs/alignment_file.hpp"
#include "inputs/barcode_table.hpp"
#include "inputs/variant_file.hpp"

namespace hapsweep {

// What the run's inputs are, as the mismatch warnings compare them.
struct MismatchFacts {
  std::vector<PlaceTally> places;          // the run's places, finished, in list order
  std::vector<int64_t> bamReads;           // by place: mapped reads of its contig in the BAM; 0 none, -1 no contig, -2 some
  std::vector<std::string> vcfContigs;     // the variant file's contig names (header and index)
  std::vector<std::string> leftOut;        // contigs with reads that the default list leaves out (empty for --chrom)
  std::vector<std::string> vcfSamples;     // the variant file's sample columns
  bool sampleGiven = false;                // --sample was given
  std::string barcodeFile;
};

// The warnings, one line each without its line end, each naming the fix:
//   - a place whose contig has reads in the BAM but no record in the VCF
//     (with the VCF's contigs, and the rename when only a "chr" prefix differs);
//   - places with SNP records and reads where no read carries a listed
//     barcode (a few CB values seen, and whether a "-1"-style suffix or a
//     prefix would make them match the list);
//   - contigs with reads that the default chromosome list leaves out;
//   - a VCF with sample columns given without --sample: with several, the
//     donor is unknown; with one, when some records are not heterozygous in it.
std::vector<std::string> mismatchWarnings(const MismatchFacts& facts, const BarcodeTable& barcodes);

// Mapped reads of every contig of the header, by contig id: from the
// index's counts, else (an index without them, as for CRAM) -2 when a query
// gives a read and 0 when it gives none.
std::vector<int64_t> readsByContig(AlignmentFile& alignments);

// The variant file's contig names: its header's, then those only its
// index (loaded by the sweep) knows.
std::vector<std::string> variantContigs(const VariantFile& variants);

// Fills the facts from the open inputs after the sweep and writes the
// warnings to standard error.
void warnMismatches(const MismatchFacts& partial, AlignmentFile& alignments, const VariantFile& variants,
                    const BarcodeTable& barcodes, const std::vector<std::string>& defaultList, bool chromGiven);

}  // namespace hapsweep
