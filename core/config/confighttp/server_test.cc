#include "core/config/confighttp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <future>

#include "core/client/client.h"
#include "core/config/confighttp/testutil_test.h"

namespace kes::confighttp {
namespace {

using testutil::Call;
using testutil::Do;
using testutil::Served;

// Answers with the method, path, decoded body and a few request facts.
std::shared_ptr<Handler> EchoHandler() {
  return NewHandlerFunc([](ResponseWriter& w, Request& r) {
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

std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

TEST(ServerConfigTest, Defaults) {
  ServerConfig cfg = NewDefaultServerConfig();
  EXPECT_EQ(cfg.NetAddr.Transport, confignet::TransportTypeTCP);
  EXPECT_EQ(cfg.ReadHeaderTimeout, std::chrono::minutes(1));
  EXPECT_EQ(cfg.WriteTimeout, std::chrono::seconds(30));
  EXPECT_EQ(cfg.IdleTimeout, std::chrono::minutes(1));
  EXPECT_EQ(cfg.ReadTimeout, std::chrono::nanoseconds(0));
  EXPECT_TRUE(cfg.KeepAlivesEnabled);
  EXPECT_FALSE(cfg.TLS.HasValue());
  EXPECT_FALSE(cfg.CORS.HasValue());
  EXPECT_FALSE(cfg.Auth.HasValue());
  EXPECT_FALSE(cfg.CompressionAlgorithms.has_value());
}

TEST(ServerConfigTest, ToServerWritesDefaultsBack) {
  for (int64_t size : {int64_t{0}, int64_t{-5}}) {
    ServerConfig cfg = NewDefaultServerConfig();
    cfg.MaxRequestBodySize = size;
    auto srv = cfg.ToServer(Context::Background(), nullptr, {}, EchoHandler());
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    EXPECT_EQ(cfg.MaxRequestBodySize, kDefaultMaxRequestBodySize);
    ASSERT_TRUE(cfg.CompressionAlgorithms.has_value());
    EXPECT_EQ(*cfg.CompressionAlgorithms, DefaultCompressionAlgorithms());
  }
  ServerConfig cfg = NewDefaultServerConfig();
  cfg.CompressionAlgorithms = std::vector<std::string>{};
  ASSERT_TRUE(cfg.ToServer(Context::Background(), nullptr, {}, EchoHandler()).ok());
  EXPECT_TRUE(cfg.CompressionAlgorithms->empty());
}

TEST(ServerTest, ServesPlainRequests) {
  auto s = Served::Start(NewDefaultServerConfig(), EchoHandler());
  ASSERT_TRUE(s);
  auto get = Do(Call{.method = "GET", .url = s->URL("/a%20b?x=1")});
  ASSERT_EQ(get.code, CURLE_OK) << get.error;
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Header("x-method"), "GET");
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
    std::optional<std::vector<std::string>> algorithms;
    std::vector<std::string> headers;
    std::string body;
    long status;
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
      EXPECT_THAT(info.Metadata.Get("host"), testing::ElementsAre(s->addr));
    } else {
      EXPECT_TRUE(info.Metadata.Keys().empty());
    }
  }
}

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
  entered.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] { return s->server->Shutdown(Context::Background()); });
  // While the handler runs the server still answers it; new connections are refused.
  release.set_value();
  auto r = call.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_FALSE(shutdown.get());
  s->thread.join();
  EXPECT_TRUE(errors::Is(s->serve_err, ErrServerClosed()));
  auto after = Do(Call{.url = s->URL("/")});
  EXPECT_NE(after.code, CURLE_OK);
}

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
  EXPECT_NE(r.code, CURLE_OK);
  release.set_value();
  s->thread.join();
}

TEST(ServerTest, ServeAfterShutdownReturnsClosed) {
  ServerConfig cfg = NewDefaultServerConfig();
  cfg.NetAddr.Endpoint = "127.0.0.1:0";
  auto srv = cfg.ToServer(Context::Background(), nullptr, {}, EchoHandler());
  ASSERT_TRUE(srv.ok());
  auto ln = cfg.ToListener(Context::Background());
  ASSERT_TRUE(ln.ok());
  EXPECT_FALSE((*srv)->Shutdown(Context::Background()));
  EXPECT_TRUE(errors::Is((*srv)->Serve(std::move(*ln)), ErrServerClosed()));
}

}  // namespace
}  // namespace kes::confighttp
