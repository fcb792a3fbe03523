// Entity events: the state and the disappearance of long-lived entities (a host, Kubernetes
// objects), carried as log records with a fixed set of attributes. Two record formats exist; the
// gate pkg.experimentalmetricmetadata.useEntityEventsSpecification (alpha, off) switches from the
// older rizi.entity.* attributes to the entity.* attributes with the record's event name. The
// gate is read on every use.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/featuregate/gate.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/timestamp.h"
#include "core/pdata/plog/logs.h"

namespace kes::experimentalmetricmetadata {

const featuregate::Gate& UseEntityEventsSpecificationGate();

// The descriptive details of a state event: a view of its record.
class EntityStateDetails {
 public:
  explicit EntityStateDetails(plog::LogRecord r) : orig_(r) {}
  void SetEntityType(std::string_view type) const;
  // The descriptive attributes, created empty when missing.
  pcommon::Map Attributes() const;
  // Report interval: whole seconds (entity.report.interval) or whole milliseconds
  // (rizi.entity.interval), fractions dropped.
  void SetInterval(std::chrono::nanoseconds interval) const;

 private:
  plog::LogRecord orig_;
};

// The details of a delete event: a view of its record.
class EntityDeleteDetails {
 public:
  explicit EntityDeleteDetails(plog::LogRecord r) : orig_(r) {}
  void SetEntityType(std::string_view type) const;

 private:
  plog::LogRecord orig_;
};

// One event: a view of its log record.
class EntityEvent {
 public:
  explicit EntityEvent(plog::LogRecord r) : orig_(r) {}
  pcommon::Timestamp Timestamp() const { return orig_.Timestamp(); }
  void SetTimestamp(pcommon::Timestamp ts) const { orig_.SetTimestamp(ts); }
  // The identifying attributes, created empty when missing.
  pcommon::Map ID() const;
  EntityStateDetails SetEntityState() const;
  EntityDeleteDetails SetEntityDelete() const;

 private:
  // The specification name with the gate on, the older one under rizi.entity.event.type off.
  void SetEventName(std::string_view spec_name, std::string_view old_name) const;
  plog::LogRecord orig_;
};

// A list of events.
class EntityEventsSlice {
 public:
  int64_t Len() const { return records_.Len(); }
  EntityEvent At(int64_t i) const { return EntityEvent(records_.At(i)); }
  EntityEvent AppendEmpty() const { return EntityEvent(records_.AppendEmpty()); }
  // A new logs batch with one empty resource and one scope (attribute rizi.entity.event_as_log =
  // true) holding every event, moved in order; the list is empty afterwards.
  plog::Logs ConvertAndMoveToLogs() const;

 private:
  plog::OwnedLogRecordSlice records_ = plog::NewLogRecordSlice();
};

// Metadata changes of a resource, for exporters that accept them.
struct MetadataDelta {
  std::map<std::string, std::string> MetadataToAdd;
  std::map<std::string, std::string> MetadataToRemove;
  std::map<std::string, std::string> MetadataToUpdate;
};

using ResourceID = std::string;

struct MetadataUpdate {
  std::string ResourceIDKey;  // the attribute key that identifies the resource
  experimentalmetricmetadata::ResourceID ResourceID;
  MetadataDelta Delta;
};

class MetadataExporter {
 public:
  virtual ~MetadataExporter() = default;
  virtual Error ConsumeMetadata(const std::vector<MetadataUpdate>& updates) = 0;
};

}  // namespace kes::experimentalmetricmetadata
