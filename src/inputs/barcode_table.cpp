#include "inputs/barcode_table.hpp"

#include <cerrno>
#include <cstring>

#include "driver/fatal.hpp"
#include "inputs/hts_handles.hpp"

namespace hapsweep {
namespace {

[[noreturn]] void failToRead(const std::string& path, int err) {
  fatal(1, "cannot read barcode file '" + path + "': " + std::strerror(err != 0 ? err : EIO));
}

void addBarcode(BarcodeTable& table, std::string_view line) {
  if (line.front() == '#') return;
  auto next = cellCount(table);
  if (table.indexOf.emplace(std::string(line), next).second) table.barcodes.emplace_back(line);
}

}  // namespace

BarcodeTable loadBarcodeTable(const std::string& path) {
  errno = 0;
  HtsFile file(hts_open(path.c_str(), "r"));
  if (!file) failToRead(path, errno);

  BarcodeTable table;
  table.indexOf.reserve(1024);
  kstring_t line = KS_INITIALIZE;
  std::unique_ptr<kstring_t, KstringFreer> lineOwner(&line);
  for (;;) {
    errno = 0;
    int length = hts_getline(file.get(), '\n', &line);
    if (length < -1) failToRead(path, errno);
    if (length <= 0) break;
    std::string_view text(line.s, line.l);
    if (text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) break;
    addBarcode(table, text);
  }
  return table;
}

}  // namespace hapsweep
