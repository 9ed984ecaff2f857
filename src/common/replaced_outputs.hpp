#pragma once

#include <string>
#include <vector>

namespace hapsweep {

// The output files of one run of a program, written under temporary names
// and then replaced all together or not at all.
//
// Each temporary is a new file beside its final name (same folder, so the
// rename is atomic): "<final>.tmp-<6 random letters>", created with
// O_CREAT|O_EXCL|O_NOFOLLOW, so a file, or a symlink, already at that name
// is never written through, and two runs at once never share one.
//
// replaceOutputs() first makes a hard link "<final>.old-<6 letters>" to every
// final file that exists, then renames the temporaries over the final names
// in the order staged, holding flock on their folders so that two runs
// replacing the same set take turns. When a rename fails, the files already
// renamed get their old content back from the links (or are removed where
// there was none), so after any failure the older set is all there,
// unchanged; the links and temporaries then go.
//
// A kill between the first and the last rename can leave a mixed set: the
// files renamed so far new, the rest old. The old content of the new ones is
// then still under its "<final>.old-*" link and the new content of the rest
// under its "<final>.tmp-*" name; neither looks like an output. A kill before
// the first rename leaves only temporaries (and links) beside an unchanged set.
struct StagedOutput {
  std::string finalPath;
  std::string tempPath;
  int fd = -1;  // the temporary, open for writing until handed over or closed
};

struct ReplacedOutputs {
  std::string program;  // starts every message, as "hapsweep-report"
  std::vector<StagedOutput> files;
  bool replaced = false;

  explicit ReplacedOutputs(std::string programName) : program(std::move(programName)) {}
  ReplacedOutputs(const ReplacedOutputs&) = delete;
  ReplacedOutputs& operator=(const ReplacedOutputs&) = delete;
  ~ReplacedOutputs();  // closes what is open; removes the temporaries unless replaced
};

// Creates the temporary of `finalPath` (empty, mode 0666 less the umask) and
// gives its index. Throws Failure (status 1) naming the final file when the
// system refuses.
size_t stageOutput(ReplacedOutputs& set, const std::string& finalPath);

// The temporary's descriptor, from here on owned by the caller.
int takeDescriptor(ReplacedOutputs& set, size_t index);

// A name by which a library that opens files by name (htslib) writes into
// the temporary itself: "/proc/self/fd/<fd>" while the set holds it open,
// so a file put at the temporary's name meanwhile is not followed.
std::string writableName(const ReplacedOutputs& set, size_t index);

// Puts every temporary at its final name as described above; throws Failure
// (status 1) "<program>: cannot write <final>: <reason>" with the old set
// restored.
void replaceOutputs(ReplacedOutputs& set);

}  // namespace hapsweep
