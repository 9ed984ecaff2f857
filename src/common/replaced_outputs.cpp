#include "common/replaced_outputs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/failure.hpp"

namespace hapsweep {
namespace {

constexpr int kAttempts = 100;

// Six letters that no other run, and no earlier name of this one, is likely
// to pick: the generator is seeded by the process, the clock and a counter.
std::string randomTag() {
  static thread_local std::mt19937_64 generator(
      std::random_device{}() ^ static_cast<uint64_t>(::getpid()) ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string tag(6, 'x');
  for (char& c : tag) c = kLetters[generator() % (sizeof kLetters - 1)];
  return tag;
}

[[noreturn]] void failOn(const ReplacedOutputs& set, const std::string& path, int err) {
  fail(1, set.program + ": cannot write " + path + ": " + std::strerror(err));
}

std::string folderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// A hard link to the final file as it stands, under a new name beside it;
// empty when there is no final file. Where the file system has no hard
// links, the file itself moves to the new name.
std::string keepOld(const ReplacedOutputs& set, const std::string& finalPath) {
  struct stat info;
  if (::lstat(finalPath.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    failOn(set, finalPath, errno);
  }
  if (S_ISDIR(info.st_mode)) failOn(set, finalPath, EISDIR);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string old = finalPath + ".old-" + randomTag();
    if (::link(finalPath.c_str(), old.c_str()) == 0) return old;
    if (errno == EEXIST) continue;
    if ((errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) && ::rename(finalPath.c_str(), old.c_str()) == 0) {
      return old;
    }
    failOn(set, finalPath, errno);
  }
  failOn(set, finalPath, EEXIST);
}

// Exclusive locks on the folders of the set, taken in name order so that two
// runs never each hold one the other waits for. A folder that cannot be
// locked (a file system without locks) is left unlocked.
struct FolderLocks {
  std::vector<int> fds;
  explicit FolderLocks(const std::vector<StagedOutput>& files) {
    std::vector<std::string> folders;
    for (const StagedOutput& file : files) {
      folders.push_back(std::filesystem::absolute(folderOf(file.finalPath)).string());
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      fds.push_back(fd);
    }
  }
  ~FolderLocks() {
    for (const int fd : fds) ::close(fd);
  }
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;
};

// Puts the old files back over the first `renamed` new ones (removing a new
// one that had none) and drops the other links.
void restore(const ReplacedOutputs& set, const std::vector<std::string>& olds, size_t renamed) {
  for (size_t i = 0; i < olds.size(); ++i) {
    const std::string& finalPath = set.files[i].finalPath;
    if (i < renamed) {
      if (olds[i].empty()) {
        ::unlink(finalPath.c_str());
      } else {
        ::rename(olds[i].c_str(), finalPath.c_str());
      }
    } else if (!olds[i].empty()) {
      // Not yet replaced: the final file is still there, unless the link
      // took its place on a file system without hard links.
      if (::access(finalPath.c_str(), F_OK) == 0) {
        ::unlink(olds[i].c_str());
      } else {
        ::rename(olds[i].c_str(), finalPath.c_str());
      }
    }
  }
}

}  // namespace

ReplacedOutputs::~ReplacedOutputs() {
  for (StagedOutput& file : files) {
    if (file.fd >= 0) ::close(file.fd);
    if (!replaced) ::unlink(file.tempPath.c_str());
  }
}

size_t stageOutput(ReplacedOutputs& set, const std::string& finalPath) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    StagedOutput file{finalPath, finalPath + ".tmp-" + randomTag(), -1};
    file.fd = ::open(file.tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file.fd >= 0) {
      set.files.push_back(std::move(file));
      return set.files.size() - 1;
    }
    if (errno != EEXIST) failOn(set, finalPath, errno);
  }
  failOn(set, finalPath, EEXIST);
}

int takeDescriptor(ReplacedOutputs& set, size_t index) {
  const int fd = set.files[index].fd;
  set.files[index].fd = -1;
  return fd;
}

std::string writableName(const ReplacedOutputs& set, size_t index) {
  const StagedOutput& file = set.files[index];
  if (file.fd < 0) return file.tempPath;
  const std::string name = "/proc/self/fd/" + std::to_string(file.fd);
  return ::access(name.c_str(), W_OK) == 0 ? name : file.tempPath;
}

void replaceOutputs(ReplacedOutputs& set) {
  for (StagedOutput& file : set.files) {
    if (file.fd >= 0 && ::close(file.fd) != 0) {
      file.fd = -1;
      failOn(set, file.finalPath, errno);
    }
    file.fd = -1;
  }
  const FolderLocks locks(set.files);
  std::vector<std::string> olds;
  try {
    for (const StagedOutput& file : set.files) olds.push_back(keepOld(set, file.finalPath));
  } catch (const Failure&) {
    restore(set, olds, 0);
    throw;
  }
  for (size_t i = 0; i < set.files.size(); ++i) {
    const StagedOutput& file = set.files[i];
    if (::rename(file.tempPath.c_str(), file.finalPath.c_str()) != 0) {
      const int err = errno;
      restore(set, olds, i);
      failOn(set, file.finalPath, err);
    }
  }
  set.replaced = true;
  for (const std::string& old : olds) {
    if (!old.empty()) ::unlink(old.c_str());
  }
}

}  // namespace hapsweep
