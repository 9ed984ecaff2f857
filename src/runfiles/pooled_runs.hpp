#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inputs/barcode_table.hpp"
#include "runfiles/run_files.hpp"

namespace hapsweep {

// One lane of a donor: a hapsweep run made on its own BAM with its own
// barcode list. `lane` names it in the pooled barcodes.
struct RunLane {
  std::string prefix;       // the run's <out_prefix>
  std::string barcodeFile;  // as given to that run
  std::string lane;
};

// Reads a run list: one lane per line, "prefix<TAB>barcodeFile<TAB>lane";
// blank lines and lines starting with '#' are skipped. Paths are taken as
// given (relative to the working directory). A line with another number of
// fields, an empty field, a lane named twice or a list without lanes throws
// Failure (status 1), the line led by `program` and naming the list's line.
std::vector<RunLane> readRunList(const std::string& path, const std::string& program);

// The cells of all lanes as one set: lane by lane in list order, each
// lane's cells in its barcode list's order, each barcode given the suffix
// "-<lane>" so that one barcode seen in two lanes names two cells.
struct PooledCells {
  std::vector<int64_t> laneCells;     // cells of each lane, in list order
  std::vector<std::string> barcodes;  // "<barcode>-<lane>", pooled order
};

// Loads every lane's barcode list. Two pooled barcodes that come out equal
// throw Failure (status 1) naming both lanes.
PooledCells poolLaneCells(const std::vector<RunLane>& lanes, const std::string& program);

// A barcode table of the pooled barcodes, for the tables that list cells.
BarcodeTable pooledBarcodeTable(const PooledCells& cells);

// The chromosomes of the lanes: each lane's chromosomes with all five files
// (natural order); lanes that disagree throw Failure (status 1) naming a
// chromosome one lane lacks.
std::vector<std::string> chromosomesOfLanes(const std::vector<RunLane>& lanes, const std::string& program);

// The runs of one chromosome, one per lane in list order, as one run:
// SNP rows aligned by position, REF and ALT (each lane's depth windows may
// keep different rows, so a row absent from a lane simply has no entries
// there); the pooled rows in position order, rows at one position in the
// order they first appear. Cells are numbered lane after lane. The result
// is ordered as a single run's files are: count entries row by row, cells
// rising; states and segments cell by cell.
ChromosomeRun poolChromosomeRuns(const std::vector<ChromosomeRun>& runs);

// Reads the chromosome from every lane (each checked as readChromosomeRun
// checks one run, on up to `threads` threads) and pools them.
ChromosomeRun readPooledRun(const std::vector<RunLane>& lanes, const std::vector<int64_t>& laneCells,
                            const std::string& chrom, size_t threads = 1);

// Where a companion program reads each chromosome's run: the run under one
// prefix with `cells` cells, or the lanes of a run list, pooled.
struct RunSource {
  std::string prefix;
  int64_t cells = 0;
  std::vector<RunLane> lanes;  // empty: the one run under prefix
  std::vector<int64_t> laneCells;
};

// The lanes of a run list as a source; `cells` as poolLaneCells gave them.
RunSource pooledRunSource(std::vector<RunLane> lanes, const PooledCells& cells);

// The chromosome's run from the source: read (its files side by side on up
// to `threads` threads), or read from every lane and pooled.
ChromosomeRun readRunOf(const RunSource& source, const std::string& chrom, size_t threads = 1);

}  // namespace hapsweep
