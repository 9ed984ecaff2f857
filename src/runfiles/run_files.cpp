#include "runfiles/run_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/failure.hpp"
#include "common/parallel_for.hpp"

namespace hapsweep {
namespace {

constexpr std::string_view kSuffixes[] = {"_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx",
                                          "_viSegInfo.txt"};
constexpr std::string_view kBanner = "%%MatrixMarket matrix coordinate integer general";

[[noreturn]] void failIn(const std::string& path, const std::string& problem) { fail(1, path + ": " + problem); }

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string readWhole(const std::string& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) failIn(path, std::string("cannot open: ") + std::strerror(errno != 0 ? errno : EIO));
  // Read straight into a text of the file's size, so that a run's large
  // matrices are not copied again each time the text grows.
  std::string text;
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) == 0 && info.st_size > 0) {
    text.resize(static_cast<size_t>(info.st_size));
    text.resize(std::fread(text.data(), 1, text.size(), file.get()));
  }
  char chunk[1 << 16];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
  if (std::ferror(file.get())) failIn(path, std::string("read error: ") + std::strerror(errno != 0 ? errno : EIO));
  if (!text.empty() && text.back() != '\n') failIn(path, "the last line is cut short (the file is truncated)");
  return text;
}

// The lines of a text read whole, each without its line end.
struct Lines {
  std::string_view rest;
  int64_t number = 0;  // of the line last taken, 1-based
};

bool nextLine(Lines& lines, std::string_view& line) {
  if (lines.rest.empty()) return false;
  const size_t end = lines.rest.find('\n');  // every text ends with one
  line = lines.rest.substr(0, end);
  lines.rest.remove_prefix(end + 1);
  ++lines.number;
  return true;
}

// Splits `line` at single `separator`s into exactly `fields.size()` fields.
template <size_t N>
bool splitFields(std::string_view line, char separator, std::array<std::string_view, N>& fields) {
  for (size_t i = 0; i < N; ++i) {
    const size_t end = line.find(separator);
    if ((end == std::string_view::npos) != (i + 1 == N)) return false;
    fields[i] = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  }
  return true;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::string lineRef(const std::string& path, int64_t number) { return path + ":" + std::to_string(number); }

std::vector<SnpRow> readSnpAnnotation(const std::string& path) {
  const std::string text = readWhole(path);
  Lines lines{text};
  std::string_view line;
  if (!nextLine(lines, line) || line != "POS\tREF\tALT") failIn(path, "no \"POS\tREF\tALT\" header line");
  std::vector<SnpRow> rows;
  std::array<std::string_view, 3> fields;
  while (nextLine(lines, line)) {
    SnpRow row;
    if (!splitFields(line, '\t', fields) || !parseNumber(fields[0], row.pos) || row.pos < 1 || fields[1].empty() ||
        fields[2].empty()) {
      fail(1, lineRef(path, lines.number) + ": not a \"POS REF ALT\" line");
    }
    if (!rows.empty() && row.pos < rows.back().pos) fail(1, lineRef(path, lines.number) + ": positions go backwards");
    row.ref = fields[1];
    row.alt = fields[2];
    rows.push_back(std::move(row));
  }
  return rows;
}

struct MatrixShape {
  int64_t rows, cells, entries;
};

struct Matrix {
  MatrixShape shape;
  std::vector<MatrixEntry> entries;
};

MatrixShape readSizeLine(const std::string& path, Lines& lines) {
  std::string_view line;
  if (!nextLine(lines, line) || line != kBanner) failIn(path, "not a coordinate integer Matrix Market file");
  if (!nextLine(lines, line)) failIn(path, "no size line");
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  if (line.empty()) failIn(path, "the size line is blank: the run that wrote it did not finish");
  std::array<std::string_view, 3> fields;
  MatrixShape shape{};
  if (!splitFields(line, ' ', fields) || !parseNumber(fields[0], shape.rows) || !parseNumber(fields[1], shape.cells) ||
      !parseNumber(fields[2], shape.entries) || shape.rows < 0 || shape.cells < 0 || shape.entries < 0) {
    failIn(path, "the size line is not \"rows cells entries\"");
  }
  return shape;
}

// Reads the decimal digits at `at` into `value` and steps past them and the
// one `separator` after them; false unless there are 1 to 18 digits and the
// separator follows. The three fields of every entry line go through here:
// it is the report's and the phase step's main reading cost.
bool takeField(const char*& at, const char* end, char separator, int64_t& value) {
  const char* first = at;
  int64_t number = 0;
  while (at < end && *at >= '0' && *at <= '9' && at - first < 18) number = number * 10 + (*at++ - '0');
  if (at == first || at == end || *at != separator) return false;
  value = number;
  ++at;
  return true;
}

// The largest count accepted: hapsweep counts one cell's reads at one SNP,
// and no alignment file holds two billion reads of one cell over one base;
// beyond it the companions' arithmetic would no longer be exact.
constexpr int64_t kMaxCount = 2147483647;

Matrix readMatrix(const std::string& path) {
  const std::string text = readWhole(path);
  Lines lines{text};
  Matrix matrix{readSizeLine(path, lines), {}};
  matrix.entries.reserve(static_cast<size_t>(std::min<int64_t>(matrix.shape.entries, 1 << 26)));
  const char* at = lines.rest.data();
  const char* end = at + lines.rest.size();  // the text ends with a line end
  for (int64_t number = lines.number + 1; at < end; ++number) {
    MatrixEntry entry{};
    if (!takeField(at, end, ' ', entry.row) || !takeField(at, end, ' ', entry.cell) ||
        !takeField(at, end, '\n', entry.value)) {
      fail(1, lineRef(path, number) + ": not a \"row column value\" entry");
    }
    if (entry.row < 1 || entry.row > matrix.shape.rows || entry.cell < 1 || entry.cell > matrix.shape.cells) {
      fail(1, lineRef(path, number) + ": entry outside the size line's shape");
    }
    if (entry.value > kMaxCount) {
      fail(1, lineRef(path, number) + ": the value " + std::to_string(entry.value) +
                  " is beyond any count hapsweep writes (at most " + std::to_string(kMaxCount) + ")");
    }
    matrix.entries.push_back(entry);
  }
  if (static_cast<int64_t>(matrix.entries.size()) != matrix.shape.entries) {
    failIn(path, "the size line gives " + std::to_string(matrix.shape.entries) + " entries, the file holds " +
                     std::to_string(matrix.entries.size()));
  }
  return matrix;
}

std::vector<SegmentLine> readSegments(const std::string& path, int64_t cellCount) {
  const std::string text = readWhole(path);
  Lines lines{text};
  std::vector<SegmentLine> segments;
  std::string_view line;
  std::array<std::string_view, 6> fields;
  constexpr std::string_view kCellTag = "ithSperm";
  while (nextLine(lines, line)) {
    SegmentLine segment{};
    const bool parsed = splitFields(line, ' ', fields) && fields[0].substr(0, kCellTag.size()) == kCellTag &&
                        parseNumber(fields[0].substr(kCellTag.size()), segment.cell) &&
                        parseNumber(fields[1], segment.start) && parseNumber(fields[2], segment.end) &&
                        parseNumber(fields[3], segment.score) && parseNumber(fields[4], segment.snps) &&
                        parseNumber(fields[5], segment.state);
    if (!parsed || segment.cell < 0 || segment.cell >= cellCount || segment.end < segment.start || segment.snps < 1 ||
        (segment.state != 1 && segment.state != 2)) {
      fail(1, lineRef(path, lines.number) + ": not a segment line \"ithSperm<k> start end score snps state\"");
    }
    segments.push_back(segment);
  }
  return segments;
}

void requireShape(const std::string& path, const MatrixShape& shape, const MatrixShape& expected) {
  if (shape.rows == expected.rows && shape.cells == expected.cells && shape.entries == expected.entries) return;
  failIn(path, "the size line gives " + std::to_string(shape.rows) + " rows, " + std::to_string(shape.cells) +
                   " cells, " + std::to_string(shape.entries) + " entries; expected " + std::to_string(expected.rows) +
                   " SNP rows, " + std::to_string(expected.cells) + " listed cells, " +
                   std::to_string(expected.entries) + " entries");
}

// The count matrices list their entries row by row, cells rising within a
// row: an entry out of that order, or one given twice, would count reads
// twice or place them at another SNP.
void requireEntryOrder(const std::string& path, const Matrix& total) {
  for (size_t i = 1; i < total.entries.size(); ++i) {
    const MatrixEntry& a = total.entries[i - 1];
    const MatrixEntry& b = total.entries[i];
    if (b.row < a.row || (b.row == a.row && b.cell <= a.cell)) {
      const bool twice = b.row == a.row && b.cell == a.cell;
      fail(1, lineRef(path, static_cast<int64_t>(i) + 3) + ": entry (" + std::to_string(b.row) + ", " +
                  std::to_string(b.cell) + ") " + (twice ? "given twice" : "out of order") +
                  ": entries go row by row, cells rising within a row");
    }
  }
}

void requireSameEntries(const std::string& path, const Matrix& alt, const Matrix& total) {
  for (size_t i = 0; i < total.entries.size(); ++i) {
    const MatrixEntry& a = alt.entries[i];
    const MatrixEntry& t = total.entries[i];
    const std::string line = lineRef(path, static_cast<int64_t>(i) + 3);
    if (a.row != t.row || a.cell != t.cell) fail(1, line + ": does not match the total count matrix's entry");
    if (a.value > t.value) {
      fail(1, line + ": ALT count " + std::to_string(a.value) + " above the total " + std::to_string(t.value) +
                  " of the total count matrix's entry");
    }
  }
}

// Every count entry is one node of its cell's chain, decoded once in
// _vi.mtx and covered by exactly one segment of _viSegInfo.txt.
void requireDecodedNodes(const std::string& viPath, const std::string& segPath, const ChromosomeRun& run) {
  std::vector<int64_t> entries(static_cast<size_t>(run.cellCount), 0), covered(entries.size(), 0);
  for (const MatrixEntry& entry : run.viEntries) {
    if (entry.value != 1 && entry.value != 2) failIn(viPath, "a decoded state other than 1 or 2");
    ++entries[static_cast<size_t>(entry.cell - 1)];
  }
  std::vector<int64_t> counted(entries.size(), 0);
  for (const MatrixEntry& entry : run.totalEntries) ++counted[static_cast<size_t>(entry.cell - 1)];
  for (const SegmentLine& segment : run.segments) covered[static_cast<size_t>(segment.cell)] += segment.snps;
  for (size_t c = 0; c < entries.size(); ++c) {
    if (entries[c] != counted[c]) {
      failIn(viPath, "cell " + std::to_string(c + 1) + " has " + std::to_string(entries[c]) +
                         " decoded entries but " + std::to_string(counted[c]) + " count entries");
    }
    if (covered[c] != entries[c]) {
      failIn(segPath, "the segments of ithSperm" + std::to_string(c) + " cover " + std::to_string(covered[c]) +
                          " SNPs, _vi.mtx has " + std::to_string(entries[c]));
    }
  }
}

// Compares names with their digit runs as numbers: chr2 before chr10.
bool naturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (digitA && digitB) {
      size_t endA = i, endB = j;
      while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
      while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
      std::string_view runA(a.data() + i, endA - i), runB(b.data() + j, endB - j);
      while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
      while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
      if (runA.size() != runB.size()) return runA.size() < runB.size();
      if (runA != runB) return runA < runB;
      i = endA;
      j = endB;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
  return a < b;
}

}  // namespace

std::vector<std::string> chromosomesUnderPrefix(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path whole(prefix);
  const fs::path folder = prefix.empty() || prefix.back() == '/' ? fs::path(prefix) : whole.parent_path();
  const std::string stem = prefix.empty() || prefix.back() == '/' ? std::string() : whole.filename().string();
  std::vector<std::string> chroms;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder.empty() ? "." : folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, stem.size(), stem) != 0) continue;
    for (std::string_view suffix : kSuffixes) {
      if (name.size() > stem.size() + suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        chroms.push_back(name.substr(stem.size(), name.size() - stem.size() - suffix.size()));
      }
    }
  }
  if (error) fail(1, "cannot list the files of prefix '" + prefix + "': " + error.message());
  std::sort(chroms.begin(), chroms.end(), naturalLess);
  chroms.erase(std::unique(chroms.begin(), chroms.end()), chroms.end());
  for (const std::string& chrom : chroms) requireCompleteSet(prefix, chrom);
  return chroms;
}

void requireCompleteSet(const std::string& prefix, const std::string& chrom) {
  const std::string first = prefix + chrom + std::string(kSuffixes[0]);
  if (::access(first.c_str(), F_OK) == 0) SetReadLock probe(first);
  for (std::string_view suffix : kSuffixes) {
    const std::string path = prefix + chrom + std::string(suffix);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::is_regular_file(status)) continue;
    const std::string problem = std::filesystem::exists(status) ? "not a regular file" : "missing";
    failIn(path, problem + ", while other files of " + chrom +
                     " are there: the chromosome's set is incomplete (run hapsweep on " + chrom +
                     " again, or remove its files)");
  }
}

SetReadLock::SetReadLock(const std::string& snpAnnotPath) {
  fd = ::open(snpAnnotPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;  // reading the file reports it
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    fd = -1;
    failIn(snpAnnotPath, "a hapsweep run is writing this chromosome's files now; wait until it has ended");
  }
}

SetReadLock::~SetReadLock() {
  if (fd >= 0) ::close(fd);
}

// The five files read side by side, then checked in the order
// readChromosomeRun checks them.
ChromosomeRun readFilesSideBySide(const std::string (&paths)[5], const std::string& chrom, int64_t cellCount,
                                  size_t threads) {
  ChromosomeRun run;
  run.chrom = chrom;
  run.cellCount = cellCount;
  Matrix total, alt, vi;
  parallelFor(5, threads, [&](size_t i) {
    switch (i) {
      case 0: run.snps = readSnpAnnotation(paths[0]); break;
      case 1: total = readMatrix(paths[1]); break;
      case 2: alt = readMatrix(paths[2]); break;
      case 3: vi = readMatrix(paths[3]); break;
      default: run.segments = readSegments(paths[4], cellCount); break;
    }
  });
  const MatrixShape expected{static_cast<int64_t>(run.snps.size()), cellCount, total.shape.entries};
  requireShape(paths[1], total.shape, expected);
  requireEntryOrder(paths[1], total);
  requireShape(paths[2], alt.shape, expected);
  requireSameEntries(paths[2], alt, total);
  requireShape(paths[3], vi.shape, expected);
  run.totalEntries = std::move(total.entries);
  run.altValues.reserve(alt.entries.size());
  for (const MatrixEntry& entry : alt.entries) run.altValues.push_back(entry.value);
  run.viEntries = std::move(vi.entries);
  requireDecodedNodes(paths[3], paths[4], run);
  return run;
}

ChromosomeRun readChromosomeRun(const std::string& prefix, const std::string& chrom, int64_t cellCount,
                                size_t threads) {
  std::string paths[5];
  for (size_t i = 0; i < 5; ++i) paths[i] = prefix + chrom + std::string(kSuffixes[i]);
  const SetReadLock lock(paths[0]);
  if (threads > 1) return readFilesSideBySide(paths, chrom, cellCount, threads);
  ChromosomeRun run;
  run.chrom = chrom;
  run.cellCount = cellCount;
  run.snps = readSnpAnnotation(paths[0]);
  Matrix total = readMatrix(paths[1]);
  const MatrixShape expected{static_cast<int64_t>(run.snps.size()), cellCount, total.shape.entries};
  requireShape(paths[1], total.shape, expected);
  requireEntryOrder(paths[1], total);
  Matrix alt = readMatrix(paths[2]);
  requireShape(paths[2], alt.shape, expected);
  requireSameEntries(paths[2], alt, total);
  Matrix vi = readMatrix(paths[3]);
  requireShape(paths[3], vi.shape, expected);
  run.totalEntries = std::move(total.entries);
  run.altValues.reserve(alt.entries.size());
  for (const MatrixEntry& entry : alt.entries) run.altValues.push_back(entry.value);
  run.viEntries = std::move(vi.entries);
  run.segments = readSegments(paths[4], cellCount);
  requireDecodedNodes(paths[3], paths[4], run);
  return run;
}

}  // namespace hapsweep
