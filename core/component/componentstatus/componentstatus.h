// Component status: the statuses a component instance goes through, the event that carries one
// change, the identity of the instance it is about, and the contracts through which events travel
// (Reporter, offered by the host a component is started with; Watcher, implemented by extensions
// that observe every accepted change).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/component/component.h"
#include "core/pdata/pcommon/map.h"
#include "core/pipeline/pipeline.h"

namespace kes::componentstatus {

enum Status : int32_t {
  StatusNone = 0,
  StatusStarting = 1,
  StatusOK = 2,
  StatusRecoverableError = 3,
  StatusPermanentError = 4,
  StatusFatalError = 5,
  StatusStopping = 6,
  StatusStopped = 7,
};

// "StatusNone", "StatusStarting", ...; any value outside 0 to 7 is "StatusNone".
std::string_view StatusString(Status s);
// True for the recoverable, permanent and fatal error statuses.
bool StatusIsError(Status s);

class Event;
using EventBuilderOption = std::function<void(Event&)>;

// One status change: created once, never changed after its options were applied, shared by all
// who receive it.
class Event {
 public:
  componentstatus::Status Status() const { return status_; }
  const Error& Err() const { return err_; }
  // The event's own attribute map (empty unless someone fills it).
  pcommon::Map Attributes() const { return attributes_.view(); }
  std::chrono::system_clock::time_point Timestamp() const { return timestamp_; }

 private:
  friend std::shared_ptr<const Event> NewEvent(componentstatus::Status, const std::vector<EventBuilderOption>&);
  friend EventBuilderOption WithError(Error err);
  Event() = default;

  pcommon::OwnedMap attributes_;
  componentstatus::Status status_ = StatusNone;
  Error err_;
  std::chrono::system_clock::time_point timestamp_;
};

using EventPtr = std::shared_ptr<const Event>;

EventPtr NewEvent(Status status, const std::vector<EventBuilderOption>& options = {});
EventBuilderOption WithError(Error err);
EventPtr NewRecoverableErrorEvent(const Error& err);
EventPtr NewPermanentErrorEvent(const Error& err);
EventPtr NewFatalErrorEvent(const Error& err);

class InstanceID;
using InstanceIDPtr = std::shared_ptr<const InstanceID>;

// One running component instance as the service sees it. Status tracking tells instances apart by
// the identity of the InstanceID object, not by its fields.
class InstanceID {
 public:
  const component::ID& ComponentID() const { return component_id_; }
  component::Kind Kind() const { return kind_; }
  // A new instance ID with the pipelines added; this one is left as it is.
  InstanceIDPtr WithPipelines(const std::vector<pipeline::ID>& pipelines) const;
  // Calls visitor for each pipeline in sorted order until it returns false.
  void AllPipelineIDs(const std::function<bool(const pipeline::ID&)>& visitor) const;

 private:
  friend InstanceIDPtr NewInstanceID(component::ID, component::Kind, const std::vector<pipeline::ID>&);
  InstanceID(component::ID id, component::Kind kind, std::string pipelines)
      : component_id_(std::move(id)), kind_(kind), pipeline_ids_(std::move(pipelines)) {}

  component::ID component_id_;
  component::Kind kind_;
  // The distinct pipeline-ID texts, sorted by byte value, each followed by one space.
  std::string pipeline_ids_;
};

InstanceIDPtr NewInstanceID(component::ID component_id, component::Kind kind,
                            const std::vector<pipeline::ID>& pipelines = {});

// Offered by a host to the component it starts, so that the component can report its status.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Report(const EventPtr& event) = 0;
};

// Implemented by extensions that want every accepted status change of every instance.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void ComponentStatusChanged(const InstanceIDPtr& source, const EventPtr& event) = 0;
};

// Reports the event through the host when it offers Reporter; otherwise the event is dropped.
void ReportStatus(const std::shared_ptr<component::Host>& host, const EventPtr& event);
void ReportStatus(component::Host* host, const EventPtr& event);

}  // namespace kes::componentstatus
