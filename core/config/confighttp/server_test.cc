/*
 * Checks the HTTP server that ServerConfig::ToServer builds by talking to it over real
 * connections. Tests typically start a server with Served::Start, send requests and compare
 * status, headers and body; a few call ToServer or ContextWithClient directly. Do sends requests
 * through libcurl, while RawExchange and RawConn write bytes by hand for malformed, partial or
 * pipelined input. Handlers pass what they saw back through the reply or through variables
 * captured by reference, and those variables are declared before the Served object so that they
 * are destroyed after it. Tests that block a handler use one promise to learn that it was entered
 * and another to let it go on.
 */
#include "core/config/confighttp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <filesystem>
#include <stdexcept>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <span>
#include <string_view>

#include "core/client/client.h"
#include "core/log/observer.h"
#include "core/telemetryapi/inmemory.h"
#include "core/config/confighttp/testutil_test.h"
#include "tools/testmain/status_matchers.h"

namespace kes::confighttp {
namespace {

using testutil::Call;
using testutil::Do;
using testutil::Served;

// Answers with the method, path, decoded body and a few request facts.
std::shared_ptr<Handler> EchoHandler() {
  return NewHandlerFunc([](ResponseWriter& w, Request& r) {
    // The whole body is read before a header is set or a byte is written, so a failed read can
    // still turn the reply into a 400. That makes limit, decoding and framing errors visible to
    // the client as status 400 with the error's message as text.
    auto body = ReadAll(*r.body);
    if (!body.ok()) {
      ReplyError(w, body.error().Message(), 400);
      return;
    }
    w.Headers().Set("X-Method", r.method);
    w.Headers().Set("X-Path", r.path);
    w.Headers().Set("X-Host", r.host);
    w.Headers().Set("Content-Type", "text/plain");
    (void)w.Write(*body);
  });
}

// Compresses in one call: the output buffer is sized from deflateBound, so a single deflate with
// Z_FINISH can complete the stream without a loop. Adding 16 to the window bits of 15 makes zlib
// write a gzip header and trailer instead of its own zlib wrapper. Lengths are narrowed to uInt,
// so the input has to stay below 4 GiB.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The string was allocated at the upper bound, so it is cut to the bytes deflate produced.
  // Leftover zero bytes would otherwise follow the gzip trailer.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  // The inner call runs first, as the argument of resize, and so writes into the buffer at its
  // full worst-case size. Its return value, the compressed length, then becomes the length of the
  // string.
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

TEST(ServerConfigTest, Defaults) {
  ServerConfig cfg = NewDefaultServerConfig();
  EXPECT_EQ(cfg.NetAddr.Transport, confignet::TransportTypeTCP);
  EXPECT_EQ(cfg.ReadHeaderTimeout, std::chrono::minutes(1));
  EXPECT_EQ(cfg.WriteTimeout, std::chrono::seconds(30));
  EXPECT_EQ(cfg.IdleTimeout, std::chrono::minutes(1));
  // Zero here goes with a header timeout of one minute: by default the reading of headers has a
  // limit of its own, while the setting for the whole request stays at zero.
  EXPECT_EQ(cfg.ReadTimeout, std::chrono::nanoseconds(0));
  EXPECT_TRUE(cfg.KeepAlivesEnabled);
  EXPECT_FALSE(cfg.TLS.HasValue());
  EXPECT_FALSE(cfg.CORS.HasValue());
  EXPECT_FALSE(cfg.Auth.HasValue());
  EXPECT_FALSE(cfg.CompressionAlgorithms.has_value());
}

// ToServer changes the configuration it is called on: a body limit of 0 or below (0 and -5 here)
// is replaced by the default, and an unset algorithm list is filled in. Callers can therefore read
// the effective values from cfg afterwards.
TEST(ServerConfigTest, ToServerWritesDefaultsBack) {
  for (int64_t size : {int64_t{0}, int64_t{-5}}) {
    ServerConfig cfg = NewDefaultServerConfig();
    cfg.MaxRequestBodySize = size;
    auto srv = cfg.ToServer(Context::Background(), nullptr, {}, EchoHandler());
    ASSERT_OK(srv) << srv.error().Message();
    EXPECT_EQ(cfg.MaxRequestBodySize, kDefaultMaxRequestBodySize);
    ASSERT_TRUE(cfg.CompressionAlgorithms.has_value());
    EXPECT_EQ(*cfg.CompressionAlgorithms, DefaultCompressionAlgorithms());
  }
  ServerConfig cfg = NewDefaultServerConfig();
  // An empty list is not the same as an unset one. It has to survive ToServer as it is, because it
  // means that bodies are passed on undecoded, while an unset list is replaced by the defaults.
  cfg.CompressionAlgorithms = std::vector<std::string>{};
  ASSERT_OK(cfg.ToServer(Context::Background(), nullptr, {}, EchoHandler()));
  EXPECT_TRUE(cfg.CompressionAlgorithms->empty());
}

TEST(ServerTest, ServesPlainRequests) {
  auto s = Served::Start(NewDefaultServerConfig(), EchoHandler());
  ASSERT_TRUE(s);
  auto get = Do(Call{.method = "GET", .url = s->URL("/a%20b?x=1")});
  ASSERT_EQ(get.code, CURLE_OK) << get.error;
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Header("x-method"), "GET");
  // The handler sees the path percent-decoded and without its query: "/a%20b?x=1" arrives as "/a
  // b".
  EXPECT_EQ(get.Header("x-path"), "/a b");
  EXPECT_EQ(get.Header("x-host"), s->addr);
  EXPECT_TRUE(get.Has("date"));

  std::string big(300000, 'q');
  auto post = Do(Call{.method = "POST", .url = s->URL("/v1/traces"), .body = big});
  ASSERT_EQ(post.code, CURLE_OK) << post.error;
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, big);

  auto chunked = Do(Call{.method = "POST", .url = s->URL("/c"), .headers = {"Transfer-Encoding: chunked"}, .body = "hello"});
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "hello");

  auto head = Do(Call{.method = "HEAD", .url = s->URL("/h")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(ServerTest, DecodesRequestBodies) {
  const std::string text = "payload payload payload payload";
  struct Case {
    std::string name;
    // nullopt leaves the list unset, so ToServer puts in the defaults. A given list is exact: with
    // only "gzip" in it even a body without Content-Encoding is refused, and with no entries a
    // body marked gzip reaches the handler as the raw bytes.
    std::optional<std::vector<std::string>> algorithms;
    std::vector<std::string> headers;
    std::string body;
    long status;
    // An empty string means that the reply text is not compared. The "bad gzip" row uses this and
    // pins the status alone.
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"identity", std::nullopt, {}, text, 200, text},
      {"gzip", std::nullopt, {"Content-Encoding: gzip"}, Gzip(text), 200, text},
      {"zstd", std::nullopt, {"Content-Encoding: zstd"}, Zstd(text), 200, text},
      {"upper case is unsupported", std::nullopt, {"Content-Encoding: GZIP"}, Gzip(text), 400,
       "unsupported Content-Encoding: GZIP\n"},
      {"bad gzip", std::nullopt, {"Content-Encoding: gzip"}, "not gzip", 400, ""},
      {"gzip only refuses identity", std::vector<std::string>{"gzip"}, {}, text, 400,
       "unsupported Content-Encoding: \n"},
      {"empty list passes through", std::vector<std::string>{}, {"Content-Encoding: gzip"}, "raw", 200, "raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = NewDefaultServerConfig();
    cfg.CompressionAlgorithms = c.algorithms;
    auto s = Served::Start(cfg, EchoHandler());
    ASSERT_TRUE(s);
    auto r = Do(Call{.method = "POST", .url = s->URL("/"), .headers = c.headers, .body = c.body});
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
}

// The limit of 1000 bytes applies to the bytes on the wire and also to the decoded body. The
// status tells where a body was stopped: 413 comes from the check ahead of the handler, while 400
// comes from EchoHandler after its read failed. The message is the same in both cases.
TEST(ServerTest, BodyLimits) {
  ServerConfig cfg = NewDefaultServerConfig();
  cfg.MaxRequestBodySize = 1000;
  auto s = Served::Start(cfg, EchoHandler());
  ASSERT_TRUE(s);
  // Exactly the limit passes.
  auto exact = Do(Call{.method = "POST", .url = s->URL("/"), .body = std::string(1000, 'a')});
  EXPECT_EQ(exact.status, 200);
  // A declared length above the limit is refused before the handler runs.
  auto declared = Do(Call{.method = "POST", .url = s->URL("/"), .body = std::string(1001, 'a')});
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, "http: request body too large\n");
  // A chunked body fails while the handler reads it.
  auto chunked = Do(Call{.method = "POST", .url = s->URL("/"), .headers = {"Transfer-Encoding: chunked"},
                         .body = std::string(5000, 'a')});
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.body, "http: request body too large\n");
  // A small gzip body that decodes beyond the limit fails the same way.
  auto bomb = Do(Call{.method = "POST", .url = s->URL("/"), .headers = {"Content-Encoding: gzip"},
                      .body = Gzip(std::string(100000, 'z'))});
  EXPECT_EQ(bomb.status, 400);
  EXPECT_EQ(bomb.body, "http: request body too large\n");
}

TEST(ServerTest, ClientInformation) {
  for (bool include : {false, true}) {
    SCOPED_TRACE(include);
    ServerConfig cfg = NewDefaultServerConfig();
    cfg.IncludeMetadata = include;
    // A promise can be fulfilled once, so each round has its own and the handler may run just once
    // per server. A second request to the same server would make set_value throw inside the
    // handler.
    std::promise<client::Info> seen;
    auto s = Served::Start(cfg, NewHandlerFunc([&](ResponseWriter& w, Request& r) {
                             seen.set_value(client::FromContext(r.ctx));
                             w.WriteHeader(204);
                           }));
    ASSERT_TRUE(s);
    auto r = Do(Call{.url = s->URL("/"), .headers = {"X-Tenant: acme"}});
    EXPECT_EQ(r.status, 204);
    client::Info info = seen.get_future().get();
    ASSERT_TRUE(info.Addr);
    EXPECT_EQ(info.Addr->String(), "127.0.0.1");
    if (include) {
      EXPECT_THAT(info.Metadata.Get("x-tenant"), testing::ElementsAre("acme"));
      // The host is expected in the metadata next to the ordinary headers, with the address the
      // client connected to as its value. Without IncludeMetadata no keys are present at all,
      // although the client address is still set.
      EXPECT_THAT(info.Metadata.Get("host"), testing::ElementsAre(s->addr));
    } else {
      EXPECT_TRUE(info.Metadata.Keys().empty());
    }
  }
}

// Calls ContextWithClient directly on a hand-made Request to cover address forms that a loopback
// connection does not produce. A port is optional and brackets are removed, so "[::1]:80" gives
// "::1". Host names, addresses with a zone such as "%eth0", and the "@" form give no address, not
// an error.
TEST(ServerTest, ContextWithClientAddress) {
  struct Case {
    std::string remote;
    std::string want;  // empty: no address
  };
  for (const auto& c : std::vector<Case>{{"10.0.0.1:5000", "10.0.0.1"},
                                        {"[::1]:80", "::1"},
                                        {"10.0.0.2", "10.0.0.2"},
                                        {"[fe80::1%eth0]:80", ""},
                                        {"example.com:80", ""},
                                        {"@", ""}}) {
    SCOPED_TRACE(c.remote);
    Request r;
    r.remote_addr = c.remote;
    client::Info info = client::FromContext(ContextWithClient(r, false));
    if (c.want.empty()) {
      EXPECT_FALSE(info.Addr);
    } else {
      ASSERT_TRUE(info.Addr);
      EXPECT_EQ(info.Addr->String(), c.want);
      EXPECT_EQ(info.Addr->IPBytes().size(), 16u);
    }
  }
}

TEST(ServerTest, ShutdownWaitsForRequestsInFlight) {
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  auto s = Served::Start(NewDefaultServerConfig(), NewHandlerFunc([&](ResponseWriter& w, Request&) {
                           entered.set_value();
                           release_future.wait();
                           (void)w.Write("done");
                         }));
  ASSERT_TRUE(s);
  auto call = std::async(std::launch::async, [&] { return Do(Call{.url = s->URL("/")}); });
  // Waits until the handler is running, so that the request is in flight before Shutdown is
  // called. Without this the server could stop before it had accepted the connection, and the
  // client would get no reply.
  entered.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] { return s->server->Shutdown(Context::Background()); });
  // While the handler runs the server still answers it; new connections are refused.
  release.set_value();
  auto r = call.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_FALSE(shutdown.get());
  // The join orders the serving thread's work before the read of serve_err on the next line.
  s->thread.join();
  EXPECT_TRUE(errors::Is(s->serve_err, ErrServerClosed()));
  auto after = Do(Call{.url = s->URL("/")});
  EXPECT_NE(after.code, CURLE_OK);
}

// The context is cancelled before Shutdown is called, and the handler stays blocked until release
// is set further down. Shutdown runs on the test's own thread, so if it waited for the handler
// despite the cancelled context, this test would hang instead of failing.
TEST(ServerTest, ShutdownBoundedByContext) {
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  auto s = Served::Start(NewDefaultServerConfig(), NewHandlerFunc([&](ResponseWriter&, Request&) {
                           entered.set_value();
                           release_future.wait();
                         }));
  ASSERT_TRUE(s);
  auto call = std::async(std::launch::async, [&] { return Do(Call{.url = s->URL("/")}); });
  entered.get_future().wait();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error err = s->server->Shutdown(ctx);
  EXPECT_TRUE(errors::Is(err, ErrCanceled()));
  // The connection was dropped; the handler finishes and the server stops.
  auto r = call.get();
  // The client's call ends while the handler is still blocked, which shows that Shutdown dropped
  // the connection and that the handler did not end it. Only then is the handler released, ahead
  // of the join, so that nothing is left waiting when the serving thread is joined.
  EXPECT_NE(r.code, CURLE_OK);
  release.set_value();
  s->thread.join();
}

// Builds server and listener by hand because here Shutdown has to come before Serve. Serve then
// has to return ErrServerClosed at once, even though it is given a listener that is ready to
// accept. Port 0 lets the system pick a free port.
TEST(ServerTest, ServeAfterShutdownReturnsClosed) {
  ServerConfig cfg = NewDefaultServerConfig();
  cfg.NetAddr.Endpoint = "127.0.0.1:0";
  auto srv = cfg.ToServer(Context::Background(), nullptr, {}, EchoHandler());
  ASSERT_OK(srv);
  auto ln = cfg.ToListener(Context::Background());
  ASSERT_OK(ln);
  EXPECT_OK((*srv)->Shutdown(Context::Background()));
  EXPECT_TRUE(errors::Is((*srv)->Serve(std::move(*ln)), ErrServerClosed()));
}

}  // namespace
}  // namespace kes::confighttp

namespace kes::confighttp {
namespace {

using testutil::Call;
using testutil::Do;
using testutil::Served;

component::ID MustID(const std::string& text) {
  component::ID id;
  // A non-fatal check is used because ASSERT macros return without a value and so do not compile
  // in a function that returns one. A bad text is recorded as a failure and the caller continues
  // with whatever id holds.
  EXPECT_OK(id.UnmarshalText(text));
  return id;
}

// Counts the calls of the wrapped handler and answers 200 "handled".
struct Counting {
  std::atomic<int> calls{0};
  std::shared_ptr<Handler> handler() {
    // The handler captures this, so the Counting object has to outlive the server that runs it.
    // The count is atomic because it goes up on a server thread and is read by the test.
    return NewHandlerFunc([this](ResponseWriter& w, Request&) {
      ++calls;
      (void)w.Write("handled");
    });
  }
};

TEST(ServerCORSTest, PreflightAndActualRequests) {
  struct Case {
    std::string name;
    CORSConfig cors;
    std::string method;
    std::vector<std::string> headers;
    long status;
    // Whether the wrapped handler must have run. Each row gets a new Counting and a new server, so
    // the expected count is exactly 1 or 0.
    bool handled;
    std::map<std::string, std::string> want;  // lower-case name -> value; "" means absent
  };
  CORSConfig listed;
  listed.AllowedOrigins = {"https://app.example", "https://*.example.org"};
  // Configured in lower case on purpose: the reply to an actual request is expected to list it in
  // canonical form, as "X-Trace".
  listed.ExposedHeaders = {"x-trace"};
  listed.MaxAge = 600;
  CORSConfig any;
  any.AllowedOrigins = {"*"};
  // The variants start as copies of listed and change one field, so they keep its origins and the
  // rows that use them differ from the listed rows in that single setting.
  CORSConfig any_headers = listed;
  any_headers.AllowedHeaders = {"*"};
  CORSConfig negative_age = listed;
  negative_age.MaxAge = -1;
  const std::string pre_post = "Access-Control-Request-Method: POST";
  // A preflight is answered with 204 whether or not it is granted. A refusal shows only in the
  // missing allow headers, so those rows expect "" for access-control-allow-origin. An actual
  // request from a foreign origin still reaches the handler and gets 200, and it is the browser
  // that withholds the reply for lack of the header. An OPTIONS request without
  // Access-Control-Request-Method does not count as a preflight and is passed on.
  const std::vector<Case> cases = {
      {"preflight of a listed origin", listed, "OPTIONS", {"Origin: https://app.example", pre_post}, 204, false,
       {{"access-control-allow-origin", "https://app.example"},
        {"access-control-allow-credentials", "true"},
        {"access-control-allow-methods", "POST"},
        {"access-control-max-age", "600"}}},
      {"preflight of a wildcard origin", listed, "OPTIONS", {"Origin: https://a.b.example.org", pre_post}, 204, false,
       {{"access-control-allow-origin", "https://a.b.example.org"}}},
      {"origins compare in lower case", listed, "OPTIONS", {"Origin: https://APP.example", pre_post}, 204, false,
       {{"access-control-allow-origin", "https://APP.example"}}},
      {"preflight of another origin", listed, "OPTIONS", {"Origin: https://evil.example", pre_post}, 204, false,
       {{"access-control-allow-origin", ""}, {"access-control-allow-credentials", ""}}},
      {"preflight of a method not allowed", listed, "OPTIONS",
       {"Origin: https://app.example", "Access-Control-Request-Method: PUT"}, 204, false,
       {{"access-control-allow-origin", ""}}},
      {"preflight of a default header", listed, "OPTIONS",
       {"Origin: https://app.example", pre_post, "Access-Control-Request-Headers: content-type"}, 204, false,
       {{"access-control-allow-origin", "https://app.example"}, {"access-control-allow-headers", "content-type"}}},
      {"preflight of a header not allowed", listed, "OPTIONS",
       {"Origin: https://app.example", pre_post, "Access-Control-Request-Headers: x-custom"}, 204, false,
       {{"access-control-allow-origin", ""}}},
      {"every header allowed", any_headers, "OPTIONS",
       {"Origin: https://app.example", pre_post, "Access-Control-Request-Headers: x-custom"}, 204, false,
       {{"access-control-allow-origin", "https://app.example"}}},
      {"negative max age", negative_age, "OPTIONS", {"Origin: https://app.example", pre_post}, 204, false,
       {{"access-control-max-age", "0"}}},
      {"actual request of a listed origin", listed, "POST", {"Origin: https://app.example"}, 200, true,
       {{"access-control-allow-origin", "https://app.example"},
        {"access-control-allow-credentials", "true"},
        {"access-control-expose-headers", "X-Trace"}}},
      {"actual request of another origin", listed, "POST", {"Origin: https://evil.example"}, 200, true,
       {{"access-control-allow-origin", ""}}},
      {"OPTIONS without request method is passed on", listed, "OPTIONS", {"Origin: https://app.example"}, 200, true,
       {{"access-control-allow-origin", ""}}},
      // A lone "*" admits every origin but never with credentials.
      {"any origin preflight", any, "OPTIONS", {"Origin: https://evil.example", pre_post}, 204, false,
       {{"access-control-allow-origin", "*"}, {"access-control-allow-credentials", ""}}},
      {"any origin actual", any, "POST", {"Origin: https://evil.example"}, 200, true,
       {{"access-control-allow-origin", "*"}, {"access-control-allow-credentials", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = NewDefaultServerConfig();
    cfg.CORS = configoptional::Some(c.cors);
    Counting counting;
    auto s = Served::Start(cfg, counting.handler());
    ASSERT_TRUE(s);
    auto r = Do(Call{.method = c.method, .url = s->URL("/v1/traces"), .headers = c.headers});
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(counting.calls.load(), c.handled ? 1 : 0);
    for (const auto& [name, value] : c.want) {
      if (value.empty()) {
        EXPECT_FALSE(r.Has(name)) << name;
      } else {
        EXPECT_EQ(r.Header(name), value) << name;
      }
    }
  }
}

TEST(ServerCORSTest, HeadersWithoutOriginsAreIgnoredWithAWarning) {
  auto [core, logs] = log::NewObserver();
  component::TelemetrySettings settings;
  settings.Logger = log::Logger(core);
  ServerConfig cfg = NewDefaultServerConfig();
  CORSConfig cors;
  cors.AllowedHeaders = {"x-custom"};
  cfg.CORS = configoptional::Some(cors);
  Counting counting;
  auto s = Served::Start(cfg, counting.handler(), nullptr, settings);
  ASSERT_TRUE(s);
  EXPECT_EQ(logs->FilterMessage("The CORS configuration specifies allowed headers but no allowed origins, and is "
                                "therefore ignored.")
                .size(),
            1u);
  // This would be a preflight if CORS were active. Because the configuration is ignored, it goes
  // through to the wrapped handler, which answers 200 where a preflight would get 204, and no CORS
  // header is added.
  auto r = Do(Call{.method = "OPTIONS",
                   .url = s->URL("/"),
                   .headers = {"Origin: https://app.example", "Access-Control-Request-Method: POST"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(counting.calls.load(), 1);
  EXPECT_FALSE(r.Has("access-control-allow-origin"));
}

// A server authenticator: "Authorization: Bearer good" or a "token" entry equal to "good".
class TokenAuth final : public component::Component, public extensionauth::Server {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  // Records the headers of each call, denied ones included, before it judges them, so tests can
  // look at what reached the authenticator. On success it returns a context that carries the
  // client's identity. On failure its error message becomes the body of the 401 reply.
  Result<Context> Authenticate(const Context& ctx, const extensionauth::Headers& headers) override {
    {
      // Authentication runs on server threads while the test reads seen, so both sides take mu.
      // The block releases it before the credentials are compared.
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(headers);
    }
    auto good = [&](const std::string& name, const std::string& value) {
      auto it = headers.find(name);
      // Just the first value of a header counts, and the empty check has to come before front(),
      // which is undefined on an empty list.
      return it != headers.end() && !it->second.empty() && it->second.front() == value;
    };
    if (good("Authorization", "Bearer good") || good("token", "good")) {
      // Starts from the client information already in the context and replaces only Auth, so the
      // address and metadata set earlier are kept for the handler.
      client::Info info = client::FromContext(ctx);
      info.Auth = std::make_shared<Data>();
      return client::NewContext(ctx, info);
    }
    return NewError("invalid token");
  }
  struct Data final : client::AuthData {
    std::optional<std::any> GetAttribute(std::string_view name) const override {
      if (name == "subject") return std::any(std::string("tester"));
      return std::nullopt;
    }
    std::vector<std::string> GetAttributeNames() const override { return {"subject"}; }
  };
  std::mutex mu;
  std::vector<extensionauth::Headers> seen;
};

TEST(ServerAuthTest, AuthenticatesBeforeTheBodyIsRead) {
  auto auth = std::make_shared<TokenAuth>();
  Extensions ext = {{MustID("token"), auth}};
  ServerConfig cfg = NewDefaultServerConfig();
  AuthConfig ac;
  ac.Config.AuthenticatorID = MustID("token");
  // Names the query parameter that is handed to the authenticator along with the headers.
  // TokenAuth finds it under "token", which is how "/?token=good" passes without an Authorization
  // header.
  ac.RequestParameters = {"token"};
  cfg.Auth = configoptional::Some(ac);
  std::atomic<int> calls{0};
  std::string subject;
  auto s = Served::Start(cfg, NewHandlerFunc([&](ResponseWriter& w, Request& r) {
                           ++calls;
                           client::Info info = client::FromContext(r.ctx);
                           // The cast has to name exactly the type that TokenAuth::Data stores, a
                           // std::string, since any_cast throws on any other type. An
                           // unauthenticated request would leave subject as it was.
                           if (info.Auth) subject = std::any_cast<std::string>(*info.Auth->GetAttribute("subject"));
                           (void)w.Write(ReadAll(*r.body).value_or(""));
                         }),
                         &ext);
  ASSERT_TRUE(s);

  // 200000 bytes are sent with bad credentials. The client still has to receive a complete 401
  // reply, and the count of zero shows that the handler did not run.
  const std::string body(200000, 'b');
  auto denied = Do(Call{.method = "POST", .url = s->URL("/"), .headers = {"Authorization: Bearer bad"}, .body = body});
  ASSERT_EQ(denied.code, CURLE_OK) << denied.error;
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, "invalid token\n");
  EXPECT_EQ(calls.load(), 0);

  auto ok = Do(Call{.method = "POST", .url = s->URL("/"), .headers = {"Authorization: Bearer good"}, .body = "x"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "x");
  EXPECT_EQ(subject, "tester");

  // A query parameter reaches the authenticator under the configured name, as written.
  auto by_query = Do(Call{.method = "GET", .url = s->URL("/?token=good")});
  EXPECT_EQ(by_query.status, 200);
  std::lock_guard<std::mutex> lock(auth->mu);
  // Authenticate appends to the list, so back() holds the headers of the latest request, the one
  // with the query parameter.
  EXPECT_THAT(auth->seen.back()["token"], testing::ElementsAre("good"));
}

TEST(ServerAuthTest, ErrorHandlerAndMissingExtensions) {
  auto auth = std::make_shared<TokenAuth>();
  Extensions ext = {{MustID("token"), auth}};
  ServerConfig cfg = NewDefaultServerConfig();
  AuthConfig ac;
  ac.Config.AuthenticatorID = MustID("token");
  cfg.Auth = configoptional::Some(ac);
  std::vector<int> statuses;
  // Takes over the writing of error replies: the server passes the message and status, and this
  // handler chooses the format. Headers have to be set before WriteHeader, which in turn comes
  // before the body.
  auto eh = WithErrorHandler([&](ResponseWriter& w, Request&, std::string_view msg, int status) {
    statuses.push_back(status);
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write("{\"message\":\"" + std::string(msg) + "\"}");
  });
  auto s = Served::Start(cfg, EchoHandler(), &ext, {}, {eh});
  ASSERT_TRUE(s);
  auto r = Do(Call{.url = s->URL("/")});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"message\":\"invalid token\"}");
  EXPECT_THAT(statuses, testing::ElementsAre(401));

  // The same configuration without extensions has to make ToServer fail. Otherwise a server
  // configured for authentication would start and accept requests with nobody to check them. The
  // middleware list below follows the same rule.
  auto no_ext = cfg.ToServer(Context::Background(), nullptr, {}, EchoHandler());
  ASSERT_FALSE(no_ext.ok());
  EXPECT_EQ(no_ext.error().Message(),
            "authentication was configured but this component or its host does not support extensions");
  ServerConfig mw = NewDefaultServerConfig();
  mw.Middlewares = {configmiddleware::Config{MustID("trail")}};
  auto no_mw = mw.ToServer(Context::Background(), nullptr, {}, EchoHandler());
  ASSERT_FALSE(no_mw.ok());
  EXPECT_EQ(no_mw.error().Message(),
            "middlewares were configured but this component or its host does not support extensions");
}

// The three replies come from different layers: the handler (200), the body decoding (400) and the
// authenticator (401). The configured header has to be on each of them, so it must be set outside
// all three layers.
TEST(ServerTest, ResponseHeadersOnEveryReply) {
  auto auth = std::make_shared<TokenAuth>();
  Extensions ext = {{MustID("token"), auth}};
  ServerConfig cfg = NewDefaultServerConfig();
  cfg.ResponseHeaders = {{"x-served-by", configopaque::String("kescol")}};
  AuthConfig ac;
  ac.Config.AuthenticatorID = MustID("token");
  cfg.Auth = configoptional::Some(ac);
  auto s = Served::Start(cfg, EchoHandler(), &ext);
  ASSERT_TRUE(s);
  auto ok = Do(Call{.url = s->URL("/"), .headers = {"Authorization: Bearer good"}});
  // Carries good credentials so that it gets past the authenticator and fails later, because "x"
  // is not gzip data.
  auto bad_body = Do(Call{.method = "POST",
                          .url = s->URL("/"),
                          .headers = {"Authorization: Bearer good", "Content-Encoding: gzip"},
                          .body = "x"});
  auto unauthorized = Do(Call{.url = s->URL("/")});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_EQ(unauthorized.status, 401);
  for (const auto* r : {&ok, &bad_body, &unauthorized}) EXPECT_EQ(r->Header("x-served-by"), "kescol");
}

// A server middleware that records its name in the response header "X-Trail" and passes on.
class TrailHandlerMiddleware final : public component::Component, public extensionmiddleware::HTTPServer {
 public:
  explicit TrailHandlerMiddleware(std::string name) : name_(std::move(name)) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<extensionmiddleware::WrapHTTPHandlerFunc> GetHTTPHandler(const Context&) override {
    // Copied into a local so that the lambda holds its own string and does not depend on this
    // object being alive when the wrapper is called.
    std::string name = name_;
    return extensionmiddleware::WrapHTTPHandlerFunc(
        [name](const Context&, std::shared_ptr<extensionmiddleware::HTTPHandler> next)
            -> Result<std::shared_ptr<extensionmiddleware::HTTPHandler>> {
          class H final : public extensionmiddleware::HTTPHandler {
           public:
            H(std::string n, std::shared_ptr<extensionmiddleware::HTTPHandler> next)
                : n_(std::move(n)), next_(std::move(next)) {}
            Result<extensionauth::HTTPResponse> ServeHTTP(extensionauth::HTTPRequest req) override {
              // Appends to a header of the request, not of the reply; the test's handler copies it
              // into the reply. The first middleware creates the entry as "" and makes it "a", and
              // the second finds "a" and makes it "ab". The string thus shows the order in which
              // they ran.
              auto& trail = req.headers["X-Trail"];
              if (trail.empty()) trail.push_back("");
              trail.front() += n_;
              return next_->ServeHTTP(std::move(req));
            }

           private:
            std::string n_;
            std::shared_ptr<extensionmiddleware::HTTPHandler> next_;
          };
          return std::shared_ptr<extensionmiddleware::HTTPHandler>(std::make_shared<H>(name, std::move(next)));
        });
  }

 private:
  std::string name_;
};

TEST(ServerTest, MiddlewaresWrapInListOrder) {
  Extensions ext = {{MustID("trail/a"), std::make_shared<TrailHandlerMiddleware>("a")},
                    {MustID("trail/b"), std::make_shared<TrailHandlerMiddleware>("b")}};
  ServerConfig cfg = NewDefaultServerConfig();
  cfg.Middlewares = {configmiddleware::Config{MustID("trail/a")}, configmiddleware::Config{MustID("trail/b")}};
  auto s = Served::Start(cfg, NewHandlerFunc([](ResponseWriter& w, Request& r) {
                           w.Headers().Set("X-Trail", r.headers.Get("X-Trail"));
                           (void)w.Write(ReadAll(*r.body).value_or("<error>"));
                         }),
                         &ext);
  ASSERT_TRUE(s);
  // The gzip body has to arrive decoded as "inner" after passing through both middlewares, which
  // checks that wrapping the handler does not lose or change the body.
  auto r = Do(Call{.method = "POST", .url = s->URL("/"), .headers = {"Content-Encoding: gzip"}, .body = Gzip("inner")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("x-trail"), "ab");
  EXPECT_EQ(r.body, "inner");
}

// A pattern ending in a slash matches everything below it, while "/v1/traces" matches that path
// alone, so "/v1/traces/x" is a 404. Span names use the pattern and not the path, which keeps them
// few in number: "/debug/tracez" becomes "GET /debug/".
TEST(ServerTest, RouterAndSpanNames) {
  auto tp = std::make_shared<telemetry::InMemoryTracerProvider>();
  component::TelemetrySettings settings;
  settings.TracerProvider = tp;
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("/v1/traces", [](ResponseWriter& w, Request&) { (void)w.Write("traces"); });
  mux->HandleFunc("/debug/", [](ResponseWriter& w, Request& r) { (void)w.Write("debug " + r.path); });
  auto s = Served::Start(NewDefaultServerConfig(), mux, nullptr, settings);
  ASSERT_TRUE(s);
  auto exact = Do(Call{.method = "POST", .url = s->URL("/v1/traces")});
  auto below = Do(Call{.url = s->URL("/debug/tracez")});
  auto missing = Do(Call{.url = s->URL("/v1/traces/x")});
  auto odd_method = Do(Call{.method = "FOO", .url = s->URL("/v1/traces")});
  EXPECT_EQ(exact.body, "traces");
  EXPECT_EQ(below.body, "debug /debug/tracez");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(odd_method.status, 200);
  std::vector<std::string> names;
  for (const auto& span : tp->Ended()) {
    EXPECT_EQ(span.kind, telemetry::SpanKind::kServer);
    names.push_back(span.name);
  }
  // With no matching route the name is the method alone, and a method that is not a known one,
  // such as FOO, is written as "HTTP". The order is fixed because the requests were sent one after
  // another.
  EXPECT_THAT(names, testing::ElementsAre("POST /v1/traces", "GET /debug/", "GET", "HTTP /v1/traces"));

  Request lower;
  lower.method = "get";
  EXPECT_EQ(DefaultServerSpanName(lower), "GET");
}

// Sends raw bytes to addr ("127.0.0.1:port") and returns everything the server answers until it
// closes the connection.
std::string RawExchange(const std::string& addr, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // Sending and receiving each give up after 10 seconds. A server that answers but keeps the
  // connection open then costs time, and the bytes received so far are still returned.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    size_t off = 0;
    while (off < request.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would kill the test process.
      // After a failed send the reply is still read, since a server may refuse oversized input
      // before it has received all of it.
      ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    char buf[4096];
    while (true) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

TEST(ServerTest, ProtocolLimits) {
  auto s = Served::Start(NewDefaultServerConfig(), EchoHandler());
  ASSERT_TRUE(s);
  EXPECT_THAT(RawExchange(s->addr, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxHeaderBytes + 10, 'h') +
                                         "\r\n\r\n"),
              testing::StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_THAT(RawExchange(s->addr, "NOT HTTP AT ALL\r\n\r\n"), testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  // The request line is valid, but HTTP/1.1 requires a Host header, so the request is refused.
  EXPECT_THAT(RawExchange(s->addr, "GET / HTTP/1.1\r\n\r\n"), testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  // A client that waits for "100 Continue" gets it when the handler reads the body.
  auto expect = Do(Call{.method = "POST", .url = s->URL("/"), .headers = {"Expect: 100-continue"}, .body = "waited"});
  EXPECT_EQ(expect.status, 200);
  EXPECT_EQ(expect.body, "waited");
}

// Input that the HTTP library throws on (a header field of 64 KiB or more does not fit its field
// table) is refused like any other bad request, and the server goes on serving. A reply the
// library cannot hold (the echo handler copies a 70 KB path into a header) is the handler's fault:
// 500.
TEST(ServerTest, HostileInputIsRefusedAndTheServerLives) {
  auto s = Served::Start(NewDefaultServerConfig(), EchoHandler());
  ASSERT_TRUE(s);
  // 70000 is above 64 KiB (65536), so a field that contains it is too large for the library's
  // table whether it serves as name, value or trailer.
  const std::string big(70000, 'a');
  struct Case {
    std::string name;
    std::string request;
    std::string reply_starts;
  } cases[] = {
      {"header value", "POST /v1/logs HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"header name", "GET / HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"trailer value",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"echoed into a reply header", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n"},
  };
  // All rows share one server, and each is followed by a normal request on another connection. A
  // row that brought the server down would therefore show up at once, under its own name. The
  // oversized trailer gives 400 and not 431 because the header section had already been accepted.
  for (const auto& c : cases) {
    EXPECT_THAT(RawExchange(s->addr, c.request), testing::StartsWith(c.reply_starts)) << c.name;
    auto after = Do(Call{.method = "POST", .url = s->URL("/after"), .body = "still here"});
    EXPECT_EQ(after.body, "still here") << c.name;
  }
}

TEST(ServerTest, KeepAlivesAndUnixSockets) {
  ServerConfig no_keep = NewDefaultServerConfig();
  no_keep.KeepAlivesEnabled = false;
  auto s = Served::Start(no_keep, EchoHandler());
  ASSERT_TRUE(s);
  auto r = Do(Call{.url = s->URL("/")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("connection"), "close");

  // mkdtemp writes the generated name over the X characters in place, so this has to be a writable
  // array and not a pointer to a literal.
  char dir_tmpl[] = "/tmp/kes-confighttp-sock-XXXXXX";
  std::string dir = mkdtemp(dir_tmpl);
  ServerConfig unix_cfg = NewDefaultServerConfig();
  unix_cfg.NetAddr.Transport = confignet::TransportTypeUnix;
  unix_cfg.NetAddr.Endpoint = dir + "/http.sock";
  std::promise<client::Info> seen;
  auto u = Served::Start(unix_cfg, NewHandlerFunc([&](ResponseWriter& w, Request& req) {
                           seen.set_value(client::FromContext(req.ctx));
                           (void)w.Write(req.path);
                         }));
  ASSERT_TRUE(u);
  // The host in the URL only fills the Host header; the connection itself goes through the socket
  // file. Such a peer has no IP address, so the handler's client information must have no Addr.
  auto ur = Do(Call{.url = "http://localhost/over-unix", .unix_socket = dir + "/http.sock"});
  EXPECT_EQ(ur.status, 200) << ur.error;
  EXPECT_EQ(ur.body, "/over-unix");
  EXPECT_FALSE(seen.get_future().get().Addr);
  // The server goes first, so that it is no longer using the socket when its directory is deleted.
  u.reset();
  std::filesystem::remove_all(dir);
}

// The handler throws before it writes anything, so the client sees a failed transfer and not an
// error status. The second request shows that the server goes on, and the single log entry shows
// that the exception was reported once and the good request not at all.
TEST(ServerTest, AFailingHandlerDropsItsConnectionOnly) {
  auto [core, logs] = log::NewObserver();
  component::TelemetrySettings settings;
  settings.Logger = log::Logger(core);
  auto s = Served::Start(NewDefaultServerConfig(), NewHandlerFunc([](ResponseWriter& w, Request& r) {
                           if (r.path == "/throw") throw std::runtime_error("boom");
                           (void)w.Write("fine");
                         }),
                         nullptr, settings);
  ASSERT_TRUE(s);
  auto bad = Do(Call{.url = s->URL("/throw")});
  EXPECT_NE(bad.code, CURLE_OK);
  auto good = Do(Call{.url = s->URL("/")});
  EXPECT_EQ(good.body, "fine");
  ASSERT_EQ(logs->Len(), 1u);
  EXPECT_THAT(logs->All().front().entry.message, testing::HasSubstr(": boom"));
}

TEST(ServerTLSTest, ServesOverTLSWithTheCommandLineClient) {
  testutil::PKI pki;
  ASSERT_TRUE(pki.ok());
  auto [core, logs] = log::NewObserver();
  component::TelemetrySettings settings;
  settings.Logger = log::Logger(core);
  ServerConfig cfg = NewDefaultServerConfig();
  configtls::ServerConfig tls;
  tls.Config.CertFile = pki.Path("server.crt");
  tls.Config.KeyFile = pki.Path("server.key");
  cfg.TLS = configoptional::Some(tls);
  auto s = Served::Start(cfg, EchoHandler(), nullptr, settings);
  ASSERT_TRUE(s);

  const std::string out = pki.Path("curl.out");
  // The reply body goes to a file through -o, so standard output carries only the status code,
  // which the shell redirects to the "code" file. Curl's error text is sent there too, so a
  // failure is found next to the code. The server's certificate is checked against the test CA.
  std::string cmd = "curl -sS --http1.1 --cacert " + pki.Path("ca.crt") + " -H 'Content-Encoding: gzip' --data-binary @" +
                    pki.Path("body.gz") + " -o " + out + " -w '%{http_code}' " + s->URL("/tls", true) + " > " +
                    pki.Path("code") + " 2>&1";
  {
    // The stream is a temporary that is destroyed at the end of this statement. That flushes and
    // closes the file before curl is started to read it.
    std::ofstream(pki.Path("body.gz"), std::ios::binary) << Gzip("over tls");
  }
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream code_in(pki.Path("code")), body_in(out);
  std::string code((std::istreambuf_iterator<char>(code_in)), {});
  std::string body((std::istreambuf_iterator<char>(body_in)), {});
  EXPECT_EQ(code, "200");
  EXPECT_EQ(body, "over tls");

  // Plain HTTP on the TLS port fails the handshake, which the server logs.
  auto plain = Do(Call{.url = s->URL("/")});
  EXPECT_NE(plain.status, 200);
  // The server logs from its own thread, possibly after the client has already failed, so this
  // polls for up to 200 times 10 ms, or 2 seconds, before it gives up.
  for (int i = 0; i < 200 && logs->Len() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto entries = logs->All();
  ASSERT_FALSE(entries.empty());
  EXPECT_THAT(entries.front().entry.message, testing::StartsWith("http: TLS handshake error from 127.0.0.1:"));
  EXPECT_EQ(entries.front().entry.level, log::Level::kError);
}

TEST(ServerTLSTest, ClientCertificatesWhenAClientCAIsSet) {
  testutil::PKI pki;
  ASSERT_TRUE(pki.ok());
  ServerConfig cfg = NewDefaultServerConfig();
  configtls::ServerConfig tls;
  tls.Config.CertFile = pki.Path("server.crt");
  tls.Config.KeyFile = pki.Path("server.key");
  tls.ClientCAFile = pki.Path("ca.crt");
  cfg.TLS = configoptional::Some(tls);
  auto s = Served::Start(cfg, EchoHandler());
  ASSERT_TRUE(s);
  // The CA file is given here as well, so the server's certificate is accepted and the missing
  // client certificate is the one difference from the call below. The refusal shows up as a failed
  // transfer, not as an HTTP status.
  auto without = Do(Call{.url = s->URL("/", true), .ca_file = pki.Path("ca.crt")});
  EXPECT_NE(without.code, CURLE_OK);
  auto with = Do(Call{.url = s->URL("/", true),
                      .ca_file = pki.Path("ca.crt"),
                      .client_cert = pki.Path("client.crt"),
                      .client_key = pki.Path("client.key")});
  EXPECT_EQ(with.code, CURLE_OK) << with.error;
  EXPECT_EQ(with.status, 200);
}

// One client connection written and read by hand: bodies in pieces, pipelined requests, bodies
// that never come.
class RawConn {
 public:
  explicit RawConn(const std::string& addr) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  }
  ~RawConn() { close(fd_); }
  // The object owns its socket and closes it in the destructor. A copy would close the same
  // descriptor twice, and the second close could hit an unrelated file that had been given the
  // number in between.
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Loops because send may take only part of the data. An error ends it silently, and the caller
  // notices through the reply that is missing or different.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Ends the sending side only: the server reads end of file, and its reply can still be received.
  void CloseWrite() { shutdown(fd_, SHUT_WR); }

  // The next reply, headers and the body of the length they declare; empty when the connection
  // ends (or nothing comes for 10 s) before it is whole.
  std::string Reply() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "";
    }
    std::string head = buf_.substr(0, end + 4);
    // Lower-cases a copy, so that the length header is found in any spelling. The length in bytes
    // does not change, so head.size() also fits buf_, from which the reply is returned in its
    // original case.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of the search text: 2 for the line break and 15 for "content-length:".
      // stoul skips the space that follows and stops at the line break. Without the header the
      // length stays 0 and the reply ends after its headers.
      length = std::stoul(head.substr(at + 17));
    }
    while (buf_.size() < head.size() + length) {
      if (!Fill()) return "";
    }
    std::string reply = buf_.substr(0, head.size() + length);
    // Removes just this reply. When two answers arrive in one read, the second stays in buf_ and
    // the next call returns it, possibly without touching the socket.
    buf_.erase(0, reply.size());
    return reply;
  }

 private:
  // Does one recv and appends what came. A closed connection, an error and the 10-second timeout
  // all give false, so callers cannot tell them apart.
  bool Fill() {
    char b[4096];
    ssize_t n = recv(fd_, b, sizeof(b), 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  // Bytes received but not yet returned by Reply. It may already hold the start of the next reply.
  std::string buf_;
};

// Builds the head of a request without its body. The length is whatever the caller declares, so a
// test can promise more bytes than it sends. Text in extra is inserted as it is and has to end
// each header line with its own line break.
std::string PostHead(const std::string& path, size_t length, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Small bodies of known length are read before the handler runs, larger ones and chunked ones as
// the handler reads them: every shape arrives whole.
TEST(ServerBodyTest, BodiesArriveWholeInEveryShape) {
  ServerConfig cfg = NewDefaultServerConfig();
  cfg.MaxRequestBodySize = 8 << 20;
  auto s = Served::Start(cfg, EchoHandler());
  ASSERT_TRUE(s);

  RawConn pieces(s->addr);
  pieces.Send(PostHead("/", 9) + "abc");
  // The pauses make it likely that the pieces arrive in separate reads, so the 9 bytes have to be
  // put together from three parts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pieces.Send("def");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pieces.Send("ghi");
  EXPECT_THAT(pieces.Reply(), testing::EndsWith("\r\n\r\nabcdefghi"));

  std::string big(3 << 20, '\0');
  // The letters repeat every 26 bytes, and each 4096-byte block shifts them by one more, so lost,
  // repeated or swapped blocks change the content. For example, position 0 gives 'a', and position
  // 4096 gives (28672 + 1) % 26 = 21, which is 'v', where the unshifted pattern would have 'u'.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  for (const std::vector<std::string>& headers : {std::vector<std::string>{},
                                                  std::vector<std::string>{"Transfer-Encoding: chunked"}}) {
    for (size_t size : {size_t{1}, size_t{70000}, big.size()}) {
      auto r = Do(Call{.method = "POST", .url = s->URL("/"), .headers = headers, .body = big.substr(0, size)});
      ASSERT_EQ(r.code, CURLE_OK) << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), size);
      // Compares inside EXPECT_TRUE so that a mismatch prints one short message and not two bodies
      // of up to 3 MiB.
      EXPECT_TRUE(r.body == big.substr(0, size)) << "body of " << size << " bytes differs";
    }
  }
}

// A body that ends before its declared length fails the handler's read after the bytes that came,
// whether it was read ahead (100 bytes) or streamed (2 MiB).
TEST(ServerBodyTest, TruncatedBodiesFailTheirRead) {
  ServerConfig cfg = NewDefaultServerConfig();
  cfg.MaxRequestBodySize = 8 << 20;
  std::mutex mu;
  std::vector<std::string> seen;
  auto s = Served::Start(cfg, NewHandlerFunc([&](ResponseWriter& w, Request& r) {
                           std::string got;
                           char buf[4096];
                           while (true) {
                             // The three outcomes have to stay apart: an error, 0 for the regular
                             // end of the body, and a count of bytes. A truncated body must take
                             // the error path, because an end reported as 0 would make the handler
                             // accept incomplete data.
                             auto n = r.body->Read(std::span<char>(buf, sizeof(buf)));
                             if (!n.ok()) {
                               std::lock_guard<std::mutex> lock(mu);
                               // Joins the bytes read before the failure with the error text.
                               // "0123456789|unexpected EOF" thus proves that the ten bytes that
                               // did arrive were delivered first.
                               seen.push_back(got + "|" + n.error().Message());
                               ReplyError(w, n.error().Message(), 400);
                               return;
                             }
                             if (*n == 0) break;
                             got.append(buf, *n);
                           }
                           (void)w.Write(got);
                         }));
  ASSERT_TRUE(s);
  for (size_t declared : {size_t{100}, size_t{2} << 20}) {
    RawConn c(s->addr);
    c.Send(PostHead("/", declared) + "0123456789");
    // Only the sending side is closed. The server learns that the body is over after 10 of the
    // declared bytes, and the connection can still carry the 400 back.
    c.CloseWrite();
    std::string reply = c.Reply();
    EXPECT_THAT(reply, testing::StartsWith("HTTP/1.1 400 Bad Request\r\n")) << declared;
    EXPECT_THAT(reply, testing::EndsWith("\r\n\r\nunexpected EOF\n")) << declared;
  }
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(seen, testing::ElementsAre("0123456789|unexpected EOF", "0123456789|unexpected EOF"));
}

// A body read ahead is consumed even when the handler ignores it: the next request on the
// connection is read correctly.
TEST(ServerBodyTest, AnIgnoredBodyLeavesTheConnectionUsable) {
  auto s = Served::Start(NewDefaultServerConfig(), NewHandlerFunc([](ResponseWriter& w, Request& r) {
                           if (r.path == "/ignore") {
                             (void)w.Write("ignored");
                             return;
                           }
                           (void)w.Write(ReadAll(*r.body).value_or("?"));
                         }));
  ASSERT_TRUE(s);
  RawConn c(s->addr);
  // Both requests go out together on one connection. If the five bytes of "hello" were left
  // unread, the server would take "helloPOST /echo" for the start of the next request and the
  // second reply would not be "world".
  c.Send(PostHead("/ignore", 5) + "hello" + PostHead("/echo", 5) + "world");
  EXPECT_THAT(c.Reply(), testing::EndsWith("\r\n\r\nignored"));
  EXPECT_THAT(c.Reply(), testing::EndsWith("\r\n\r\nworld"));
}

// Refusals that must not wait for the body: a declared length above the limit (413) and a failed
// authentication (401) are answered while the body has not been sent.
TEST(ServerBodyTest, RefusalsComeBeforeTheBody) {
  ServerConfig limited = NewDefaultServerConfig();
  limited.MaxRequestBodySize = 1000;
  auto s = Served::Start(limited, EchoHandler());
  ASSERT_TRUE(s);
  RawConn big(s->addr);
  // Only the head is sent, with a length one byte above the limit. If the server waited for the
  // body, Reply would run into its 10-second timeout and return an empty string.
  big.Send(PostHead("/", 1001));
  EXPECT_THAT(big.Reply(), testing::StartsWith("HTTP/1.1 413 Request Entity Too Large\r\n"));

  auto auth = std::make_shared<TokenAuth>();
  Extensions ext = {{MustID("token"), auth}};
  ServerConfig with_auth = NewDefaultServerConfig();
  AuthConfig ac;
  ac.Config.AuthenticatorID = MustID("token");
  with_auth.Auth = configoptional::Some(ac);
  auto a = Served::Start(with_auth, EchoHandler(), &ext);
  ASSERT_TRUE(a);
  RawConn denied(a->addr);
  // Declares 100 bytes and sends none, so the 401 can arrive only if authentication does not wait
  // for the body. The connection after it uses good credentials and shows that the body is read
  // normally once the check has passed.
  denied.Send(PostHead("/", 100, "Authorization: Bearer bad\r\n"));
  EXPECT_THAT(denied.Reply(), testing::StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
  RawConn allowed(a->addr);
  allowed.Send(PostHead("/", 5, "Authorization: Bearer good\r\n") + "fine!");
  EXPECT_THAT(allowed.Reply(), testing::EndsWith("\r\n\r\nfine!"));
}

}  // namespace
}  // namespace kes::confighttp
