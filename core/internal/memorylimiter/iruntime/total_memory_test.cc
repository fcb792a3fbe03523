/*
 * Runs the memory lookup against a fake /proc and /sys and once against the live machine. Each
 * fixture test gets its own temporary tree with a meminfo of 8 GiB; V2 and V1 then add the mount
 * table of one control-group version, and the test writes the membership and limit files it needs.
 * A result equal to kMachine therefore shows that the lookup fell back to meminfo, and a different
 * number shows that it came from a limit file.
 */
#include "core/internal/memorylimiter/iruntime/total_memory.h"

#include <gtest/gtest.h>

#include <string>

#include "core/internal/memorylimiter/cgroups/cgroups.h"
#include "core/internal/memorylimiter/cgroups/fake_tree_test_util.h"
#include "core/internal/memorylimiter/cgroups/fileutil.h"
#include "tools/testmain/status_matchers.h"

namespace kes::memorylimiter::iruntime {
namespace {

using cgroups::testing::FakeTree;
using cgroups::testing::kRootMount;
using cgroups::testing::MountLine;

// 8388608 kB * 1024, matching the MemTotal line that the tests write.
constexpr uint64_t kMachine = 8589934592;  // 8 GiB in the fake meminfo

class TotalMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Write("/proc/meminfo", "MemTotal:        8388608 kB\nMemFree:         1024 kB\n");
  }
  void V2(std::string_view group) {
    t_.Write("/proc/self/mountinfo",
             std::string(kRootMount) + MountLine(30, "/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate"));
    t_.Write("/proc/self/cgroup", "0::" + std::string(group) + "\n");
  }
  // A cgroup2 mount is present here too, but below a tmpfs at /sys/fs/cgroup. The tests using this
  // table expect the version 1 memory files to decide the answer.
  void V1(std::string_view memory_mount_point) {
    t_.Write("/proc/self/mountinfo",
             std::string(kRootMount) + MountLine(30, "/", "/sys/fs/cgroup", "tmpfs", "ro") +
                 MountLine(31, "/", "/sys/fs/cgroup/unified", "cgroup2", "rw") +
                 MountLine(32, "/", memory_mount_point, "cgroup", "rw,memory"));
  }
  FakeTree t_;
};

// Covers "max", a number with blanks around it, a missing file and a number so large that it
// counts as no limit.
TEST_F(TotalMemoryTest, V2Limits) {
  struct Case {
    const char* memory_max;  // null: no file
    uint64_t want;
  };
  const Case cases[] = {
      {"max\n", kMachine},
      {"  536870912 \n", 536870912},
      {nullptr, kMachine},
      {"9223372036854771712\n", kMachine},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, since a memory.max left by the case before would spoil the one
    // that needs the file to be absent.
    FakeTree t;
    t.Write("/proc/meminfo", "MemTotal:        8388608 kB\n");
    t.Write("/proc/self/mountinfo",
            std::string(kRootMount) + MountLine(30, "/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate"));
    t.Write("/proc/self/cgroup", "0::/\n");
    t.MkDir("/sys/fs/cgroup");
    if (c.memory_max != nullptr) t.Write("/sys/fs/cgroup/memory.max", c.memory_max);
    auto got = TotalMemoryUnder(t.Root());
    ASSERT_OK(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << (c.memory_max ? c.memory_max : "<none>");
  }
}

// An empty limit file is an error, unlike a missing one, which means no limit.
TEST_F(TotalMemoryTest, V2EmptyLimitFileFails) {
  V2("/");
  t_.Write("/sys/fs/cgroup/memory.max", "");
  auto got = TotalMemoryUnder(t_.Root());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(errors::Is(got.error(), cgroups::ErrUnexpectedEOF()));
}

// Only the group's own directory has a memory.max, so the answer of 1 GiB proves that the path
// from the membership file was followed.
TEST_F(TotalMemoryTest, V2OwnGroupPath) {
  V2("/system.slice/kescol.service");
  t_.Write("/sys/fs/cgroup/system.slice/kescol.service/memory.max", "1073741824\n");
  auto got = TotalMemoryUnder(t_.Root());
  ASSERT_OK(got) << got.error().Message();
  EXPECT_EQ(*got, 1073741824u);
}

TEST_F(TotalMemoryTest, V1Limits) {
  struct Case {
    const char* limit;
    uint64_t want;
  };
  const Case cases[] = {
      {"9223372036854771712\n", kMachine},
      {"2147483648\n", 2147483648},
  };
  // One tree serves both rounds because Write truncates, so each round replaces the limit file of
  // the last.
  for (const auto& c : cases) {
    V1("/sys/fs/cgroup/memory");
    t_.Write("/proc/self/cgroup", "9:memory:/kubepods/x\n0::/kubepods/x\n");
    t_.Write("/sys/fs/cgroup/memory/kubepods/x/memory.limit_in_bytes", c.limit);
    auto got = TotalMemoryUnder(t_.Root());
    ASSERT_OK(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.limit;
  }
}

TEST_F(TotalMemoryTest, V1WithoutUsableMemoryGroup) {
  // No memory controller in the membership file.
  V1("/sys/fs/cgroup/memory");
  t_.Write("/proc/self/cgroup", "3:cpu:/x\n");
  auto got = TotalMemoryUnder(t_.Root());
  ASSERT_OK(got) << got.error().Message();
  EXPECT_EQ(*got, kMachine);

  // The memory hierarchy mounted outside /sys.
  V1("/cgroup/memory");
  t_.Write("/proc/self/cgroup", "9:memory:/\n");
  t_.Write("/cgroup/memory/memory.limit_in_bytes", "1024\n");
  // The 1024-byte limit would be the answer if this mount were used; getting kMachine shows that
  // it is passed over.
  got = TotalMemoryUnder(t_.Root());
  ASSERT_OK(got) << got.error().Message();
  EXPECT_EQ(*got, kMachine);
}

// The mount shows only the hierarchy from /docker/a down, and the process sits in /docker/b, so
// its files cannot be reached through it. This has to fail and not fall back to the machine's
// memory.
TEST_F(TotalMemoryTest, V1GroupNotExposedFails) {
  t_.Write("/proc/self/mountinfo", std::string(kRootMount) + MountLine(32, "/docker/a", "/sys/fs/cgroup/memory",
                                                                        "cgroup", "rw,memory"));
  t_.Write("/proc/self/cgroup", "9:memory:/docker/b\n");
  auto got = TotalMemoryUnder(t_.Root());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(errors::As<cgroups::PathNotExposedFromMountPointError>(got.error()), nullptr);
}

// The second line lacks the "-" that separates the optional fields from the file system type.
TEST_F(TotalMemoryTest, MalformedMountTableFails) {
  t_.Write("/proc/self/mountinfo", std::string(kRootMount) + "36 35 98:0 /mnt1 /mnt2 rw,noatime ext3 /dev/root rw x\n");
  auto got = TotalMemoryUnder(t_.Root());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(errors::As<cgroups::MountPointFormatInvalidError>(got.error()), nullptr);
}

// With no memory.max the lookup needs meminfo, which SetUp wrote and this test removes.
TEST_F(TotalMemoryTest, MissingMeminfoFails) {
  V2("/");
  t_.MkDir("/sys/fs/cgroup");
  std::filesystem::remove(t_.Path("/proc/meminfo"));
  EXPECT_FALSE(TotalMemoryUnder(t_.Root()).ok());
}

// The real amounts depend on the machine, so only success and a value above zero can be checked.
TEST(TotalMemoryLiveTest, AnswersOnThisMachine) {
  auto got = TotalMemory();
  ASSERT_OK(got) << got.error().Message();
  EXPECT_GT(*got, 0u);
  auto machine = TotalPhysicalMemory();
  ASSERT_OK(machine) << machine.error().Message();
  EXPECT_GT(*machine, 0u);
}

}  // namespace
}  // namespace kes::memorylimiter::iruntime
