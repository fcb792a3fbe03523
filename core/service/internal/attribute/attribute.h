// The identifying attributes of a pipeline-graph node or an extension, and the node ID derived
// from them. The ID is an FNV-1a hash of the attributes in construction order, so requests for the
// same receiver (signal and component ID), exporter or connector (input signal, output signal and
// component ID) yield the same ID, while processors, capabilities and fan-out nodes differ per
// pipeline.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/component/identifiable.h"
#include "core/telemetryapi/attribute.h"
#include "core/pipeline/pipeline.h"

namespace kes::service::attribute {

class Attributes;

namespace internal {
// The attributes of text pairs in the order given (the order determines the ID).
Attributes Build(std::vector<telemetry::attribute::KeyValue> pairs);
}  // namespace internal

class Attributes {
 public:
  Attributes() = default;

  // The node ID: the 64-bit FNV-1a hash of "(key|value)" for every pair in construction order.
  int64_t ID() const { return id_; }
  // The attribute set (ordered by key).
  const telemetry::attribute::Set& Set() const { return set_; }

 private:
  friend Attributes internal::Build(std::vector<telemetry::attribute::KeyValue> pairs);
  Attributes(telemetry::attribute::Set set, int64_t id) : set_(std::move(set)), id_(id) {}

  telemetry::attribute::Set set_;
  int64_t id_ = 0;
};

Attributes Receiver(pipeline::Signal signal, const component::ID& id);
Attributes Processor(const pipeline::ID& pipeline_id, const component::ID& id);
Attributes Exporter(pipeline::Signal signal, const component::ID& id);
// expr_signal: the signal of the pipeline the connector exports from; rcvr_signal: the signal of
// the pipeline it feeds.
Attributes Connector(pipeline::Signal expr_signal, pipeline::Signal rcvr_signal, const component::ID& id);
Attributes Extension(const component::ID& id);
Attributes Capabilities(const pipeline::ID& pipeline_id);
Attributes Fanout(const pipeline::ID& pipeline_id);

}  // namespace kes::service::attribute
