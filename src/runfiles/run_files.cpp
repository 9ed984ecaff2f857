#include "runfiles/run_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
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

struct Unmapper {
  size_t size;
  void operator()(char* at) const { ::munmap(at, size); }
};

// A file's bytes: mapped where the system lets it (a run's matrices are
// large, and a mapping of the page cache is neither copied nor zero-filled),
// else read whole.
struct FileText {
  std::unique_ptr<char, Unmapper> mapped{nullptr, Unmapper{0}};
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  std::string_view view() const { return {mapped ? mapped.get() : bytes.get(), size}; }
};

FileText readWhole(const std::string& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) failIn(path, std::string("cannot open: ") + std::strerror(errno != 0 ? errno : EIO));
  FileText text;
  struct stat info {};
  size_t capacity = 1 << 16;
  if (::fstat(::fileno(file.get()), &info) == 0 && info.st_size > 0) {
    const size_t size = static_cast<size_t>(info.st_size);
    void* at = S_ISREG(info.st_mode) ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                                              ::fileno(file.get()), 0)
                                     : MAP_FAILED;
    if (at != MAP_FAILED) {
      text.mapped = std::unique_ptr<char, Unmapper>(static_cast<char*>(at), Unmapper{size});
      text.size = size;
    }
    capacity = size + 1;
  }
  if (!text.mapped) {
    // A file that grew since fstat (or has no size) is read on into a larger store.
    text.bytes = std::make_unique_for_overwrite<char[]>(capacity);
    for (size_t got; (got = std::fread(text.bytes.get() + text.size, 1, capacity - text.size, file.get())) > 0;) {
      text.size += got;
      if (text.size < capacity) continue;
      auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
      std::memcpy(larger.get(), text.bytes.get(), text.size);
      text.bytes = std::move(larger);
      capacity *= 2;
    }
    if (std::ferror(file.get())) failIn(path, std::string("read error: ") + std::strerror(errno != 0 ? errno : EIO));
  }
  if (text.size > 0 && text.view().back() != '\n') failIn(path, "the last line is cut short (the file is truncated)");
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
  const FileText text = readWhole(path);
  Lines lines{text.view()};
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

// The largest count, row and cell accepted: hapsweep counts one cell's
// reads at one SNP, and no alignment file holds two billion reads of one
// cell over one base, nor a chromosome two billion SNP rows; beyond it the
// entries' 32 bits would no longer hold them.
constexpr int64_t kMaxCount = 2147483647;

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
  if (shape.rows > kMaxCount || shape.cells > kMaxCount) {
    failIn(path, "the size line's " + std::to_string(std::max(shape.rows, shape.cells)) +
                     " is beyond the rows and cells of any run hapsweep writes (at most " +
                     std::to_string(kMaxCount) + ")");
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


// The first fault of one piece of a matrix's entry lines.
struct EntryFault {
  enum Kind { none, notEntry, outside, tooLarge } kind = none;
  size_t index = 0;  // the entry line's index within its piece
  int64_t value = 0;
};

// A matrix file read whole with its size line taken. Its entry lines are
// parsed in pieces that start at line starts, each piece into its own
// stretch of the entries (every entry is one line), so that several threads
// share one large file; the faults are then reported in file order, as one
// pass over the lines would meet them.
struct MatrixText {
  std::string path;
  FileText text;
  Matrix matrix;
  int64_t firstEntryLine = 0;       // 1-based line number of the first entry line
  std::vector<const char*> starts;  // each piece's first byte, then the end
  std::vector<size_t> offsets;      // each piece's first entry, then the entry count
  std::vector<EntryFault> faults;   // per piece
};

// Pieces of at least this size: smaller ones would cost more to hand out
// than to parse.
constexpr size_t kMinPieceBytes = 1 << 16;

MatrixText startMatrix(const std::string& path, size_t threads) {
  MatrixText m{path, readWhole(path), {}, 0, {}, {}, {}};
  Lines lines{m.text.view()};
  m.matrix.shape = readSizeLine(path, lines);
  m.firstEntryLine = lines.number + 1;
  const char* begin = lines.rest.data();
  const char* end = begin + lines.rest.size();  // the text ends with a line end
  const size_t pieces = std::clamp<size_t>(lines.rest.size() / kMinPieceBytes, 1, 4 * std::max<size_t>(threads, 1));
  m.starts.assign(pieces + 1, end);
  m.starts[0] = begin;
  for (size_t p = 1; p < pieces; ++p) {
    const char* at = std::max(begin + lines.rest.size() * p / pieces, m.starts[p - 1]);
    if (at > begin && at < end && at[-1] != '\n') at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at))) + 1;
    m.starts[p] = at;
  }
  m.offsets.assign(pieces + 1, 0);
  m.faults.assign(pieces, {});
  return m;
}

size_t pieceCount(const MatrixText& m) { return m.faults.size(); }

void countPieceLines(MatrixText& m, size_t piece) {
  m.offsets[piece + 1] = static_cast<size_t>(std::count(m.starts[piece], m.starts[piece + 1], '\n'));
}

// Once every piece is counted: each piece's first entry, and room for all.
void placePieces(MatrixText& m) {
  for (size_t p = 0; p < pieceCount(m); ++p) m.offsets[p + 1] += m.offsets[p];
  m.matrix.entries.resize(m.offsets.back());
}

void parsePiece(MatrixText& m, size_t piece) {
  const char* at = m.starts[piece];
  const char* end = m.starts[piece + 1];
  MatrixEntry* out = m.matrix.entries.data() + m.offsets[piece];
  const MatrixShape& shape = m.matrix.shape;
  for (size_t index = 0; at < end; ++index) {
    int64_t row = 0, cell = 0, value = 0;
    EntryFault::Kind kind = EntryFault::none;
    if (!takeField(at, end, ' ', row) || !takeField(at, end, ' ', cell) || !takeField(at, end, '\n', value)) {
      kind = EntryFault::notEntry;
    } else if (row < 1 || row > shape.rows || cell < 1 || cell > shape.cells) {
      kind = EntryFault::outside;
    } else if (value > kMaxCount) {
      kind = EntryFault::tooLarge;
    }
    if (kind != EntryFault::none) {
      m.faults[piece] = {kind, index, value};
      return;
    }
    out[index] = MatrixEntry(row, cell, value);
  }
}

// The parsed matrix, or the first fault in file order, then the entry count
// against the size line's.
Matrix finishMatrix(MatrixText& m) {
  for (size_t p = 0; p < pieceCount(m); ++p) {
    const EntryFault& fault = m.faults[p];
    if (fault.kind == EntryFault::none) continue;
    const std::string line = lineRef(m.path, m.firstEntryLine + static_cast<int64_t>(m.offsets[p] + fault.index));
    if (fault.kind == EntryFault::notEntry) fail(1, line + ": not a \"row column value\" entry");
    if (fault.kind == EntryFault::outside) fail(1, line + ": entry outside the size line's shape");
    fail(1, line + ": the value " + std::to_string(fault.value) + " is beyond any count hapsweep writes (at most " +
                std::to_string(kMaxCount) + ")");
  }
  if (static_cast<int64_t>(m.matrix.entries.size()) != m.matrix.shape.entries) {
    failIn(m.path, "the size line gives " + std::to_string(m.matrix.shape.entries) + " entries, the file holds " +
                       std::to_string(m.matrix.entries.size()));
  }
  m.text = {};
  return std::move(m.matrix);
}

// Counts, then parses, the pieces of every matrix given, on up to `threads`
// threads in all.
void parseMatrices(const std::vector<MatrixText*>& matrices, size_t threads) {
  std::vector<std::pair<MatrixText*, size_t>> pieces;
  for (MatrixText* m : matrices) {
    for (size_t p = 0; p < pieceCount(*m); ++p) pieces.emplace_back(m, p);
  }
  parallelFor(pieces.size(), threads, [&](size_t i) { countPieceLines(*pieces[i].first, pieces[i].second); });
  for (MatrixText* m : matrices) placePieces(*m);
  parallelFor(pieces.size(), threads, [&](size_t i) { parsePiece(*pieces[i].first, pieces[i].second); });
}

Matrix readMatrix(const std::string& path) {
  MatrixText m = startMatrix(path, 1);
  parseMatrices({&m}, 1);
  return finishMatrix(m);
}

// The first i in [0, n) where bad(i), or n; looked for in pieces on up to
// `threads` threads.
template <typename Bad>
size_t firstWhere(size_t n, size_t threads, const Bad& bad) {
  const size_t pieces = threads > 1 && n > (1 << 14) ? 4 * threads : 1;
  std::vector<size_t> first(pieces, n);
  parallelFor(pieces, threads, [&](size_t p) {
    for (size_t i = n * p / pieces, end = n * (p + 1) / pieces; i < end; ++i) {
      if (bad(i)) {
        first[p] = i;
        return;
      }
    }
  });
  return *std::min_element(first.begin(), first.end());
}

std::vector<SegmentLine> readSegments(const std::string& path, int64_t cellCount) {
  const FileText text = readWhole(path);
  Lines lines{text.view()};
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
void requireEntryOrder(const std::string& path, const Matrix& total, size_t threads) {
  const std::vector<MatrixEntry>& e = total.entries;
  if (e.size() < 2) return;
  const size_t at = 1 + firstWhere(e.size() - 1, threads, [&](size_t k) {
    const MatrixEntry& a = e[k];
    const MatrixEntry& b = e[k + 1];
    return b.row < a.row || (b.row == a.row && b.cell <= a.cell);
  });
  if (at == e.size()) return;
  const MatrixEntry& a = e[at - 1];
  const MatrixEntry& b = e[at];
  const bool twice = b.row == a.row && b.cell == a.cell;
  fail(1, lineRef(path, static_cast<int64_t>(at) + 3) + ": entry (" + std::to_string(b.row) + ", " +
              std::to_string(b.cell) + ") " + (twice ? "given twice" : "out of order") +
              ": entries go row by row, cells rising within a row");
}

void requireSameEntries(const std::string& path, const Matrix& alt, const Matrix& total, size_t threads) {
  const size_t i = firstWhere(total.entries.size(), threads, [&](size_t k) {
    const MatrixEntry& a = alt.entries[k];
    const MatrixEntry& t = total.entries[k];
    return a.row != t.row || a.cell != t.cell || a.value > t.value;
  });
  if (i == total.entries.size()) return;
  const MatrixEntry& a = alt.entries[i];
  const MatrixEntry& t = total.entries[i];
  const std::string line = lineRef(path, static_cast<int64_t>(i) + 3);
  if (a.row != t.row || a.cell != t.cell) fail(1, line + ": does not match the total count matrix's entry");
  fail(1, line + ": ALT count " + std::to_string(a.value) + " above the total " + std::to_string(t.value) +
              " of the total count matrix's entry");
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

// The checks that follow the reading, in the order readChromosomeRun makes
// them, and the run put together from the parsed files.
void checkAndJoin(const std::string (&paths)[5], ChromosomeRun& run, Matrix& total, Matrix& alt, Matrix& vi,
                  size_t threads) {
  const MatrixShape expected{static_cast<int64_t>(run.snps.size()), run.cellCount, total.shape.entries};
  requireShape(paths[2], alt.shape, expected);
  requireSameEntries(paths[2], alt, total, threads);
  requireShape(paths[3], vi.shape, expected);
  run.totalEntries = std::move(total.entries);
  run.altValues.resize(alt.entries.size());
  parallelFor(threads, threads, [&](size_t p) {
    const size_t n = alt.entries.size();
    for (size_t i = n * p / threads, end = n * (p + 1) / threads; i < end; ++i) run.altValues[i] = alt.entries[i].value;
  });
  run.viEntries = std::move(vi.entries);
}

void checkTotal(const std::string (&paths)[5], const ChromosomeRun& run, const Matrix& total, size_t threads) {
  const MatrixShape expected{static_cast<int64_t>(run.snps.size()), run.cellCount, total.shape.entries};
  requireShape(paths[1], total.shape, expected);
  requireEntryOrder(paths[1], total, threads);
}

// The five files read side by side, the three matrices' pieces parsed on
// all threads, then checked in the order readChromosomeRun checks them: a
// file's own faults come in the files' order, before the checks between
// files.
ChromosomeRun readFilesSideBySide(const std::string (&paths)[5], const std::string& chrom, int64_t cellCount,
                                  size_t threads) {
  ChromosomeRun run;
  run.chrom = chrom;
  run.cellCount = cellCount;
  MatrixText texts[3];
  std::exception_ptr errors[5];
  parallelFor(5, threads, [&](size_t i) {
    try {
      if (i == 0) run.snps = readSnpAnnotation(paths[0]);
      if (i >= 1 && i <= 3) texts[i - 1] = startMatrix(paths[i], threads);
      if (i == 4) run.segments = readSegments(paths[4], cellCount);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  });
  std::vector<MatrixText*> read;
  for (size_t m = 0; m < 3; ++m) {
    if (!errors[m + 1]) read.push_back(&texts[m]);
  }
  parseMatrices(read, threads);
  Matrix matrices[3];
  for (size_t i = 0; i < 5; ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    if (i >= 1 && i <= 3) matrices[i - 1] = finishMatrix(texts[i - 1]);
  }
  checkTotal(paths, run, matrices[0], threads);
  checkAndJoin(paths, run, matrices[0], matrices[1], matrices[2], threads);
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
  checkTotal(paths, run, total, 1);
  Matrix alt = readMatrix(paths[2]);
  const MatrixShape expected{static_cast<int64_t>(run.snps.size()), cellCount, total.shape.entries};
  requireShape(paths[2], alt.shape, expected);
  requireSameEntries(paths[2], alt, total, 1);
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
