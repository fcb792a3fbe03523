/*
 * Turns the text of the mount table and the membership file into memory limits for control groups
 * version 1 and 2. The version 1 path joins the parsed lines of both files into a map of
 * controller directories, and the limit file is opened only when the quota is asked for. The
 * version 2 path maps a single group and then reads limits from its directory up to the mount
 * point. Both rely on Translate to turn a group path into a directory. Failures travel in Error or
 * Result, while an empty optional means that no limit applies.
 */
#include "core/internal/memorylimiter/cgroups/cgroups.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/internal/memorylimiter/cgroups/fileutil.h"

namespace kes::memorylimiter::cgroups {

namespace {

// Empty pieces are kept, so "" gives one empty string and "a,,b" gives three pieces. The version 2
// membership line depends on this: its empty controller list becomes the map key "".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Under(std::string_view root, std::string_view path) {
  if (root.empty()) return std::string(path);
  return JoinPath(root, path);
}

}  // namespace

std::string MountPointFormatInvalidError::Message() const {
  return "invalid format for MountPoint: " + text::Quote(line_);
}

std::string CgroupSubsysFormatInvalidError::Message() const {
  return "invalid format for CGroupSubsys: " + text::Quote(line_);
}

std::string PathNotExposedFromMountPointError::Message() const {
  return fmt::format("path {} is not a descendant of mount point root {} and cannot be exposed from {}",
                     text::Quote(path_), text::Quote(root_), text::Quote(mount_point_));
}

// The group path is first made relative to Root, then put below Path. With Root "/docker/abc" and
// Path "/sys/fs/cgroup/memory", "/docker/abc/x/y" becomes "x/y" and then
// "/sys/fs/cgroup/memory/x/y".
Result<std::string> MountPoint::Translate(std::string_view abs_path) const {
  std::string rel;
  if (Error err = RelPath(Root, abs_path, &rel)) return err;
  // The slash in "../" matters: a child directory whose name merely starts with two dots is still
  // inside Root.
  if (rel == ".." || rel.starts_with("../")) {
    return MakeError<PathNotExposedFromMountPointError>(Path, Root, std::string(abs_path));
  }
  return JoinPath(Path, rel);
}

Result<MountPoint> NewMountPointFromLine(std::string_view line) {
  std::vector<std::string> fields = Split(line, ' ');
  // Ten is the smallest valid count: six leading fields, the "-" separator and the three fields
  // after it.
  if (fields.size() < 10) return MakeError<MountPointFormatInvalidError>(std::string(line));
  MountPoint mp;
  if (Error err = ParseInt64(fields[0], &mp.MountID)) return err;
  if (Error err = ParseInt64(fields[1], &mp.ParentID)) return err;
  // The number of optional fields varies, so the separator is searched for from index 6, the first
  // place it can stand.
  for (size_t k = 6; k < fields.size(); ++k) {
    if (fields[k] != "-") continue;
    // Exactly three fields must follow the first "-". With one optional field it stands at index
    // 7, so the line must have 11 fields.
    if (fields.size() != k + 4) break;
    mp.DeviceID = std::move(fields[2]);
    mp.Root = std::move(fields[3]);
    mp.Path = std::move(fields[4]);
    mp.Options = Split(fields[5], ',');
    mp.OptionalFields.assign(std::make_move_iterator(fields.begin() + 6),
                             std::make_move_iterator(fields.begin() + static_cast<std::ptrdiff_t>(k)));
    mp.FSType = std::move(fields[k + 1]);
    mp.MountSource = std::move(fields[k + 2]);
    mp.SuperOptions = Split(fields[k + 3], ',');
    return mp;
  }
  return MakeError<MountPointFormatInvalidError>(std::string(line));
}

Error ParseMountInfo(std::string_view path, const std::function<Error(const MountPoint&)>& fn) {
  File f;
  if (Error err = File::Open(CleanPath(path), &f)) return err;
  return f.ForEachLine([&](std::string_view line) -> Error {
    auto mp = NewMountPointFromLine(line);
    if (!mp.ok()) return mp.error();
    return fn(*mp);
  });
}

Result<CGroupSubsys> NewCGroupSubsysFromLine(std::string_view line) {
  size_t a = line.find(':');
  // When the first colon is missing, b becomes npos as well, so the single check below covers both
  // colons.
  size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
  if (b == std::string_view::npos) return MakeError<CgroupSubsysFormatInvalidError>(std::string(line));
  CGroupSubsys s;
  if (Error err = ParseInt64(line.substr(0, a), &s.ID)) return err;
  s.Subsystems = Split(line.substr(a + 1, b - a - 1), ',');
  // Everything after the second colon belongs to the path, including further colons.
  s.Name = std::string(line.substr(b + 1));
  return s;
}

Result<std::map<std::string, CGroupSubsys>> ParseCGroupSubsystems(std::string_view path) {
  File f;
  if (Error err = File::Open(CleanPath(path), &f)) return err;
  std::map<std::string, CGroupSubsys> out;
  Error err = f.ForEachLine([&](std::string_view line) -> Error {
    auto s = NewCGroupSubsysFromLine(line);
    if (!s.ok()) return s.error();
    // A line that lists several controllers is stored once under each name, so "cpu,cpuacct" gives
    // two entries with the same path.
    for (const auto& name : s->Subsystems) out[name] = *s;
    return Error();
  });
  if (err) return err;
  return out;
}

Result<std::string> CGroup::ReadFirstLine(std::string_view name) const {
  File f;
  if (Error err = File::Open(JoinPath(path_, name), &f)) return err;
  std::string line;
  if (Error err = f.FirstLine(&line)) return err;
  return line;
}

Result<int64_t> CGroup::ReadInt(std::string_view name) const {
  auto line = ReadFirstLine(name);
  if (!line.ok()) return line.error();
  int64_t v = 0;
  // The line is not trimmed, so a trailing space makes the read fail.
  if (Error err = ParseInt64(*line, &v)) return err;
  return v;
}

Result<std::optional<int64_t>> CGroups::MemoryQuota() const {
  auto it = groups_.find(std::string(kMemoryController));
  if (it == groups_.end()) return std::optional<int64_t>();
  auto v = it->second.ReadInt(kCGroupV1MemoryLimitInBytes);
  if (!v.ok()) return v.error();
  // kUnlimitedMemorySize is positive and therefore comes back as an ordinary value, not as an
  // empty optional.
  if (*v <= 0) return std::optional<int64_t>();
  return std::optional<int64_t>(*v);
}

Result<CGroups> NewCGroups(std::string_view mount_info_path, std::string_view cgroup_path, std::string_view root) {
  auto subsystems = ParseCGroupSubsystems(cgroup_path);
  if (!subsystems.ok()) return subsystems.error();
  std::map<std::string, CGroup> groups;
  Error err = ParseMountInfo(mount_info_path, [&](const MountPoint& mp) -> Error {
    if (mp.FSType != "cgroup") return Error();
    // On a version 1 mount the super options name the controllers it serves. Options such as "rw"
    // normally match no membership entry and are passed over.
    for (const auto& opt : mp.SuperOptions) {
      auto sub = subsystems->find(opt);
      if (sub == subsystems->end()) continue;
      auto translated = mp.Translate(sub->second.Name);
      // One group outside its mount's root fails the whole call; version 2 falls back to the mount
      // point instead.
      if (!translated.ok()) return translated.error();
      // This looks at the path before root is put in front, so a fake tree is judged by the same
      // rule as a live system.
      if (translated->size() < 4 || !translated->starts_with("/sys")) continue;
      groups[opt] = CGroup(Under(root, *translated));
    }
    return Error();
  });
  if (err) return err;
  return CGroups(std::move(groups));
}

Result<bool> IsCGroupV2(std::string_view mount_info_path) {
  bool v2 = false;
  Error err = ParseMountInfo(mount_info_path, [&](const MountPoint& mp) -> Error {
    // The walk goes on after a match, so a malformed line further down still turns the answer into
    // an error.
    if (mp.FSType == "cgroup2" && mp.Path == kCGroupV2MountPoint) v2 = true;
    return Error();
  });
  if (err) return err;
  return v2;
}

Result<std::optional<int64_t>> MemoryQuotaV2(std::string_view dir, std::string_view file) {
  File f;
  if (Error err = File::Open(JoinPath(dir, file), &f)) {
    // Only a missing file counts as "no limit"; other failures to open it reach the caller.
    if (const auto* pe = errors::As<PathError>(err); pe != nullptr && pe->NotExist()) return std::optional<int64_t>();
    return err;
  }
  std::string line;
  if (Error err = f.FirstLine(&line)) return err;
  f = File();
  std::string_view v = TrimSpace(line);
  if (v == "max") return std::optional<int64_t>();
  int64_t limit = 0;
  // A 0 in the file is returned as a limit of 0, unlike in version 1.
  if (Error err = ParseInt64(v, &limit)) return err;
  return std::optional<int64_t>(limit);
}

Result<std::optional<int64_t>> MemoryQuotaV2OfProcess(std::string_view mount_info_path, std::string_view cgroup_path,
                                                      std::string_view root) {
  const std::string top(kCGroupV2MountPoint);
  // The directory of the process's own group, as seen under the mount point.
  std::string own = top;
  std::optional<MountPoint> mount;
  Error err = ParseMountInfo(mount_info_path, [&](const MountPoint& mp) -> Error {
    // The last matching line wins, since a later mount on the same point covers the earlier one.
    if (mp.FSType == "cgroup2" && mp.Path == kCGroupV2MountPoint) mount = mp;
    return Error();
  });
  if (err) return err;
  if (mount) {
    auto subsystems = ParseCGroupSubsystems(cgroup_path);
    if (!subsystems.ok()) return subsystems.error();
    // The version 2 line is "0::<path>": one empty controller name.
    auto it = subsystems->find("");
    if (it != subsystems->end() && it->second.ID == 0) {
      auto translated = mount->Translate(it->second.Name);
      // A failed translation is dropped on purpose: own then keeps the mount point.
      if (translated.ok()) own = *translated;
    }
  }
  std::optional<int64_t> smallest;
  for (std::string dir = own;;) {
    // root is added only for the read. dir itself stays unprefixed, so its length can be compared
    // with top below.
    auto quota = MemoryQuotaV2(Under(root, dir), kCGroupV2MemoryMax);
    if (!quota.ok()) return quota.error();
    if (*quota && (!smallest || **quota < *smallest)) smallest = *quota;
    // Tested after the read, so the mount point's own file is included. Comparing lengths is
    // enough because own is either top or a path below it: "/sys/fs/cgroup/a/b" leads to three
    // reads, the last at top.
    if (dir.size() <= top.size()) break;
    size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    if (dir.size() < top.size()) break;
  }
  return smallest;
}

}  // namespace kes::memorylimiter::cgroups
