#include "hmm/decoded_states.hpp"

#include <string>

#include "hmm/score_format.hpp"

namespace hapsweep {
namespace {

SeqState otherState(SeqState s) { return s == stateRef ? stateAlt : stateRef; }

char stateCode(SeqState s) { return s == stateRef ? '1' : '2'; }

// The run of equal decoded states that the backward walk is extending; its
// start is the node the walk has reached.
struct Segment {
  double decodedScore;  // log-likelihood of its nodes under its state
  double otherScore;    // the same under the other state
  int64_t end;          // position of its last node
  int64_t snpCount;     // its number of nodes
};

// The segment that ends at `node`, just left of a crossover with the switch
// pair `trans`.
Segment segmentLeftOfCrossover(const ViNode& node, const std::array<double, 2>& em,
                               const LogTransitions& trans) {
  return {em[node.state] + trans.logSwitch, em[otherState(node.state)] + trans.logStay, node.pos, 1};
}

void writeEntry(OutputFile& vi, std::string& line, int64_t row, int64_t column, SeqState s) {
  line.clear();
  appendInt(line, row);
  line += ' ';
  appendInt(line, column);
  line += ' ';
  line += stateCode(s);
  line += '\n';
  writeText(vi, line);
}

void writeSegment(OutputFile& viSegInfo, std::string& line, int64_t cellIndex, int64_t start,
                  const Segment& segment, double score, SeqState s) {
  line.clear();
  line += "ithSperm";
  appendInt(line, cellIndex);
  line += ' ';
  appendInt(line, start);
  line += ' ';
  appendInt(line, segment.end);
  line += ' ';
  appendScore(line, score);
  line += ' ';
  appendInt(line, segment.snpCount);
  line += ' ';
  line += stateCode(s);
  line += '\n';
  writeText(viSegInfo, line);
}

// One backward pass over a decoded chain. A crossover between node k and
// node k+1 closes the segment that starts at k+1: its score gets the
// boundary's ln p / ln(1 - p), and so does the new segment that ends at k.
void writeChain(const SpermViNodes& chain, int64_t cellIndex, const ModelParams& model, OutputFile& vi,
                OutputFile& viSegInfo, std::string& line) {
  const auto& nodes = chain.viNodeseq;
  const auto& rows = chain.spermSnpIndexLookUp;
  const int64_t column = cellIndex + 1;
  const size_t last = nodes.size() - 1;

  const ViNode& lastNode = nodes[last];
  const auto lastEm = emissionOf(model, lastNode.cRef, lastNode.cAlt);
  writeEntry(vi, line, rows[last], column, lastNode.state);
  // No right boundary: the plain emissions, without adding a zero that would
  // turn a -0.0 into +0.0.
  Segment segment{lastEm[lastNode.state], lastEm[otherState(lastNode.state)], lastNode.pos, 1};
  for (size_t k = last; k-- > 0;) {
    const ViNode& node = nodes[k];
    const ViNode& next = nodes[k + 1];
    const auto em = emissionOf(model, node.cRef, node.cAlt);
    const auto trans = logTransitions(getTrans(node.pos, next.pos, model.cmPmb));
    writeEntry(vi, line, rows[k], column, node.state);
    if (node.state == next.state) {
      segment.decodedScore += em[node.state];
      segment.otherScore += em[otherState(node.state)];
      ++segment.snpCount;
      continue;
    }
    const double score =
        (trans.logSwitch + segment.decodedScore) - (trans.logStay + segment.otherScore);
    writeSegment(viSegInfo, line, cellIndex, next.pos, segment, score, next.state);
    segment = segmentLeftOfCrossover(node, em, trans);
  }
  writeSegment(viSegInfo, line, cellIndex, nodes.front().pos, segment,
               segment.decodedScore - segment.otherScore, nodes.front().state);
}

}  // namespace

void writeDecodedStates(std::vector<SpermViNodes>& cellChains, const ModelParams& model, OutputFile& vi,
                        OutputFile& viSegInfo) {
  std::string line;
  for (size_t c = 0; c < cellChains.size(); ++c) {
    SpermViNodes& chain = cellChains[c];
    if (chain.viNodeseq.empty()) continue;
    decodeChain(chain);
    writeChain(chain, static_cast<int64_t>(c), model, vi, viSegInfo, line);
  }
}

}  // namespace hapsweep
