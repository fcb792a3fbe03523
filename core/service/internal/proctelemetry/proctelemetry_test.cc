/*
 * These tests register the process metrics on different meter providers and check what one
 * collection then yields. Most of them use an in-memory provider, whose Collect runs the callbacks
 * and returns a result searched by metric name. FakeProc supplies a private proc root, so CPU time
 * and resident memory can be compared with exact numbers, while the other tests read the running
 * test process. The last test goes through a configured provider and its HTTP endpoint, and needs
 * promtool and prometheus on the machine.
 */
#include "core/service/internal/proctelemetry/proctelemetry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/internal/componenttelemetry/refusing_meter.h"
#include "core/telemetryapi/inmemory.h"
#include "core/internal/telemetrysdk/sdkprometheus/promtest.h"
#include "core/service/telemetry/kesconftelemetry/factory.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::proctelemetry {
namespace {

namespace promtest = sdkprometheus::promtest;
using telemetry::MetricKind;

// These are the names as Prometheus exposes them too, so the host-proc test and the scrape test
// can share the list. A metric added to the registration needs an entry here, a row in the kinds
// table and a higher count in the refused-registrations test.
const char* const kMetrics[] = {"kescol_process_uptime",
                                "kescol_process_runtime_heap_alloc_bytes",
                                "kescol_process_runtime_total_alloc_bytes",
                                "kescol_process_runtime_total_sys_memory_bytes",
                                "kescol_process_cpu_seconds",
                                "kescol_process_memory_rss"};

// Only the two providers are set and the other settings keep their defaults. The tracer is a
// no-op, so the tests depend on the meter provider alone.
component::TelemetrySettings SettingsWith(std::shared_ptr<telemetry::MeterProvider> mp) {
  component::TelemetrySettings set;
  set.MeterProvider = std::move(mp);
  set.TracerProvider = telemetry::NewNoopTracerProvider();
  return set;
}

// Checks kind, unit and number type against a table, then the plausibility of values that depend
// on the running process. Monotonic sums are the figures that only grow (uptime, bytes ever
// allocated, CPU time); gauges are those that can fall again.
TEST(ProcessMetricsTest, SixMetricsWithTheirKinds) {
  auto mp = std::make_shared<telemetry::InMemoryMeterProvider>();
  ASSERT_OK(RegisterProcessMetrics(SettingsWith(mp)));
  auto got = mp->Collect();
  struct Want {
    const char* name;
    MetricKind kind;
    bool monotonic, is_float;
    const char* unit;
  };
  const Want wants[] = {
      {"kescol_process_uptime", MetricKind::kSum, true, true, "s"},
      {"kescol_process_runtime_heap_alloc_bytes", MetricKind::kGauge, false, false, "By"},
      {"kescol_process_runtime_total_alloc_bytes", MetricKind::kSum, true, false, "By"},
      {"kescol_process_runtime_total_sys_memory_bytes", MetricKind::kGauge, false, false, "By"},
      {"kescol_process_cpu_seconds", MetricKind::kSum, true, true, "s"},
      {"kescol_process_memory_rss", MetricKind::kGauge, false, false, "By"},
  };
  for (const auto& w : wants) {
    // A missing metric ends the test here, because the lines below dereference the pointer.
    const auto* m = got.Find(w.name);
    ASSERT_NE(m, nullptr) << w.name;
    EXPECT_EQ(m->kind, w.kind) << w.name;
    EXPECT_EQ(m->monotonic, w.monotonic) << w.name;
    EXPECT_EQ(m->is_float, w.is_float) << w.name;
    EXPECT_EQ(m->unit, w.unit) << w.name;
    // A metric stores its points in one of two vectors according to its number type, so the count
    // has to come from the matching one.
    const size_t points = w.is_float ? m->float_points.size() : m->int_points.size();
    EXPECT_EQ(points, 1u) << w.name;
    // The points must carry no attributes. The scrape test relies on this as well, since it looks
    // for the bare name followed directly by a space.
    if (w.is_float) {
      EXPECT_EQ(m->float_points[0].attributes.Len(), 0u);
    } else {
      EXPECT_EQ(m->int_points[0].attributes.Len(), 0u);
    }
  }
  // Uptime has no exact expected value, so it is only bounded. The upper limit of 600 seconds
  // catches a start time that was left at zero or taken from another clock's epoch.
  EXPECT_GE(got.Find("kescol_process_uptime")->float_points[0].value, 0.0);
  EXPECT_LT(got.Find("kescol_process_uptime")->float_points[0].value, 600.0) << "counted from the registration";
  EXPECT_GT(got.Find("kescol_process_memory_rss")->int_points[0].value, 0);
  EXPECT_GE(got.Find("kescol_process_cpu_seconds")->float_points[0].value, 0.0);
}

// Covers the sharing of one allocator snapshot between callbacks and collections: equal readings
// despite new allocations show that the second collection did not read the allocator again.
TEST(ProcessMetricsTest, AllocatorStatisticsAreReadAtMostOncePerSecond) {
  auto mp = std::make_shared<telemetry::InMemoryMeterProvider>();
  ASSERT_OK(RegisterProcessMetrics(SettingsWith(mp)));
  // Taken before the first collection, so the time measured later is at least as long as the gap
  // between the two collections.
  const auto start = std::chrono::steady_clock::now();
  auto first = mp->Collect();
  std::vector<std::unique_ptr<char[]>> garbage;
  // Allocates 64 blocks of 65536 bytes, 4 MiB in all, and keeps them alive in the vector. A fresh
  // reading in the second collection would therefore differ from the first.
  for (int i = 0; i < 64; ++i) garbage.push_back(std::make_unique<char[]>(1 << 16));
  auto second = mp->Collect();
  // Two collections within a second share one snapshot, whatever was allocated in between. (They
  // are microseconds apart; a machine stalled for a second makes the comparison moot.)
  if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(900)) {
    // The limit is 900 ms rather than a full second, which leaves a margin before the snapshot may
    // legitimately be renewed.
    KES_SKIP_ON_TIMING("the two collections were a second apart");
  }
  for (const char* name : {"kescol_process_runtime_heap_alloc_bytes", "kescol_process_runtime_total_alloc_bytes",
                           "kescol_process_runtime_total_sys_memory_bytes"}) {
    EXPECT_EQ(first.Find(name)->int_points[0].value, second.Find(name)->int_points[0].value) << name;
  }
}

// A temporary proc root holding one directory named after this process's ID, the place where the
// registration looks for the process. The destructor deletes the whole tree, also when a test has
// already removed parts of it.
class FakeProc {
 public:
  FakeProc() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kes-proc-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
    // constant one.
    root = ::mkdtemp(tmpl.data());
    dir = root + "/" + std::to_string(::getpid());
    std::filesystem::create_directory(dir);
  }
  ~FakeProc() { std::filesystem::remove_all(root); }
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the next collection reads it.
  void Write(const std::string& name, const std::string& content) { std::ofstream(dir + "/" + name) << content; }
  std::string root, dir;
};

// Feeds known stat and statm contents through the host root and compares exact results, then
// deletes stat to see that one unreadable file costs only the metric built from it.
TEST(ProcessMetricsTest, HostProcRoot) {
  FakeProc proc;
  const long tick = ::sysconf(_SC_CLK_TCK);
  // utime (14) = 2 s, stime (15) = 1 s, guest times ignored, block-I/O delay (42) = 0.5 s.
  std::string stat = std::to_string(::getpid()) + " (kes col (x)) S";
  // The process ID, name and state written above are fields 1 to 3, so the loop starts at 4. The
  // name contains a space and nested parentheses, so a parser that splits at the first space or
  // first closing parenthesis would read the wrong fields.
  for (int field = 4; field <= 52; ++field) {
    long v = 0;
    if (field == 14) v = 2 * tick;
    if (field == 15) v = tick;
    if (field == 42) v = tick / 2;
    // Guest times are set to a large value so that counting them by mistake would show up clearly
    // in the sum.
    if (field == 43 || field == 44) v = 7 * tick;
    stat += " " + std::to_string(v);
  }
  proc.Write("stat", stat + "\n");
  // The second number of statm is the resident set in pages. With 4096-byte pages, 25 pages give
  // 102400 bytes.
  proc.Write("statm", "100 25 3 1 0 20 0\n");
  auto mp = std::make_shared<telemetry::InMemoryMeterProvider>();
  ASSERT_OK(RegisterProcessMetrics(SettingsWith(mp), {WithHostProc(proc.root)}));
  auto got = mp->Collect();
  // With 100 ticks per second the file holds 200, 100 and 50 ticks, which makes 2 + 1 + 0.5 = 3.5
  // seconds. The integer division tick / 2 is repeated here so that an odd tick rate gives the
  // same rounding.
  EXPECT_DOUBLE_EQ(got.Find("kescol_process_cpu_seconds")->float_points[0].value,
                   3.0 + static_cast<double>(tick / 2) / static_cast<double>(tick));
  EXPECT_EQ(got.Find("kescol_process_memory_rss")->int_points[0].value, 25 * ::sysconf(_SC_PAGESIZE));

  // Without a readable stat file the CPU time has no value; the other five still do.
  std::filesystem::remove(proc.dir + "/stat");
  got = mp->Collect();
  // Both outcomes count as having no value: the metric may be absent or present without points.
  EXPECT_TRUE(got.Find("kescol_process_cpu_seconds") == nullptr ||
              got.Find("kescol_process_cpu_seconds")->float_points.empty());
  for (const char* name : kMetrics) {
    if (std::string(name) == "kescol_process_cpu_seconds") continue;
    const auto* m = got.Find(name);
    ASSERT_NE(m, nullptr) << name;
    // Only one of the two vectors is filled for a given metric, so their sum is the number of
    // points whatever the number type.
    EXPECT_EQ(m->float_points.size() + m->int_points.size(), 1u) << name;
  }
}

// The proc root still exists and only the process's own directory is gone. The failure must come
// before the first registration, so the provider shows no uptime metric.
TEST(ProcessMetricsTest, AProcessThatCannotBeFoundRegistersNothing) {
  FakeProc proc;
  std::filesystem::remove_all(proc.dir);
  auto mp = std::make_shared<telemetry::InMemoryMeterProvider>();
  EXPECT_EQ(RegisterProcessMetrics(SettingsWith(mp), {WithHostProc(proc.root)}).Message(), "process does not exist");
  EXPECT_EQ(mp->Collect().Find("kescol_process_uptime"), nullptr);
}

TEST(ProcessMetricsTest, RefusedRegistrationsAreJoinedOnePerLine) {
  // Meters whose instruments are created but whose callbacks are refused.
  Error e = RegisterProcessMetrics(SettingsWith(std::make_shared<componenttelemetry::RefusingMeterProvider>(
      std::make_shared<telemetry::InMemoryMeterProvider>(), "callbacks refused")));
  std::string want;
  // The newline goes before every message but the first, so six refusals give six lines without a
  // trailing newline. This also proves that a refusal does not stop the later registrations.
  for (int i = 0; i < 6; ++i) want += std::string(i ? "\n" : "") + "callbacks refused";
  EXPECT_EQ(e.Message(), want);
}

// The collector's meter provider built from its configuration serves the process metrics, and
// Debian's Prometheus server scrapes them.
TEST(ProcessMetricsTest, PrometheusScrapesTheProcessMetrics) {
  const auto promtool = promtest::FindTool("promtool");
  const auto prometheus = promtest::FindTool("prometheus");
  KES_REQUIRE_PEER_IF(promtool.has_value(), "promtool is not installed");
  KES_REQUIRE_PEER_IF(prometheus.has_value(), "prometheus is not installed");
  // The port is picked before the provider exists, because it has to be written into the
  // configuration that the provider is built from.
  const uint16_t port = promtest::FreeLoopbackPort();
  auto cfg = kesconftelemetry::CreateDefaultConfig();
  auto& c = confmap::ConfigAs<kesconftelemetry::Config>(*cfg);
  c.Metrics.Readers[0].Pull->Exporter.Prometheus->Host = "127.0.0.1";
  c.Metrics.Readers[0].Pull->Exporter.Prometheus->Port = port;
  servicetelemetry::MeterSettings ms;
  ms.BuildInfo = {"kescol", "", "1.0.0"};
  auto res = kesconftelemetry::CreateResource(Context(), ms, *cfg);
  ASSERT_TRUE(res.ok());
  ms.Resource = *res;
  auto mp = kesconftelemetry::CreateMeterProvider(Context(), ms, *cfg);
  ASSERT_TRUE(mp.ok()) << mp.error().Message();
  ASSERT_FALSE(RegisterProcessMetrics(SettingsWith(*mp)));
  const std::string target = "127.0.0.1:" + std::to_string(port);

  auto r = promtest::Fetch("http://" + target + "/metrics");
  ASSERT_EQ(r.status, 200) << r.error;
  for (const char* name : kMetrics) {
    // The leading newline restricts the match to sample lines, as HELP and TYPE lines have "# HELP
    // " or "# TYPE " before the name. The trailing space rejects a longer name, a suffix or a
    // label set.
    EXPECT_NE(r.body.find(std::string("\n") + name + " "), std::string::npos) << name << " in\n" << r.body;
  }
  {
    auto check = promtest::PromtoolCheckMetrics(*promtool, r.body);
    EXPECT_NE(check.exit_code, 1) << "the exposition parses: " << check.output;
    // The default configuration leaves "_total" off counters; that lint remark is the only one.
    std::string rest = check.output;
    for (const char* counter : {"kescol_process_uptime", "kescol_process_runtime_total_alloc_bytes", "kescol_process_cpu_seconds"}) {
      std::string remark = std::string(counter) + " counter metrics should have \"_total\" suffix\n";
      // Removes the expected remark for each of the three counters. Whatever is left, such as a
      // remark about a gauge, makes the comparison below fail.
      if (auto at = rest.find(remark); at != std::string::npos) rest.erase(at, remark.size());
    }
    EXPECT_EQ(rest, "") << check.output;
  }

  {
    // The inner block ends this object's lifetime before the provider it scrapes is shut down.
    promtest::Server server(*prometheus, target);
    ASSERT_TRUE(server.started());
    std::string answer = server.QueryUntilResult("kescol_process_uptime", std::chrono::seconds(60));
    EXPECT_NE(answer.find("\"__name__\":\"kescol_process_uptime\""), std::string::npos) << answer << "\n" << server.Log();
    EXPECT_NE(answer.find("\"job\":\"kescol\""), std::string::npos) << answer;
  }
  EXPECT_OK((*mp)->Shutdown(Context()));
}

}  // namespace
}  // namespace kes::service::proctelemetry
