/*
 * Reads several sequencing lanes as if they were one run. The run list gives the lanes, their
 * barcodes are suffixed and numbered one lane after another, and each chromosome is read lane by
 * lane and merged into a single ChromosomeRun with shared row and cell numbers. The order of the
 * lanes is what ties it together: the barcodes, the cell counts and the cell offsets all follow
 * it, so the same lane list must be used throughout. A RunSource hides from its readers whether a
 * chromosome comes from one run or from many.
 */
#include "runfiles/pooled_runs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <numeric>
#include <set>
#include <unordered_map>

#include "common/failure.hpp"

namespace hapsweep {
namespace {

// Keeps empty fields: a trailing tab yields an empty last field, which readRunList then rejects
// instead of silently losing it.
std::vector<std::string> tabFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    fields.push_back(line.substr(start, tab - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

// The rows of one lane at one position, from `next` on; advances `next`.
std::vector<const SnpRow*> rowsAt(const std::vector<SnpRow>& rows, size_t& next, int64_t pos) {
  std::vector<const SnpRow*> at;
  while (next < rows.size() && rows[next].pos == pos) at.push_back(&rows[next++]);
  return at;
}

// For each lane, its rows' pooled row numbers (1-based); fills `pooled`
// with the pooled rows. The lanes' rows are merged by position; at one
// position a lane's row is the pooled row with the same alleles and the
// same rank among the rows with those alleles there (a VCF may list one
// position twice), new ones added in the order they first appear.
std::vector<std::vector<int64_t>> alignRows(const std::vector<ChromosomeRun>& runs, std::vector<SnpRow>& pooled) {
  std::vector<std::vector<int64_t>> rowOf(runs.size());
  std::vector<size_t> next(runs.size(), 0);
  for (size_t lane = 0; lane < runs.size(); ++lane) {
    const std::vector<SnpRow>& rows = runs[lane].snps;
    // The merge below looks only at each lane's next row, so a row out of order would split one
    // position into separate pooled rows. Equal positions are allowed.
    for (size_t i = 1; i < rows.size(); ++i) {
      if (rows[i].pos < rows[i - 1].pos) {
        fail(1, "lane " + std::to_string(lane + 1) + ": " + runs[lane].chrom + "_snpAnnot.txt: row " +
                    std::to_string(i + 1) + " lies before the row above it; the rows must follow the VCF's order");
      }
    }
  }
  for (;;) {
    // Each turn takes the smallest position not yet consumed in any lane; INT64_MAX remains only
    // when all lanes are exhausted.
    int64_t pos = INT64_MAX;
    for (size_t lane = 0; lane < runs.size(); ++lane) {
      if (next[lane] < runs[lane].snps.size()) pos = std::min(pos, runs[lane].snps[next[lane]].pos);
    }
    if (pos == INT64_MAX) break;
    // Pooled rows from here on belong to this position, so the search for a match never reaches
    // back to an earlier one.
    const size_t first = pooled.size();
    for (size_t lane = 0; lane < runs.size(); ++lane) {
      std::vector<size_t> used;  // pooled rows at this position this lane's rows took
      for (const SnpRow* row : rowsAt(runs[lane].snps, next[lane], pos)) {
        // Rows this lane already took are passed over. If lane 1 lists A/G twice at a position,
        // they become two pooled rows; lane 2's first A/G takes the first of them and its second
        // A/G the second, rather than both landing on one row.
        size_t match = first;
        while (match < pooled.size() && (pooled[match].ref != row->ref || pooled[match].alt != row->alt ||
                                         std::find(used.begin(), used.end(), match) != used.end())) {
          ++match;
        }
        if (match == pooled.size()) pooled.push_back(*row);
        used.push_back(match);
        rowOf[lane].push_back(static_cast<int64_t>(match) + 1);
      }
    }
  }
  return rowOf;
}

}  // namespace

std::vector<RunLane> readRunList(const std::string& path, const std::string& program) {
  std::ifstream in(path);
  if (!in) fail(1, program + ": cannot open run list '" + path + "': " + std::strerror(errno));
  std::vector<RunLane> lanes;
  std::set<std::string> names;
  std::string line;
  for (int64_t number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The blank test comes first because front() must not be called on an empty line. Only a # in
    // the first column makes a comment, and skipped lines still count towards the line number in
    // messages.
    if (line.find_first_not_of(" \t") == std::string::npos || line.front() == '#') continue;
    const std::string where = program + ": run list '" + path + "' line " + std::to_string(number) + ": ";
    const std::vector<std::string> fields = tabFields(line);
    if (fields.size() != 3) {
      fail(1, where + std::to_string(fields.size()) + " fields, not prefix<TAB>barcodeFile<TAB>lane");
    }
    for (const std::string& field : fields) {
      if (field.empty()) fail(1, where + "an empty field (prefix<TAB>barcodeFile<TAB>lane)");
    }
    if (!names.insert(fields[2]).second) fail(1, where + "lane '" + fields[2] + "' is named twice");
    lanes.push_back({fields[0], fields[1], fields[2]});
  }
  // getline stops the same way at the end of the file and on a read error; without this check a
  // partly read list would pass as complete.
  if (in.bad()) fail(1, program + ": cannot read run list '" + path + "': " + std::strerror(errno));
  if (lanes.empty()) fail(1, program + ": run list '" + path + "' names no run");
  return lanes;
}

PooledCells poolLaneCells(const std::vector<RunLane>& lanes, const std::string& program) {
  PooledCells cells;
  std::unordered_map<std::string, size_t> laneOf;
  for (size_t lane = 0; lane < lanes.size(); ++lane) {
    const BarcodeTable table = loadBarcodeTable(lanes[lane].barcodeFile);
    cells.laneCells.push_back(cellCount(table));
    for (int64_t cell = 0; cell < cellCount(table); ++cell) {
      // The suffix keeps equal barcodes of different lanes apart, but it can also create a clash:
      // AC-1 in lane 2 and AC in lane 1-2 both become AC-1-2.
      std::string barcode = std::string(barcodeText(table, cell)) + "-" + lanes[lane].lane;
      const auto [at, fresh] = laneOf.emplace(barcode, lane);
      if (!fresh) {
        fail(1, program + ": barcode '" + barcode + "' of lane '" + lanes[lane].lane + "' is also one of lane '" +
                    lanes[at->second].lane + "' once lanes are suffixed; rename a lane");
      }
      // The map holds its own copy of the text, so the string can be moved here. Pushing in lane
      // order makes a cell's index here agree with the offsets poolChromosomeRuns adds.
      cells.barcodes.push_back(std::move(barcode));
    }
  }
  return cells;
}

// The texts back to back in chunks of at most kChunkBytes, as
// loadBarcodeTable lays them out; no lookup slots, as the report only
// prints barcodes by cell.
BarcodeTable pooledBarcodeTable(const PooledCells& cells) {
  BarcodeTable table;
  for (const std::string& text : cells.barcodes) {
    if (table.chunks.empty() || table.chunks.back().size() + text.size() > BarcodeTable::kChunkBytes) {
      table.chunks.emplace_back();
    }
    std::vector<char>& chunk = table.chunks.back();
    // Packs the chunk's index into the high bits and the offset within it into the low ones; the
    // offset has to be taken before the text is appended.
    table.starts.push_back(static_cast<uint32_t>(((table.chunks.size() - 1) << BarcodeTable::kChunkBits) | chunk.size()));
    chunk.insert(chunk.end(), text.begin(), text.end());
  }
  return table;
}

std::vector<std::string> chromosomesOfLanes(const std::vector<RunLane>& lanes, const std::string& program) {
  const std::vector<std::string> first = chromosomesUnderPrefix(lanes.front().prefix);
  for (size_t lane = 1; lane < lanes.size(); ++lane) {
    const std::vector<std::string> other = chromosomesUnderPrefix(lanes[lane].prefix);
    if (other == first) continue;
    std::vector<std::string> onlyFirst, onlyOther;
    for (const std::string& chrom : first) {
      if (std::find(other.begin(), other.end(), chrom) == other.end()) onlyFirst.push_back(chrom);
    }
    for (const std::string& chrom : other) {
      if (std::find(first.begin(), first.end(), chrom) == first.end()) onlyOther.push_back(chrom);
    }
    const bool firstHasMore = !onlyFirst.empty();
    // When each lane has chromosomes the other lacks, only those missing from the later lane are
    // named.
    fail(1, program + ": lane '" + lanes[firstHasMore ? lane : 0].lane + "' has no run of " +
                joined(firstHasMore ? onlyFirst : onlyOther) + " under '" + lanes[firstHasMore ? lane : 0].prefix +
                "' that lane '" + lanes[firstHasMore ? 0 : lane].lane + "' has; give the chromosomes with --chrom");
  }
  // Reached only when all lanes agree, so an empty list here means that none of them has a
  // complete chromosome.
  if (first.empty()) fail(1, program + ": no chromosome has all five files under " + lanes.front().prefix);
  return first;
}

// Needs at least one run, in the order of the pooled cells. If lane 1 has 3 cells, cell c of lane
// 2 becomes c + 3.
ChromosomeRun poolChromosomeRuns(const std::vector<ChromosomeRun>& runs) {
  ChromosomeRun pooled;
  pooled.chrom = runs.front().chrom;
  const std::vector<std::vector<int64_t>> rows = alignRows(runs, pooled.snps);
  // Keeps an entry's ALT count beside its total, so that the sort moves both and the two output
  // lists stay parallel.
  struct Entry {
    MatrixEntry total;
    int64_t alt;
  };
  std::vector<Entry> entries;
  int64_t offset = 0;
  for (size_t lane = 0; lane < runs.size(); ++lane) {
    const ChromosomeRun& run = runs[lane];
    // Row numbers in the matrices count from 1, while the table from alignRows is indexed from 0
    // and holds numbers that count from 1 again.
    const auto pooledRow = [&](int64_t row) { return rows[lane][static_cast<size_t>(row - 1)]; };
    for (size_t i = 0; i < run.totalEntries.size(); ++i) {
      const MatrixEntry& e = run.totalEntries[i];
      entries.push_back({{pooledRow(e.row), e.cell + offset, e.value}, run.altValues[i]});
    }
    // These entries and the segments are not sorted afterwards; they stay grouped lane by lane.
    for (const MatrixEntry& e : run.viEntries) pooled.viEntries.push_back({pooledRow(e.row), e.cell + offset, e.value});
    for (SegmentLine s : run.segments) {
      s.cell += offset;
      pooled.segments.push_back(s);
    }
    offset += run.cellCount;
  }
  // Within a lane a row's cells rise, and lanes' cells follow each other, so
  // a stable sort by row keeps cells rising within each row.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.total.row < b.total.row; });
  for (const Entry& e : entries) {
    pooled.totalEntries.push_back(e.total);
    pooled.altValues.push_back(e.alt);
  }
  pooled.cellCount = offset;
  return pooled;
}

// laneCells must be parallel to lanes. All lanes of the chromosome are held in memory at once,
// since the rows can only be aligned with every lane at hand.
ChromosomeRun readPooledRun(const std::vector<RunLane>& lanes, const std::vector<int64_t>& laneCells,
                            const std::string& chrom, size_t threads) {
  std::vector<ChromosomeRun> runs;
  for (size_t lane = 0; lane < lanes.size(); ++lane) {
    runs.push_back(readChromosomeRun(lanes[lane].prefix, chrom, laneCells[lane], threads));
  }
  return poolChromosomeRuns(runs);
}

RunSource pooledRunSource(std::vector<RunLane> lanes, const PooledCells& cells) {
  RunSource source;
  source.lanes = std::move(lanes);
  source.laneCells = cells.laneCells;
  // The int64_t start value makes the sum run in 64 bits; a plain 0 would add up in int.
  source.cells = std::accumulate(cells.laneCells.begin(), cells.laneCells.end(), int64_t{0});
  return source;
}

ChromosomeRun readRunOf(const RunSource& source, const std::string& chrom, size_t threads) {
  // An empty lane list marks a single run, read from its own prefix without any pooling.
  if (source.lanes.empty()) return readChromosomeRun(source.prefix, chrom, source.cells, threads);
  return readPooledRun(source.lanes, source.laneCells, chrom, threads);
}

}  // namespace hapsweep
