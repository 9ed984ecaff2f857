#include "inputs/barcode_table.hpp"

#include <cerrno>
#include <cstring>

#include <htslib/bgzf.h>

#include "common/escape.hpp"
#include "common/failure.hpp"
#include "inputs/hts_handles.hpp"

namespace hapsweep {
namespace {

[[noreturn]] void failToRead(const std::string& path, std::string_view reason) {
  fail(1, "cannot read barcode file '" + path + "': " + std::string(reason));
}

[[noreturn]] void failToRead(const std::string& path, int err) {
  // htslib refuses a file of binary data with ENOEXEC, "Exec format error".
  if (err == ENOEXEC) failToRead(path, "not a text file");
  failToRead(path, std::strerror(err != 0 ? err : EIO));
}

// The binary formats that htslib opens for reading but whose decompressed
// bytes are no list of lines: an alignment or variant file given in the
// place of the barcode list would otherwise load as a few garbage cells.
bool isBinaryFormat(const htsFormat& format) {
  switch (format.format) {
    case bam:
    case cram:
    case bcf:
    case bai:
    case crai:
    case csi:
    case gzi:
    case tbi:
      return true;
    default:
      return false;
  }
}

// htslib detects xz, bzip2 and zstd, but its line reader aborts the
// process on any compression but gzip and BGZF.
bool readableCompression(const htsFormat& format) {
  return format.compression == no_compression || format.compression == gzip || format.compression == bgzf;
}

// A damaged BGZF or gzip block ends htslib's line reader as if the file
// ended there; only the stream's error code shows it.
bool streamFailed(htsFile* file) {
  return file->format.compression != no_compression && file->fp.bgzf->errcode != 0;  // gzip or BGZF here
}

// htslib refuses a file whose first kilobyte holds a control byte (any but
// tab and the line ends) as binary data; the same rule holds for every later line.
bool holdsControlByte(std::string_view line) {
  for (char c : line) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && c != '\t') || byte == 127) return true;
  }
  return false;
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
  if (isBinaryFormat(*hts_get_format(file.get()))) failToRead(path, "not a text file");
  if (!readableCompression(*hts_get_format(file.get()))) failToRead(path, "compressed, but not with gzip or bgzip");
  // A BGZF list cut at a block boundary reads like a shorter, complete one.
  errno = 0;
  int endMarker = hts_check_EOF(file.get());
  if (endMarker == 0) failToRead(path, "the compressed file is cut short");
  if (endMarker < 0) failToRead(path, errno);

  BarcodeTable table;
  table.indexOf.reserve(1024);
  kstring_t line = KS_INITIALIZE;
  std::unique_ptr<kstring_t, KstringFreer> lineOwner(&line);
  for (int64_t number = 1;; ++number) {
    errno = 0;
    int length = hts_getline(file.get(), '\n', &line);
    if (streamFailed(file.get())) failToRead(path, "the compressed file is damaged");
    if (length < -1) failToRead(path, errno);
    if (length <= 0) break;
    std::string_view text(line.s, line.l);
    if (text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) break;
    if (holdsControlByte(text)) {
      failToRead(path, "not a text file: line " + std::to_string(number) + " holds a control byte: " +
                           escapeControlBytes(text.substr(0, 120)));
    }
    addBarcode(table, text);
  }
  return table;
}

}  // namespace hapsweep
