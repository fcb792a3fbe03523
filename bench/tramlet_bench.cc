// The log pipeline on access-log lines: newline splitting, a regular-expression parser built on the
// parser helper (RE2 named groups into attributes, a strptime timestamp, a severity from the status
// code, an `if` condition), the operator pipeline, the batching emitter and the conversion into log
// records; beside a bare loop doing the same RE2 match, time parse and record build by hand.
// Both report lines per second (items_per_second).
#include <benchmark/benchmark.h>

#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "collection/internal/coreinternal/textutils/encoding.h"
#include "collection/internal/coreinternal/timeutils/timeutils.h"
#include "collection/pkg/tramlet/adapter/converter.h"
#include "collection/pkg/tramlet/entry/field.h"
#include "collection/pkg/tramlet/operator/helper/emitter.h"
#include "collection/pkg/tramlet/operator/helper/parser.h"
#include "collection/pkg/tramlet/pipeline/directed_pipeline.h"
#include "collection/pkg/tramlet/split/split.h"
#include "core/log/logger.h"
#include "core/pdata/plog/logs.h"

namespace {

namespace tl = kes::tramlet;

constexpr int kLines = 10000;
// Eight named groups, which become attribute names: host, user, time, method, path, proto, status
// and size. BuildChain reads "time" and "status" back by these names and BM_BareLoop compares
// against them, so renaming a group here means changing both. The second field, "-" in the input,
// is matched but not captured. The anchors make the pattern cover a whole line without its
// newline.
const char* const kPattern =
    R"re(^(?P<host>\S+) \S+ (?P<user>\S+) \[(?P<time>[^\]]+)\] "(?P<method>\S+) (?P<path>\S+) (?P<proto>[^"]+)" )re"
    R"re((?P<status>\d{3}) (?P<size>\d+)$)re";
// Fits the text between the brackets, such as 10/Oct/2024:13:17:17 -0700. Both benchmarks parse
// with it, so their time work stays comparable.
const char* const kTimeLayout = "%d/%b/%Y:%H:%M:%S %z";

std::string Lines() {
  std::string out;
  const char* paths[] = {"/index.html", "/api/v1/items?id=42", "/static/app.js", "/login"};
  const int statuses[] = {200, 200, 304, 404, 500};
  for (int i = 0; i < kLines; ++i) {
    out += "10.0." + std::to_string(i % 250) + "." + std::to_string(i % 7) + " - user" + std::to_string(i % 13) +
           " [10/Oct/2024:13:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 49) + " -0700] \"GET " +
           paths[i % 4] + " HTTP/1.1\" " + std::to_string(statuses[i % 5]) + " " + std::to_string(100 + i) + "\n";
  }
  return out;
}

// Built on the first call and then shared. Both benchmarks call it ahead of their timed loop, so
// generating the text is not measured.
const std::string& Input() {
  static const std::string s = Lines();
  return s;
}

// A regex parser on the parser helper.
class RegexParser final : public tl::helper::ParserOperator {
 public:
  RegexParser(tl::helper::ParserOperator p, std::shared_ptr<const RE2> re) : ParserOperator(std::move(p)), re_(std::move(re)) {}
  kes::Error Process(const kes::Context& ctx, tl::entry::Entry* e) override {
    return ProcessWith(ctx, e, [this](tl::entry::Value v) { return Parse(std::move(v)); });
  }
  kes::Error ProcessBatch(const kes::Context& ctx, std::vector<tl::entry::Entry*> es) override {
    return ProcessBatchWith(ctx, std::move(es), [this](tl::entry::Value v) { return Parse(std::move(v)); });
  }

 private:
  // A body that is not a string is refused before AsString is called, and an error from
  // MatchValues is passed on unchanged. On success the matched groups become one map value.
  kes::Result<tl::entry::Value> Parse(tl::entry::Value v) const {
    if (!v.IsString()) return kes::NewError("type is not a string");
    auto m = tl::helper::MatchValues(v.AsString(), *re_);
    if (!m.ok()) return m.error();
    return tl::entry::Value::OfMap(std::move(m).value());
  }
  std::shared_ptr<const RE2> re_;
};

struct Chain {
  std::shared_ptr<tl::pipeline::DirectedPipeline> pipe;
  std::shared_ptr<tl::operators::Operator> head;
  // Shared with the emitter's callback, which holds its own pointer, so the counter stays valid
  // when the Chain is returned by value.
  std::shared_ptr<std::atomic<int64_t>> records = std::make_shared<std::atomic<int64_t>>(0);
};

Chain BuildChain() {
  kes::component::TelemetrySettings set;
  set.Logger = kes::log::Logger();
  tl::helper::ParserConfig cfg = tl::helper::NewParserConfig("regex_parser", "regex_parser");
  // Holds for every generated line, so the condition's cost is measured without dropping any
  // input.
  cfg.IfExpr = "body != ''";
  tl::helper::TimeParser tp;
  tp.ParseFrom = tl::entry::NewAttributeField({"time"});
  tp.Layout = kTimeLayout;
  cfg.TimeParser = tp;
  // Of every five generated statuses (200, 200, 304, 404, 500), three map to info, one to warn and
  // one to error. BM_BareLoop makes the same choice by the first digit.
  tl::helper::SeverityConfig sc;
  sc.ParseFrom = tl::entry::NewAttributeField({"status"});
  sc.Mapping["error"] = kes::confmap::Value("5xx");
  sc.Mapping["warn"] = kes::confmap::Value("4xx");
  sc.Mapping["info"] = kes::confmap::Value(kes::confmap::List{kes::confmap::Value("2xx"), kes::confmap::Value("3xx")});
  cfg.Severity = sc;
  auto p = cfg.Build(set);
  if (!p.ok()) std::abort();
  Chain c;
  auto parser = std::make_shared<RegexParser>(std::move(p).value(), std::make_shared<const RE2>(kPattern));
  auto records = c.records;
  // The callback takes over the entries that BM_TramletPipeline got from New. Conversion reads
  // them, so they go back through Put only afterwards. Relaxed order is enough for the counter
  // because no other data is published through it.
  auto emitter = tl::helper::NewBatchingLogEmitter(
      set, [records](const kes::Context&, std::vector<tl::entry::Entry*> es) {
        kes::plog::Logs logs = tl::adapter::ConvertEntries(es);
        for (tl::entry::Entry* e : es) tl::entry::Put(e);
        records->fetch_add(logs.LogRecordCount(), std::memory_order_relaxed);
      });
  parser->SetOutputIDs({emitter->ID()});
  auto pipe = tl::pipeline::NewDirectedPipeline({parser, emitter});
  if (!pipe.ok()) std::abort();
  c.pipe = pipe.value();
  // The benchmark passes its batches directly to the parser, which has the emitter as its only
  // output.
  c.head = parser;
  return c;
}

void BM_TramletPipeline(benchmark::State& state) {
  Chain c = BuildChain();
  if (c.pipe->Start(tl::operators::NewClientPersister(kes::storage::NewNopClient()))) std::abort();
  auto split = tl::split::NewlineSplitFunc(kes::textutils::UTF8(), true).value();
  const std::string& in = Input();
  const kes::Context ctx;
  for (auto _ : state) {
    // Only a view moves along the input, so each iteration starts again from the same unchanged
    // text.
    std::string_view rest = in;
    std::vector<tl::entry::Entry*> batch;
    batch.reserve(100);
    while (!rest.empty()) {
      tl::split::Token t = split(rest, true);
      if (!t.token) break;
      tl::entry::Entry* e = tl::entry::New();
      // Copies the token, so the entry owns its body and does not point into the shared input.
      e->Body = tl::entry::Value::String(std::string(*t.token));
      batch.push_back(e);
      rest.remove_prefix(t.advance);
      if (batch.size() == 100) {
        if (c.head->ProcessBatch(ctx, std::move(batch))) std::abort();
        // After the move the vector's content is unspecified, so it is cleared and given room
        // again before reuse.
        batch.clear();
        batch.reserve(100);
      }
    }
    // Sends a last batch of fewer than 100. With 10000 lines the loop above sends exactly 100 full
    // batches and nothing is left; this matters once kLines is no multiple of 100.
    if (!batch.empty() && c.head->ProcessBatch(ctx, std::move(batch))) std::abort();
  }
  if (c.pipe->Stop()) std::abort();
  state.SetItemsProcessed(state.iterations() * kLines);
  // Read after Stop, and summed over all iterations of this run, so it is not a figure per
  // iteration.
  state.counters["records"] = static_cast<double>(c.records->load());
}
BENCHMARK(BM_TramletPipeline)->Unit(benchmark::kMillisecond);

// The same work by hand: one RE2 match per line into its groups, the strptime parse of the time,
// the severity from the status, and one log record per line with the groups as attributes.
void BM_BareLoop(benchmark::State& state) {
  const RE2 re(kPattern);
  const int n = re.NumberOfCapturingGroups();
  // Group 0 is the whole match and has no name, hence one slot more than the eight groups;
  // names[0] stays empty.
  std::vector<std::string> names(static_cast<size_t>(n) + 1);
  for (const auto& [idx, name] : re.CapturingGroupNames()) names[static_cast<size_t>(idx)] = name;
  auto parser = kes::timeutils::NewStrptimeParser(kTimeLayout).value();
  const kes::timeutils::Location local = kes::timeutils::Location::Local();
  const std::string& in = Input();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
  for (auto _ : state) {
    kes::plog::Logs logs = kes::plog::NewLogs();
    auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
    std::string_view rest = in;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // A last line without a newline consumes the rest; otherwise the newline is skipped too.
      // Without that extra 1 the next find would stop at the same newline forever.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      // Unanchored is enough because the pattern carries its own anchors. The groups are views
      // into the input, so nothing is copied until PutStr.
      if (!re.Match(line, 0, line.size(), RE2::UNANCHORED, groups.data(), n + 1)) continue;
      auto rec = records.AppendEmpty();
      auto attrs = rec.Attributes();
      attrs.EnsureCapacity(n);
      std::string_view time, status;
      for (int i = 1; i <= n; ++i) {
        std::string_view g(groups[static_cast<size_t>(i)].data(), groups[static_cast<size_t>(i)].size());
        attrs.PutStr(names[static_cast<size_t>(i)], g);
        if (names[static_cast<size_t>(i)] == "time") time = g;
        if (names[static_cast<size_t>(i)] == "status") status = g;
      }
      auto t = parser->Parse(kes::pcommon::RawValue(time), local);
      // A time that fails to parse leaves the timestamp unset but keeps the record.
      if (t.ok()) rec.SetTimestamp(kes::pcommon::Timestamp(static_cast<uint64_t>(t.value().UnixNano())));
      // The pattern demands three digits, so status has a first character here. 500 gives 17
      // (error), 404 gives 13 (warn), and 200 and 304 give 9 (info).
      const int sev = status[0] == '5' ? 17 : status[0] == '4' ? 13 : 9;
      rec.SetSeverityNumber(static_cast<kes::plog::SeverityNumber>(sev));
      rec.SetSeverityText(status);
      rec.Body().SetStr(line);
    }
    benchmark::DoNotOptimize(logs);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
