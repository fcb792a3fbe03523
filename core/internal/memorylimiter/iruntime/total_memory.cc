/*
 * Finds how much memory the process may use by trying its control group first and the machine
 * second. TotalMemoryUnder picks the version 2 or version 1 reader from the mount table and falls
 * back to TotalPhysicalMemory when the group sets no usable limit. A failure while reading the
 * group is returned as it is and does not lead to the fallback.
 */
#include "core/internal/memorylimiter/iruntime/total_memory.h"

#include <optional>
#include <string>

#include "core/internal/memorylimiter/cgroups/cgroups.h"
#include "core/internal/memorylimiter/cgroups/fileutil.h"

namespace kes::memorylimiter::iruntime {

namespace {

// An empty root leaves the path untouched, which is how the live system is read.
std::string Under(std::string_view root, std::string_view path) {
  if (root.empty()) return std::string(path);
  return cgroups::JoinPath(root, path);
}

}  // namespace

Result<uint64_t> TotalPhysicalMemory(std::string_view root) {
  const std::string path = Under(root, "/proc/meminfo");
  cgroups::File f;
  if (Error err = cgroups::File::Open(path, &f)) return err;
  // ForEachLine stops only on an error, so this one marks a deliberate stop and is filtered out
  // below.
  static const Error kFound = NewError("found");
  std::optional<uint64_t> total;
  Error parse_err;
  Error err = f.ForEachLine([&](std::string_view line) -> Error {
    constexpr std::string_view kKey = "MemTotal:";
    if (!line.starts_with(kKey)) return Error();
    line.remove_prefix(kKey.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    uint64_t scale = 1;
    // The unit is optional: "8388608 kB" gives 8388608 * 1024 = 8589934592 bytes, while a bare
    // number is taken as bytes.
    if (line.ends_with(" kB")) {
      line.remove_suffix(3);
      scale = 1024;
    }
    int64_t v = 0;
    // The parser accepts a minus sign, so negative values are refused here before the cast to
    // unsigned would turn them into huge ones.
    if (Error e = cgroups::ParseInt64(line, &v); e || v < 0) {
      parse_err = e ? e : Errorf("invalid MemTotal in {}", path);
      return kFound;
    }
    total = static_cast<uint64_t>(v) * scale;
    return kFound;
  });
  // Looked at before err, because a bad value also ends the loop with kFound.
  if (parse_err) return parse_err;
  if (err && err != kFound) return err;
  if (!total) return Errorf("no MemTotal in {}", path);
  return *total;
}

Result<uint64_t> TotalMemoryUnder(std::string_view root) {
  const std::string mount_info = Under(root, cgroups::kProcSelfMountInfo);
  const std::string membership = Under(root, cgroups::kProcSelfCGroup);
  auto v2 = cgroups::IsCGroupV2(mount_info);
  if (!v2.ok()) return v2.error();
  std::optional<int64_t> limit;
  if (*v2) {
    auto quota = cgroups::MemoryQuotaV2OfProcess(mount_info, membership, root);
    if (!quota.ok()) return quota.error();
    limit = *quota;
  } else {
    auto groups = cgroups::NewCGroups(mount_info, membership, root);
    if (!groups.ok()) return groups.error();
    auto quota = groups->MemoryQuota();
    if (!quota.ok()) return quota.error();
    limit = *quota;
  }
  // A missing limit, a negative one and kUnlimitedMemorySize all mean that the group does not
  // bound the process.
  if (limit && *limit >= 0 && *limit != cgroups::kUnlimitedMemorySize) return static_cast<uint64_t>(*limit);
  return TotalPhysicalMemory(root);
}

Result<uint64_t> TotalMemory() { return TotalMemoryUnder(""); }

}  // namespace kes::memorylimiter::iruntime
