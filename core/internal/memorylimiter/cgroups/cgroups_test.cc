/*
 * Exercises the parsers, the path and number helpers and the limit lookup for both control group
 * versions. The parser tests pass in literal lines, while the lookup tests write a mount table, a
 * membership file and limit files into a FakeTree and hand its root to the code, so that paths
 * derived from the mount table land inside the tree. Two fixtures hold the common layouts, one
 * with a single cgroup2 mount and one hybrid. Their tests must write the membership file before
 * asking for a quota or the groups.
 */
#include "core/internal/memorylimiter/cgroups/cgroups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/internal/memorylimiter/cgroups/fake_tree_test_util.h"
#include "core/internal/memorylimiter/cgroups/fileutil.h"
#include "tools/testmain/status_matchers.h"

namespace kes::memorylimiter::cgroups {
namespace {

using testing::FakeTree;
using testing::kRootMount;
using testing::MountLine;

// Eleven fields with one optional field: the separator stands at index 7, and 7 + 4 matches the
// count.
TEST(MountPointTest, ParsesEveryField) {
  auto mp = NewMountPointFromLine("36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue");
  ASSERT_OK(mp) << mp.error().Message();
  EXPECT_EQ(mp->MountID, 36);
  EXPECT_EQ(mp->ParentID, 35);
  EXPECT_EQ(mp->DeviceID, "98:0");
  EXPECT_EQ(mp->Root, "/mnt1");
  EXPECT_EQ(mp->Path, "/mnt2");
  EXPECT_EQ(mp->Options, (std::vector<std::string>{"rw", "noatime"}));
  EXPECT_EQ(mp->OptionalFields, (std::vector<std::string>{"master:1"}));
  EXPECT_EQ(mp->FSType, "ext3");
  EXPECT_EQ(mp->MountSource, "/dev/root");
  EXPECT_EQ(mp->SuperOptions, (std::vector<std::string>{"rw", "errors=continue"}));
}

// The shortest valid form, ten fields with the separator at index 6, which leaves the range of
// optional fields empty.
TEST(MountPointTest, NoOptionalFields) {
  auto mp = NewMountPointFromLine("1 2 0:1 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate");
  ASSERT_OK(mp) << mp.error().Message();
  EXPECT_TRUE(mp->OptionalFields.empty());
  EXPECT_EQ(mp->FSType, "cgroup2");
  // Escape sequences stay as written.
  auto esc = NewMountPointFromLine("1 2 0:1 / /mnt\\040x rw - ext4 /dev/x rw");
  // The kernel writes a space in a path as \040, so splitting at single spaces cannot cut a path
  // in two.
  ASSERT_OK(esc);
  EXPECT_EQ(esc->Path, "/mnt\\040x");
}

// The format errors come from different checks. The first line has 12 fields where a separator at
// index 7 requires 11, the second has no separator, the third has only nine fields, and the empty
// line splits into one empty field. The last two lines are well formed but for an ID; the IDs are
// parsed before the separator is looked for, so a number error comes back.
TEST(MountPointTest, RefusesMalformedLines) {
  struct Case {
    const char* line;
    bool format_error;  // else a number parse error
  };
  const Case cases[] = {
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue extra", true},
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 x ext3 /dev/root rw,errors=continue", true},
      {"36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root", true},
      {"", true},
      {"x 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw", false},
      {"36 y 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw", false},
  };
  for (const auto& c : cases) {
    auto mp = NewMountPointFromLine(c.line);
    ASSERT_FALSE(mp.ok()) << c.line;
    const auto* fe = errors::As<MountPointFormatInvalidError>(mp.error());
    // As gives null for an error of another type, which is how the two kinds of failure are told
    // apart.
    EXPECT_EQ(fe != nullptr, c.format_error) << c.line << ": " << mp.error().Message();
    if (fe != nullptr) {
      EXPECT_EQ(mp.error().Message(), "invalid format for MountPoint: \"" + std::string(c.line) + "\"");
    }
  }
}

// The refused paths become ".." and "../../other/abc" relative to the root, one for each half of
// the check in Translate. The path with "/../" in the middle is accepted because it still ends up
// below the root once cleaned.
TEST(MountPointTest, Translate) {
  MountPoint mp;
  mp.Root = "/docker/abc";
  mp.Path = "/sys/fs/cgroup/memory";
  struct Case {
    const char* path;
    const char* want;  // null: not exposed
  };
  const Case cases[] = {
      {"/docker/abc", "/sys/fs/cgroup/memory"},
      {"/docker/abc/x/y", "/sys/fs/cgroup/memory/x/y"},
      {"/docker/abc/../abc/z", "/sys/fs/cgroup/memory/z"},
      {"/docker", nullptr},
      {"/other/abc", nullptr},
  };
  for (const auto& c : cases) {
    auto got = mp.Translate(c.path);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << c.path;
      ASSERT_NE(errors::As<PathNotExposedFromMountPointError>(got.error()), nullptr);
      EXPECT_EQ(got.error().Message(), "path \"" + std::string(c.path) +
                                           "\" is not a descendant of mount point root \"/docker/abc\" and cannot be "
                                           "exposed from \"/sys/fs/cgroup/memory\"");
    } else {
      ASSERT_OK(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // A relative group path cannot be related to an absolute root.
  EXPECT_FALSE(mp.Translate("relative").ok());
}

TEST(CGroupSubsysTest, ParsesLines) {
  auto v2 = NewCGroupSubsysFromLine("0::/user.slice");
  ASSERT_OK(v2);
  EXPECT_EQ(v2->ID, 0);
  // One empty name, not an empty list: the version 2 lookup finds its line under the key "".
  EXPECT_EQ(v2->Subsystems, (std::vector<std::string>{""}));
  EXPECT_EQ(v2->Name, "/user.slice");

  auto v1 = NewCGroupSubsysFromLine("4:cpu,cpuacct:/a:b");
  ASSERT_OK(v1);
  EXPECT_EQ(v1->ID, 4);
  EXPECT_EQ(v1->Subsystems, (std::vector<std::string>{"cpu", "cpuacct"}));
  // Only the first two colons separate fields, so the one inside the path survives.
  EXPECT_EQ(v1->Name, "/a:b");

  auto bad = NewCGroupSubsysFromLine("4:memory");
  ASSERT_FALSE(bad.ok());
  ASSERT_NE(errors::As<CgroupSubsysFormatInvalidError>(bad.error()), nullptr);
  EXPECT_EQ(bad.error().Message(), "invalid format for CGroupSubsys: \"4:memory\"");

  auto id = NewCGroupSubsysFromLine("x:memory:/");
  ASSERT_FALSE(id.ok());
  // All three parts are present here, so the failure comes from the number parser and not from the
  // format check.
  EXPECT_EQ(errors::As<CgroupSubsysFormatInvalidError>(id.error()), nullptr);
}

// Four lines give four keys: the two memory lines share one, the cpu line adds two, and the
// version 2 line adds the empty name. The last line has no newline and must still be read.
TEST(CGroupSubsysTest, ParsesFileLaterLineWins) {
  FakeTree t;
  t.Write("/cgroup", "4:memory:/first\r\n3:cpu,cpuacct:/c\n5:memory:/second\n0::/unified");
  auto m = ParseCGroupSubsystems(t.Path("/cgroup"));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ(m->at("memory").Name, "/second");
  EXPECT_EQ(m->at("memory").ID, 5);
  EXPECT_EQ(m->at("cpuacct").Name, "/c");
  EXPECT_EQ(m->at("").Name, "/unified");

  // A single malformed line fails the whole file; the good line before it is not returned.
  t.Write("/bad", "4:memory:/first\ngarbage\n");
  EXPECT_FALSE(ParseCGroupSubsystems(t.Path("/bad")).ok());
  auto missing = ParseCGroupSubsystems(t.Path("/missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + t.Path("/missing") + ": No such file or directory");
}

// The limit counts the newline: kMaxLineLength - 1 characters plus "\n" still pass, and one
// character more fails.
TEST(FileTest, LinesLongerThanTheLimitFail) {
  FakeTree t;
  t.Write("/ok", std::string(kMaxLineLength - 1, 'a') + "\n");
  t.Write("/long", std::string(kMaxLineLength, 'a') + "\n");
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{{"/ok", true}, {"/long", false}}) {
    File f;
    ASSERT_OK(File::Open(t.Path(name), &f));
    std::string line;
    Error err = f.FirstLine(&line);
    EXPECT_EQ(!err, ok) << name;
    if (!ok) {
      EXPECT_TRUE(errors::Is(err, ErrLineTooLong()));
    }
  }
}

// The rules that Translate and the directory joins build on. An absolute path cannot climb above
// "/", while a relative one keeps the ".." it cannot cancel: in "a/../../b" the first ".." removes
// "a" and the second stays.
TEST(PathTest, CleanJoinRel) {
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
  // Joining "." must give the directory itself, because RelPath answers "." when a group is the
  // root of its mount.
  EXPECT_EQ(JoinPath("/sys/fs/cgroup", "."), "/sys/fs/cgroup");
  std::string rel;
  ASSERT_OK(RelPath("/a/b", "/a/c/d", &rel));
  EXPECT_EQ(rel, "../c/d");
  // A base of "/" must not leave a leading slash in the result; this is the common case of a mount
  // whose root is "/".
  ASSERT_OK(RelPath("/", "/x", &rel));
  EXPECT_EQ(rel, "x");
  ASSERT_OK(RelPath("/x", "/x/", &rel));
  EXPECT_EQ(rel, ".");
}

// Both ends of the 64-bit range pass and one above the maximum fails rather than wrapping. Spaces
// and "max" are refused too, so MemoryQuotaV2 has to trim the line and test for "max" before it
// parses.
TEST(ParseInt64Test, Table) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"2147483648", true, 2147483648},
      {"-1", true, -1},
      {"+7", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"max", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    Error err = ParseInt64(c.in, &v);
    EXPECT_EQ(!err, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

// The type and the exact mount point must both match, so a cgroup2 mount one level deeper does not
// count as version 2.
TEST(CGroupsV2Test, Detection) {
  struct Case {
    std::string table;
    bool want;
  };
  const Case cases[] = {
      {std::string(kRootMount) + MountLine(30, "/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate"), true},
      // Hybrid layout: cgroup2 only at /sys/fs/cgroup/unified.
      {std::string(kRootMount) + MountLine(30, "/", "/sys/fs/cgroup", "tmpfs", "ro,mode=755") +
           MountLine(31, "/", "/sys/fs/cgroup/unified", "cgroup2", "rw,nsdelegate") +
           MountLine(32, "/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory"),
       false},
      {std::string(kRootMount), false},
  };
  for (const auto& c : cases) {
    FakeTree t;
    t.Write("/mountinfo", c.table);
    auto v2 = IsCGroupV2(t.Path("/mountinfo"));
    ASSERT_TRUE(v2.ok()) << v2.error().Message();
    EXPECT_EQ(*v2, c.want) << c.table;
  }
  FakeTree t;
  // The second line has 12 fields with the separator at index 7, where 11 are required. The valid
  // line before it does not save the result.
  t.Write("/mountinfo", std::string(kRootMount) + "1 2 3 4 5 6 7 - a b c d\n");
  auto bad = IsCGroupV2(t.Path("/mountinfo"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(errors::As<MountPointFormatInvalidError>(bad.error()), nullptr);
}

// A missing file and an empty one differ: the first means no limit, the second is an error.
// Whitespace around the number is accepted here, unlike in version 1.
TEST(CGroupsV2Test, MemoryQuotaFile) {
  struct Case {
    const char* content;  // null: no file
    bool ok;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"max\n", true, std::nullopt},
      {"  536870912 \t\n", true, 536870912},
      {nullptr, true, std::nullopt},
      {"", false, std::nullopt},
      {"lots\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeTree t;
    // The directory is made in every case, so with null content only the file itself is missing.
    t.MkDir("/g");
    if (c.content != nullptr) t.Write("/g/memory.max", c.content);
    auto q = MemoryQuotaV2(t.Path("/g"), "memory.max");
    ASSERT_EQ(q.ok(), c.ok) << (c.content ? c.content : "<none>");
    if (c.ok) {
      EXPECT_EQ(*q, c.want);
    }
  }
  FakeTree t;
  t.Write("/g/memory.max", "");
  auto empty = MemoryQuotaV2(t.Path("/g"), "memory.max");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(errors::Is(empty.error(), ErrUnexpectedEOF()));
}

// The mount root is "/", so a group path maps straight below /sys/fs/cgroup. Each test adds its
// membership line and the limit files it needs, and may replace the mount table.
class OwnGroupV2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Write("/proc/self/mountinfo",
             std::string(kRootMount) + MountLine(30, "/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate"));
  }
  Result<std::optional<int64_t>> Quota() {
    // The two /proc paths already point into the tree. The root is passed separately because the
    // /sys directories come from the mount table, which names them without it.
    return MemoryQuotaV2OfProcess(t_.Path("/proc/self/mountinfo"), t_.Path("/proc/self/cgroup"), t_.Root());
  }
  FakeTree t_;
};

// The walk reads the service, the slice and the mount point. The slice says "max" and the mount
// point has no file, so neither replaces the service's value.
TEST_F(OwnGroupV2Test, ReadsTheProcessGroup) {
  t_.Write("/proc/self/cgroup", "0::/system.slice/kescol.service\n");
  t_.Write("/sys/fs/cgroup/system.slice/kescol.service/memory.max", "268435456\n");
  t_.Write("/sys/fs/cgroup/system.slice/memory.max", "max\n");
  auto q = Quota();
  ASSERT_OK(q) << q.error().Message();
  EXPECT_EQ(*q, 268435456);
}

// The group itself has no limit, so the answer must come from a parent. The middle level holds the
// smaller of the two values, and reading on to the larger one above must not change it.
TEST_F(OwnGroupV2Test, ParentLimitBinds) {
  t_.Write("/proc/self/cgroup", "0::/kubepods/pod1/c1\n");
  t_.Write("/sys/fs/cgroup/kubepods/pod1/c1/memory.max", "max\n");
  t_.Write("/sys/fs/cgroup/kubepods/pod1/memory.max", "104857600\n");
  t_.Write("/sys/fs/cgroup/kubepods/memory.max", "209715200\n");
  auto q = Quota();
  ASSERT_OK(q) << q.error().Message();
  EXPECT_EQ(*q, 104857600);
}

// "/" relative to the mount root "/" is ".", so the group's directory is the mount point and the
// walk ends after one read.
TEST_F(OwnGroupV2Test, NamespacedRootReadsMountPoint) {
  // Inside a control-group namespace the process sees itself at "/".
  t_.Write("/proc/self/cgroup", "0::/\n");
  t_.Write("/sys/fs/cgroup/memory.max", "536870912\n");
  auto q = Quota();
  ASSERT_OK(q) << q.error().Message();
  EXPECT_EQ(*q, 536870912);
}

// Only directories exist, so every level reads as a missing file and the walk ends with an empty
// result, not an error.
TEST_F(OwnGroupV2Test, NoLimitAnywhere) {
  t_.Write("/proc/self/cgroup", "0::/user.slice/session-1.scope\n");
  t_.MkDir("/sys/fs/cgroup/user.slice/session-1.scope");
  auto q = Quota();
  ASSERT_OK(q) << q.error().Message();
  EXPECT_FALSE(q->has_value());
}

// Replaces the fixture's mount table with one whose root is a subgroup. "/other" becomes
// "../../other" relative to it, the translation fails, and only the mount point's file is read.
TEST_F(OwnGroupV2Test, GroupOutsideMountReadsMountPoint) {
  t_.Write("/proc/self/mountinfo",
           std::string(kRootMount) + MountLine(30, "/kubepods/pod1", "/sys/fs/cgroup", "cgroup2", "rw"));
  t_.Write("/proc/self/cgroup", "0::/other\n");
  t_.Write("/sys/fs/cgroup/memory.max", "4096\n");
  auto q = Quota();
  ASSERT_OK(q) << q.error().Message();
  EXPECT_EQ(*q, 4096);
}

// An empty limit file ends the walk with an error, even though the levels above it could still be
// read.
TEST_F(OwnGroupV2Test, EmptyLimitFileFails) {
  t_.Write("/proc/self/cgroup", "0::/a\n");
  t_.Write("/sys/fs/cgroup/a/memory.max", "");
  auto q = Quota();
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(errors::Is(q.error(), ErrUnexpectedEOF()));
}

// The hybrid layout: version 1 controllers below a tmpfs, with cgroup2 mounted beside them. cpu
// and cpuacct share one mount, and the memory mount's place and root can be chosen by the test.
class CGroupsV1Test : public ::testing::Test {
 protected:
  void WriteLayout(std::string_view memory_mount_point, std::string_view memory_root = "/") {
    t_.Write("/proc/self/mountinfo",
             std::string(kRootMount) + MountLine(30, "/", "/sys/fs/cgroup", "tmpfs", "ro,mode=755") +
                 MountLine(31, "/", "/sys/fs/cgroup/unified", "cgroup2", "rw,nsdelegate") +
                 MountLine(32, "/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") +
                 MountLine(33, memory_root, memory_mount_point, "cgroup", "rw,memory"));
  }
  Result<CGroups> Groups() {
    return NewCGroups(t_.Path("/proc/self/mountinfo"), t_.Path("/proc/self/cgroup"), t_.Root());
  }
  FakeTree t_;
};

TEST_F(CGroupsV1Test, MapsControllersAndReadsLimit) {
  WriteLayout("/sys/fs/cgroup/memory");
  t_.Write("/proc/self/cgroup", "12:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n0::/docker/abc\n");
  t_.Write("/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "2147483648\n");
  auto g = Groups();
  ASSERT_OK(g) << g.error().Message();
  // The membership file yields four names but only three groups: the empty version 2 name is no
  // option of a "cgroup" mount, and the cgroup2 mount is skipped by its type.
  EXPECT_EQ(g->Groups().size(), 3u);
  EXPECT_EQ(g->Groups().at("memory").Path(), t_.Path("/sys/fs/cgroup/memory/docker/abc"));
  EXPECT_EQ(g->Groups().at("cpuacct").Path(), t_.Path("/sys/fs/cgroup/cpu,cpuacct/docker/abc"));
  auto q = g->MemoryQuota();
  ASSERT_OK(q) << q.error().Message();
  EXPECT_EQ(*q, 2147483648);
}

// The "unlimited" value comes back as a number, while 0 and -1 give an empty optional.
TEST_F(CGroupsV1Test, QuotaValues) {
  struct Case {
    const char* content;
    bool ok;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"9223372036854771712\n", true, kUnlimitedMemorySize},
      {"0\n", true, std::nullopt},
      {"-1\n", true, std::nullopt},
      {"1024 \n", false, std::nullopt},  // read unchanged, no trimming
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    WriteLayout("/sys/fs/cgroup/memory");
    t_.Write("/proc/self/cgroup", "12:memory:/\n");
    t_.Write("/sys/fs/cgroup/memory/memory.limit_in_bytes", c.content);
    auto g = Groups();
    // Building the groups succeeds even with a bad limit file, since that file is first opened by
    // MemoryQuota.
    ASSERT_OK(g) << g.error().Message();
    auto q = g->MemoryQuota();
    ASSERT_EQ(q.ok(), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(*q, c.want) << c.content;
    }
  }
}

// The memory mount is present, but the process has no memory line, so the mount's "memory" option
// matches nothing and no group is made.
TEST_F(CGroupsV1Test, NoMemoryGroup) {
  WriteLayout("/sys/fs/cgroup/memory");
  t_.Write("/proc/self/cgroup", "3:cpu,cpuacct:/x\n");
  auto g = Groups();
  ASSERT_OK(g) << g.error().Message();
  auto q = g->MemoryQuota();
  ASSERT_OK(q);
  EXPECT_FALSE(q->has_value());
}

// The limit file exists and holds a valid number, so only the rule about paths below /sys can keep
// it out.
TEST_F(CGroupsV1Test, MountOutsideSysIgnored) {
  WriteLayout("/cgroup/memory");
  t_.Write("/proc/self/cgroup", "12:memory:/\n");
  t_.Write("/cgroup/memory/memory.limit_in_bytes", "1024\n");
  auto g = Groups();
  ASSERT_OK(g) << g.error().Message();
  EXPECT_EQ(g->Groups().count("memory"), 0u);
  auto q = g->MemoryQuota();
  ASSERT_OK(q);
  EXPECT_FALSE(q->has_value());
}

// "/docker/other" is "../other" relative to the mount root. Version 1 reports this as an error,
// where version 2 falls back to the mount point.
TEST_F(CGroupsV1Test, GroupNotBelowMountRootFails) {
  WriteLayout("/sys/fs/cgroup/memory", "/docker/abc");
  t_.Write("/proc/self/cgroup", "12:memory:/docker/other\n");
  auto g = Groups();
  ASSERT_FALSE(g.ok());
  EXPECT_NE(errors::As<PathNotExposedFromMountPointError>(g.error()), nullptr);
}

}  // namespace
}  // namespace kes::memorylimiter::cgroups
