#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hapsweep {

// The chromosome list. With a --chrom value: its pieces between
// commas, exactly as written (no trimming; empty pieces, order and repeats
// kept; an empty value gives one empty name). Without one: 1..19, X, Y, each
// with the prefix "chr" when --chrName was given (`chrPrefix`).
std::vector<std::string> chromosomeList(std::optional<std::string_view> chrom, bool chrPrefix);

}  // namespace hapsweep
