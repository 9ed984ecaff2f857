#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "counting/allele_count.hpp"
#include "output/output_file.hpp"

namespace hapsweep {

// The five output files of one chromosome and its two counters. The three
// matrix files carry a blank size line until closeOutputSet writes it.
struct OutputSet {
  OutputFile snpAnnot;
  OutputFile totalCount;
  OutputFile altCount;
  OutputFile vi;
  OutputFile viSegInfo;
  int64_t snpRowCount = 0;
  int64_t entryCount = 0;
  std::string line;  // reused line buffer
};

// Creates prefix + chrom + suffix for the five files and writes their
// headers, holding an advisory lock (flock) on the first until the set is
// closed. A set locked by another run, or a file that cannot be created,
// ends the run with exit status 1; in the second case no file of the set
// keeps an earlier run's content (each is emptied or removed).
OutputSet openOutputSet(const std::string& prefix, const std::string& chrom);

// Gives the SNP at 0-based `pos0` the next row and writes its annotation
// line (POS and the first characters of REF and ALT); returns the row.
int64_t addSnpRow(OutputSet& out, int64_t pos0, char ref, char alt);

// Writes the entry (row, cell column, cref + calt) to the total matrix and
// (row, cell column, calt) to the ALT matrix.
void addCountEntry(OutputSet& out, int64_t row, int64_t cellIndex, const AlleleCount& count);

// Writes the dimension text "rows cells entries" into the size line of the
// three matrices and closes all five files.
void closeOutputSet(OutputSet& out, int64_t cellCount);

}  // namespace hapsweep
