// The contract of every resource detector and of the registry that builds them.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/config/confighttp/client.h"
#include "core/log/logger.h"
#include "core/pdata/pcommon/generated_wrappers.h"
#include "core/processor/processor.h"

namespace kes::resourcedetectionprocessor::internal {

// The registered name of a detector ("env", "system", ...).
using DetectorType = std::string;

// The schema address of the semantic conventions that the detectors of hosts, clouds, containers
// and clusters follow.
inline constexpr std::string_view kSemConvSchemaURL = "https://kescol.dev/schemas/semconv/1.40.0";

// What one detection found: the attributes and the schema address they follow (empty when none).
struct Detected {
  pcommon::OwnedResource resource = pcommon::NewResource();
  std::string schema_url;
};

// One source of resource attributes. Detect honours the context's deadline and cancellation: the
// detection run waits for every call to return. A detector whose platform is absent returns an
// empty resource, unless it was built to fail on missing metadata.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual Result<Detected> Detect(const Context& ctx) = 0;
};

// The configuration section of one detector type, opaque to the framework: the detector's own
// configuration record, or empty for detectors without a section.
using DetectorConfig = std::any;

// Hands each detector type its configuration section.
class ResourceDetectorConfig {
 public:
  virtual ~ResourceDetectorConfig() = default;
  virtual DetectorConfig GetConfigFromType(const DetectorType& type) const = 0;
};

// Builds one detector from the processor's creation settings, the detector's section and the
// processor's fail_on_missing_metadata flag.
using DetectorFactory = std::function<Result<std::shared_ptr<Detector>>(
    const processor::Settings& set, const DetectorConfig& cfg, bool fail_on_missing_metadata)>;

// The section of type Cfg inside a detector's configuration, or Cfg's defaults when the section is
// empty or of another type.
template <class Cfg>
Cfg ConfigOf(const DetectorConfig& cfg, Cfg defaults = Cfg{}) {
  if (const Cfg* c = std::any_cast<Cfg>(&cfg)) return *c;
  return defaults;
}

// What a detector returns when its platform's metadata is absent: log_message logged at debug level
// (with the field error when there is a cause); then an empty resource, or with
// fail_on_missing_metadata "<platform> metadata unavailable: <cause>" (the cause "<platform>
// metadata is nil" when there is none).
Result<Detected> MetadataUnavailable(const log::Logger& logger, std::string_view log_message,
                                     std::string_view platform, const Error& cause, bool fail_on_missing_metadata);

// The HTTP client the processor builds at start travels to the detectors in the detection
// context. ClientFromContext fails with "no http.Client in context" when none is there.
Context ContextWithClient(const Context& ctx, std::shared_ptr<confighttp::Client> client);
Result<std::shared_ptr<confighttp::Client>> ClientFromContext(const Context& ctx);

}  // namespace kes::resourcedetectionprocessor::internal
