/*
 * Reads the host enrichment file line by line and copies three known keys into a resource. Detect
 * opens the file anew on each call, so a file that appears later is picked up by the next
 * detection. An error discards what was read before it, while a malformed line costs a warning and
 * the reading goes on.
 */
#include "collection/processor/resourcedetectionprocessor/internal/dynatrace/dynatrace_detector.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "core/log/field.h"

namespace kes::resourcedetectionprocessor::internal::dynatrace {

namespace {

// A line of exactly 65536 bytes still passes. The count includes a trailing carriage return, since
// the check comes before its removal.
constexpr size_t kMaxLine = 64 * 1024;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

class DynatraceDetector final : public Detector {
 public:
  DynatraceDetector(log::Logger logger, std::string directory)
      : logger_(std::move(logger)), path_(std::move(directory) + "/dt_host_metadata.properties") {}

  Result<Detected> Detect(const Context&) override {
    Detected out;
    // The resource is passed by value but shares its attributes with out, so the values written
    // there reach the caller.
    if (Error err = ReadPropertiesFile(out.resource)) return err;
    return out;
  }

 private:
  // Fills res from the file; a missing file leaves it empty. Fails when the file cannot be opened
  // for another reason, or at a line over 64 KiB or a read error.
  Error ReadPropertiesFile(pcommon::Resource res) const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      // errno still holds the reason of the failed open here; another library call in between
      // could change it.
      if (errno == ENOENT) return Error();
      return Errorf("open {}: {}", path_, std::strerror(errno));
    }
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > kMaxLine) return Errorf("{}: a line longer than {} bytes", path_, kMaxLine);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The first "=" splits the line, so "dt.entity.host=HOST-0123=x" keeps "HOST-0123=x" as its
      // value. An empty line has no "=" and is warned about too.
      const size_t eq = line.find('=');
      if (eq == std::string::npos) {
        logger_.Warn("Skipping line as it does not match the expected format of '<key>=<value>",
                     log::String("line", line));
        continue;
      }
      const std::string_view key = std::string_view(line).substr(0, eq);
      const std::string_view value = std::string_view(line).substr(eq + 1);
      // Tested before trimming: "host.name=" is skipped, but "host.name=   " stores an empty text.
      if (key.empty() || value.empty()) continue;
      // The key is compared untrimmed, so "host.name = web-1" is passed over without a warning.
      if (key != "dt.entity.host" && key != "host.name" && key != "dt.smartscape.host") continue;
      res.Attributes().PutStr(key, Trim(value));
    }
    // The loop also ends at the normal end of file; badbit tells a real read error from that.
    if (in.bad()) return Errorf("read {}: {}", path_, std::strerror(errno));
    return Error();
  }

  const log::Logger logger_;
  const std::string path_;
};

}  // namespace

std::shared_ptr<Detector> NewDetectorIn(const log::Logger& logger, std::string directory) {
  return std::make_shared<DynatraceDetector>(logger, std::move(directory));
}

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig&, bool) {
  return NewDetectorIn(set.Logger, std::string(kEnrichmentDirectory));
}

}  // namespace kes::resourcedetectionprocessor::internal::dynatrace
