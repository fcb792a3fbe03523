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
#include "tools/testmain/status_matchers.h"

namespace kes::pprofextension {
namespace {

using ::testing::HasSubstr;

struct Reply {
  long code = 0;
  std::string body;
};

size_t Collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

Reply Fetch(const std::string& url, const char* method = "GET") {
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.code);
  curl_easy_cleanup(h);
  return r;
}

extension::Settings Settings() {
  extension::Settings set;
  set.ID = component::MustNewID("pprof");
  set.Logger = log::Logger(log::NewNopCore());
  set.TracerProvider = telemetry::NewNoopTracerProvider();
  set.MeterProvider = telemetry::NewNoopMeterProvider();
  return set;
}

std::shared_ptr<PprofExtension> New(Config cfg) { return std::make_shared<PprofExtension>(cfg, Settings()); }

Config Loopback() {
  Config cfg;
  cfg.TCPAddr.Endpoint = "127.0.0.1:0";
  return cfg;
}

// A CPU profile of the profiler's format starts with the header words 0 and 3.
bool IsCPUProfile(const std::string& data) {
  if (data.size() < 5 * sizeof(uintptr_t)) return false;
  uintptr_t w[2];
  std::memcpy(w, data.data(), sizeof(w));
  return w[0] == 0 && w[1] == 3;
}

void Burn() {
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
  auto empty = confmap::NewConfig(Config{});
  auto ext = f->Create(Context(), Settings(), empty);
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.error().Message(), "\"endpoint\" is required when using the \"pprof\" extension");
}

TEST(PagesTest, ServeOverHTTP) {
  auto ext = New(Loopback());
  ASSERT_OK(ext->Start(Context(), nullptr));
  const std::string base = "http://" + ext->Addr();

  Reply index = Fetch(base + "/debug/pprof/");
  EXPECT_EQ(index.code, 200);
  EXPECT_THAT(index.body, HasSubstr("profile"));
  EXPECT_EQ(Fetch(base + "/debug/pprof/heap").code, 404);
  EXPECT_EQ(Fetch(base + "/debug/pprof/", "POST").code, 405);
  EXPECT_THAT(Fetch(base + "/debug/pprof/cmdline").body, HasSubstr("kes_pprofextension_test"));
  auto vars = nlohmann::json::parse(Fetch(base + "/debug/vars").body);
  EXPECT_TRUE(vars["cmdline"].is_array());
  EXPECT_GT(vars["memstats"]["resident_bytes"].get<int64_t>(), 0);

  char addr[32];
  std::snprintf(addr, sizeof(addr), "%p", reinterpret_cast<void*>(&curl_easy_init));
  Reply sym = Fetch(base + "/debug/pprof/symbol?" + addr);
  EXPECT_THAT(sym.body, HasSubstr("num_symbols: 1\n"));
  EXPECT_THAT(sym.body, HasSubstr("curl_easy_init"));

  std::thread burn([] { Burn(); });
  Reply prof = Fetch(base + "/debug/pprof/profile?seconds=1");
  burn.join();
  EXPECT_EQ(prof.code, 200);
  EXPECT_TRUE(IsCPUProfile(prof.body));
  EXPECT_EQ(Fetch(base + "/debug/pprof/profile?seconds=x").code, 400);
  ASSERT_OK(ext->Shutdown(Context()));
}

TEST(InstanceTest, OnePerProcess) {
  auto first = New(Loopback());
  ASSERT_OK(first->Start(Context(), nullptr));
  auto second = New(Loopback());
  EXPECT_EQ(second->Start(Context(), nullptr), ErrAlreadyRunning());
  // The refused instance's shutdown leaves the running one's flag alone.
  EXPECT_OK(second->Shutdown(Context()));
  auto third = New(Loopback());
  EXPECT_EQ(third->Start(Context(), nullptr), ErrAlreadyRunning());
  ASSERT_OK(first->Shutdown(Context()));
  auto again = New(Loopback());
  ASSERT_OK(again->Start(Context(), nullptr));
  ASSERT_OK(again->Shutdown(Context()));
}

TEST(InstanceTest, SamplingSettings) {
  Config cfg = Loopback();
  cfg.BlockProfileFraction = 7;
  cfg.MutexProfileFraction = 3;
  auto a = New(cfg);
  ASSERT_OK(a->Start(Context(), nullptr));
  ASSERT_OK(a->Shutdown(Context()));
  EXPECT_EQ(BlockProfileRate(), 7);
  EXPECT_EQ(MutexProfileFraction(), 3);
  cfg.BlockProfileFraction = -1;
  cfg.MutexProfileFraction = -1;
  auto b = New(cfg);
  ASSERT_OK(b->Start(Context(), nullptr));
  ASSERT_OK(b->Shutdown(Context()));
  EXPECT_EQ(BlockProfileRate(), 0);
  EXPECT_EQ(MutexProfileFraction(), 3);
}

TEST(SaveToFileTest, WholeRunProfile) {
  const auto dir = std::filesystem::temp_directory_path() / ("pprof-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Config cfg = Loopback();
  cfg.SaveToFile = (dir / "missing" / "cpu.prof").string();
  auto bad = New(cfg);
  Error err = bad->Start(Context(), nullptr);
  EXPECT_THAT(err.Message(), HasSubstr("No such file or directory"));
  EXPECT_OK(bad->Shutdown(Context()));

  cfg.SaveToFile = (dir / "cpu.prof").string();
  auto ext = New(cfg);
  ASSERT_OK(ext->Start(Context(), nullptr));
  // The profiler is taken by the file: an HTTP profile is refused meanwhile.
  EXPECT_EQ(Fetch("http://" + ext->Addr() + "/debug/pprof/profile?seconds=1").code, 500);
  Burn();
  ASSERT_OK(ext->Shutdown(Context()));
  std::ifstream in(cfg.SaveToFile, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(IsCPUProfile(data));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kes::pprofextension
