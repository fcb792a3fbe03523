#include "collection/pkg/ktl/contexts/ktlspanevent/ktlspanevent.h"

#include "collection/pkg/ktl/contexts/internal/ctxspan/ctxspan.h"
#include "collection/pkg/ktl/contexts/internal/ctxspan/interim.h"
#include "collection/pkg/ktl/contexts/internal/ctxspanevent/ctxspanevent.h"
#include "core/base/pool.h"

namespace kes::ktl::ktlspanevent {

namespace {
using K = TransformContext;
using Pool = ThreadLocalPool<TransformContext>;

pcommon::Map GetCache(K& k) { return k.GetCache(); }

// The enumeration parser first, so that the caller's options may replace it.
std::vector<Option> WithOptions(const std::vector<Option>& options) {
  std::vector<Option> all{WithEnumParser<K>(&ctxspan::ParseEnum)};
  all.insert(all.end(), options.begin(), options.end());
  return all;
}

// The paths under "spanevent": the event index, else the event's own paths.
Result<GetSetter<K>> SpanEventGetSetterWithIndex(Path* path) {
  if (path == nullptr || path->Name() != "event_index") return ctxspanevent::PathGetSetter<K>(path);
  return GetSetter<K>(StandardGetSetter<K>{
      [](const Context&, K& k) -> Result<Value> {
        auto i = k.GetEventIndex();
        if (!i.ok()) return i.error();
        return Value::Int(*i);
      },
      [](const Context&, K&, const Value&) -> Error { return NewError("the 'event_index' path cannot be modified"); }});
}
}  // namespace

TransformContext* TransformContext::Take() { return Pool::Get(); }

Result<int64_t> TransformContext::GetEventIndex() const {
  if (!event_index_) return NewError("no 'event_index' property has been set");
  if (*event_index_ < 0) return NewError("found invalid value for 'event_index'");
  return *event_index_;
}

void TransformContext::Close() {
  resource_spans_ = ptrace::ResourceSpans();
  scope_spans_ = ptrace::ScopeSpans();
  span_ = ptrace::Span();
  span_event_ = ptrace::SpanEvent();
  event_index_.reset();
  cache_.Clear();
  Pool::Put(this);
}

Error TransformContext::MarshalLogObject(log::ObjectEncoder& enc) const {
  if (event_index_) enc.AddInt64("event_index", *event_index_);
  return Error();
}

Result<Parser> NewParser(const std::map<std::string, Factory<K>>& functions, component::TelemetrySettings settings,
                         const std::vector<Option>& options) {
  std::map<std::string, interim::PathTable<K>, std::less<>> tables;
  tables.emplace("span", &ctxspan::PathGetSetter<K>);
  tables.emplace("spanevent", &SpanEventGetSetterWithIndex);
  return Parser::New(functions,
                     interim::Frame<K>(std::string(ctxspanevent::kName), std::string(ctxspanevent::kDocRef), &GetCache,
                                       std::move(tables)),
                     std::move(settings), WithOptions(options));
}

Option EnablePathContextNames() {
  return WithPathContextNames<K>({"spanevent", "span", "resource", "instrumentation_scope", "scope", "kescol"});
}

StatementSequence<K> NewStatementSequence(const std::vector<Statement<K>>& statements,
                                          component::TelemetrySettings settings,
                                          const std::vector<StatementSequenceOption>& options) {
  return ktl::NewStatementSequence<K>(statements, std::move(settings), options);
}

ConditionSequence<K> NewConditionSequence(const std::vector<Condition<K>>& conditions,
                                          component::TelemetrySettings settings,
                                          const std::vector<ConditionSequenceOption>& options) {
  return ktl::NewConditionSequence<K>(conditions, std::move(settings), options);
}

}  // namespace kes::ktl::ktlspanevent
