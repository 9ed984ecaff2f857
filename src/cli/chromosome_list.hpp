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

// One name as the chromosome line shows it: in double quotes, with the
// escapes of chromosomeLine, so a message that names it stays one line.
std::string quotedChromosome(std::string_view name);

}  // namespace hapsweep
