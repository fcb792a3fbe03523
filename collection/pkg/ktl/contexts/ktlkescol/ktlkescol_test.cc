// The collector context against real peers on 127.0.0.1: the OTLP receiver with an authenticator
// hands each request's Context to a consumer, which evaluates `kescol.` paths on it; the requests
// come from Python's grpcio (gRPC metadata) and curl (HTTP headers with include_metadata).
#include "collection/pkg/ktl/contexts/ktlkescol/ktlkescol.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <any>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "collection/pkg/ktl/contexts/ktlresource/ktlresource.h"
#include "core/client/client.h"
#include "core/consumer/consumer.h"
#include "core/extension/extensionauth/extensionauth.h"
#include "core/pdata/kesgrpc/signal_services.h"
#include "core/pdata/ptrace/ptraceotlp/request.h"
#include "core/pdata/ptrace/traces.h"
#include "core/receiver/otlpreceiver/config.h"
#include "core/receiver/otlpreceiver/factory.h"
#include "core/receiver/otlpreceiver/otlp_receiver.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktlkescol {
namespace {

namespace fs = std::filesystem;
using K = TransformContext;

// Checked at compile time. The second assertion is the counterpart: it shows that the trait can be
// true, so the first does not hold merely because the trait is false for every context.
static_assert(!ktl::HasSequences<K>, "the collector context has no sequences");
static_assert(ktl::HasSequences<ktlresource::TransformContext>);

// A fixed path, because grpcio must be installed for exactly this interpreter and not for some
// other one found on PATH.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kCurl = "/usr/bin/curl";

// The standard output of a shell command line, without its last line break.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  // A shell that cannot be started gives an empty string, which differs from the \"1\", \"OK\" and
  // \"200\" the callers look for.
  if (f == nullptr) return out;
  char buf[4096];
  // Reads until nothing is left, so output longer than the buffer is joined from several pieces.
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Two lower-case digits for each byte, so that a binary request can travel as a plain shell
// argument; a line feed, for instance, becomes \"0a\".
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned, since a byte of 0x80 or more in a signed char would shift to
  // a negative number and index before the digit table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// What the test authenticator establishes: the bearer of the "authorization" header and two
// groups.
class TokenAuthData final : public client::AuthData {
 public:
  explicit TokenAuthData(std::string subject) : subject_(std::move(subject)) {}
  // The two attributes differ in type, a string and a list of strings, so both kinds pass through
  // the context. An unknown name gives no value rather than an error.
  std::optional<std::any> GetAttribute(std::string_view name) const override {
    if (name == "subject") return std::any(subject_);
    if (name == "groups") return std::any(std::vector<std::string>{"dev", "ops"});
    return std::nullopt;
  }
  // These names must match the ones GetAttribute answers to. The subject is listed first here but
  // last in kAuth, so the expected text does not follow this order.
  std::vector<std::string> GetAttributeNames() const override { return {"subject", "groups"}; }

 private:
  std::string subject_;
};

// Accepts every request that carries an "authorization" header (any case) and records its value.
class TokenAuth final : public component::Component, public extensionauth::Server {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<Context> Authenticate(const Context& ctx, const extensionauth::Headers& headers) override {
    for (const auto& [name, values] : headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // The name is compared in lower case because the Python client sends \"authorization\" and
      // curl sends \"Authorization\". A header without values is passed over, which keeps the
      // access to the first value below valid.
      if (lower != "authorization" || values.empty()) continue;
      // Starts from the client info already in the Context, so that what was recorded there
      // earlier is kept; a blank one would lose it.
      client::Info info = client::FromContext(ctx);
      info.Auth = std::make_shared<const TokenAuthData>(values[0]);
      return client::NewContext(ctx, std::move(info));
    }
    // Reached when no header matched, and the error then stands in for a Context.
    return NewError("no token");
  }
};

class Host final : public component::Host {
 public:
  // The receiver is configured with an authenticator's ID only and finds the object through this
  // map, so SetUp fills it before a receiver starts.
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return extensions; }
  std::map<component::ID, std::shared_ptr<component::Component>> extensions;
};

// The value expressions the consumer evaluates on every request, in the collector context and,
// for the same paths, in the resource context.
const std::vector<std::string> kExpressions = {
    "kescol.grpc.metadata[\"x-tenant\"]",
    "kescol.grpc.metadata[\"x-multi\"][1]",
    "kescol.client.metadata[\"X-Tenant\"]",
    "kescol.client.auth.attributes",
    "kescol.client.addr",
};

// Evaluates the expressions on the Context of every traces request and keeps the results.
class EvaluatingConsumer final : public consumer::Traces {
 public:
  // The expressions are parsed once here and evaluated for each request later. Both lists are
  // filled in the order of kExpressions, so one index means the same path in either list and in
  // the results.
  EvaluatingConsumer() {
    auto kp = NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings());
    auto rp = ktlresource::NewParser(ctxtest::Functions<ktlresource::TransformContext>(), ctxtest::NopSettings());
    EXPECT_OK(kp);
    EXPECT_OK(rp);
    for (const auto& e : kExpressions) {
      kescol_.push_back(*kp->ParseValueExpression(e));
      resource_.push_back(*rp->ParseValueExpression(e));
    }
  }
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override {
    std::vector<std::string> got;
    K* k = NewTransformContextPtr();
    for (const auto& e : kescol_) got.push_back(Show(e.Eval(ctx, *k)));
    k->Close();
    // Relies on at least one resource in the request, which both export helpers provide.
    const ptrace::ResourceSpans rs = td.ResourceSpans().At(0);
    ktlresource::TransformContext* r = ktlresource::NewTransformContextPtr(rs.Resource(), rs);
    for (size_t i = 0; i < resource_.size(); ++i) {
      // The resource context reads the same request.
      if (Show(resource_[i].Eval(ctx, *r)) != got[i]) got[i] += " (differs in the resource context)";
    }
    r->Close();
    // The lock covers only the shared results; the evaluation before it works on local values and
    // on records taken for this call.
    std::lock_guard lock(mu_);
    results_.push_back(std::move(got));
    return Error();
  }
  std::vector<std::vector<std::string>> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  static std::string Show(const Result<ktl::Value>& v) {
    // Errors become text too, so a failed evaluation appears in a test's comparison instead of
    // stopping the request.
    return v.ok() ? ctxtest::Show(*v) : "error: " + v.error().Message();
  }
  std::vector<ktl::ValueExpression<K>> kescol_;
  std::vector<ktl::ValueExpression<ktlresource::TransformContext>> resource_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> results_;
};

class CollectorPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(auth_id_.UnmarshalText("token"));
    host_->extensions[auth_id_] = std::make_shared<TokenAuth>();
    // The process ID keeps test processes running at the same time from sharing a directory and
    // overwriting each other's request file.
    dir_ = fs::temp_directory_path() / ("ktlkescol-peer-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Empty if the test ended before StartReceiver created a receiver, for example when the peer
    // program is not installed.
    if (recv_) {
      EXPECT_OK(recv_->Shutdown(Context()));
    }
    fs::remove_all(dir_);
  }

  void StartReceiver(bool include_metadata) {
    auto cfg = confmap::ConfigAs<otlpreceiver::Config>(*otlpreceiver::CreateDefaultConfig());
    auto* grpc = cfg.Protocols.GRPC.GetOrInsertDefault();
    // Port 0 lets the system pick a free port, so the export helpers ask the running receiver for
    // its real address.
    grpc->NetAddr.Endpoint = "127.0.0.1:0";
    grpc->IncludeMetadata = include_metadata;
    configauth::Config auth;
    auth.AuthenticatorID = auth_id_;
    grpc->Auth = configoptional::Some(auth);
    auto* http = cfg.Protocols.HTTP.GetOrInsertDefault();
    http->ServerConfig.NetAddr.Endpoint = "127.0.0.1:0";
    http->ServerConfig.IncludeMetadata = include_metadata;
    confighttp::AuthConfig http_auth;
    http_auth.Config.AuthenticatorID = auth_id_;
    http->ServerConfig.Auth = configoptional::Some(http_auth);
    receiver::Settings set;
    ASSERT_OK(set.ID.UnmarshalText("otlp"));
    auto r = otlpreceiver::OtlpReceiver::NewOtlpReceiver(confmap::NewConfig(std::move(cfg)), set);
    ASSERT_OK(r);
    recv_ = *r;
    // Registered before Start, so the first request already finds its consumer.
    recv_->RegisterTraceConsumer(consumer_);
    ASSERT_OK(recv_->Start(Context(), host_));
  }

  static std::string Request() {
    auto td = ptrace::NewTraces();
    td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName("op");
    return *ptraceotlp::NewExportRequestFromTraces(td).MarshalProto();
  }

  std::string GRPCExport(const std::vector<std::string>& metadata) {
    const std::string grpc_addr = recv_->GRPCAddr();
    std::string cmd = std::string(kPython) + " " + KES_SOURCE_DIR +
                      "/collection/pkg/ktl/contexts/ktlkescol/testdata/grpc_metadata_client.py " +
                      grpc_addr.substr(grpc_addr.rfind(':') + 1) + " " + pdata::kesgrpc::TraceSignal::kFullMethod +
                      " " + Hex(Request());
    // Each entry becomes one shell argument in single quotes, so it must not contain a single
    // quote itself.
    for (const auto& m : metadata) cmd += " '" + m + "'";
    return RunCommand(cmd);
  }

  std::string HTTPExport(const std::vector<std::string>& headers) {
    const fs::path body = dir_ / "request.json";
    auto td = ptrace::NewTraces();
    td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName("op");
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // curl reads it.
    std::ofstream(body) << *ptraceotlp::NewExportRequestFromTraces(td).MarshalJSON();
    // The response body is thrown away and only the status code is printed, which makes the
    // returned text something like \"200\".
    std::string cmd = std::string(kCurl) + " -s -S --max-time 20 -o /dev/null -w '%{http_code}'" +
                      " -H 'Content-Type: application/json' --data-binary @" + body.string();
    for (const auto& h : headers) cmd += " -H '" + h + "'";
    return RunCommand(cmd + " http://" + recv_->HTTPAddr() + "/v1/traces");
  }

  component::ID auth_id_;
  fs::path dir_;
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
  std::shared_ptr<EvaluatingConsumer> consumer_ = std::make_shared<EvaluatingConsumer>();
  std::shared_ptr<otlpreceiver::OtlpReceiver> recv_;
};

TEST(CollectorContextRenderingTest, OnlyTheCache) {
  K* k = NewTransformContextPtr();
  k->GetCache().PutStr("tenant", "acme");
  EXPECT_EQ(ctxtest::Render(*k).dump(), R"({"cache":{"tenant":"acme"}})");
  // Nested maps stop at the encoders' depth with their marker.
  pcommon::Map m = k->GetCache();
  // Each step moves into the map just created, which builds a chain of 200 maps, deeper than the
  // encoder goes.
  for (int i = 0; i < 200; ++i) m = m.PutEmptyMap("d");
  nlohmann::ordered_json j = ctxtest::Render(*k)["cache"];
  int levels = 1;
  while (j.is_object() && j.contains("d")) {
    // The child is copied out first because it lives inside the value that is about to be
    // replaced.
    nlohmann::ordered_json next = j["d"];
    j = std::move(next);
    ++levels;
  }
  EXPECT_EQ(j.dump(), "\"<max depth exceeded>\"");
  // Counting starts at 1 for the cache itself, so 129 means 128 steps down, the last of which
  // lands on the marker instead of a map.
  EXPECT_EQ(levels, 129);
  k->Close();
}

const std::string kAuth = R"({"groups":["dev","ops"],"subject":"token-1"})";

TEST_F(CollectorPeerTest, GRPCMetadataFromPythonGrpcio) {
  KES_REQUIRE_PEER_IF(RunCommand(std::string(kPython) + " -c 'import grpc; print(1)' 2>/dev/null") == "1",
                      "python3-grpcio is not installed for /usr/bin/python3");
  StartReceiver(/*include_metadata=*/true);
  EXPECT_EQ(GRPCExport({"x-tenant=acme", "x-multi=a", "x-multi=b", "authorization=token-1"}), "OK");
  // No waiting is needed: the consumer stores its results before it returns, and the client has
  // finished by now.
  auto results = consumer_->Results();
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0];
  EXPECT_EQ(r[0], R"(["acme"])");
  EXPECT_EQ(r[1], "b");
  // The key was sent in lower case and is asked for as \"X-Tenant\", so client metadata has to be
  // found whatever the case.
  EXPECT_EQ(r[2], R"(["acme"])");
  EXPECT_EQ(r[3], kAuth);
  // The address of a gRPC peer includes a port that changes from run to run, so only its beginning
  // is compared.
  EXPECT_EQ(r[4].rfind("127.0.0.1:", 0), 0u) << r[4];
}

TEST_F(CollectorPeerTest, GRPCMetadataWithoutIncludeMetadata) {
  KES_REQUIRE_PEER_IF(RunCommand(std::string(kPython) + " -c 'import grpc; print(1)' 2>/dev/null") == "1",
                      "python3-grpcio is not installed for /usr/bin/python3");
  StartReceiver(/*include_metadata=*/false);
  EXPECT_EQ(GRPCExport({"x-tenant=acme", "authorization=token-1"}), "OK");
  auto results = consumer_->Results();
  ASSERT_EQ(results.size(), 1u);
  // The gRPC metadata is there whatever include_metadata says; the client metadata is not.
  EXPECT_EQ(results[0][0], R"(["acme"])");
  EXPECT_EQ(results[0][2], "<nil>");
  EXPECT_EQ(results[0][3], kAuth);
}

TEST_F(CollectorPeerTest, HTTPHeadersFromCurl) {
  KES_REQUIRE_PEER(kCurl);
  StartReceiver(/*include_metadata=*/true);
  EXPECT_EQ(HTTPExport({"X-Tenant: acme-http", "Authorization: token-1"}), "200");
  auto results = consumer_->Results();
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0];
  EXPECT_EQ(r[0], "<nil>");  // not a gRPC call
  EXPECT_EQ(r[1], "<nil>");
  EXPECT_EQ(r[2], R"(["acme-http"])");
  EXPECT_EQ(r[3], kAuth);
  EXPECT_EQ(r[4], "127.0.0.1");  // the HTTP server knows the peer's IP address
}

}  // namespace
}  // namespace kes::ktlkescol
