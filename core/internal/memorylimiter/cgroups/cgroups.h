// Control-group work of the memory limit detection: the process's mount table and group
// membership, the mapping of a group's path into the mounted control-group file system, and the
// memory limit files of control groups version 1 and 2.
//
// Every function that reads /proc or /sys takes its paths, and the functions that derive further
// paths from the mount table take a root directory that is put in front of them (empty on a live
// system), so tests can work on fake trees in temporary directories.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::memorylimiter::cgroups {

// The process's mount table.
inline constexpr std::string_view kProcSelfMountInfo = "/proc/self/mountinfo";
// The process's control-group membership.
inline constexpr std::string_view kProcSelfCGroup = "/proc/self/cgroup";
// The mount point that marks control groups version 2, and the root of their file system.
inline constexpr std::string_view kCGroupV2MountPoint = "/sys/fs/cgroup";
// The version 2 limit file.
inline constexpr std::string_view kCGroupV2MemoryMax = "memory.max";
// The version 1 limit file, in the group directory of the memory controller.
inline constexpr std::string_view kCGroupV1MemoryLimitInBytes = "memory.limit_in_bytes";
// The version 1 controller whose limit is read.
inline constexpr std::string_view kMemoryController = "memory";
// The version 1 value that means "no limit" (the largest multiple of 4096 below 2^63); treated
// the same under version 2.
inline constexpr int64_t kUnlimitedMemorySize = 9223372036854771712;

// "invalid format for MountPoint: \"<value>\""
class MountPointFormatInvalidError final : public ErrorNode {
 public:
  explicit MountPointFormatInvalidError(std::string line) : line_(std::move(line)) {}
  std::string Message() const override;
  const std::string& line() const { return line_; }

 private:
  std::string line_;
};

// "invalid format for CGroupSubsys: \"<value>\""
class CgroupSubsysFormatInvalidError final : public ErrorNode {
 public:
  explicit CgroupSubsysFormatInvalidError(std::string line) : line_(std::move(line)) {}
  std::string Message() const override;
  const std::string& line() const { return line_; }

 private:
  std::string line_;
};

// "path \"<value>\" is not a descendant of mount point root \"<value>\" and cannot be exposed from \"<value>\""
class PathNotExposedFromMountPointError final : public ErrorNode {
 public:
  PathNotExposedFromMountPointError(std::string mount_point, std::string root, std::string path)
      : mount_point_(std::move(mount_point)), root_(std::move(root)), path_(std::move(path)) {}
  std::string Message() const override;

 private:
  std::string mount_point_;
  std::string root_;
  std::string path_;
};

// One line of the mount table.
struct MountPoint {
  int64_t MountID = 0;
  int64_t ParentID = 0;
  std::string DeviceID;  // major:minor as written
  std::string Root;      // the root of the mount within its file system
  std::string Path;      // the mount point
  std::vector<std::string> Options;
  std::vector<std::string> OptionalFields;
  std::string FSType;
  std::string MountSource;
  std::vector<std::string> SuperOptions;

  // The path under the mount point at which the absolute path abs_path of the mounted file
  // system is seen; PathNotExposedFromMountPointError when abs_path lies outside Root.
  Result<std::string> Translate(std::string_view abs_path) const;
};

// Parses one mount table line: fields separated by single spaces, taken unchanged.
Result<MountPoint> NewMountPointFromLine(std::string_view line);

// Calls fn with every line of the mount table at path; the first error ends the walk.
Error ParseMountInfo(std::string_view path, const std::function<Error(const MountPoint&)>& fn);

// One line of the membership file.
struct CGroupSubsys {
  int64_t ID = 0;
  std::vector<std::string> Subsystems;
  std::string Name;
};

// Parses "id:controllers:path".
Result<CGroupSubsys> NewCGroupSubsysFromLine(std::string_view line);

// Controller name -> its membership line (a later line replaces an earlier one).
Result<std::map<std::string, CGroupSubsys>> ParseCGroupSubsystems(std::string_view path);

// The directory of one controller's group.
class CGroup {
 public:
  CGroup() = default;
  explicit CGroup(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  // The first line of the file in the group directory.
  Result<std::string> ReadFirstLine(std::string_view name) const;
  // The first line, unchanged, as a signed 64-bit decimal.
  Result<int64_t> ReadInt(std::string_view name) const;

 private:
  std::string path_;
};

// The groups of the process by controller name (control groups version 1).
class CGroups {
 public:
  CGroups() = default;
  explicit CGroups(std::map<std::string, CGroup> groups) : groups_(std::move(groups)) {}

  const std::map<std::string, CGroup>& Groups() const { return groups_; }

  // The limit of the memory controller's group: empty when there is no memory group or its
  // value is 0 or less.
  Result<std::optional<int64_t>> MemoryQuota() const;

 private:
  std::map<std::string, CGroup> groups_;
};

// Maps every controller of the membership file that a "cgroup" mount serves to the group's
// directory under that mount (only paths below /sys are kept); root is put in front of them.
Result<CGroups> NewCGroups(std::string_view mount_info_path, std::string_view cgroup_path, std::string_view root = "");

// Whether a "cgroup2" file system is mounted exactly at /sys/fs/cgroup.
Result<bool> IsCGroupV2(std::string_view mount_info_path);

// The limit in dir/file: empty when the file does not exist or says "max".
Result<std::optional<int64_t>> MemoryQuotaV2(std::string_view dir, std::string_view file);

// The version 2 memory limit of the process's own group: the group path from the membership
// file is mapped through the cgroup2 mount at /sys/fs/cgroup, and the smallest limit found in
// that directory or any of its parents up to the mount point is the answer (a parent's limit
// binds its children too). Without a group line, or when the group lies outside the mount, only
// the mount point's own file is read. root is put in front of the directories read.
Result<std::optional<int64_t>> MemoryQuotaV2OfProcess(std::string_view mount_info_path, std::string_view cgroup_path,
                                                      std::string_view root = "");

}  // namespace kes::memorylimiter::cgroups
