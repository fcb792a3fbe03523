// The resource of the collector's own telemetry as the SDK providers carry it: the attributes that
// describe the entity producing the telemetry and the schema address they follow. Immutable once
// made; copies are cheap enough for the few places that hold one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/telemetryapi/attribute.h"

namespace kes::sdkresource {

class Resource {
 public:
  Resource() = default;
  explicit Resource(telemetry::attribute::Set attrs, std::string schema_url = "")
      : attrs_(std::move(attrs)), schema_url_(std::move(schema_url)) {}

  const telemetry::attribute::Set& Attributes() const { return attrs_; }
  const std::string& SchemaURL() const { return schema_url_; }
  bool Empty() const { return attrs_.Len() == 0 && schema_url_.empty(); }

  friend bool operator==(const Resource&, const Resource&) = default;

 private:
  telemetry::attribute::Set attrs_;
  std::string schema_url_;
};

// The instrumentation scope that a meter, tracer or logger records under.
struct InstrumentationScope {
  std::string name;
  std::string version;
  std::string schema_url;
  telemetry::attribute::Set attributes;
  friend bool operator==(const InstrumentationScope&, const InstrumentationScope&) = default;
};

// A resource of the attributes (deduplicated by key, the last entry winning; sorted by key).
Resource New(std::vector<telemetry::attribute::KeyValue> attrs, std::string schema_url = "");

// base with every attribute of over added or replacing base's. The schema address is the one that
// is set; two different addresses fail with "conflicting Schema URL: <a> and <b>".
Result<Resource> Merge(const Resource& base, const Resource& over);

// The detector names Detect knows: "container", "host", "process", "service".
bool KnownDetector(std::string_view name);

// Runs the named detectors in order and merges their attributes, a later detector's value winning
// for the same key. The detected resource has no schema address. An unknown name fails with
// "unknown resource detector: <name>"; a detector that finds nothing adds nothing.
Result<Resource> Detect(const Context& ctx, const std::vector<std::string>& detectors);

// A new random (version 4) UUID in its 36-character lower-case form; fails when the system's
// random source does.
Result<std::string> NewUUIDv4();

}  // namespace kes::sdkresource
