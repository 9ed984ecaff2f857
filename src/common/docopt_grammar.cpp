#include "common/docopt_grammar.hpp"

#include <vector>

namespace hapsweep {
namespace {

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

std::string_view trimmedLeft(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string_view{} : line.substr(first);
}

bool startsSection(std::string_view line, std::string_view name) {
  return trimmedLeft(line).substr(0, name.size()) == name;
}

// An option's line as docopt reads its names: up to the first two blanks.
std::string_view optionHead(std::string_view line) {
  const size_t gap = line.find("  ", line.size() - trimmedLeft(line).size());
  return gap == std::string_view::npos ? line : line.substr(0, gap);
}

std::string defaultIn(std::string_view description) {
  const size_t at = description.find("[default: ");
  if (at == std::string_view::npos) return {};
  const size_t end = description.find(']', at);
  return end == std::string_view::npos ? std::string{} : std::string(description.substr(at, end - at + 1));
}

}  // namespace

std::string docoptGrammar(std::string_view usage) {
  const std::vector<std::string_view> lines = linesOf(usage);
  std::string out;
  size_t k = 0;
  while (k < lines.size() && !startsSection(lines[k], "Usage:")) ++k;
  // The usage section: up to the blank line after it.
  for (; k < lines.size() && !trimmedLeft(lines[k]).empty(); ++k) out.append(lines[k]).append("\n");
  while (k < lines.size() && !startsSection(lines[k], "Options:")) ++k;
  if (k == lines.size()) return std::string(usage);  // no options to shorten
  out.append("\n").append(lines[k++]).append("\n");
  // Options, each with the lines that carry on its description (indented,
  // not starting with a dash), up to the first blank line.
  while (k < lines.size() && trimmedLeft(lines[k]).substr(0, 1) == "-") {
    const std::string_view head = optionHead(lines[k]);
    std::string description(lines[k].substr(head.size()));
    for (++k; k < lines.size() && !trimmedLeft(lines[k]).empty() && trimmedLeft(lines[k]).front() != '-'; ++k) {
      description.append(" ").append(trimmedLeft(lines[k]));
    }
    out.append(head);
    const std::string fallback = defaultIn(description);
    if (!fallback.empty()) out.append("  ").append(fallback);
    out.append("\n");
  }
  return out;
}

}  // namespace hapsweep
