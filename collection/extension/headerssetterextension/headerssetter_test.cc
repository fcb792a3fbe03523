/*
 * Drives the extension over both of its paths and compares what arrives with tables of expected
 * headers. YAML text passes through Decode, validation and creation in MustNew, then Send pushes
 * one HTTP request and one gRPC call through the result. Recorder stands at the end of the HTTP
 * chain and FakeHost supplies the extensions a chained authenticator is looked up in. File values
 * and chaining need Start before Send, since the files are read and the host becomes known there.
 * The last test replaces Send with a real client and server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "collection/extension/bearertokenauthextension/bearer_token_auth.h"
#include "collection/extension/headerssetterextension/config.h"
#include "collection/extension/headerssetterextension/factory.h"
#include "collection/extension/headerssetterextension/headers_setter.h"
#include "collection/extension/oidcauthextension/oidc_extension.h"
#include "core/client/client.h"
#include "core/config/confighttp/testutil_test.h"
#include "core/confmap/confmap.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::headerssetterextension {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Metadata = std::map<std::string, std::string>;

// Fills a copy of the default configuration, so keys absent from the YAML keep their defaults.
// Parse and unmarshal errors are returned, but validation is left to the caller: the validation
// table needs to get hold of configurations that decode and are still invalid.
Result<Config> Decode(const std::string& yaml) {
  auto def = CreateDefaultConfig();
  Config cfg = confmap::ConfigAs<Config>(*def);
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  if (Error err = conf.Unmarshal(cfg)) return err;
  return cfg;
}

// Runs the full path from YAML to extension and records each failed step together with the YAML. A
// validation failure is recorded but creation still goes on; only a failed decode or creation
// gives null, which callers check where a table row could be at fault. The configuration is a
// local that ends with this call, so the extension must not keep the pointer it is given.
std::shared_ptr<HeadersSetterExtension> MustNew(const std::string& yaml, log::Logger logger = log::Logger()) {
  auto cfg = Decode(yaml);
  EXPECT_OK(cfg) << yaml;
  if (!cfg.ok()) return nullptr;
  EXPECT_OK(confmap::Validate(*cfg)) << yaml;
  auto ext = NewHeadersSetterExtension(&*cfg, std::move(logger));
  EXPECT_OK(ext) << yaml;
  return ext.ok() ? *ext : nullptr;
}

// The last transport in the chain: it sees the headers after all edits and answers 200 without any
// network. It keeps just the latest request and has no lock, so one instance serves one request at
// a time.
class Recorder final : public extensionauth::RoundTripper {
 public:
  Result<extensionauth::HTTPResponse> RoundTrip(extensionauth::HTTPRequest req) override {
    seen = req.headers;
    return extensionauth::HTTPResponse{200, {}, ""};
  }
  extensionauth::Headers seen;
};

// A host whose extension map the tests fill by hand. GetExtensions returns a copy, so an entry
// added later shows up only in later calls.
class FakeHost final : public component::Host {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return exts; }
  std::map<component::ID, std::shared_ptr<component::Component>> exts;
};

// What one HTTP request and one gRPC call carry after the extension edited them.
struct Sent {
  // Stays empty when the HTTP side failed, so an empty map proves nothing unless http_err is empty
  // too. The same holds for grpc and grpc_err.
  extensionauth::Headers http;
  Metadata grpc;
  std::string http_err, grpc_err;
};

// Runs the two paths independently, so a failure in one does not hide the result of the other. The
// starting headers go to the HTTP request alone; the gRPC call has no earlier metadata for an
// action to find. The context reaches both, as that is where the sources look for client metadata
// and authentication data.
Sent Send(HeadersSetterExtension& ext, const Context& ctx, extensionauth::Headers before = {}) {
  Sent s;
  auto base = std::make_shared<Recorder>();
  auto rt = ext.RoundTripper(base);
  if (!rt.ok()) {
    // Failing to build the transport and failing to send end up in the same field, so tests
    // compare the message and not the stage.
    s.http_err = rt.error().Message();
  } else if (auto r = (*rt)->RoundTrip({ctx, "POST", "http://x/", std::move(before), ""}); !r.ok()) {
    s.http_err = r.error().Message();
  } else {
    // Read from the recorder, because the response says nothing about the headers that were sent.
    s.http = base->seen;
  }
  auto creds = ext.PerRPCCredentials();
  if (!creds.ok()) {
    s.grpc_err = creds.error().Message();
  } else if (auto md = (*creds)->GetRequestMetadata(ctx, ""); !md.ok()) {
    s.grpc_err = md.error().Message();
  } else {
    s.grpc = *md;
  }
  return s;
}

// Covers the factory's identity, the validation messages, the refusals at creation and the masking
// of values when a configuration is encoded.
TEST(FactoryTest, TypeAndValidation) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "headers_setter");
  EXPECT_EQ(f->Stability(), component::StabilityLevelAlpha);
  auto def_ptr = f->CreateDefaultConfig();
  const Config& def = confmap::ConfigAs<Config>(*def_ptr);
  EXPECT_TRUE(def.HeadersConfig.empty());
  EXPECT_FALSE(def.AdditionalAuth);

  const std::string missing =
      "missing header source, must be 'from_context', 'from_attribute', 'value', or 'value_file'";
  const std::string several =
      "invalid header source, must be only one of 'from_context', 'from_attribute', 'value', or 'value_file'";
  // An empty err means the configuration must validate; otherwise err has to be a part of the
  // message. The rows show that a key present with an empty value counts as a source, while delete
  // may have no source or even two.
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"{}", "missing headers configuration"},
      {"headers: [{action: upsert, value: v}]", "missing header name"},
      {"headers: [{action: upsert, key: \"\", value: v}]", "missing header name"},
      {"headers: [{action: upsert, key: k}]", missing},
      {"headers: [{action: upsert, key: k, value: v, from_context: c}]", several},
      {"headers: [{action: upsert, key: k, value: \"\"}]", ""},
      {"headers: [{action: delete, key: k}]", ""},
      {"headers: [{action: delete, key: k, value: v, from_context: c}]", ""},
      {"headers: [{action: DELETE, key: k}]", "invalid action \"DELETE\", must be one of 'insert', 'update', "
                                              "'upsert', or 'delete'"},
      {"headers: [{action: remove, key: k, value: v}]", "invalid action \"remove\""},
      {"headers: [{action: \"\", key: k, value: v}]", ""},
      {"headers: [{key: k, value: v}]", ""},
      {"headers: [{key: k, from_attribute: subject, default_value: d}]\nadditional_auth: bearertokenauth/x", ""},
      {"headers: [{key: k, value: v}, {key: j}]", missing},
  };
  // Each row has to decode, including the wrong ones, which pins the refusal to validation and not
  // to parsing.
  for (const auto& c : cases) {
    auto cfg = Decode(c.yaml);
    ASSERT_OK(cfg) << c.yaml;
    Error err = confmap::Validate(*cfg);
    if (c.err.empty()) {
      EXPECT_OK(err) << c.yaml;
    } else {
      ASSERT_TRUE(err) << c.yaml;
      EXPECT_THAT(err.Message(), HasSubstr(c.err)) << c.yaml;
    }
  }
  // Creation failures.
  EXPECT_EQ(NewHeadersSetterExtension(nullptr, log::Logger()).error().Message(),
            "extension configuration is not provided");
  // Validation is not called here: creation itself has to refuse the empty path and name the
  // header it belongs to.
  auto cfg = Decode("headers: [{action: upsert, key: X-Token, value_file: \"\"}]");
  ASSERT_OK(cfg);
  auto ext = NewHeadersSetterExtension(&*cfg, log::Logger());
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.error().Message(),
            "failed to create value resolver for header X-Token: no value or file path provided");
  // Fixed and default values never print.
  auto enc =
      confmap::Encode(*Decode("headers: [{key: k, from_context: c, default_value: secret}, {key: j, value: key}]"));
  ASSERT_OK(enc);
  EXPECT_EQ(enc->AsMap().at("headers").AsList()[0].AsMap().at("default_value").AsString(), "[REDACTED]");
  EXPECT_EQ(enc->AsMap().at("headers").AsList()[1].AsMap().at("value").AsString(), "[REDACTED]");
}

// Runs each action once on a request with the given starting headers and once on a gRPC call
// without any. This is why "update replaces" expects the new value over HTTP and nothing over
// gRPC, and why "insert keeps a non-empty value" expects "old" and "new" side by side.
TEST(ActionsTest, Table) {
  struct Case {
    std::string name, yaml;
    extensionauth::Headers before;
    // HTTP names are expected in canonical form, gRPC names as configured: the key x-scope-orgid
    // gives X-Scope-Orgid here and stays x-scope-orgid in the metadata.
    extensionauth::Headers http;
    Metadata grpc;
  } cases[] = {
      {"insert keeps a non-empty value",
       "action: insert, key: X-Tenant, value: new",
       {{"X-Tenant", {"old"}}},
       {{"X-Tenant", {"old"}}},
       {{"X-Tenant", "new"}}},
      {"insert fills an empty value",
       "action: insert, key: X-Tenant, value: new",
       {{"X-Tenant", {""}}},
       {{"X-Tenant", {"new"}}},
       {{"X-Tenant", "new"}}},
      {"insert adds", "action: insert, key: X-Tenant, value: new", {}, {{"X-Tenant", {"new"}}}, {{"X-Tenant", "new"}}},
      {"upsert replaces every value",
       "action: upsert, key: X-Tenant, value: new",
       {{"x-tenant", {"a", "b"}}},
       {{"X-Tenant", {"new"}}},
       {{"X-Tenant", "new"}}},
      {"update without the header adds nothing", "action: update, key: X-Tenant, value: new", {}, {}, {}},
      {"update replaces",
       "action: update, key: X-Tenant, value: new",
       {{"X-Tenant", {"old"}}},
       {{"X-Tenant", {"new"}}},
       {}},
      {"delete without a source",
       "action: delete, key: X-Tenant",
       {{"X-Tenant", {"a", "b"}}, {"Other", {"o"}}},
       {{"Other", {"o"}}},
       {}},
      {"lower-case key",
       "action: upsert, key: x-scope-orgid, value: t",
       {},
       {{"X-Scope-Orgid", {"t"}}},
       {{"x-scope-orgid", "t"}}},
      {"no action upserts",
       "key: X-Tenant, value: new",
       {{"X-Tenant", {"old"}}},
       {{"X-Tenant", {"new"}}},
       {{"X-Tenant", "new"}}},
  };
  for (const auto& c : cases) {
    // The observer is set to the debug level so that no message is filtered out before the warning
    // check below.
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    auto ext = MustNew("headers: [{" + c.yaml + "}]", log::Logger(core));
    ASSERT_TRUE(ext) << c.name;
    Sent s = Send(*ext, Context::Background(), c.before);
    EXPECT_EQ(s.http_err, "") << c.name;
    EXPECT_EQ(s.grpc_err, "") << c.name;
    EXPECT_EQ(s.http, c.http) << c.name;
    EXPECT_EQ(s.grpc, c.grpc) << c.name;
    bool warned = !logs->FilterMessage(
                           "The action was not provided, using 'upsert'. In future versions, we'll require "
                           "this to be explicitly set")
                       .empty();
    // The comparison runs both ways: the row without an action must warn and the others must not.
    // It goes by the row's name, so renaming that row means changing this line as well.
    EXPECT_EQ(warned, c.name == "no action upserts") << c.name;
  }
}

// Puts client metadata and authentication data into one context and reads them back through each
// kind of source, over both paths.
TEST(SourcesTest, ContextAndAttributes) {
  client::Info info;
  // The key "twice" holds two values on purpose, to reach the error for an ambiguous source.
  info.Metadata = client::NewMetadata({{"X-Tenant", {"acme"}}, {"twice", {"a", "b"}}});
  // Authentication data as the OIDC authenticator attaches it.
  info.Auth = std::make_shared<const oidcauthextension::AuthData>(
      "raw.token.text", nlohmann::json({{"sub", "alice"}, {"org", {{"id", 7}}}}), "alice",
      std::vector<std::string>{"dev", "ops"});
  const Context ctx = client::NewContext(Context::Background(), info);
  // With err set, both paths must fail with exactly that text and value is not looked at.
  struct Case {
    std::string name, yaml;
    Context ctx;
    std::string value, err;
  } cases[] = {
      {"metadata", "from_context: x-tenant", ctx, "acme", ""},
      {"metadata key in any case", "from_context: X-TENANT", ctx, "acme", ""},
      {"metadata absent, no default", "from_context: missing", ctx, "", ""},
      {"metadata absent, default", "from_context: missing, default_value: dflt", ctx, "dflt", ""},
      {"metadata twice", "from_context: twice", ctx, "",
       "failed to determine the source: 2 source keys found in the context, can't determine which one to use"},
      {"subject", "from_attribute: subject", ctx, "alice", ""},
      {"membership as JSON", "from_attribute: membership", ctx, R"(["dev","ops"])", ""},
      {"a claim object as JSON", "from_attribute: claims.org", ctx, R"({"id":7})", ""},
      {"unknown attribute, default", "from_attribute: nope, default_value: d", ctx, "d", ""},
      {"no authentication data", "from_attribute: subject, default_value: anon", Context::Background(), "anon", ""},
      {"fixed value", "value: fixed", ctx, "fixed", ""},
  };
  for (const auto& c : cases) {
    // The row supplies just the source part of the header; the action is fixed to upsert so that
    // the value always shows up in the result.
    auto ext = MustNew("headers: [{action: upsert, key: X-Out, " + c.yaml + "}]");
    ASSERT_TRUE(ext) << c.name;
    Sent s = Send(*ext, c.ctx);
    if (c.err.empty()) {
      // A source with no value and no default still sets the header, with empty text: the row
      // "metadata absent, no default" expects X-Out with one empty value, not a missing X-Out.
      EXPECT_EQ(s.http, (extensionauth::Headers{{"X-Out", {c.value}}})) << c.name << ": " << s.http_err;
      EXPECT_EQ(s.grpc, (Metadata{{"X-Out", c.value}})) << c.name << ": " << s.grpc_err;
    } else {
      EXPECT_EQ(s.http_err, c.err) << c.name;
      EXPECT_EQ(s.grpc_err, c.err) << c.name;
    }
  }
  // A delete with a source still asks it.
  auto del = MustNew("headers: [{action: delete, key: X-Out, from_context: twice}]");
  // The delete has no use for the value, yet a source that fails still makes the whole request
  // fail.
  EXPECT_THAT(Send(*del, ctx).http_err, HasSubstr("2 source keys found"));
}

// Follows a watched file through its life: before the start, after the first read, after a
// rewrite, and when it does not exist.
TEST(SourcesTest, ValueFile) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/kes-headers-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the extension starts. The spaces and the newline around "first" are there to show the
  // trimming.
  std::ofstream(dir + "/v") << "  first\n";
  auto ext = MustNew("headers: [{action: upsert, key: X-Key, value_file: " + dir + "/v}]");
  // Nothing has been read yet, so the header goes out with empty text and the call does not fail.
  EXPECT_EQ(Send(*ext, Context::Background()).grpc, (Metadata{{"X-Key", ""}}));
  ASSERT_OK(ext->Start(Context::Background(), std::make_shared<FakeHost>()));
  // There is no waiting here: Start must have read the file by the time it returns.
  EXPECT_EQ(Send(*ext, Context::Background()).grpc, (Metadata{{"X-Key", "first"}}));
  std::ofstream(dir + "/v", std::ios::trunc) << "second";
  // The rewrite is noticed in the background, so the test polls every 10 ms for at most 5 seconds.
  // The loop accepts anything that is not yet "second", including an empty value seen between
  // truncation and writing.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (Send(*ext, Context::Background()).grpc.at("X-Key") != "second" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // This check reports the failure if the loop ran out of time, and covers the HTTP path as well.
  EXPECT_EQ(Send(*ext, Context::Background()).http, (extensionauth::Headers{{"X-Key", {"second"}}}));
  EXPECT_OK(ext->Shutdown(Context::Background()));
  // A missing file fails the start.
  auto missing = MustNew("headers: [{action: upsert, key: X-Key, value_file: " + dir + "/none}]");
  Error err = missing->Start(Context::Background(), std::make_shared<FakeHost>());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(),
              HasSubstr("failed to start value resolver: failed to read credentials file \"" + dir + "/none\""));
  // Shutdown must also succeed on an extension whose start failed.
  EXPECT_OK(missing->Shutdown(Context::Background()));
  std::filesystem::remove_all(dir);
}

// Checks which side wins when a header and the chained authenticator set the same name, and how a
// chained extension that contributes nothing or is not there behaves.
TEST(ChainTest, AdditionalAuth) {
  auto bearer_cfg = bearertokenauthextension::Config{};
  bearer_cfg.BearerToken = "tok";
  auto bearer = bearertokenauthextension::NewBearerTokenAuth(bearer_cfg, log::Logger());
  auto host = std::make_shared<FakeHost>();
  host->exts[component::MustNewID("bearertokenauth")] = bearer;
  // Has no headers, no resolvers and no chained authenticator of its own, so requests pass through
  // it unchanged.
  host->exts[component::MustNewID("plain")] = std::make_shared<HeadersSetterExtension>(
      std::vector<Header>{}, std::nullopt, std::vector<std::shared_ptr<credentialsfile::ValueResolver>>{},
      log::Logger());

  // Over HTTP the chained transport runs after the edit and wins; over gRPC the edit runs after
  // the chained metadata and wins.
  auto ext = MustNew(
      "additional_auth: bearertokenauth\nheaders: [{action: upsert, key: authorization, value: mine}, "
      "{action: upsert, key: X-Tenant, value: t}]");
  EXPECT_EQ(ext->Dependencies(), std::vector<component::ID>{component::MustNewID("bearertokenauth")});
  // Start hands over the host. Before it the chained extension cannot be looked up and the chain
  // would be left out without an error.
  ASSERT_OK(ext->Start(Context::Background(), host));
  Sent s = Send(*ext, Context::Background());
  // The edit first sets Authorization to "mine", then the bearer transport further down replaces
  // it with "Bearer tok". X-Tenant is set by one side only and survives.
  EXPECT_EQ(s.http, (extensionauth::Headers{{"Authorization", {"Bearer tok"}}, {"X-Tenant", {"t"}}}));
  EXPECT_EQ(s.grpc, (Metadata{{"authorization", "mine"}, {"X-Tenant", "t"}}));
  // The demand for transport security comes from the chained bearer credentials and has to be
  // passed on, or the token could travel over a plain connection.
  EXPECT_TRUE((*ext->PerRPCCredentials())->RequireTransportSecurity());
  EXPECT_OK(ext->Shutdown(Context::Background()));

  // A chained extension that is not an authenticator adds nothing.
  auto plain = MustNew("additional_auth: plain\nheaders: [{action: upsert, key: X-Tenant, value: t}]");
  ASSERT_OK(plain->Start(Context::Background(), host));
  s = Send(*plain, Context::Background());
  EXPECT_EQ(s.http, (extensionauth::Headers{{"X-Tenant", {"t"}}}));
  EXPECT_FALSE((*plain->PerRPCCredentials())->RequireTransportSecurity());

  // A missing one fails when the exporter builds its client.
  auto missing = MustNew("additional_auth: oauth2client\nheaders: [{action: upsert, key: X-Tenant, value: t}]");
  // Start succeeds although the host has no such extension, because the lookup waits until a
  // transport or credentials are requested.
  ASSERT_OK(missing->Start(Context::Background(), host));
  s = Send(*missing, Context::Background());
  EXPECT_EQ(s.http_err, "auth extension oauth2client not found");
  EXPECT_EQ(s.grpc_err, "auth extension oauth2client not found");
  // Without additional_auth there is no dependency.
  EXPECT_TRUE(MustNew("headers: [{key: k, value: v}]")->Dependencies().empty());
}

// The extension as the authenticator of the collector's HTTP client, against a real server: the
// tenant of the incoming request's metadata reaches the next hop.
TEST(EndToEndTest, ClientOverHTTP) {
  // Guards the captured headers, which the handler writes on a server thread and the test reads on
  // its own.
  std::mutex mu;
  confighttp::Header seen;
  auto served = confighttp::testutil::Served::Start(
      confighttp::NewDefaultServerConfig(),
      confighttp::NewHandlerFunc([&](confighttp::ResponseWriter& w, confighttp::Request& r) {
        std::lock_guard<std::mutex> lock(mu);
        seen = r.headers;
        (void)w.Write("ok");
      }));
  ASSERT_TRUE(served);
  // Start is not called on this extension: neither header uses a file or a chained authenticator,
  // so there is nothing to start.
  auto ext = MustNew(
      "headers: [{action: upsert, key: X-Scope-OrgID, from_context: tenant, default_value: none}, "
      "{action: delete, key: X-Internal}]");
  // The client finds its authenticator in this map, so the ID here and AuthenticatorID below must
  // be the same.
  confighttp::Extensions exts{{component::MustNewID("headers_setter"), ext}};
  confighttp::ClientConfig ccfg = confighttp::NewDefaultClientConfig();
  configauth::Config ca;
  ca.AuthenticatorID = component::MustNewID("headers_setter");
  ccfg.Auth = configoptional::Optional<configauth::Config>::Some(ca);
  auto client = ccfg.ToClient(Context::Background(), &exts, {});
  ASSERT_OK(client);
  client::Info info;
  // The tenant travels in the request's context and not as a header. If the client lost the
  // context on the way, the server would see the default "none".
  info.Metadata = client::NewMetadata({{"tenant", {"acme"}}});
  auto res = (*client)->Do({client::NewContext(Context::Background(), info),
                            "POST",
                            served->URL("/v1/logs"),
                            {{"X-Internal", {"secret"}}},
                            "x"});
  ASSERT_OK(res);
  EXPECT_EQ(res->status_code, 200);
  // Taken only after the response is in; holding it during the call would block the handler and
  // the request with it.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen.Get("X-Scope-Orgid"), "acme");
  EXPECT_FALSE(seen.Has("X-Internal"));
}

}  // namespace
}  // namespace kes::headerssetterextension
