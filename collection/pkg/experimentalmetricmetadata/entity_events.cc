/*
 * Writes entity events onto log records in one of two attribute layouts, chosen by a feature gate.
 * The event and detail objects are views of one record, so what their setters write is what the
 * list later moves out as a logs batch. The gate should keep one value while an event is built, or
 * the record ends up with keys of both layouts.
 */
#include "collection/pkg/experimentalmetricmetadata/entity_events.h"

#include "core/featuregate/registry.h"

namespace kes::experimentalmetricmetadata {
namespace {

bool Spec() { return UseEntityEventsSpecificationGate().IsEnabled(); }

// The map under key, created empty when the key is missing or holds something else.
pcommon::Map MapAt(pcommon::Map attrs, std::string_view key) {
  auto [v, ok] = attrs.Get(key);
  // Handing back the existing map lets repeated ID() or Attributes() calls add to it instead of
  // starting over.
  if (ok && v.Type() == pcommon::ValueType::Map) return v.Map();
  return attrs.PutEmptyMap(key);
}

// Registers the gate while the program initialises, so --feature-gates can switch it.
[[maybe_unused]] const featuregate::Gate& kRegistered = UseEntityEventsSpecificationGate();

}  // namespace

const featuregate::Gate& UseEntityEventsSpecificationGate() {
  // A function-local static registers the gate once, on the first call, even if another file's
  // initialiser calls this before kRegistered is set up.
  static const featuregate::Gate* gate = featuregate::GlobalRegistry().MustRegister(
      "pkg.experimentalmetricmetadata.useEntityEventsSpecification", featuregate::Stage::kAlpha,
      featuregate::WithRegisterDescription(
          "When enabled, emit entity events using the Kestrion entity events specification log record format."),
      featuregate::WithRegisterReferenceURL("https://github.com/kescol/kescol/issues/entity-events"),
      featuregate::WithRegisterFromVersion("v0.156.0"));
  return *gate;
}

pcommon::Map EntityEvent::ID() const { return MapAt(orig_.Attributes(), Spec() ? "entity.id" : "rizi.entity.id"); }

void EntityEvent::SetEventName(std::string_view spec_name, std::string_view old_name) const {
  if (Spec()) {
    orig_.SetEventName(spec_name);
  } else {
    orig_.Attributes().PutStr("rizi.entity.event.type", old_name);
  }
}

EntityStateDetails EntityEvent::SetEntityState() const {
  // The name goes on the record first; details set through the returned view then land on that
  // same record.
  SetEventName("entity.state", "entity_state");
  return EntityStateDetails(orig_);
}

EntityDeleteDetails EntityEvent::SetEntityDelete() const {
  SetEventName("entity.delete", "entity_delete");
  return EntityDeleteDetails(orig_);
}

void EntityStateDetails::SetEntityType(std::string_view type) const {
  orig_.Attributes().PutStr(Spec() ? "entity.type" : "rizi.entity.type", type);
}

pcommon::Map EntityStateDetails::Attributes() const {
  return MapAt(orig_.Attributes(), Spec() ? "entity.description" : "rizi.entity.attributes");
}

void EntityStateDetails::SetInterval(std::chrono::nanoseconds interval) const {
  if (Spec()) {
    // The cast truncates: 1500 ms is stored as 1 here and as 1500 in the older layout, and 900 ms
    // becomes 0 here.
    orig_.Attributes().PutInt("entity.report.interval", std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  } else {
    orig_.Attributes().PutInt("rizi.entity.interval", std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
  }
}

void EntityDeleteDetails::SetEntityType(std::string_view type) const {
  orig_.Attributes().PutStr(Spec() ? "entity.type" : "rizi.entity.type", type);
}

plog::Logs EntityEventsSlice::ConvertAndMoveToLogs() const {
  plog::Logs ld = plog::NewLogs();
  // Made whatever the number of events, so an empty list still gives one scope with no records.
  plog::ScopeLogs sl = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
  sl.Scope().Attributes().PutBool("rizi.entity.event_as_log", true);
  records_.MoveAndAppendTo(sl.LogRecords());
  return ld;
}

}  // namespace kes::experimentalmetricmetadata
