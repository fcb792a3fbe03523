#include "core/extension/memorylimiterextension/memorylimiter.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "core/extension/memorylimiterextension/factory.h"
#include "core/log/observer.h"
#include "core/internal/memorylimiter/config.h"
#include "core/pdata/kesgrpc/status.h"
#include "tools/testmain/status_matchers.h"

namespace kes::memorylimiterextension {
namespace {

using namespace std::chrono_literals;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
constexpr uint64_t kMiB = 1 << 20;

struct Field {
  uint64_t varint = 0;
  std::string bytes;
};

// Decodes a message generically (libprotobuf): field number -> its one field.
std::map<int, Field> Fields(const std::string& bytes) {
  UnknownFieldSet set;
  EXPECT_TRUE(set.ParseFromString(bytes));
  std::map<int, Field> out;
  for (int i = 0; i < set.field_count(); ++i) {
    const UnknownField& f = set.field(i);
    Field v;
    if (f.type() == UnknownField::TYPE_VARINT) v.varint = f.varint();
    if (f.type() == UnknownField::TYPE_LENGTH_DELIMITED) v.bytes = f.length_delimited();
    out.emplace(f.number(), v);
  }
  return out;
}

TEST(RefusalStatusDetails, IsAGoogleRpcStatusWithRetryInfo) {
  const std::string bytes = RefusalStatusDetails(8, "RESOURCE_EXHAUSTED", 1500ms);
  auto status = Fields(bytes);
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status.at(1).varint, 8u);
  EXPECT_EQ(status.at(2).bytes, "RESOURCE_EXHAUSTED");
  auto any = Fields(status.at(3).bytes);
  EXPECT_EQ(any.at(1).bytes, "type.googleapis.com/google.rpc.RetryInfo");
  auto retry_info = Fields(any.at(2).bytes);
  auto duration = Fields(retry_info.at(1).bytes);
  EXPECT_EQ(duration.at(1).varint, 1u);            // seconds
  EXPECT_EQ(duration.at(2).varint, 500000000u);    // nanos

  // Whole seconds leave nanos out; the bytes are exactly proto3's.
  EXPECT_EQ(RefusalStatusDetails(8, "x", 2s),
            std::string("\x08\x08\x12\x01x\x1a\x30\x0a\x28") + "type.googleapis.com/google.rpc.RetryInfo" +
                std::string("\x12\x04\x0a\x02\x08\x02", 6));
}

class Handler final : public extensionmiddleware::HTTPHandler {
 public:
  Result<extensionauth::HTTPResponse> ServeHTTP(extensionauth::HTTPRequest req) override {
    ++calls;
    extensionauth::HTTPResponse r;
    r.status_code = 200;
    r.body = "served " + req.body;
    return r;
  }
  std::atomic<int> calls{0};
};

class MemoryLimiterExtensionTest : public ::testing::Test {
 protected:
  MemoryLimiterExtensionTest() {
    memorylimiter::Hooks hooks;
    hooks.ReadMemStats = [this] { return reading_.load(); };
    hooks.RunGC = [] {};
    hooks.TotalMemory = []() -> Result<uint64_t> { return NewError("no memory size here"); };
    factory_ = internal::NewFactoryWithHooks(std::move(hooks));
  }

  std::shared_ptr<MemoryLimiterExtension> Create() {
    auto cfg = factory_->CreateDefaultConfig();
    auto& c = confmap::ConfigAs<memorylimiter::Config>(*cfg);
    c.CheckInterval = 1ms;
    c.MemoryLimitMiB = 100;
    c.MemorySpikeLimitMiB = 20;
    extension::Settings set;
    set.ID = component::MustNewID("memory_limiter");
    auto ext = factory_->Create(Context(), set, cfg);
    EXPECT_TRUE(ext.ok()) << ext.error().Message();
    auto m = std::dynamic_pointer_cast<MemoryLimiterExtension>(*ext);
    EXPECT_NE(m, nullptr);
    return m;
  }

  static bool Eventually(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::shared_ptr<extension::Factory> factory_;
  std::atomic<uint64_t> reading_{10 * kMiB};
};

TEST_F(MemoryLimiterExtensionTest, Factory) {
  EXPECT_EQ(factory_->Type().String(), "memory_limiter");
  EXPECT_EQ(factory_->Stability(), component::StabilityLevelBeta);
  component::ConfigPtr def = NewFactory()->CreateDefaultConfig();
  const auto& c = confmap::ConfigAs<memorylimiter::Config>(*def);
  EXPECT_EQ(c.MinGCIntervalWhenSoftLimited, 10s);
  EXPECT_EQ(c.MaxGCIntervalWhenSoftLimited, 30s);
}

TEST_F(MemoryLimiterExtensionTest, CreateFailsWithTheCoreError) {
  auto cfg = factory_->CreateDefaultConfig();
  auto& c = confmap::ConfigAs<memorylimiter::Config>(*cfg);
  c.CheckInterval = 1s;
  c.MemoryLimitPercentage = 50;
  auto ext = factory_->Create(Context(), extension::Settings{{}, component::MustNewID("memory_limiter"), {}}, cfg);
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.error().Message(), "failed to get total memory, use fixed memory settings (limit_mib): no memory size here");
}

TEST_F(MemoryLimiterExtensionTest, HTTPRefusedWith429WhileOverTheLimit) {
  auto ext = Create();
  ASSERT_OK(ext->Start(Context(), nullptr));
  auto wrap = ext->GetHTTPHandler(Context());
  ASSERT_OK(wrap);
  auto inner = std::make_shared<Handler>();
  auto h = (*wrap)(Context(), inner);
  ASSERT_OK(h);

  auto passed = (*h)->ServeHTTP(extensionauth::HTTPRequest{Context(), "POST", "/v1/traces", {}, "body"});
  ASSERT_OK(passed);
  EXPECT_EQ(passed->status_code, 200);
  EXPECT_EQ(passed->body, "served body");

  reading_ = 90 * kMiB;
  ASSERT_TRUE(Eventually([&] { return ext->MustRefuse(); }));
  auto refused = (*h)->ServeHTTP(extensionauth::HTTPRequest{Context(), "POST", "/v1/traces", {}, "body"});
  ASSERT_OK(refused);
  EXPECT_EQ(refused->status_code, 429);
  EXPECT_EQ(refused->body, "Too Many Requests\n");
  EXPECT_EQ(refused->headers.at("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(inner->calls.load(), 1);

  reading_ = 10 * kMiB;
  ASSERT_TRUE(Eventually([&] { return !ext->MustRefuse(); }));
  EXPECT_EQ((*h)->ServeHTTP(extensionauth::HTTPRequest{})->status_code, 200);
  ASSERT_OK(ext->Shutdown(Context()));
}

TEST_F(MemoryLimiterExtensionTest, GRPCRefusedWithResourceExhaustedAndARetryHint) {
  auto ext = Create();
  auto opts = ext->GetGRPCServerOptions(Context());
  ASSERT_OK(opts);
  ASSERT_EQ(opts->size(), 2u);
  const auto* unary = (*opts)[0].target<ChainUnaryInterceptor>();
  const auto* stream = (*opts)[1].target<ChainStreamInterceptor>();
  ASSERT_NE(unary, nullptr);
  ASSERT_NE(stream, nullptr);
  grpc::ServerBuilder builder;
  for (const auto& o : *opts) o(builder);  // leaves the builder usable

  int handled = 0;
  pdata::kesgrpc::UnaryHandler handler = [&](const Context&, std::any req) -> Result<std::any> {
    ++handled;
    return req;
  };
  int streams = 0;
  StreamHandler stream_handler = [&](const Context&) -> Error {
    ++streams;
    return Error();
  };
  ASSERT_OK(ext->Start(Context(), nullptr));
  auto ok = unary->interceptor(Context(), std::any(7), pdata::kesgrpc::UnaryServerInfo{}, handler);
  ASSERT_OK(ok);
  EXPECT_EQ(std::any_cast<int>(*ok), 7);
  EXPECT_FALSE(stream->interceptor(Context(), stream_handler));

  reading_ = 90 * kMiB;
  ASSERT_TRUE(Eventually([&] { return ext->MustRefuse(); }));
  auto refused = unary->interceptor(Context(), std::any(8), pdata::kesgrpc::UnaryServerInfo{}, handler);
  ASSERT_FALSE(refused.ok());
  Error serr = stream->interceptor(Context(), stream_handler);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(streams, 1);
  for (const Error& err : {refused.error(), serr}) {
    const auto* st = errors::As<pdata::kesgrpc::StatusError>(err);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st->message(), "RESOURCE_EXHAUSTED");
    EXPECT_EQ(st->details(), RefusalStatusDetails(grpc::StatusCode::RESOURCE_EXHAUSTED, "RESOURCE_EXHAUSTED", 1ms));
    // Sent as the call's status with the details beside it.
    grpc::Status sent = pdata::kesgrpc::StatusFromError(err);
    EXPECT_EQ(sent.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(sent.error_message(), "RESOURCE_EXHAUSTED");
    EXPECT_EQ(sent.error_details(), st->details());
  }
  ASSERT_OK(ext->Shutdown(Context()));
}

TEST_F(MemoryLimiterExtensionTest, AStreamOpenedBeforeRefusalRunsToItsEnd) {
  auto ext = Create();
  ASSERT_OK(ext->Start(Context(), nullptr));
  auto si = ext->StreamServerInterceptor();
  Error err = si(Context(), [&](const Context&) -> Error {
    reading_ = 90 * kMiB;
    EXPECT_TRUE(Eventually([&] { return ext->MustRefuse(); }));
    return Error();
  });
  EXPECT_OK(err);
  EXPECT_TRUE(si(Context(), [](const Context&) { return Error(); }));
  ASSERT_OK(ext->Shutdown(Context()));
}

TEST_F(MemoryLimiterExtensionTest, EachExtensionHasItsOwnCore) {
  auto a = Create();
  auto b = Create();
  ASSERT_OK(a->Start(Context(), nullptr));
  reading_ = 90 * kMiB;
  ASSERT_TRUE(Eventually([&] { return a->MustRefuse(); }));
  // b was never started: its flag stays clear.
  EXPECT_FALSE(b->MustRefuse());
  ASSERT_OK(a->Shutdown(Context()));
}

}  // namespace
}  // namespace kes::memorylimiterextension
