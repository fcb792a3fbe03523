// The profiling extension: factory, the pages over HTTP (against libcurl), the one-instance rule,
// the sampling settings and the whole-run profile file.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "collection/extension/pprofextension/factory.h"
#include "collection/extension/pprofextension/pprof_extension.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"
#include "tools/testmain/http_fetch.h"

namespace kes::pprofextension {
namespace {

using ::testing::HasSubstr;

using Reply = kes::testing::HTTPReply;
Reply Fetch(const std::string& url, const char* method = "GET") { return kes::testing::HTTPFetch(url, method); }

extension::Settings Settings() {
  extension::Settings set;
  set.ID = component::MustNewID("pprof");
  set.Logger = log::Logger(log::NewNopCore());
  set.TracerProvider = telemetry::NewNoopTracerProvider();
  set.MeterProvider = telemetry::NewNoopMeterProvider();
  return set;
}

std::shared_ptr<PprofExtension> New(Config cfg, log::Logger logger = log::Logger(log::NewNopCore())) {
  extension::Settings set = Settings();
  set.Logger = std::move(logger);
  return std::make_shared<PprofExtension>(cfg, set);
}

// Port 0 lets the system pick a free port; tests read the real one from Addr().
Config Loopback() {
  Config cfg;
  cfg.TCPAddr.Endpoint = "127.0.0.1:0";
  return cfg;
}

// A CPU profile of the profiler's format starts with the header words 0 and 3.
bool IsCPUProfile(const std::string& data) {
  // Five words are 40 bytes on a 64-bit machine; anything shorter is refused, so the copy of two
  // words below stays inside the data.
  if (data.size() < 5 * sizeof(uintptr_t)) return false;
  uintptr_t w[2];
  std::memcpy(w, data.data(), sizeof(w));
  return w[0] == 0 && w[1] == 3;
}

void Burn() {
  // volatile keeps the compiler from removing the loop, whose only purpose is to use CPU time for
  // the profiler to sample.
  volatile double x = 0;
  for (int i = 0; i < 20000000; ++i) x = x + i * 0.5;
}

TEST(FactoryTest, DefaultsAndEndpointRequired) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "pprof");
  EXPECT_EQ(f->Stability(), component::StabilityLevelBeta);
  const component::ConfigPtr def = f->CreateDefaultConfig();
  const Config& cfg = confmap::ConfigAs<Config>(*def);
  EXPECT_EQ(cfg.TCPAddr.Endpoint, "localhost:1777");
  EXPECT_EQ(cfg.BlockProfileFraction, 0);
  EXPECT_EQ(cfg.MutexProfileFraction, 0);
  EXPECT_EQ(cfg.SaveToFile, "");
  // A bare Config{} skips CreateDefaultConfig, so its endpoint is empty and Create must refuse it.
  auto empty = confmap::NewConfig(Config{});
  auto ext = f->Create(Context(), Settings(), empty);
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.error().Message(), "\"endpoint\" is required when using the \"pprof\" extension");
}

// One running instance serves all the requests in this test, since a second could not start beside
// it.
TEST(PagesTest, ServeOverHTTP) {
  auto ext = New(Loopback());
  ASSERT_OK(ext->Start(Context(), nullptr));
  const std::string base = "http://" + ext->Addr();

  Reply index = Fetch(base + "/debug/pprof/");
  EXPECT_EQ(index.code, 200);
  EXPECT_THAT(index.body, HasSubstr("profile"));
  // Only the pages this process can serve exist.
  for (const char* page : {"/debug/pprof/heap", "/debug/pprof/allocs", "/debug/pprof/block", "/debug/pprof/mutex",
                           "/debug/pprof/goroutine", "/debug/pprof/trace", "/debug/requests", "/debug/events"}) {
    EXPECT_EQ(Fetch(base + page).code, 404) << page;
  }
  // The index goes through GetOnly, so POST is refused by method even though the path exists.
  EXPECT_EQ(Fetch(base + "/debug/pprof/", "POST").code, 405);
  EXPECT_THAT(Fetch(base + "/debug/pprof/cmdline").body, HasSubstr("kes_pprofextension_test"));
  auto vars = nlohmann::json::parse(Fetch(base + "/debug/vars").body);
  EXPECT_TRUE(vars["cmdline"].is_array());
  EXPECT_GT(vars["memstats"]["Sys"].get<int64_t>(), 0);

  char addr[32];
  // %p prints the address with a 0x prefix on Linux, the form the symbol page reads; it is sent as
  // the whole query, without a key.
  std::snprintf(addr, sizeof(addr), "%p", reinterpret_cast<void*>(&curl_easy_init));
  Reply sym = Fetch(base + "/debug/pprof/symbol?" + addr);
  EXPECT_THAT(sym.body, HasSubstr("num_symbols: 1\n"));
  EXPECT_THAT(sym.body, HasSubstr("curl_easy_init"));
  // A function of the binary's own that the dynamic linker does not export.
  std::snprintf(addr, sizeof(addr), "%p", reinterpret_cast<void*>(&Burn));
  EXPECT_THAT(Fetch(base + "/debug/pprof/symbol?" + addr).body, HasSubstr("Burn"));
  EXPECT_EQ(Fetch(base + "/debug/pprof/symbol", "PUT").code, 405);

  // The work runs on another thread while the fetch blocks for its second of profiling, so there
  // is CPU time to sample.
  std::thread burn([] { Burn(); });
  Reply prof = Fetch(base + "/debug/pprof/profile?seconds=1");
  burn.join();
  EXPECT_EQ(prof.code, 200);
  EXPECT_TRUE(IsCPUProfile(prof.body));
  // The bad value is refused before any sampling, so this returns without a wait.
  EXPECT_EQ(Fetch(base + "/debug/pprof/profile?seconds=x").code, 400);
  ASSERT_OK(ext->Shutdown(Context()));
}

// Walks the flag through its states: held by the first, refused to the second, still held after
// the second's Shutdown, and free again once the first has shut down.
TEST(InstanceTest, OnePerProcess) {
  auto first = New(Loopback());
  ASSERT_OK(first->Start(Context(), nullptr));
  auto second = New(Loopback());
  EXPECT_EQ(second->Start(Context(), nullptr), ErrAlreadyRunning());
  // The refused instance's shutdown leaves the running one's flag alone.
  EXPECT_OK(second->Shutdown(Context()));
  // A third instance is needed to show that the second's Shutdown did not release the flag.
  auto third = New(Loopback());
  EXPECT_EQ(third->Start(Context(), nullptr), ErrAlreadyRunning());
  ASSERT_OK(first->Shutdown(Context()));
  auto again = New(Loopback());
  ASSERT_OK(again->Start(Context(), nullptr));
  ASSERT_OK(again->Shutdown(Context()));
}

// Reads the settings after Shutdown on purpose: they belong to the process and outlast the
// instance that applied them.
TEST(InstanceTest, SamplingSettings) {
  Config cfg = Loopback();
  cfg.BlockProfileFraction = 7;
  cfg.MutexProfileFraction = 3;
  // Both instances log to this one observer, so the count below covers the two starts together.
  auto [core, logs] = log::NewObserver();
  auto a = New(cfg, log::Logger(core));
  ASSERT_OK(a->Start(Context(), nullptr));
  ASSERT_OK(a->Shutdown(Context()));
  EXPECT_EQ(BlockProfileRate(), 7);
  EXPECT_EQ(MutexProfileFraction(), 3);
  // Nothing samples them: a warning says so, once per process (this is the only test that sets them).
  auto again = New(cfg, log::Logger(core));
  ASSERT_OK(again->Start(Context(), nullptr));
  ASSERT_OK(again->Shutdown(Context()));
  const char* unsupported =
      "Block and mutex profiles are not supported; block_profile_fraction and mutex_profile_fraction are ignored";
  // Two starts with the same fractions leave one message, which shows that the flag behind the
  // warning outlives an instance.
  EXPECT_EQ(logs->FilterMessage(unsupported).size(), 1u);
  // From the stored 7 and 3, a block fraction of -1 resets the rate to 0, while a mutex fraction
  // of -1 changes nothing and leaves 3.
  cfg.BlockProfileFraction = -1;
  cfg.MutexProfileFraction = -1;
  auto b = New(cfg);
  ASSERT_OK(b->Start(Context(), nullptr));
  ASSERT_OK(b->Shutdown(Context()));
  EXPECT_EQ(BlockProfileRate(), 0);
  EXPECT_EQ(MutexProfileFraction(), 3);
}

// Profiles and the command line are the process's secrets: an endpoint reachable from elsewhere is
// served with a warning.
TEST(InstanceTest, WarnsOffLoopback) {
  const char* warning =
      "The profiling endpoint is not on a loopback interface: whoever reaches it can read the process's command "
      "line, memory statistics and profiles";
  for (const auto& [endpoint, warns] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1:0", false}, {"localhost:0", false}, {"[::1]:0", false}, {"0.0.0.0:0", true}}) {
    Config cfg;
    cfg.TCPAddr.Endpoint = endpoint;
    auto [core, logs] = log::NewObserver();
    auto ext = New(cfg, log::Logger(core));
    Error err = ext->Start(Context(), nullptr);
    if (err && endpoint == "[::1]:0") continue;  // no IPv6 loopback on this machine
    ASSERT_OK(err) << endpoint;
    EXPECT_EQ(logs->FilterMessage(warning).size(), warns ? 1u : 0u) << endpoint;
    ASSERT_OK(ext->Shutdown(Context()));
  }
}

TEST(SaveToFileTest, WholeRunProfile) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("pprof-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Config cfg = Loopback();
  // The directory "missing" is never created, so opening the file fails; O_CREAT makes files, not
  // directories.
  cfg.SaveToFile = (dir / "missing" / "cpu.prof").string();
  auto bad = New(cfg);
  Error err = bad->Start(Context(), nullptr);
  EXPECT_THAT(err.Message(), HasSubstr("No such file or directory"));
  // The file is opened last, so the server was already up when the start failed, and this call
  // takes it down. The failed start has itself released the instance flag, which the next start
  // relies on.
  EXPECT_OK(bad->Shutdown(Context()));

  cfg.SaveToFile = (dir / "cpu.prof").string();
  auto ext = New(cfg);
  ASSERT_OK(ext->Start(Context(), nullptr));
  // The profiler is taken by the file: an HTTP profile is refused meanwhile.
  EXPECT_EQ(Fetch("http://" + ext->Addr() + "/debug/pprof/profile?seconds=1").code, 500);
  // Gives the whole-run profile some CPU time to record.
  Burn();
  // The file is read only after Shutdown, which flushes and stops the profiler; before that,
  // samples may still be in memory.
  ASSERT_OK(ext->Shutdown(Context()));
  std::ifstream in(cfg.SaveToFile, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(IsCPUProfile(data));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kes::pprofextension
