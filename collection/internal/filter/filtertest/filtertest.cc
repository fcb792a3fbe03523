/*
 * Runs a filter expression over small fixed sets of spans, log records and metrics and lists the
 * labels of those for which it is true. A Skipped function walks its item table through the shared
 * template, and the matching Eval function turns each item into telemetry data holding a single
 * record, wraps it in a KTL context and evaluates the expression there. The case tables pair YAML
 * sections with the labels expected from such a walk. Labels come out in item order, so
 * reordering, adding or relabelling an item means revisiting the lists of its case table.
 */
#include "collection/internal/filter/filtertest/filtertest.h"

#include "core/base/context.h"
#include "core/featuregate/registry.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::filter::filtertest {

namespace {

using pcommon::RawMap;

// Calls eval on the items in table order and keeps the label of each one that gives true. The
// first error ends the walk and replaces the labels gathered so far. K is deduced from the
// expression, so one body serves all three signals; eval itself must cope with a null expression.
template <class Item, class K, class Eval>
Result<std::vector<std::string>> Skipped(const std::vector<Item>& items, const expr::BoolExprPtr<K>& e, Eval eval) {
  std::vector<std::string> out;
  for (const Item& item : items) {
    Result<bool> r = eval(e, item);
    if (!r.ok()) return r.error();
    if (*r) out.push_back(item.label);
  }
  return out;
}

// Treats a value that cannot be converted as a mistake in the fixture: it goes to Fatal and does
// not come back as an evaluation error, which a caller could take for a result of the expression.
void MustFill(pcommon::Map m, const RawMap& raw) {
  if (Error err = m.FromRaw(raw)) Fatal("filtertest: " + err.Message());
}

}  // namespace

// Looks up the gate's present state before setting the new one; the other way round, was_ would
// hold the new value and the destructor would restore nothing. With no gate of that id, was_ stays
// false. The registry is shared by the whole process, so nested objects for one gate must end in
// reverse order of creation.
ScopedGate::ScopedGate(std::string id, bool enabled) : id_(std::move(id)) {
  featuregate::GlobalRegistry().VisitAll([&](const featuregate::Gate& g) {
    if (g.ID() == id_) was_ = g.IsEnabled();
  });
  if (Error err = featuregate::GlobalRegistry().Set(id_, enabled)) Fatal("filtertest: " + err.Message());
}

// A destructor has no way to return an error, so the result of Set is dropped here, while the
// constructor passes its own to Fatal.
ScopedGate::~ScopedGate() { featuregate::GlobalRegistry().Set(id_, was_).IgnoreError(); }

// The first map of an item is its attributes, the second its resource; both have the same type, so
// swapping them still compiles. The values cover the types Int, Double, Bool and text, and
// int64_t{200} keeps the status an Int. The item batch-internal has no service name, and quoted
// has a name containing double quotes and a backslash, to exercise escaping.
const std::vector<SpanItem>& SpanItems() {
  static const std::vector<SpanItem> items = {
      {"checkout-server", "GET /checkout", ptrace::SpanKindServer,
       RawMap{{"http.status_code", int64_t{200}}, {"region", "eu-west"}},
       RawMap{{"service.name", "checkout"}, {"host", "h1"}}, "io.lib.http", "1.2.0"},
      {"cart-client", "POST /cart", ptrace::SpanKindClient,
       RawMap{{"http.status_code", int64_t{500}}, {"region", "us-east"}, {"retry", true}},
       RawMap{{"service.name", "cart"}}, "io.lib.grpc", "2.0.0"},
      {"batch-internal", "process-batch", ptrace::SpanKindInternal, RawMap{{"ratio", 0.5}}, RawMap{{"host", "h2"}},
       "worker", ""},
      {"checkout-internal", "db.query", ptrace::SpanKindInternal, RawMap{{"db.system", "postgres"}},
       RawMap{{"service.name", "checkout"}}, "io.lib.sql", "1.0.0"},
      {"quoted", "say \"hi\" \\o/", ptrace::SpanKindProducer, RawMap{}, RawMap{{"service.name", "chat"}}, "", ""},
  };
  return items;
}

// The severity numbers follow the OpenTelemetry scale: debug is 5, info 9 and error 17, while
// unset has number 0 and an empty text. The cases with a minimum of 9 or 17 depend on these
// values. As with spans, attributes come before the resource.
const std::vector<LogItem>& LogItems() {
  static const std::vector<LogItem> items = {
      {"error", "connection refused", "ERROR", plog::SeverityNumberError, RawMap{{"component", "db"}},
       RawMap{{"service.name", "api"}}, "logger", "1.0"},
      {"info", "server started", "INFO", plog::SeverityNumberInfo, RawMap{{"component", "http"}},
       RawMap{{"service.name", "api"}}, "logger", "2.0"},
      {"unset", "heartbeat", "", plog::SeverityNumberUnspecified, RawMap{}, RawMap{{"host", "h3"}}, "", ""},
      {"debug", "cache miss", "DEBUG", plog::SeverityNumberDebug, RawMap{{"component", "cache"}, {"hits", int64_t{3}}},
       RawMap{{"service.name", "worker"}}, "cachelib", "0.1"},
  };
  return items;
}

// The cases for metrics select by name alone, so the names carry the differences: two share the
// prefix "http." and the ending "duration", and one ends in "usage".
const std::vector<MetricItem>& MetricItems() {
  static const std::vector<MetricItem> items = {
      {"server-duration", "http.server.duration", RawMap{{"service.name", "api"}}},
      {"client-duration", "http.client.duration", RawMap{{"service.name", "api"}}},
      {"cpu", "process.cpu.time", RawMap{{"host", "h1"}}},
      {"memory", "system.memory.usage", RawMap{}},
  };
  return items;
}

// An item is skipped when the include section does not match it or the exclude section does. With
// include SPAN_KIND_INTERNAL and exclude service checkout, include leaves batch-internal and
// checkout-internal, exclude drops the latter, and the other four labels are listed. All
// properties in a section must match together. Patterns match anywhere unless anchored, so "check"
// finds "checkout". Backslashes are doubled for C++ only, as single-quoted YAML keeps them: the
// pattern read is ^io\.lib\. with literal dots.
const std::vector<SkipCase>& SpanSkipCases() {
  static const std::vector<SkipCase> cases = {
      {"no sections", "{}", {}},
      {"include strict services", "include: {match_type: strict, services: [checkout]}",
       {"cart-client", "batch-internal", "quoted"}},
      {"exclude strict services", "exclude: {match_type: strict, services: [checkout]}",
       {"checkout-server", "checkout-internal"}},
      {"include regexp span names", "include: {match_type: regexp, span_names: ['^GET ', '^POST ']}",
       {"batch-internal", "checkout-internal", "quoted"}},
      {"include strict span kind, exclude service",
       "include: {match_type: strict, span_kinds: [SPAN_KIND_INTERNAL]}\n"
       "exclude: {match_type: strict, services: [checkout]}",
       {"checkout-server", "cart-client", "checkout-internal", "quoted"}},
      {"include regexp span kinds", "include: {match_type: regexp, span_kinds: ['SERVER|CLIENT']}",
       {"batch-internal", "checkout-internal", "quoted"}},
      {"include strict Int attribute", "include: {match_type: strict, attributes: [{key: http.status_code, value: 200}]}",
       {"cart-client", "batch-internal", "checkout-internal", "quoted"}},
      {"exclude strict Double never equals Int",
       "exclude: {match_type: strict, attributes: [{key: http.status_code, value: 200.0}]}",
       {},
       std::vector<std::string>{"checkout-server"},
       "KTL compares an Int attribute with the float literal 200.0 by number, so the bridge's condition "
       "attributes[\"http.status_code\"] == 200.0 is true for the Int 200"},
      {"include strict Double attribute", "include: {match_type: strict, attributes: [{key: ratio, value: 0.5}]}",
       {"checkout-server", "cart-client", "checkout-internal", "quoted"}},
      {"include strict Bool attribute", "include: {match_type: strict, attributes: [{key: retry, value: true}]}",
       {"checkout-server", "batch-internal", "checkout-internal", "quoted"}},
      {"include regexp Str attribute", "include: {match_type: regexp, attributes: [{key: region, value: '^eu-'}]}",
       {"cart-client", "batch-internal", "checkout-internal", "quoted"}},
      {"include strict two attributes",
       "include: {match_type: strict, attributes: [{key: region, value: us-east}, {key: retry, value: true}]}",
       {"checkout-server", "batch-internal", "checkout-internal", "quoted"}},
      {"include strict resource", "include: {match_type: strict, resources: [{key: host, value: h1}]}",
       {"cart-client", "batch-internal", "checkout-internal", "quoted"}},
      {"include strict library with version",
       "include: {match_type: strict, libraries: [{name: io.lib.http, version: 1.2.0}]}",
       {"cart-client", "batch-internal", "checkout-internal", "quoted"}},
      {"include strict library, other version",
       "include: {match_type: strict, libraries: [{name: io.lib.http, version: 1.2.1}]}",
       {"checkout-server", "cart-client", "batch-internal", "checkout-internal", "quoted"}},
      {"include regexp library with escapes", "include: {match_type: regexp, libraries: [{name: '^io\\.lib\\.'}]}",
       {"batch-internal", "quoted"}},
      {"include service and attribute",
       "include: {match_type: strict, services: [checkout], attributes: [{key: db.system, value: postgres}]}",
       {"checkout-server", "cart-client", "batch-internal", "quoted"}},
      {"include everything, exclude one service",
       "include: {match_type: regexp, span_names: ['.*']}\nexclude: {match_type: regexp, services: ['^cart$']}",
       {"cart-client"}},
      {"exclude strict name with quote and backslash", "exclude: {match_type: strict, span_names: ['say \"hi\" \\o/']}",
       {"quoted"}},
      {"exclude regexp name with quote", "exclude: {match_type: regexp, span_names: ['\"hi\"']}", {"quoted"}},
      {"regexp cache on", "exclude: {match_type: regexp, regexp: {cacheenabled: true}, services: [check]}",
       {"checkout-server", "checkout-internal"}},
  };
  return cases;
}

// A minimum of 9 as include keeps error (17) and info (9) and skips debug (5); unset is skipped
// too, unless match_undefined is true. In the case with a resource and a body, include leaves
// error and info, then '^server' matches "server started" and drops info. The cache case allows
// one entry against three different component values, so the answer must not depend on what the
// cache still holds.
const std::vector<SkipCase>& LogSkipCases() {
  static const std::vector<SkipCase> cases = {
      {"no sections", "{}", {}},
      {"include strict severity texts", "include: {match_type: strict, log_severity_texts: [ERROR, INFO]}",
       {"unset", "debug"}},
      {"include regexp bodies", "include: {match_type: regexp, log_bodies: ['refused|started']}", {"unset", "debug"}},
      {"exclude strict body", "exclude: {match_type: strict, log_bodies: [heartbeat]}", {"unset"}},
      {"include severity number", "include: {match_type: strict, log_severity_number: {min: 9}}",
       {"unset", "debug"}},
      {"include severity number with undefined",
       "include: {match_type: strict, log_severity_number: {min: 9, match_undefined: true}}", {"debug"}},
      {"exclude severity number", "exclude: {match_type: strict, log_severity_number: {min: 17}}", {"error"}},
      {"exclude strict attribute", "exclude: {match_type: strict, attributes: [{key: component, value: cache}]}",
       {"debug"}},
      {"exclude strict Int attribute", "exclude: {match_type: strict, attributes: [{key: hits, value: 3}]}",
       {"debug"}},
      {"include resource, exclude body",
       "include: {match_type: strict, resources: [{key: service.name, value: api}]}\n"
       "exclude: {match_type: regexp, log_bodies: ['^server']}",
       {"info", "unset", "debug"}},
      {"include strict library", "include: {match_type: strict, libraries: [{name: logger}]}", {"unset", "debug"}},
      {"include regexp library version", "include: {match_type: regexp, libraries: [{name: '.', version: '^1\\.'}]}",
       {"info", "unset", "debug"}},
      {"regexp cache on",
       "include: {match_type: regexp, regexp: {cacheenabled: true, cachemaxnumentries: 1}, "
       "attributes: [{key: component, value: '^(db|http)$'}]}",
       {"unset", "debug"}},
  };
  return cases;
}

// An include section without names sets no condition, so its case skips nothing. In the combined
// case '^http\.' leaves the two durations and the strict exclude then takes client-duration out,
// so only server-duration is kept. The cache limit of 2 is below the four names tested.
const std::vector<SkipCase>& MetricSkipCases() {
  static const std::vector<SkipCase> cases = {
      {"no sections", "{}", {}},
      {"include strict names", "include: {match_type: strict, metric_names: [process.cpu.time]}",
       {"server-duration", "client-duration", "memory"}},
      {"include regexp, exclude strict",
       "include: {match_type: regexp, metric_names: ['^http\\.']}\n"
       "exclude: {match_type: strict, metric_names: [http.client.duration]}",
       {"client-duration", "cpu", "memory"}},
      {"exclude regexp", "exclude: {match_type: regexp, metric_names: ['usage$']}", {"memory"}},
      {"include regexp with cache",
       "include: {match_type: regexp, regexp: {cacheenabled: true, cachemaxnumentries: 2}, metric_names: [duration]}",
       {"cpu", "memory"}},
      {"include without names", "include: {match_type: strict}", {}},
  };
  return cases;
}

// A null expression gives false before any data is built. Otherwise each call makes its own
// resource, scope and span, so nothing carries over from one item to the next.
Result<bool> EvalSpan(const expr::BoolExprPtr<ktlspan::TransformContext>& e, const SpanItem& item) {
  if (!e) return false;
  ptrace::Traces td = ptrace::NewTraces();
  ptrace::ResourceSpans rs = td.ResourceSpans().AppendEmpty();
  MustFill(rs.Resource().Attributes(), item.resource);
  ptrace::ScopeSpans ss = rs.ScopeSpans().AppendEmpty();
  ss.Scope().SetName(item.scope_name);
  ss.Scope().SetVersion(item.scope_version);
  ptrace::Span span = ss.Spans().AppendEmpty();
  span.SetName(item.name);
  span.SetKind(item.kind);
  MustFill(span.Attributes(), item.attributes);
  ktlspan::TransformContext* tctx = ktlspan::NewTransformContextPtr(rs, ss, span);
  Result<bool> r = e->Eval(Context::Background(), *tctx);
  // The result is held in r so that the context is closed after a failed evaluation as well as
  // after a successful one.
  tctx->Close();
  return r;
}

// Follows the same steps as EvalSpan. Severity text and number are set separately, as neither is
// derived from the other and the cases test each on its own.
Result<bool> EvalLog(const expr::BoolExprPtr<ktllog::TransformContext>& e, const LogItem& item) {
  if (!e) return false;
  plog::Logs ld = plog::NewLogs();
  plog::ResourceLogs rl = ld.ResourceLogs().AppendEmpty();
  MustFill(rl.Resource().Attributes(), item.resource);
  plog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
  sl.Scope().SetName(item.scope_name);
  sl.Scope().SetVersion(item.scope_version);
  plog::LogRecord lr = sl.LogRecords().AppendEmpty();
  // The body is a single value and not a map, so MustFill does not fit; a failed conversion is
  // handled the same way.
  if (Error err = lr.Body().FromRaw(item.body)) Fatal("filtertest: " + err.Message());
  lr.SetSeverityText(item.severity_text);
  lr.SetSeverityNumber(item.severity_number);
  MustFill(lr.Attributes(), item.attributes);
  ktllog::TransformContext* tctx = ktllog::NewTransformContextPtr(rl, sl, lr);
  Result<bool> r = e->Eval(Context::Background(), *tctx);
  tctx->Close();
  return r;
}

// Scope name and version stay unset because a MetricItem has none, so an expression on the scope
// would see the same for every item.
Result<bool> EvalMetric(const expr::BoolExprPtr<ktlmetric::TransformContext>& e, const MetricItem& item) {
  if (!e) return false;
  pmetric::Metrics md = pmetric::NewMetrics();
  pmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
  MustFill(rm.Resource().Attributes(), item.resource);
  pmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  pmetric::Metric m = sm.Metrics().AppendEmpty();
  m.SetName(item.name);
  // Every metric gets the same gauge with one point of value 1, which gives it a data type; the
  // items differ only in name and resource.
  m.SetEmptyGauge().DataPoints().AppendEmpty().SetIntValue(1);
  ktlmetric::TransformContext* tctx = ktlmetric::NewTransformContextPtr(rm, sm, m);
  Result<bool> r = e->Eval(Context::Background(), *tctx);
  tctx->Close();
  return r;
}

// For an expression that is true for service checkout this gives checkout-server, then
// checkout-internal.
Result<std::vector<std::string>> SkippedSpans(const expr::BoolExprPtr<ktlspan::TransformContext>& e) {
  return Skipped(SpanItems(), e, EvalSpan);
}

// A null expression gives an empty list and no error, since EvalLog answers false for each item.
Result<std::vector<std::string>> SkippedLogs(const expr::BoolExprPtr<ktllog::TransformContext>& e) {
  return Skipped(LogItems(), e, EvalLog);
}

Result<std::vector<std::string>> SkippedMetrics(const expr::BoolExprPtr<ktlmetric::TransformContext>& e) {
  return Skipped(MetricItems(), e, EvalMetric);
}

}  // namespace kes::filter::filtertest
