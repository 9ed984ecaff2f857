// The barcode-list loader on arbitrary file contents (plain text, or
// whatever htslib's reader detects: gzip, BGZF, binary). The loader may
// refuse a file by throwing a Failure; it must never crash, and what it loads
// must be a dense, duplicate-free table of the file's lines. For plain text
// without carriage returns (whose line ends the unit tests cover) the table
// must be exactly the list read by the rules: one barcode per line, "#"
// lines skipped, repeats ignored, the first empty line ends the list.
// A refusal unwinds: the owners of the open htslib objects release them,
// and the next input runs.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <htslib/hts_log.h>

#include "common/failure.hpp"
#include "inputs/barcode_table.hpp"

namespace {

std::vector<std::string> listByTheRules(std::string_view text) {
  std::vector<std::string> cells;
  std::set<std::string, std::less<>> seen;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) break;
    if (line.front() != '#' && seen.insert(std::string(line)).second) cells.emplace_back(line);
  }
  return cells;
}

const std::string& inputPath() {
  static const std::string path = "/tmp/hapsweep-fuzz-barcodes-" + std::to_string(getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (hts_set_log_level(HTS_LOG_OFF), true);  // as the program runs
  (void)quiet;
  std::FILE* file = std::fopen(inputPath().c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  if (std::fclose(file) != 0) std::abort();

  try {
    hapsweep::BarcodeTable table = hapsweep::loadBarcodeTable(inputPath());
    std::vector<std::string> barcodes;
    std::set<std::string, std::less<>> distinct;
    for (int64_t cell = 0; cell < hapsweep::cellCount(table); ++cell) {
      std::string_view barcode = hapsweep::barcodeText(table, cell);
      if (barcode.empty() || barcode.front() == '#' || barcode.find('\n') != std::string::npos) std::abort();
      if (hapsweep::findCell(table, barcode) != cell || !distinct.emplace(barcode).second) std::abort();
      barcodes.emplace_back(barcode);
    }
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool gzipMagic = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
    if (!gzipMagic && text.find('\r') == std::string_view::npos && barcodes != listByTheRules(text)) {
      std::abort();
    }
  } catch (const hapsweep::Failure& refusal) {
    // One line with the program's own exit status, as on the command line.
    if (refusal.status != 1 || refusal.message.empty() || refusal.message.find('\n') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
