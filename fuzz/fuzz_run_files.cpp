// The reader of a chromosome's five run files on arbitrary text: the input
// is split at NUL bytes into _snpAnnot.txt, _totalCount.mtx, _altCount.mtx,
// _vi.mtx and _viSegInfo.txt (missing parts empty), its first byte giving
// the barcode list's cell count (0 to 7). Either the run comes back and
// holds what the readers of it rely on, or one line with status 1 says why.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "runfiles/run_files.hpp"

namespace {

const char* const kSuffixes[] = {"_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx", "_viSegInfo.txt"};

std::string folder() {
  static const std::string made = [] {
    char name[] = "/tmp/fuzz_run_files_XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    return std::string(name) + "/r_";
  }();
  return made;
}

void write(const std::string& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fclose(file) != 0) std::abort();
}

void check(const hapsweep::ChromosomeRun& run) {
  const auto rows = static_cast<int64_t>(run.snps.size());
  if (run.altValues.size() != run.totalEntries.size() || run.viEntries.size() != run.totalEntries.size()) std::abort();
  for (size_t i = 0; i < run.totalEntries.size(); ++i) {
    const hapsweep::MatrixEntry& e = run.totalEntries[i];
    if (e.row < 1 || e.row > rows || e.cell < 1 || e.cell > run.cellCount) std::abort();
    if (e.value > 2147483647 || run.altValues[i] < 0 || run.altValues[i] > e.value) std::abort();
    if (i > 0) {
      const hapsweep::MatrixEntry& before = run.totalEntries[i - 1];
      if (e.row < before.row || (e.row == before.row && e.cell <= before.cell)) std::abort();
    }
  }
  for (const hapsweep::MatrixEntry& e : run.viEntries) {
    if (e.value != 1 && e.value != 2) std::abort();
  }
  for (const hapsweep::SegmentLine& s : run.segments) {
    if (s.cell < 0 || s.cell >= run.cellCount || s.snps < 1 || s.end < s.start) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t cells = data[0] % 8;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string prefix = folder();
  for (const char* suffix : kSuffixes) {
    const size_t end = rest.find('\0');
    write(prefix + "c" + suffix, rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  try {
    check(hapsweep::readChromosomeRun(prefix, "c", cells));
  } catch (const hapsweep::Failure& failure) {
    if (failure.status != 1 || failure.message.empty() || failure.message.find('\n') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
