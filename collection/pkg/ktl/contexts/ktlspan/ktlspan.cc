#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"

#include "collection/pkg/ktl/contexts/internal/ctxspan/ctxspan.h"
#include "collection/pkg/ktl/contexts/internal/ctxspan/interim.h"
#include "core/base/pool.h"

namespace kes::ktl::ktlspan {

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
}  // namespace

TransformContext* TransformContext::Take() { return Pool::Get(); }

void TransformContext::Close() {
  resource_spans_ = ptrace::ResourceSpans();
  scope_spans_ = ptrace::ScopeSpans();
  span_ = ptrace::Span();
  cache_.Clear();
  Pool::Put(this);
}

Error TransformContext::MarshalLogObject(log::ObjectEncoder& enc) const {
  return Error();
}

Result<Parser> NewParser(const std::map<std::string, Factory<K>>& functions, component::TelemetrySettings settings,
                         const std::vector<Option>& options) {
  std::map<std::string, interim::PathTable<K>, std::less<>> tables;
  tables.emplace("span", &ctxspan::PathGetSetter<K>);
  auto parser = Parser::New(functions,
                            interim::Frame<K>(std::string(ctxspan::kName), std::string(ctxspan::kDocRef), &GetCache,
                                              std::move(tables)),
                            std::move(settings), WithOptions(options));
  if (!parser.ok()) return parser.error();
  return parser;
}

Option EnablePathContextNames() {
  return WithPathContextNames<K>({"span", "resource", "instrumentation_scope", "scope", "kescol"});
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

}  // namespace kes::ktl::ktlspan
