// A temporary directory that plays the root of a fake /proc and /sys in tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kes::memorylimiter::cgroups::testing {

class FakeTree {
 public:
  FakeTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kes-cgroups-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = tmpl;
  }
  ~FakeTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  const std::string& Root() const { return root_; }
  // The absolute path of rel (which starts with "/") inside the tree.
  std::string Path(std::string_view rel) const { return root_ + std::string(rel); }

  // Writes the file at rel, creating its directories.
  void Write(std::string_view rel, std::string_view content) const {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  void MkDir(std::string_view rel) const { std::filesystem::create_directories(Path(rel)); }

 private:
  std::string root_;
};

// A mount table line for a control-group mount.
inline std::string MountLine(int id, std::string_view root, std::string_view mount_point, std::string_view fs_type,
                             std::string_view super_options) {
  return std::to_string(id) + " 25 0:" + std::to_string(id) + " " + std::string(root) + " " + std::string(mount_point) +
         " rw,nosuid,nodev,noexec,relatime shared:" + std::to_string(id) + " - " + std::string(fs_type) + " " +
         std::string(fs_type) + " " + std::string(super_options) + "\n";
}

inline constexpr std::string_view kRootMount =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";

}  // namespace kes::memorylimiter::cgroups::testing
