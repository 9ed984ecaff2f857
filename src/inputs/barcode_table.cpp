#include "inputs/barcode_table.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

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

constexpr unsigned kFirstSlotBits = 10;
constexpr unsigned kMaxSlotBits = 31;  // cell + 1 fits below the tag
constexpr size_t kMaxChunks = size_t{1} << (32 - BarcodeTable::kChunkBits);

[[noreturn]] void failTooMany(const std::string& path) {
  failToRead(path, "more than 4 GiB of barcodes");
}

uint64_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The slot word of `cell` for a text of hash `hash` in a table of 2^bits
// slots: the slot's place takes the hash's low bits, the tag its high ones.
uint32_t slotWord(uint64_t hash, unsigned bits, int64_t cell) {
  const auto tag = static_cast<uint32_t>(hash >> (32 + bits));
  return (tag << bits) | static_cast<uint32_t>(cell + 1);
}

// The slot that holds `text`, or the empty slot where it would go.
size_t findSlot(const BarcodeTable& table, std::string_view text, uint64_t hash) {
  const uint32_t cellMask = (uint32_t{1} << table.slotBits) - 1;
  const uint32_t tag = slotWord(hash, table.slotBits, -1);
  for (size_t at = hash & cellMask;; at = (at + 1) & cellMask) {
    const uint32_t slot = table.slots[at];
    if (slot == 0) return at;
    if ((slot & ~cellMask) == tag && barcodeText(table, static_cast<int64_t>(slot & cellMask) - 1) == text) {
      return at;
    }
  }
}

// Twice the slots, placed anew from the texts; the old ones are freed first.
void growSlots(BarcodeTable& table, const std::string& path) {
  const unsigned bits = table.slots.empty() ? kFirstSlotBits : table.slotBits + 1;
  if (bits > kMaxSlotBits) failTooMany(path);
  std::vector<uint32_t>().swap(table.slots);
  table.slots.assign(size_t{1} << bits, 0);
  table.slotBits = bits;
  for (int64_t cell = 0; cell < cellCount(table); ++cell) {
    const std::string_view text = barcodeText(table, cell);
    const uint64_t hash = hashOf(text);
    table.slots[findSlot(table, text, hash)] = slotWord(hash, bits, cell);
  }
}

// Copies `text` behind the texts before it; gives its start.
uint32_t appendText(BarcodeTable& table, std::string_view text, const std::string& path) {
  auto fits = [&](const std::vector<char>& chunk) {
    return chunk.size() < BarcodeTable::kChunkBytes && chunk.size() + text.size() <= chunk.capacity();
  };
  if (table.chunks.empty() || !fits(table.chunks.back())) {
    if (table.chunks.size() == kMaxChunks) failTooMany(path);
    table.chunks.emplace_back().reserve(std::max(BarcodeTable::kChunkBytes, text.size()));
  }
  std::vector<char>& chunk = table.chunks.back();
  const auto start = static_cast<uint32_t>(((table.chunks.size() - 1) << BarcodeTable::kChunkBits) | chunk.size());
  chunk.insert(chunk.end(), text.begin(), text.end());
  return start;
}

void addBarcode(BarcodeTable& table, std::string_view line, const std::string& path) {
  if (line.front() == '#') return;
  const int64_t cells = cellCount(table);
  if (10 * static_cast<size_t>(cells + 1) > 7 * table.slots.size()) growSlots(table, path);
  const uint64_t hash = hashOf(line);
  const size_t at = findSlot(table, line, hash);
  if (table.slots[at] != 0) return;  // a repeat keeps its first index
  table.starts.push_back(appendText(table, line, path));
  table.slots[at] = slotWord(hash, table.slotBits, cells);
}

}  // namespace

int64_t findCell(const BarcodeTable& table, std::string_view barcode) {
  if (table.slots.empty()) return -1;
  const uint32_t slot = table.slots[findSlot(table, barcode, hashOf(barcode))];
  return static_cast<int64_t>(slot & ((uint32_t{1} << table.slotBits) - 1)) - 1;
}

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
    addBarcode(table, text, path);
  }
  return table;
}

}  // namespace hapsweep
