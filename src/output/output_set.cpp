#include "output/output_set.hpp"

#include "common/failure.hpp"

namespace hapsweep {
namespace {

constexpr std::string_view kBanner = "%%MatrixMarket matrix coordinate integer general\n";
constexpr int64_t kSizeLineOffset = 49;  // right after the banner's line end
constexpr size_t kSizeLineWidth = 50;

OutputFile createOrFail(const std::string& path) {
  OutputFile file = createOutputFile(path);
  if (!file.file) fail(1, "cannot open file stream: " + path);
  return file;
}

void writeMatrixHeader(OutputFile& matrix) {
  writeText(matrix, kBanner);
  writeText(matrix, std::string(kSizeLineWidth, ' ') + "\n");
}

void writeSizeLine(OutputFile& matrix, std::string_view dimensions) {
  seekTo(matrix, kSizeLineOffset);
  writeText(matrix, dimensions);
}

}  // namespace

OutputSet openOutputSet(const std::string& prefix, const std::string& chrom) {
  OutputSet out;
  std::string base = prefix + chrom;
  out.snpAnnot = createOrFail(base + "_snpAnnot.txt");
  out.totalCount = createOrFail(base + "_totalCount.mtx");
  out.altCount = createOrFail(base + "_altCount.mtx");
  out.vi = createOrFail(base + "_vi.mtx");
  out.viSegInfo = createOrFail(base + "_viSegInfo.txt");
  writeMatrixHeader(out.totalCount);
  writeMatrixHeader(out.altCount);
  writeMatrixHeader(out.vi);
  writeText(out.snpAnnot, "POS\tREF\tALT\n");
  return out;
}

int64_t addSnpRow(OutputSet& out, int64_t pos0, char ref, char alt) {
  ++out.snpRowCount;
  out.line.clear();
  appendInt(out.line, pos0 + 1);
  out.line += '\t';
  out.line += ref;
  out.line += '\t';
  out.line += alt;
  out.line += '\n';
  writeText(out.snpAnnot, out.line);
  return out.snpRowCount;
}

void addCountEntry(OutputSet& out, int64_t row, int64_t cellIndex, const AlleleCount& count) {
  // The two matrices' lines share "row column ": formatted once, then each
  // value is put after it in turn.
  std::string& line = out.line;
  line.clear();
  appendInt(line, row);
  line += ' ';
  appendInt(line, cellIndex + 1);
  line += ' ';
  const size_t shared = line.size();
  appendInt(line, count.cref + count.calt);
  line += '\n';
  writeText(out.totalCount, line);
  line.resize(shared);
  appendInt(line, count.calt);
  line += '\n';
  writeText(out.altCount, line);
  ++out.entryCount;
}

void closeOutputSet(OutputSet& out, int64_t cellCount) {
  // Every body is handed to the system before the first size line is
  // written: when the disk fills up, no matrix of the chromosome then shows
  // a size line while a file of its set is still missing lines. The size
  // lines overwrite bytes already on disk and need no new space.
  for (OutputFile* file : {&out.snpAnnot, &out.totalCount, &out.altCount, &out.vi, &out.viSegInfo}) {
    flushOutputFile(*file);
  }
  std::string dimensions;
  appendInt(dimensions, out.snpRowCount);
  dimensions += ' ';
  appendInt(dimensions, cellCount);
  dimensions += ' ';
  appendInt(dimensions, out.entryCount);
  writeSizeLine(out.totalCount, dimensions);
  writeSizeLine(out.altCount, dimensions);
  writeSizeLine(out.vi, dimensions);
  closeOutputFile(out.snpAnnot);
  closeOutputFile(out.totalCount);
  closeOutputFile(out.altCount);
  closeOutputFile(out.vi);
  closeOutputFile(out.viSegInfo);
}

}  // namespace hapsweep
