// A program's outputs replaced all together or not at all, through the
// system's own files: a failure at any file leaves the older set as it was.
#include "common/replaced_outputs.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace hapsweep {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void stageAll(ReplacedOutputs& set, const std::vector<std::string>& finals, const std::string& text) {
  for (const std::string& name : finals) {
    const size_t i = stageOutput(set, name);
    const int fd = takeDescriptor(set, i);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(close(fd), 0);
  }
}

TEST(ReplacedOutputs, AllTogetherOrTheOldSetUnchanged) {
  TempDir dir;
  const std::vector<std::string> finals = {dir / "a.tsv", dir / "b.tsv", dir / "c.tsv"};
  writeFile(finals[0], "old a\n");
  writeFile(finals[2], "old c\n");  // b.tsv is new in this run

  // The third rename fails (its temporary is gone): the first two files
  // are put back, b.tsv is removed again, nothing else is left.
  {
    ReplacedOutputs set("prog");
    stageAll(set, finals, "new\n");
    fs::remove(set.files[2].tempPath);
    Failure failure = testing::failureOf([&] { replaceOutputs(set); });
    EXPECT_EQ(failure.status, 1);
    EXPECT_EQ(failure.message, "prog: cannot write " + finals[2] + ": No such file or directory");
  }
  EXPECT_EQ(namesIn(dir.path.string()), (std::vector<std::string>{"a.tsv", "c.tsv"}));
  EXPECT_EQ(readFile(finals[0]), "old a\n");
  EXPECT_EQ(readFile(finals[2]), "old c\n");

  // A folder at a final name: refused before any file changes.
  fs::create_directory(finals[1]);
  {
    ReplacedOutputs set("prog");
    stageAll(set, finals, "new\n");
    EXPECT_EQ(testing::failureOf([&] { replaceOutputs(set); }).message,
              "prog: cannot write " + finals[1] + ": Is a directory");
  }
  EXPECT_EQ(namesIn(dir.path.string()), (std::vector<std::string>{"a.tsv", "b.tsv", "c.tsv"}));
  EXPECT_EQ(readFile(finals[0]), "old a\n");
  fs::remove(finals[1]);

  // A set never replaced (the run failed before) leaves no temporary.
  {
    ReplacedOutputs set("prog");
    stageAll(set, finals, "unfinished\n");
  }
  EXPECT_EQ(namesIn(dir.path.string()), (std::vector<std::string>{"a.tsv", "c.tsv"}));

  ReplacedOutputs set("prog");
  stageAll(set, finals, "new\n");
  replaceOutputs(set);
  EXPECT_EQ(namesIn(dir.path.string()), (std::vector<std::string>{"a.tsv", "b.tsv", "c.tsv"}));
  for (const std::string& name : finals) EXPECT_EQ(readFile(name), "new\n");
}

// Two sets of one final name never share a temporary, and a symlink at a
// final name is replaced, not written through.
TEST(ReplacedOutputs, TemporariesAreNewFilesOfTheirOwn) {
  TempDir dir;
  const std::string outside = dir / "outside.txt", final = dir / "out.tsv";
  writeFile(outside, "outside\n");
  fs::create_symlink(outside, final);
  ReplacedOutputs first("prog"), second("prog");
  stageOutput(first, final);
  stageOutput(second, final);
  EXPECT_NE(first.files[0].tempPath, second.files[0].tempPath);
  EXPECT_EQ(first.files[0].tempPath.rfind(final + ".tmp-", 0), 0u);
  EXPECT_EQ(writableName(first, 0), "/proc/self/fd/" + std::to_string(first.files[0].fd));
  writeFile(writableName(first, 0), "first\n");
  replaceOutputs(first);
  EXPECT_EQ(readFile(final), "first\n");
  EXPECT_FALSE(fs::is_symlink(final));
  EXPECT_EQ(readFile(outside), "outside\n");
}

}  // namespace
}  // namespace hapsweep
