/*
 * Exercises the detector on real files in temporary directories. The table test pairs file
 * contents with the expected attributes and the number of warnings, read from an observing logger.
 * A second test checks that one overlong line fails the whole detection.
 */
#include "collection/processor/resourcedetectionprocessor/internal/dynatrace/dynatrace_detector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "collection/processor/resourcedetectionprocessor/internal/detectortest/detectortest.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor::internal::dynatrace {
namespace {

using Attrs = std::map<std::string, std::string>;

// A fresh directory, holding the enrichment file when contents are given.
class Directory {
 public:
  // A null pointer means no file at all, which differs from an empty file.
  explicit Directory(const std::string* contents) {
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kes_dynatrace_XXXXXX";
    path_ = ::mkdtemp(tmpl);
    // The temporary stream closes at the end of the statement, so the contents are on disk before
    // a detector opens the file.
    if (contents != nullptr) std::ofstream(path_ + "/dt_host_metadata.properties", std::ios::binary) << *contents;
  }
  ~Directory() {
    // rmdir removes empty directories only, hence the file goes first. Where no file was written,
    // this call fails without effect.
    std::remove((path_ + "/dt_host_metadata.properties").c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(DynatraceDetectorTest, File) {
  struct Case {
    std::string name;
    std::optional<std::string> contents;
    Attrs want;
    size_t want_warnings;
  };
  // In the last case "nothing" and the empty line give the two warnings; "os.type" is well formed
  // and skipped silently, and the second dt.smartscape.host replaces the first.
  const Case cases[] = {
      {"no file", std::nullopt, {}, 0},
      {"plain", std::string("host.name=web-1\n"), {{"host.name", "web-1"}}, 0},
      {"blank around the key is no key", std::string("host.name = web-1\n"), {}, 0},
      {"value trimmed", std::string("host.name=  web-1  \r\n"), {{"host.name", "web-1"}}, 0},
      {"only blanks", std::string("host.name=   "), {{"host.name", ""}}, 0},
      {"further equals", std::string("dt.entity.host=HOST-0123=x\n"), {{"dt.entity.host", "HOST-0123=x"}}, 0},
      {"others skipped, malformed warned",
       std::string("os.type=linux\nnothing\n\ndt.smartscape.host=s1\ndt.smartscape.host=s2\n"),
       {{"dt.smartscape.host", "s2"}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Directory dir(c.contents ? &*c.contents : nullptr);
    auto [core, logs] = log::NewObserver(log::Level::kWarn);
    auto got = NewDetectorIn(log::Logger(core), dir.path())->Detect(Context());
    // Malformed lines must not turn into an error, so success is required in each case.
    ASSERT_OK(got);
    EXPECT_EQ(detectortest::Attrs(got->resource), c.want);
    EXPECT_EQ(got->schema_url, "");
    EXPECT_EQ(logs->FilterMessage("Skipping line as it does not match the expected format of '<key>=<value>").size(),
              c.want_warnings);
  }
}

TEST(DynatraceDetectorTest, OverlongLineFails) {
  // The second line has 10 + 71680 = 71690 bytes, over the limit of 65536. The valid first line
  // does not save the detection.
  const std::string contents = "host.name=web-1\nhost.name=" + std::string(70 * 1024, 'x') + "\n";
  Directory dir(&contents);
  auto got = NewDetectorIn(log::Logger(), dir.path())->Detect(Context());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), dir.path() + "/dt_host_metadata.properties: a line longer than 65536 bytes");
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor::internal::dynatrace
