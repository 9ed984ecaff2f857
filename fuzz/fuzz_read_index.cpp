// The CIGAR walk against the slowest obvious reference: the CIGAR expanded
// into one entry per reference base, holding the read index of the base
// aligned there or none.
//
// Input: 4 bytes read position (int32, as a BAM record stores it), 4 bytes
// that pick the queried reference position near the alignment, then the
// CIGAR words (op code in the low 4 bits, length in the high 28). Codes 9 to
// 15 name no SAM operation; htslib's table gives them no consumption, and so
// does the reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "counting/read_index.hpp"

namespace {

constexpr int64_t kNoBase = -1;
constexpr uint64_t kMaxExpanded = 1 << 16;  // bounds the reference's work per input

uint32_t word(const uint8_t* data) {
  uint32_t value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const int64_t readPos = static_cast<int32_t>(word(data));
  const uint32_t pick = word(data + 4);
  std::vector<uint32_t> cigar;
  for (size_t at = 8; at + 4 <= size; at += 4) cigar.push_back(word(data + at));

  uint64_t total = 0;
  for (uint32_t op : cigar) total += op >> 4;
  if (total > kMaxExpanded) return 0;

  std::vector<int64_t> baseAt;  // reference position readPos + i -> read index
  int64_t q = 0;
  for (uint32_t op : cigar) {
    const int64_t length = op >> 4;
    switch (op & 0xf) {
      case 0:  // M
      case 7:  // =
      case 8:  // X
        for (int64_t k = 0; k < length; ++k) baseAt.push_back(q + k);
        q += length;
        break;
      case 1:  // I
      case 4:  // S
        q += length;
        break;
      case 2:  // D
      case 3:  // N
        baseAt.insert(baseAt.end(), static_cast<size_t>(length), kNoBase);
        break;
      default:  // H, P and codes without an operation
        break;
    }
  }

  // Positions from a few before the alignment to a few after it.
  const int64_t span = static_cast<int64_t>(baseAt.size()) + 16;
  const int64_t pos0 = readPos - 8 + static_cast<int64_t>(pick % static_cast<uint64_t>(span));
  const int64_t offset = pos0 - readPos;
  const int64_t expected =
      offset >= 0 && offset < static_cast<int64_t>(baseAt.size()) ? baseAt[static_cast<size_t>(offset)] : kNoBase;
  const int64_t got =
      hapsweep::readIndexAt(cigar.data(), static_cast<uint32_t>(cigar.size()), readPos, pos0);
  if (got != expected) std::abort();
  return 0;
}
