/*
 * Checks a file storage configuration before it is used. Validate first looks at the disk, then at
 * the numbers, and stops at the first failure, so one Error describes one problem.
 * ParseDirectoryPermissions serves twice: Validate uses it to reject bad text, and
 * LocalFileStorage::New uses the bits it returns to create the directories.
 */
#include "collection/extension/storage/filestorage/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/base/text.h"

namespace kes::filestorage {

namespace {

Error SysError(int errnum, std::string_view op, const std::string& path) {
  return Errorf("{} {}: {}", op, path, std::strerror(errnum));
}

Error CheckDirectory(const std::string& dir, bool create) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // errno is saved at once, because the string building below may overwrite it.
    const int e = errno;
    if (e == ENOENT) {
      // A missing directory passes here because LocalFileStorage::New creates it later under the
      // same option.
      if (create) return Error();
      return WithCause(
          "directory must exist: " + SysError(e, "stat", dir).Message() +
              ". You can enable the create_directory option to automatically create it",
          SysError(e, "stat", dir));
    }
    return WithCause("problem accessing configured directory: " + dir + ", err: " + SysError(e, "stat", dir).Message(),
                     SysError(e, "stat", dir));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("{} is not a directory", dir);
  return Error();
}

}  // namespace

std::vector<std::string> Config::Directories() const {
  std::vector<std::string> dirs{Directory};
  if (Compaction.OnStart || Compaction.OnRebound) dirs.push_back(Compaction.Directory);
  return dirs;
}

Result<uint32_t> ParseDirectoryPermissions(const std::string& text) {
  auto v = text::ParseInt<int32_t>(text, 8);
  if (!v.ok()) {
    static const Error err = NewError("directory_permissions value must be a valid octal representation");
    return err;
  }
  // A negative input such as -1 becomes 0xFFFFFFFF and fails the mask test below. 0700 gives 448
  // and passes; 1777 has a bit above 0777 and is refused.
  const auto bits = static_cast<uint32_t>(*v);
  if ((bits & ~uint32_t{0777}) != 0) {
    static const Error err = NewError("directory_permissions contain invalid bits for file access");
    return err;
  }
  return bits;
}

Error Config::Validate() const {
  for (const std::string& dir : Directories()) {
    if (Error err = CheckDirectory(dir, CreateDirectory)) return err;
  }
  if (Compaction.MaxTransactionSize < 0) {
    return NewError("max transaction size for compaction cannot be less than 0");
  }
  if (MaxSize < 0) return NewError("max size cannot be less than 0");
  if (MaxSize > 0 && Compaction.OnRebound) {
    // The thresholds are in MiB and MaxSize is in bytes: 100 MiB is 104857600, so a MaxSize of
    // 52428800 is refused, while an equal value passes.
    if (MaxSize < (Compaction.ReboundNeededThresholdMiB << 20)) {
      return NewError("compaction rebound needed threshold cannot be greater than max size");
    }
    if (MaxSize < (Compaction.ReboundTriggerThresholdMiB << 20)) {
      return NewError("compaction rebound trigger threshold cannot be greater than max size");
    }
  }
  if (Compaction.OnRebound && Compaction.CheckInterval <= std::chrono::nanoseconds::zero()) {
    return NewError("compaction check interval must be positive when rebound compaction is set");
  }
  if (CreateDirectory) {
    auto perm = ParseDirectoryPermissions(DirectoryPermissions);
    if (!perm.ok()) return perm.error();
  }
  return Error();
}

}  // namespace kes::filestorage
