/*
 * Describes a node or extension as a list of key/value text pairs and hands it to one shared
 * builder, which hashes the list and stores it as an attribute set. Each of the node functions
 * fixes its own pairs and their order, starting with the component kind, so a receiver and an
 * exporter with the same signal and component ID still hash different texts. Adding, dropping or
 * reordering a pair in one of them therefore changes the IDs it yields.
 */
#include "core/service/internal/attribute/attribute.h"

#include "core/base/hash.h"
#include "core/component/componentattribute/keys.h"

namespace kes::service::attribute {

namespace {

namespace ta = telemetry::attribute;
namespace ca = ::kes::componentattribute;

void HashBytes(uint64_t& h, std::string_view s) { h = hash::Fnv1a64Add(h, s); }

ta::KeyValue Pair(std::string_view key, std::string_view value) {
  return ta::String(std::string(key), std::string(value));
}

}  // namespace

Attributes internal::Build(std::vector<ta::KeyValue> pairs) {
  uint64_t h = hash::kFnv64Offset;
  for (const auto& kv : pairs) {
    HashBytes(h, "(");
    HashBytes(h, kv.Key);
    HashBytes(h, "|");
    // A value that holds no string is hashed as empty text, so its pair contributes "(key|)".
    const auto* text = std::get_if<std::string>(&kv.Value.storage());
    HashBytes(h, text ? std::string_view(*text) : std::string_view());
    HashBytes(h, ")");
  }
  // The hash has to be complete here, because the pairs are moved away into a set ordered by key.
  // The cast to signed makes hashes from 2^63 upwards negative IDs.
  return Attributes(ta::NewSet(std::move(pairs)), static_cast<int64_t>(h));
}

Attributes Receiver(pipeline::Signal signal, const component::ID& id) {
  return internal::Build({Pair(ca::kComponentKind, "receiver"), Pair(ca::kSignal, signal.String()),
                          Pair(ca::kComponentID, id.String())});
}

Attributes Processor(const pipeline::ID& pipeline_id, const component::ID& id) {
  return internal::Build({Pair(ca::kComponentKind, "processor"), Pair(ca::kSignal, pipeline_id.Signal().String()),
                          Pair(ca::kPipelineID, pipeline_id.String()), Pair(ca::kComponentID, id.String())});
}

Attributes Exporter(pipeline::Signal signal, const component::ID& id) {
  return internal::Build({Pair(ca::kComponentKind, "exporter"), Pair(ca::kSignal, signal.String()),
                          Pair(ca::kComponentID, id.String())});
}

Attributes Connector(pipeline::Signal expr_signal, pipeline::Signal rcvr_signal, const component::ID& id) {
  return internal::Build({Pair(ca::kComponentKind, "connector"), Pair(ca::kSignal, expr_signal.String()),
                          Pair(ca::kSignalOutput, rcvr_signal.String()), Pair(ca::kComponentID, id.String())});
}

Attributes Extension(const component::ID& id) {
  return internal::Build({Pair(ca::kComponentKind, "extension"), Pair(ca::kComponentID, id.String())});
}

Attributes Capabilities(const pipeline::ID& pipeline_id) {
  return internal::Build({Pair(ca::kComponentKind, "capabilities"), Pair(ca::kPipelineID, pipeline_id.String())});
}

Attributes Fanout(const pipeline::ID& pipeline_id) {
  return internal::Build({Pair(ca::kComponentKind, "fanout"), Pair(ca::kPipelineID, pipeline_id.String())});
}

}  // namespace kes::service::attribute
