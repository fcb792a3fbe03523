/*
 * Implements the record that statements and conditions over one span event run against.
 * NewPathParser maps each path prefix to getters and setters, most of them shared with the other
 * contexts, and adds `event_index` on top of the event's own paths. GetEventIndex backs that path,
 * so an absent or negative index shows up as a read error. BeforeEventsWrite and AfterEventsWrite
 * must bracket a write of the span's whole event list: the first copies the held event, the second
 * switches to that copy if the event left the list.
 */
#include "collection/pkg/ktl/contexts/ktlspanevent/ktlspanevent.h"

#include "collection/pkg/ktl/contexts/internal/ctxkescol/ctxkescol.h"
#include "collection/pkg/ktl/contexts/internal/ctxresource/ctxresource.h"
#include "collection/pkg/ktl/contexts/internal/ctxscope/ctxscope.h"
#include "collection/pkg/ktl/contexts/internal/ctxspan/ctxspan.h"
#include "collection/pkg/ktl/contexts/internal/ctxspanevent/ctxspanevent.h"
#include "collection/pkg/ktl/contexts/internal/logging/logging.h"

namespace kes::ktlspanevent {

using K = TransformContext;

Result<int64_t> TransformContext::GetEventIndex() const {
  if (!event_index_) return NewError("no 'event_index' property has been set");
  // The option stores the index unchecked, so the range is enforced here; 0 is valid, -1 is an
  // error.
  if (*event_index_ < 0) return NewError("found invalid value for 'event_index'");
  return *event_index_;
}

TransformContextOption WithEventIndex(int64_t index) {
  return [index](TransformContext& t) { t.event_index_ = index; };
}

namespace {
pcommon::Map GetCache(K& k) { return k.GetCache(); }

// The paths under "spanevent": `event_index`, else the event's own paths.
Result<ktl::GetSetter<K>> SpanEventGetSetterWithIndex(ktl::Path& path) {
  // Other names, unknown ones included, go to the event's own paths, which report the parse error.
  if (path.Name() != "event_index") return ctxspanevent::PathGetSetter<K>(path);
  return ktl::GetSetter<K>(ktl::StandardGetSetter<K>{
      [](const Context&, K& k) -> Result<ktl::Value> {
        // The index is looked up at evaluation, so a statement reading `event_index` parses even
        // if the records it later meets have none.
        auto i = k.GetEventIndex();
        if (!i.ok()) return i.error();
        return ktl::Value::Int(*i);
      },
      [](const Context&, K&, const ktl::Value&) -> Error {
        // Fails whatever the value is, nil included, and leaves the record untouched.
        return NewError("the 'event_index' path cannot be modified");
      }});
}
}  // namespace

ktl::PathExpressionParser<K> NewPathParser() {
  return ctxcommon::PathExpressionParser<K>(
      std::string(ctxspanevent::kName), std::string(ctxspanevent::kPathReference), GetCache,
      {{std::string(ctxresource::kName), ctxresource::PathGetSetter<K>},
       {std::string(ctxscope::kName), ctxscope::PathGetSetter<K>},
       {std::string(ctxscope::kLegacyName), ctxscope::PathGetSetter<K>},
       {std::string(ctxspan::kName), ctxspan::PathGetSetter<K>},
       {std::string(ctxspanevent::kName), SpanEventGetSetterWithIndex},
       {std::string(ctxkescol::kName), ctxkescol::PathGetSetter<K>}});
}

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<K>>& functions,
                         const component::TelemetrySettings& settings, const std::vector<ktl::Option<K>>& options) {
  return ctxcommon::NewParser<K>(functions, settings, NewPathParser(), ctxspan::ParseEnum, options);
}

ktl::Option<K> EnablePathContextNames() {
  // These are the six keys of the table in NewPathParser; keep the two lists in step.
  return ktl::WithPathContextNames<K>({std::string(ctxspanevent::kName), std::string(ctxspan::kName),
                                       std::string(ctxresource::kName), std::string(ctxscope::kLegacyName),
                                       std::string(ctxscope::kName), std::string(ctxkescol::kName)});
}

Error TransformContext::MarshalLogObject(log::ObjectEncoder& enc) const {
  // Errors are collected rather than returned at once, so one failing section does not keep the
  // later ones out of the entry.
  ktl::logging::JoinedErrors errs;
  errs.Add(enc.AddObject("resource", ktl::logging::Resource(GetResource())));
  errs.Add(enc.AddObject("scope", ktl::logging::InstrumentationScope(GetInstrumentationScope())));
  errs.Add(enc.AddObject("span", ktl::logging::Span(span_)));
  errs.Add(enc.AddObject("spanevent", ktl::logging::SpanEvent(span_event_)));
  errs.Add(enc.AddObject("cache", ktl::logging::Map(GetCache())));
  if (event_index_) enc.AddInt64("event_index", *event_index_);
  return errs.Take();
}

void TransformContext::BeforeEventsWrite() {
  if (span_event_.orig() == nullptr) return;
  // The copy has to be taken before the write, because afterwards the held event's storage may be
  // gone. If the record already reads a detached copy, that copy is what gets copied.
  pending_ = ptrace::NewSpanEventSlice();
  span_event_.CopyTo(pending_->AppendEmpty());
}

void TransformContext::AfterEventsWrite() {
  if (!pending_) return;
  bool kept = false;
  // Compares addresses, not contents: an equal event stored as a new object counts as gone, and
  // span_event_ itself is not read.
  for (const auto& r : *span_.Events().orig()) kept = kept || r.get() == span_event_.orig();
  if (!kept) {
    // The slice moves to its lasting owner first, then the view is taken from it. Any older
    // detached copy is released here.
    detached_ = std::move(pending_);
    span_event_ = detached_->At(0);
  }
  // A moved-from optional still holds a value, so the reset is needed to make the early return
  // above work next time.
  pending_.reset();
}

}  // namespace kes::ktlspanevent
