// The zPages extension: configuration and factory, the pages served over HTTP with the service's
// host, missing capabilities, start failures and shutdown; the span store and the escaping helpers.
#include "core/extension/zpagesextension/zpagesextension.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/confmap/confmap.h"
#include "core/extension/zpagesextension/factory.h"
#include "core/extension/zpagesextension/html.h"
#include "core/extension/zpagesextension/testutil_test.h"
#include "core/log/observer.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"
#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"
#include "core/service/internal/componentattribute/componentattribute.h"
#include "tools/testmain/status_matchers.h"
#include "tools/testmain/http_fetch.h"

namespace kes::zpagesextension {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::BareHost;
using testutil::RegisteringProvider;
using testutil::WrappedProvider;

// ---- helpers -------------------------------------------------------------------------------------

using Reply = kes::testing::HTTPReply;

// Serves as both the body and the header callback of libcurl, so ud must point to a std::string.
// libcurl treats a return value other than s * n as a failed write and ends the transfer.
size_t Collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// A transport failure comes back as non-empty error text in the reply, not as an HTTP code. The
// shutdown check relies on this to tell a closed listener from an error page.
Reply Get(const std::string& url) { return kes::testing::HTTPFetch(url, "GET", 30); }

// Changes a copy of the factory's default configuration. Port 0 lets the system pick a free port,
// so tests can run side by side, but a test must read the real address from Addr() after Start.
Config LoopbackConfig(bool expvar = false) {
  Config cfg = confmap::ConfigAs<Config>(*CreateDefaultConfig());
  cfg.ServerConfig.NetAddr.Endpoint = "127.0.0.1:0";
  cfg.Expvar.Enabled = expvar;
  return cfg;
}

// Telemetry settings whose log output is kept in memory. Extensions built from the same Fixture
// write to the same store, so counts in a test cover all of them together.
struct Fixture {
  std::shared_ptr<log::ObservedLogs> logs;
  component::TelemetrySettings telemetry;

  // The provider may be null; one of the missing-capability cases depends on that.
  explicit Fixture(std::shared_ptr<telemetry::TracerProvider> tp) {
    // The observer gives two ends of one store: the core goes into the logger, and the observed
    // logs stay here for the checks. Level kDebug keeps lower-level entries from being filtered
    // out.
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    logs = observed;
    telemetry.Logger = log::Logger(core);
    telemetry.MeterProvider = telemetry::NewNoopMeterProvider();
    telemetry.TracerProvider = std::move(tp);
  }
  // Counts entries that match in both message and level. A right message logged at the wrong level
  // gives 0, so the checks also pin the level.
  size_t Count(std::string_view msg, log::Level level) const {
    size_t n = 0;
    for (const auto& e : logs->FilterMessage(msg)) n += e.entry.level == level ? 1 : 0;
    return n;
  }
};

// ---- configuration and factory -------------------------------------------------------------------

TEST(FactoryTest, DefaultsAndValidation) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "zpages");
  EXPECT_EQ(f->Stability(), component::StabilityLevelBeta);
  const component::ConfigPtr def_ptr = f->CreateDefaultConfig();
  // This is a reference into the object def_ptr owns, so def_ptr must stay alive as long as def is
  // used.
  const Config& def = confmap::ConfigAs<Config>(*def_ptr);
  EXPECT_EQ(def.ServerConfig.NetAddr.Endpoint, "localhost:55679");
  EXPECT_EQ(def.ServerConfig.NetAddr.Transport.RawText(), "tcp");
  EXPECT_EQ(def.ServerConfig.ReadHeaderTimeout, std::chrono::minutes(1));
  EXPECT_EQ(def.ServerConfig.WriteTimeout, std::chrono::seconds(30));
  EXPECT_EQ(def.ServerConfig.IdleTimeout, std::chrono::minutes(1));
  EXPECT_TRUE(def.ServerConfig.KeepAlivesEnabled);
  EXPECT_FALSE(def.ServerConfig.TLS.HasValue());
  EXPECT_FALSE(def.Expvar.Enabled);
  EXPECT_OK(confmap::Validate(def));

  struct Case {
    std::string yaml;
    std::string want_err;  // empty: valid
    bool expvar = false;
    std::string endpoint = "localhost:55679";
  };
  // Each text is laid over the defaults, so a key it leaves out keeps its default: "{}" still
  // expects localhost:55679. Only an endpoint explicitly set to empty is refused.
  const std::vector<Case> cases = {
      {"{}", ""},
      {"expvar: {enabled: true}", "", true},
      {"endpoint: 127.0.0.1:8080", "", false, "127.0.0.1:8080"},
      {"endpoint: \"\"", "\"endpoint\" is required when using the \"zpages\" extension", false, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case; otherwise the endpoint set by one case would show up in the
    // next.
    Config cfg = def;
    auto v = confmap::ParseYAML(c.yaml);
    ASSERT_OK(v) << c.yaml;
    confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
    // The empty endpoint passes here as well, since unmarshalling only checks shape. The refusal
    // comes from Validate below.
    ASSERT_OK(conf.Unmarshal(cfg)) << c.yaml;
    EXPECT_EQ(cfg.Expvar.Enabled, c.expvar) << c.yaml;
    EXPECT_EQ(cfg.ServerConfig.NetAddr.Endpoint, c.endpoint) << c.yaml;
    Error err = confmap::Validate(cfg);
    if (c.want_err.empty()) {
      EXPECT_OK(err) << c.yaml << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.want_err)) << c.yaml;
    }
  }

  // Unknown keys are refused.
  Config cfg = def;
  auto v = confmap::ParseYAML("expvar: {enabled: true, other: 1}");
  ASSERT_OK(v);
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  // An Error is true when it holds a failure, so this demands one even though the "enabled" key
  // beside the unknown one is valid.
  EXPECT_TRUE(conf.Unmarshal(cfg));
}

TEST(FactoryTest, CreateGivesAStoppedExtension) {
  auto f = NewFactory();
  extension::Settings set;
  set.ID = component::MustNewID("zpages");
  set.Logger = log::Logger(log::NewNopCore());
  set.TracerProvider = telemetry::NewNoopTracerProvider();
  set.MeterProvider = telemetry::NewNoopMeterProvider();
  auto ext = f->Create(Context(), set, f->CreateDefaultConfig());
  ASSERT_OK(ext);
  ASSERT_NE(*ext, nullptr);
  // Shutdown without Start succeeds and does nothing.
  EXPECT_OK((*ext)->Shutdown(Context()));
}

// ---- the pages -----------------------------------------------------------------------------------

TEST(ZPagesExtensionTest, ServesEveryPageAndStopsOnShutdown) {
  // The innermost provider keeps count of the span processors registered on it, which lets the
  // test see registration and removal from outside.
  auto provider = std::make_shared<RegisteringProvider>();
  // The service hands components a provider wrapped with their attributes, possibly more than once.
  auto wrapped = std::make_shared<WrappedProvider>(std::make_shared<WrappedProvider>(provider));
  Fixture fx(wrapped);
  auto managed = testutil::StartManaged(LoopbackConfig(/*expvar=*/true), fx.telemetry);
  ASSERT_OK(managed) << managed.error().Message();
  auto ext = managed->zpages;
  // The extension had to unwrap two layers to reach the provider; stopping after one would leave
  // the count at 0.
  EXPECT_EQ(provider->Registered(), 1u);
  const std::string base = "http://" + ext->Addr();
  ASSERT_THAT(base, StartsWith("http://127.0.0.1:"));

  // A span of the collector's own, with a name that needs escaping.
  {
    // Both spans end inside this block, before a page is fetched, because the store is fed when a
    // span ends.
    auto [ctx, span] = wrapped->Tracer("test", {})->Start(Context(), "<script>export&send", {});
    // The error status files this span under the errors, which the query ztype=2 selects below.
    // Its message holds markup too, so the details page has to escape it as well.
    span->SetStatus(telemetry::StatusCode::kError, "<img src=x>");
    span->End();
    auto [ctx2, ok] = wrapped->Tracer("test", {})->Start(Context(), "plain", {});
    ok->End();
  }

  struct Page {
    std::string path;
    std::string content_type;
    std::vector<std::string> want;
    std::vector<std::string> never;
  };
  // The span name must show up in two encodings: as HTML text, where "&" becomes "&amp;", and
  // inside a link, where it is first query-escaped to "%26" while the "&" between parameters is
  // written "&amp;". The raw forms are listed under never.
  const std::vector<Page> pages = {
      {"/debug/tracez",
       "text/html; charset=utf-8",
       {"<h1>Trace Spans</h1>", "&lt;script&gt;export&amp;send", ">plain<",
        "?zspanname=%3Cscript%3Eexport%26send&amp;ztype=2"},
       {"<script>"}},
      {"/debug/tracez?zspanname=%3Cscript%3Eexport%26send&ztype=2",
       "text/html; charset=utf-8",
       {"<h2>Span Details</h2>", "Error: &lt;img src=x&gt;"},
       {"<script>", "<img"}},
      {"/debug/expvarz", "application/json; charset=utf-8", {"{\n\"cmdline\": [", "\"memstats\": {"}, {}},
      {"/debug/servicez",
       "text/html; charset=utf-8",
       {"Service kescol", "&lt;b&gt;collector&lt;/b&gt;", "Build Info", "Runtime Info"},
       {"<b>collector"}},
      {"/debug/pipelinez", "text/html; charset=utf-8", {"traces", "examplereceiver", "exampleexporter"}, {}},
      {"/debug/extensionz", "text/html; charset=utf-8", {"<h2>Extensions</h2>", ">zpages<"}, {}},
      {"/debug/featurez", "text/html; charset=utf-8", {"Feature Gates"}, {}},
  };
  for (const auto& p : pages) {
    Reply r = Get(base + p.path);
    // Stops at the first page that isn't served, since the text checks on an error reply would
    // only add noise.
    ASSERT_EQ(r.code, 200) << p.path << " " << r.error;
    EXPECT_EQ(r.content_type, p.content_type) << p.path;
    for (const auto& w : p.want) EXPECT_THAT(r.body, HasSubstr(w)) << p.path;
    for (const auto& n : p.never) EXPECT_THAT(r.body, Not(HasSubstr(n))) << p.path;
  }
  // Only the registered paths answer; neither an unknown page under /debug nor the root falls back
  // to another page.
  EXPECT_EQ(Get(base + "/debug/nope").code, 404);
  EXPECT_EQ(Get(base + "/").code, 404);

  EXPECT_EQ(fx.Count("Registered zPages span processor on tracer provider", log::Level::kInfo), 1u);
  EXPECT_EQ(fx.Count("Registered zPages expvar handler", log::Level::kInfo), 1u);
  EXPECT_EQ(fx.Count("Registered Host's zPages", log::Level::kInfo), 1u);
  auto starting = fx.logs->FilterMessage("Starting zPages extension");
  ASSERT_EQ(starting.size(), 1u);
  // Kept in a local because cfg_map below points into it.
  const auto fields = starting[0].ContextMap();
  auto cfg_field = std::find_if(fields.begin(), fields.end(), [](const auto& kv) { return kv.first == "config"; });
  ASSERT_NE(cfg_field, fields.end());
  const auto* cfg_map = cfg_field->second.Get<log::Value::Map>();
  ASSERT_NE(cfg_map, nullptr);
  // The logged configuration carries the endpoint as configured, with port 0, and not the port
  // that was bound.
  EXPECT_THAT(*cfg_map, ::testing::Contains(std::pair<std::string, log::Value>("endpoint", log::Value("127.0.0.1:0"))));

  ASSERT_OK(managed->Shutdown());
  // After shutdown the request must fail to connect. An HTTP reply of whatever status would mean
  // that something still listens.
  EXPECT_NE(Get(base + "/debug/servicez").error, "");
  EXPECT_EQ(provider->Registered(), 0u);
  EXPECT_EQ(fx.Count("Unregistered zPages span processor on tracer provider", log::Level::kInfo), 1u);
}

// The SDK's own tracer provider, wrapped as the service hands it to components: spans ended on
// several threads appear on /debug/tracez, and after shutdown the span store gets no more.
TEST(ZPagesExtensionTest, SpansOfTheSDKProviderAppearOnTracez) {
  // The SDK provider runs on its own and outlives the extension, so the test can end another span
  // after the extension has shut down.
  auto sdk = std::make_shared<sdktrace::TracerProvider>(sdktrace::TracerProviderOptions{});
  auto wrapped = std::make_shared<WrappedProvider>(sdk);
  Fixture fx(wrapped);
  auto managed = testutil::StartManaged(LoopbackConfig(), fx.telemetry);
  ASSERT_OK(managed) << managed.error().Message();
  EXPECT_EQ(fx.Count("Registered zPages span processor on tracer provider", log::Level::kInfo), 1u);
  const std::string base = "http://" + managed->zpages->Addr();

  constexpr int kThreads = 4;
  constexpr int kSpans = 50;
  {
    // Leaving this block destroys the jthreads, which joins them. All 4 * 50 = 200 spans have
    // therefore ended before the page is read and the counts are compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&wrapped] {
        auto tracer = wrapped->Tracer("test", {});
        for (int i = 0; i < kSpans; ++i) tracer->Start(Context(), "sdk <span>", {}).second->End();
      });
    }
  }
  {
    // A separate name keeps this failed span out of the row that counted() adds up.
    auto [ctx, failed] = wrapped->Tracer("test", {})->Start(Context(), "sdk-failure", {});
    failed->SetStatus(telemetry::StatusCode::kError, "no route");
    failed->End();
  }

  Reply page = Get(base + "/debug/tracez");
  ASSERT_EQ(page.code, 200) << page.error;
  EXPECT_THAT(page.body, HasSubstr("<h1>Trace Spans</h1>"));
  EXPECT_THAT(page.body, HasSubstr(">sdk &lt;span&gt;<"));
  EXPECT_THAT(page.body, HasSubstr(">sdk-failure<"));
  EXPECT_THAT(page.body, Not(HasSubstr("<span>")));
  Reply errors = Get(base + "/debug/tracez?zspanname=sdk-failure&ztype=2");
  ASSERT_EQ(errors.code, 200) << errors.error;
  EXPECT_THAT(errors.body, HasSubstr("Error: no route"));

  // Adds up the latency buckets of the one row and leaves its errors out, because a failed span is
  // counted only as an error. The bucket of a single span depends on timing, but the sum doesn't.
  auto counted = [&] {
    uint64_t n = 0;
    for (const auto& row : managed->zpages->span_processor()->Summary()) {
      if (row.name == "sdk <span>") {
        for (uint64_t c : row.latency) n += c;
      }
    }
    return n;
  };
  EXPECT_EQ(counted(), static_cast<uint64_t>(kThreads * kSpans));

  ASSERT_OK(managed->Shutdown());
  EXPECT_EQ(fx.Count("Unregistered zPages span processor on tracer provider", log::Level::kInfo), 1u);
  // The provider still works here, so the span really ends. The total stays at 200 only if the
  // processor was taken off the provider.
  wrapped->Tracer("test", {})->Start(Context(), "sdk <span>", {}).second->End();
  EXPECT_EQ(counted(), static_cast<uint64_t>(kThreads * kSpans)) << "unregistered at shutdown";
  EXPECT_OK(sdk->Shutdown(Context()));
}

// Start must succeed without a tracer provider, without a host or with a host that offers no
// pages. Each lack costs a warning and the pages that depend on it, never the extension itself.
TEST(ZPagesExtensionTest, MissingCapabilitiesLeaveTheirPagesOut) {
  struct Case {
    std::string name;
    std::shared_ptr<telemetry::TracerProvider> tp;
    std::shared_ptr<component::Host> host;
  };
  // The last case shows that unwrapping alone isn't enough: the provider found inside must accept
  // span processors too.
  const std::vector<Case> cases = {
      {"no tracer provider, no host", nullptr, nullptr},
      {"plain tracer provider, bare host", telemetry::NewNoopTracerProvider(), std::make_shared<BareHost>()},
      {"wrapped plain tracer provider, bare host",
       std::make_shared<WrappedProvider>(telemetry::NewNoopTracerProvider()),
       std::make_shared<BareHost>()},
  };
  for (const auto& c : cases) {
    Fixture fx(c.tp);
    auto ext = NewServer(LoopbackConfig(), fx.telemetry);
    // A false Error means success, so this asserts that the extension started.
    ASSERT_FALSE(ext->Start(Context(), c.host)) << c.name;
    const std::string base = "http://" + ext->Addr();
    for (const char* path : {"/debug/tracez", "/debug/expvarz", "/debug/servicez", "/debug/pipelinez",
                             "/debug/extensionz", "/debug/featurez"}) {
      EXPECT_EQ(Get(base + path).code, 404) << c.name << " " << path;
    }
    EXPECT_EQ(fx.Count("zPages span processor registration is not available", log::Level::kWarn), 1u) << c.name;
    EXPECT_EQ(fx.Count("Host's zPages not available", log::Level::kWarn), 1u) << c.name;
    EXPECT_EQ(fx.logs->FilterMessage("Registered zPages expvar handler").size(), 0u) << c.name;
    ASSERT_OK(ext->Shutdown(Context())) << c.name;
    // Shutdown looks for the same capability again in order to unregister, and warns again when it
    // is absent. That takes the count from 1 to 2.
    EXPECT_EQ(fx.Count("zPages span processor registration is not available", log::Level::kWarn), 2u) << c.name;
  }
}

TEST(ZPagesExtensionTest, PortInUseFailsStartAndShutdownDoesNothing) {
  auto provider = std::make_shared<RegisteringProvider>();
  Fixture fx(provider);
  auto first = NewServer(LoopbackConfig(), fx.telemetry);
  ASSERT_FALSE(first->Start(Context(), std::make_shared<BareHost>()));
  EXPECT_EQ(provider->Registered(), 1u);

  Config cfg = LoopbackConfig();
  // Uses the address the first extension really bound, port included, so the second one is sure to
  // collide with it.
  cfg.ServerConfig.NetAddr.Endpoint = first->Addr();
  auto second = NewServer(cfg, fx.telemetry);
  Error err = second->Start(Context(), std::make_shared<BareHost>());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("address already in use"));
  // The failed start took its span processor back; only the first one's stays.
  EXPECT_EQ(provider->Registered(), 1u);
  // Addr stays empty because no listener was ever bound.
  EXPECT_EQ(second->Addr(), "");
  EXPECT_OK(second->Shutdown(Context()));
  // Both extensions log to this store, and the first is still running. A count of 0 therefore
  // shows that the second one's Shutdown didn't try to unregister again after its failed start.
  EXPECT_EQ(fx.logs->FilterMessage("Unregistered zPages span processor on tracer provider").size(), 0u);

  // The first one still serves.
  EXPECT_EQ(Get("http://" + first->Addr() + "/debug/tracez").code, 200);
  EXPECT_OK(first->Shutdown(Context()));
  EXPECT_EQ(provider->Registered(), 0u);
}

TEST(ZPagesExtensionTest, ServerSettingsApply) {
  // The extension's server is built from its settings: response headers reach every page.
  Fixture fx(telemetry::NewNoopTracerProvider());
  Config cfg = LoopbackConfig(/*expvar=*/true);
  // Only this key is laid over cfg, so the loopback endpoint and the enabled expvar page stay as
  // set. The bare word yes must arrive as text, since the header is expected to read "X-Test:
  // yes".
  auto v = confmap::ParseYAML("response_headers: {X-Test: yes}");
  ASSERT_OK(v);
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  ASSERT_FALSE(conf.Unmarshal(cfg));
  auto ext = NewServer(cfg, fx.telemetry);
  ASSERT_FALSE(ext->Start(Context(), std::make_shared<BareHost>()));
  std::string headers;
  // Uses libcurl directly because this test needs the response headers.
  CURL* h = curl_easy_init();
  const std::string url = "http://" + ext->Addr() + "/debug/expvarz";
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Bypasses a proxy set in the environment, which could otherwise take the loopback request.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  curl_easy_cleanup(h);
  EXPECT_THAT(headers, HasSubstr("X-Test: yes"));
  EXPECT_OK(ext->Shutdown(Context()));
}

// Runs writers and page requests at the same time, so that the span store is read while spans are
// being added to it.
TEST(ZPagesExtensionTest, ConcurrentSpansWhileThePageIsServed) {
  auto provider = std::make_shared<RegisteringProvider>();
  Fixture fx(provider);
  auto ext = NewServer(LoopbackConfig(), fx.telemetry);
  ASSERT_FALSE(ext->Start(Context(), std::make_shared<BareHost>()));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run; the
    // rest is shared by reference and outlives them.
    writers.emplace_back([&, t] {
      auto tracer = provider->Tracer("test", {});
      // The limit of 500 spans bounds each writer even if the page requests take long; the flag
      // lets it finish sooner.
      for (int i = 0; i < 500 && !stop.load(); ++i) {
        auto [ctx, span] = tracer->Start(Context(), "op" + std::to_string(t), {});
        span->End();
      }
    });
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Get("http://" + ext->Addr() + "/debug/tracez").code, 200);
  stop = true;
  // Destroying the jthreads joins them, so Summary below reads totals that no longer change.
  writers.clear();
  uint64_t total = 0;
  for (const auto& row : ext->span_processor()->Summary()) {
    for (uint64_t n : row.latency) total += n;
  }
  // The exact total depends on when the writers saw the flag, so only a count above zero can be
  // required.
  EXPECT_GT(total, 0u);
  EXPECT_OK(ext->Shutdown(Context()));
}

// ---- the span store ------------------------------------------------------------------------------

sdktrace::SpanData Span(std::string name, uint64_t duration_ns, bool error = false) {
  sdktrace::SpanData d;
  // Builds a finished span without a tracer. The end time is derived from a fixed start, so the
  // latency is exactly duration_ns and the bucket is predictable.
  d.name = std::move(name);
  d.span_context.trace_id = sdktrace::NewTraceID();
  d.span_context.span_id = sdktrace::NewSpanID();
  d.start_time = 1700000000000000000ull;
  d.end_time = d.start_time + duration_ns;
  if (error) d.status = telemetry::StatusCode::kError;
  return d;
}

TEST(SpanProcessorTest, LatencyBuckets) {
  // Pairs of nanoseconds and bucket index. Each lower bound belongs to its own bucket: 9999 is
  // still in 0, while 10000 (10 µs) opens 1. From there each bound is ten times the last, up to
  // 100 s, which opens 8 and has no upper end.
  const std::vector<std::pair<uint64_t, size_t>> cases = {
      {0, 0},           {9999, 0},           {10000, 1},          {99999, 1},
      {100000, 2},      {1000000, 3},        {10000000, 4},       {100000000, 5},
      {999999999, 5},   {1000000000, 6},     {10000000000, 7},    {100000000000, 8},
      {UINT64_MAX, 8},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(LatencyBucket(d), want) << d;
  EXPECT_STREQ(LatencyBucketLabel(0), ">0s");
  EXPECT_STREQ(LatencyBucketLabel(8), ">100s");
  // The index just past the latency buckets stands for the errors, both for labels and for
  // Samples.
  EXPECT_STREQ(LatencyBucketLabel(kLatencyBuckets), "Errors");
}

TEST(SpanProcessorTest, CountsAndBoundedSamples) {
  SpanProcessor sp;
  // 2000000 ns is 2 ms, which falls in bucket 3. With three spans more than the sample limit, the
  // count must keep growing while the kept samples stop at the limit.
  for (size_t i = 0; i < kSamplesPerBucket + 3; ++i) sp.OnEnd(Span("a", 2000000));  // >1ms
  sp.OnEnd(Span("a", 5, /*error=*/true));
  sp.OnEnd(Span("b", 5));
  auto rows = sp.Summary();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "a");
  EXPECT_EQ(rows[0].latency[3], kSamplesPerBucket + 3);
  EXPECT_EQ(rows[0].errors, 1u);
  EXPECT_EQ(rows[0].latency[0], 0u);  // the error counts only as an error
  EXPECT_EQ(rows[1].latency[0], 1u);
  EXPECT_EQ(sp.Samples("a", 3).size(), kSamplesPerBucket);
  EXPECT_EQ(sp.Samples("a", kLatencyBuckets).size(), 1u);
  EXPECT_TRUE(sp.Samples("a", 0).empty());
  EXPECT_TRUE(sp.Samples("missing", 0).empty());
  // An index beyond the error slot gives an empty list, as an unknown name does.
  EXPECT_TRUE(sp.Samples("a", kLatencyBuckets + 1).empty());

  // Attribute values are cut.
  auto big = Span("c", 1);
  // The value is far longer than a sample may keep. The check below allows kMaxSampleValueBytes
  // plus three bytes.
  big.attributes.push_back(telemetry::attribute::String("k", std::string(10000, 'x')));
  sp.OnEnd(big);
  auto s = sp.Samples("c", 0);
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0].attributes.size(), 1u);
  EXPECT_LE(s[0].attributes[0].second.size(), kMaxSampleValueBytes + 3);
}

TEST(SpanProcessorTest, NamesAreBounded) {
  SpanProcessor sp;
  // Ten names more than the store takes, with one span each.
  for (size_t i = 0; i < kMaxSpanNames + 10; ++i) sp.OnEnd(Span("n" + std::to_string(i), 1));
  sp.OnEnd(Span("n0", 1));  // a known name is still counted
  EXPECT_EQ(sp.Summary().size(), kMaxSpanNames);
  // Stays at 10 and not 11: the extra span of "n0" belongs to a name already kept.
  EXPECT_EQ(sp.DroppedNames(), 10u);
  std::ostringstream page;
  sp.WriteHTMLTracezPage(page, {});
  EXPECT_THAT(page.str(), HasSubstr("Spans of further names not kept: 10"));
}

TEST(SpanProcessorTest, DetailsFollowTheQuery) {
  SpanProcessor sp;
  // 20000 ns is 20 µs, so the span lands in bucket 1, and the link expected below names that
  // bucket.
  sp.OnEnd(Span("a\"b", 20000));  // bucket 1
  struct Case {
    confighttp::Query query;
    bool details;
  };
  // Details need a known name and a valid selection. Type 1 needs a bucket number that exists, so
  // 9 and "x" give the plain list. Type 2 needs no bucket and shows the details heading even
  // though this name has no failed span. Type 3 is ignored.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"zspanname", {"a\"b"}}, {"ztype", {"1"}}, {"zlatencybucket", {"1"}}}, true},
      {{{"zspanname", {"a\"b"}}, {"ztype", {"2"}}}, true},
      {{{"zspanname", {"a\"b"}}, {"ztype", {"1"}}, {"zlatencybucket", {"9"}}}, false},
      {{{"zspanname", {"a\"b"}}, {"ztype", {"1"}}, {"zlatencybucket", {"x"}}}, false},
      {{{"zspanname", {"a\"b"}}, {"ztype", {"3"}}}, false},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    sp.WriteHTMLTracezPage(out, c.query);
    const std::string page = out.str();
    EXPECT_EQ(page.find("<h2>Span Details</h2>") != std::string::npos, c.details) << page;
    EXPECT_THAT(page, HasSubstr("a&#34;b"));
    EXPECT_THAT(page, Not(HasSubstr("a\"b")));
    EXPECT_THAT(page, HasSubstr("?zspanname=a%22b&amp;ztype=1&amp;zlatencybucket=1"));
  }
}

TEST(HTMLTest, Escaping) {
  // The "&" is escaped once: the ampersands that the other replacements bring in must not be
  // escaped again.
  EXPECT_EQ(internal::EscapeHTML("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;");
  // A space becomes "+", and "é" is escaped byte by byte from its UTF-8 form, C3 A9.
  EXPECT_EQ(internal::QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(internal::JSONQuote("a\"\\\n</script>\x01"), "\"a\\\"\\\\\\n\\u003c/script\\u003e\\u0001\"");
  // Valid UTF-8 passes unchanged, while the stray byte 0xff becomes the escaped replacement
  // character.
  EXPECT_EQ(internal::JSONQuote("é\xff"), "\"é\\ufffd\"");
}

}  // namespace
}  // namespace kes::zpagesextension
