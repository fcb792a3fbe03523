/*
 * Checks the HTTP client from configuration to wire. Most tests edit a default ClientConfig, build
 * a client from it, send requests to a server started inside the test process, and compare the
 * result of Do with what the handler received. Recorder holds the server's side of that comparison
 * behind a mutex, because handlers run on other threads than the test body. Two small extensions
 * stand for an authenticator and a middleware, so that the order and reach of the round trippers
 * show up as request headers. The tests of idle connections instead read the kernel's view of the
 * sockets, which no response reveals.
 */
#include "core/config/confighttp/client.h"
#include "core/config/confighttp/client_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/config/confighttp/testutil_test.h"
#include "tools/testmain/status_matchers.h"

namespace kes::confighttp {
namespace {

using testutil::Served;

// What the server saw of each request.
struct Seen {
  // Recorder fills this by position, so the order of the members must match the initializer in
  // Serve. The body is kept as the handler read it, after any decoding the server's settings ask
  // for.
  std::string method, path, host, body;
  Header headers;
};

// Keeps a copy of each request in order of arrival. Tests declare it before the server that uses
// it, so it is destroyed after that server.
class Recorder {
 public:
  // Records every request and answers with reply (200 and "ok" by default).
  std::shared_ptr<Handler> Serve(std::function<void(ResponseWriter&, Request&)> reply = nullptr) {
    // The handler captures this, so the Recorder must outlive the server. The reply function is
    // copied into the handler, but whatever that function captured by reference must also live as
    // long.
    return NewHandlerFunc([this, reply](ResponseWriter& w, Request& r) {
      // The body is read here, before the lock is taken, so a slow upload does not hold up the
      // recording of other requests. A body that fails to read is recorded as a marker text, which
      // makes a comparison with the expected body fail visibly.
      Seen s{r.method, r.path, r.host, ReadAll(*r.body).value_or("<read error>"), r.headers};
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the reply is written: once Do has returned a response, the request that
        // led to it is already in the list.
        seen_.push_back(std::move(s));
      }
      if (reply) {
        reply(w, r);
      } else {
        (void)w.Write("ok");
      }
    });
  }
  // Returns a copy made under the lock, so callers can look through it while requests still
  // arrive. Since the copy is a temporary, callers keep the result of seen().back() by value; a
  // pointer into it would dangle after the statement.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// With the default settings the server decodes compressed bodies itself, which would hide the
// Content-Encoding and the compressed size that some tests look at.
ServerConfig RawServer() {
  ServerConfig cfg = NewDefaultServerConfig();
  cfg.CompressionAlgorithms = std::vector<std::string>{};  // bodies arrive as sent
  return cfg;
}

// Takes the configuration by value, so what ToClient writes back, such as a default compression
// level, is lost to the caller. A test that checks the written level must call ToClient on its own
// object.
std::shared_ptr<Client> MakeClient(ClientConfig cfg, const Extensions* ext = nullptr,
                                   component::TelemetrySettings settings = {}) {
  // A failed build is reported without ending the test, as ASSERT macros cannot be used in a
  // function that returns a value. The caller gets null then and has to check it before use.
  auto c = cfg.ToClient(Context::Background(), ext, settings);
  EXPECT_OK(c) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

ClientRequest Post(const std::string& url, std::string body) {
  ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.headers["Content-Type"] = {"application/x-protobuf"};
  r.body = std::move(body);
  return r;
}

// An authenticator extension that adds "Authorization: Bearer secret".
class BearerAuth final : public component::Component, public extensionauth::HTTPClient {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<std::shared_ptr<extensionauth::RoundTripper>> RoundTripper(
      std::shared_ptr<extensionauth::RoundTripper> base) override {
    class RT final : public extensionauth::RoundTripper {
     public:
      explicit RT(std::shared_ptr<extensionauth::RoundTripper> b) : b_(std::move(b)) {}
      Result<extensionauth::HTTPResponse> RoundTrip(extensionauth::HTTPRequest req) override {
        // Sets the header on every request that reaches it and does not ask IsCrossOriginRedirect.
        // When the redirect test finds no Authorization at the other origin, it is therefore the
        // client that kept it away, not this extension.
        req.headers["Authorization"] = {"Bearer secret"};
        return b_->RoundTrip(std::move(req));
      }

     private:
      std::shared_ptr<extensionauth::RoundTripper> b_;
    };
    return std::shared_ptr<extensionauth::RoundTripper>(std::make_shared<RT>(std::move(base)));
  }
};

// A middleware that appends its name to the "X-Trail" header.
class TrailMiddleware final : public component::Component, public extensionmiddleware::HTTPClient {
 public:
  explicit TrailMiddleware(std::string name) : name_(std::move(name)) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<extensionmiddleware::WrapRoundTripperFunc> GetHTTPRoundTripper(const Context&) override {
    // The lambda captures this copy instead of the extension itself, so the wrapper works on its
    // own however long it is kept.
    std::string name = name_;
    return extensionmiddleware::WrapRoundTripperFunc(
        [name](const Context&, std::shared_ptr<extensionauth::RoundTripper> base)
            -> Result<std::shared_ptr<extensionauth::RoundTripper>> {
          class RT final : public extensionauth::RoundTripper {
           public:
            RT(std::string n, std::shared_ptr<extensionauth::RoundTripper> b) : n_(std::move(n)), b_(std::move(b)) {}
            Result<extensionauth::HTTPResponse> RoundTrip(extensionauth::HTTPRequest req) override {
              // Appending to one value, rather than adding a value per middleware, records the
              // order of the calls: if the middleware "a" sees the request before "b", the header
              // grows from empty to "a" to "ab". The empty string is pushed first because front()
              // needs an element.
              auto& v = req.headers["X-Trail"];
              if (v.empty()) v.push_back("");
              v.front() += n_;
              return b_->RoundTrip(std::move(req));
            }

           private:
            std::string n_;
            std::shared_ptr<extensionauth::RoundTripper> b_;
          };
          return std::shared_ptr<extensionauth::RoundTripper>(std::make_shared<RT>(name, std::move(base)));
        });
  }

 private:
  std::string name_;
};

// A text that does not parse fails the test but still returns an ID, so a lookup with it may fail
// later as a consequence; the first failure is the one to read.
component::ID MustID(const std::string& text) {
  component::ID id;
  EXPECT_OK(id.UnmarshalText(text));
  return id;
}

TEST(ClientConfigTest, Defaults) {
  ClientConfig cfg = NewDefaultClientConfig();
  // These three defaults are not zero, and they are the three fields that ClientConfig::Visit
  // passes without kOmitEmpty. A change to one of the defaults should look at both places, and at
  // the member initializers in the header.
  EXPECT_EQ(cfg.MaxIdleConns, 100);
  EXPECT_EQ(cfg.IdleConnTimeout, std::chrono::seconds(90));
  EXPECT_TRUE(cfg.ForceAttemptHTTP2);
  EXPECT_FALSE(cfg.Compression.IsCompressed());
  EXPECT_TRUE(cfg.Headers.empty());
  EXPECT_FALSE(cfg.Auth.HasValue());
  EXPECT_FALSE(cfg.Cookies.HasValue());
}

// Covers both sides of gzip's upper bound (9 passes, 10 fails), the top level of zstd, and snappy,
// which refuses level 1. For "none" and the empty type no codec runs, so a level like 42 is
// ignored instead of refused.
TEST(ClientConfigTest, Validate) {
  struct Case {
    configcompression::Type type;
    int64_t level;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{configcompression::TypeGzip, 9, true},
                                         {configcompression::TypeGzip, 10, false},
                                         {configcompression::TypeZstd, 22, true},
                                         {configcompression::TypeSnappy, 1, false},
                                         {configcompression::TypeNone, 42, true},
                                         {configcompression::TypeEmpty, 42, true}}) {
    SCOPED_TRACE(c.type.RawText() + " " + std::to_string(c.level));
    ClientConfig cfg = NewDefaultClientConfig();
    cfg.Compression = c.type;
    cfg.CompressionParams.Level = c.level;
    // An Error converts to true when it holds a failure, so the negation is true for a valid
    // configuration and can be compared with ok directly.
    EXPECT_EQ(!cfg.Validate(), c.ok) << cfg.Validate().Message();
  }
  ClientConfig cfg = NewDefaultClientConfig();
  cfg.Compression = configcompression::TypeGzip;
  cfg.CompressionParams.Level = 10;
  EXPECT_EQ(cfg.Validate().Message(), "unsupported parameters {Level:10} for compression type \"gzip\"");
}

// Each case spoils one setting of a default configuration and expects the build itself to fail,
// before any request is sent. Extensions are null throughout, which is what makes the auth and
// middleware cases fail.
TEST(ClientConfigTest, ToClientFailures) {
  struct Case {
    std::string name;
    std::function<void(ClientConfig&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"auth without extensions",
       [](ClientConfig& c) { c.Auth = configoptional::Some(configauth::Config{MustID("bearer")}); },
       "authentication was configured but this component or its host does not support extensions"},
      {"middlewares without extensions",
       [](ClientConfig& c) { c.Middlewares = {configmiddleware::Config{MustID("trail")}}; },
       "middlewares were configured but this component or its host does not support extensions"},
      {"proxy not a request URI", [](ClientConfig& c) { c.ProxyURL = "proxy.internal"; },
       "parse \"proxy.internal\": invalid URI for request"},
      {"proxy with a bad port", [](ClientConfig& c) { c.ProxyURL = "http://proxy:port"; },
       "parse \"http://proxy:port\": invalid port \":port\" after host"},
      {"proxy without scheme", [](ClientConfig& c) { c.ProxyURL = "://proxy"; },
       "parse \"://proxy\": missing protocol scheme"},
      {"bad CA file", [](ClientConfig& c) { c.TLS.Config.CAFile = "/nonexistent/ca.pem"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig cfg = NewDefaultClientConfig();
    c.edit(cfg);
    auto client = cfg.ToClient(Context::Background(), nullptr, {});
    ASSERT_FALSE(client.ok());
    // An empty expected text means that only the failure counts and its wording is left open, as
    // for the CA file that does not exist.
    if (!c.error.empty()) {
      EXPECT_EQ(client.error().Message(), c.error);
    }
  }
  ClientConfig cfg = NewDefaultClientConfig();
  // The counterpart of the bad proxy cases: a complete URL with scheme, host and port is accepted.
  // Only the build is checked, no request is sent through it.
  cfg.ProxyURL = "http://127.0.0.1:3128";
  EXPECT_OK(cfg.ToClient(Context::Background(), nullptr, {}));
}

TEST(ClientTest, DefaultClientSendsTheRequestAsGiven) {
  Recorder rec;
  auto s = Served::Start(RawServer(), rec.Serve());
  ASSERT_TRUE(s);
  auto client = MakeClient(NewDefaultClientConfig());
  ASSERT_TRUE(client);
  auto res = client->Do(Post(s->URL("/v1/traces"), "body"));
  ASSERT_OK(res) << res.error().Message();
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(res->body, "ok");
  auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/traces");
  EXPECT_EQ(seen[0].body, "body");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/x-protobuf");
  // libcurl adds headers of its own, such as Accept, and Expect for some uploads. The client has
  // to suppress them, so that the server sees what the caller put into the request.
  EXPECT_FALSE(seen[0].headers.Has("Content-Encoding"));
  EXPECT_FALSE(seen[0].headers.Has("Expect"));
  EXPECT_FALSE(seen[0].headers.Has("Accept"));
}

TEST(ClientTest, MaxResponseBodySize) {
  // Bodies of 10 and 11 bytes against a limit of 10; the second fails whole.
  Recorder rec;
  auto s = Served::Start(RawServer(), rec.Serve([](ResponseWriter& w, Request& r) {
    (void)w.Write(r.path == "/small" ? "0123456789" : "0123456789A");
  }));
  ASSERT_TRUE(s);
  ClientConfig cfg = NewDefaultClientConfig();
  // The options are the fourth argument of ToClient, which MakeClient does not pass on, hence the
  // direct call.
  auto client = cfg.ToClient(Context::Background(), nullptr, {}, {WithMaxResponseBodySize(10)});
  ASSERT_OK(client);
  // ClientRequest is filled by position here: context, method, URL, headers, body.
  auto small = (*client)->Do(ClientRequest{Context::Background(), "GET", s->URL("/small"), {}, ""});
  ASSERT_OK(small);
  EXPECT_EQ(small->body, "0123456789");
  auto large = (*client)->Do(ClientRequest{Context::Background(), "GET", s->URL("/large"), {}, ""});
  ASSERT_FALSE(large.ok());
  // The prefix comes from Do, which writes the method GET as "Get" and puts the URL in quotes; the
  // rest is the text of the size limit.
  EXPECT_EQ(large.error().Message(), "Get \"" + s->URL("/large") + "\": response body larger than 10 bytes");
}

TEST(ClientTest, StreamedBodies) {
  // 2xx bodies go to the stream function (and the limit of kept bodies does not apply), other
  // statuses keep their body; a stream function that refuses ends the exchange.
  auto s = Served::Start(RawServer(), NewHandlerFunc([](ResponseWriter& w, Request& r) {
                           // The status has to be set before the first Write, which would
                           // otherwise send the header with 200.
                           if (r.path == "/missing") w.WriteHeader(404);
                           (void)w.Write(std::string(100000, r.path == "/missing" ? 'm' : 'x'));
                         }));
  ASSERT_TRUE(s);
  // The limit of 10 bytes is far below the 100000 bytes streamed, so the request succeeds only if
  // the limit is not applied to streamed bodies.
  auto client = NewDefaultClientConfig().ToClient(Context::Background(), nullptr, {}, {WithMaxResponseBodySize(10)});
  ASSERT_OK(client);
  std::string got;
  // The function captures got by reference and travels inside ctx, so got has to live as long as
  // requests use that context. Returning true asks for the next chunk.
  auto ctx = WithBodyStream(Context::Background(), [&](std::string_view chunk) {
    got += chunk;
    return true;
  });
  auto ok = (*client)->Do(ClientRequest{ctx, "GET", s->URL("/stream"), {}, ""});
  ASSERT_OK(ok);
  EXPECT_EQ(ok->status_code, 200);
  EXPECT_EQ(ok->body, "");
  EXPECT_EQ(got, std::string(100000, 'x'));

  // Emptied so that the check below can tell that nothing of the 404 body went to the stream
  // function, although the request uses the same context. The client without a limit is needed
  // because this body is kept, and 100000 bytes would exceed the limit of the first client.
  got.clear();
  auto plain = NewDefaultClientConfig().ToClient(Context::Background(), nullptr, {});
  ASSERT_OK(plain);
  auto missing = (*plain)->Do(ClientRequest{ctx, "GET", s->URL("/missing"), {}, ""});
  ASSERT_OK(missing);
  EXPECT_EQ(missing->status_code, 404);
  EXPECT_EQ(missing->body.size(), 100000u);
  EXPECT_EQ(got, "");

  auto refuse = WithBodyStream(Context::Background(), [](std::string_view) { return false; });
  auto stopped = (*plain)->Do(ClientRequest{refuse, "GET", s->URL("/stream"), {}, ""});
  ASSERT_FALSE(stopped.ok());
  // Compared with errors::Is and not by text, since the stream error may arrive wrapped with the
  // method and URL that Do adds.
  EXPECT_TRUE(errors::Is(stopped.error(), ErrBodyStreamStopped())) << stopped.error().Message();
}

TEST(ClientTest, FixedHeaders) {
  Recorder rec;
  auto s = Served::Start(RawServer(), rec.Serve());
  ASSERT_TRUE(s);
  ClientConfig cfg = NewDefaultClientConfig();
  // Post already sets a Content-Type, so the second entry shows that a fixed header replaces the
  // request's value: the server must see "text/x" alone, not two values.
  cfg.Headers = {{"x-tenant", configopaque::String("acme")}, {"Content-Type", configopaque::String("text/x")}};
  auto client = MakeClient(cfg);
  ASSERT_TRUE(client);
  ASSERT_OK(client->Do(Post(s->URL("/"), "b")));

  ClientConfig with_host = NewDefaultClientConfig();
  with_host.Headers = {{"Host", configopaque::String("collector.example")}};
  ASSERT_OK(MakeClient(with_host)->Do(Post(s->URL("/"), "b")));

  ClientConfig lower_host = NewDefaultClientConfig();
  // Only the spelling "Host" sets the request's host. With "host" in lower case the server still
  // sees the address it was reached at, which the last check pins down.
  lower_host.Headers = {{"host", configopaque::String("collector.example")}};
  ASSERT_OK(MakeClient(lower_host)->Do(Post(s->URL("/"), "b")));

  auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.Get("X-Tenant"), "acme");
  EXPECT_THAT(seen[0].headers.Values("Content-Type"), testing::ElementsAre("text/x"));
  EXPECT_EQ(seen[1].host, "collector.example");
  EXPECT_EQ(seen[2].host, s->addr);
}

TEST(ClientTest, CompressesRequestBodies) {
  Recorder rec;
  auto raw = Served::Start(RawServer(), rec.Serve());
  ASSERT_TRUE(raw);
  const std::string text(10000, 'x');
  for (const auto& type : {configcompression::TypeGzip, configcompression::TypeZstd, configcompression::TypeSnappy,
                           configcompression::TypeDeflate, configcompression::TypeLz4}) {
    SCOPED_TRACE(type.RawText());
    ClientConfig cfg = NewDefaultClientConfig();
    cfg.Compression = type;
    // Built without MakeClient because the check of the level needs the configuration that
    // ToClient changed, not a copy of it.
    auto built = cfg.ToClient(Context::Background(), nullptr, {});
    ASSERT_OK(built);
    auto client = *built;
    if (type == configcompression::TypeGzip || type == configcompression::TypeZstd || type == configcompression::TypeDeflate) {
      // The level was left at 0, which ToClient replaces by -1, the codec's default, for these
      // types. Snappy and lz4 are left out of the check.
      EXPECT_EQ(cfg.CompressionParams.Level, -1);
    }
    ASSERT_OK(client->Do(Post(raw->URL("/"), text)));
    Seen last = rec.seen().back();
    EXPECT_EQ(last.headers.Get("Content-Encoding"), type.RawText());
    // Ten thousand equal characters shrink with each of these codecs, so a body that is not
    // smaller was not compressed.
    EXPECT_LT(last.body.size(), text.size());
    // The server settings decode it back.
    auto decoding = Served::Start(NewDefaultServerConfig(), NewHandlerFunc([](ResponseWriter& w, Request& r) {
                                    (void)w.Write(ReadAll(*r.body).value_or("<error>"));
                                  }));
    ASSERT_TRUE(decoding);
    auto res = client->Do(Post(decoding->URL("/"), text));
    ASSERT_OK(res);
    EXPECT_EQ(res->body, text);
  }

  // No compression, and a request already encoded, pass untouched.
  ClientConfig none = NewDefaultClientConfig();
  none.Compression = configcompression::TypeNone;
  ASSERT_OK(MakeClient(none)->Do(Post(raw->URL("/"), "plain")));
  EXPECT_FALSE(rec.seen().back().headers.Has("Content-Encoding"));
  ClientConfig gzip = NewDefaultClientConfig();
  gzip.Compression = configcompression::TypeGzip;
  // The body is not real brotli data, which does no harm: the client must not look inside or
  // compress it again, and the raw server does not decode it. Both body and header must arrive as
  // they were set.
  ClientRequest pre = Post(raw->URL("/"), "already");
  pre.headers["Content-Encoding"] = {"br"};
  ASSERT_OK(MakeClient(gzip)->Do(pre));
  EXPECT_EQ(rec.seen().back().body, "already");
  EXPECT_THAT(rec.seen().back().headers.Values("Content-Encoding"), testing::ElementsAre("br"));
}

TEST(ClientTest, MiddlewaresRunInListOrderInsideTheAuthenticator) {
  Recorder rec;
  auto s = Served::Start(RawServer(), rec.Serve());
  ASSERT_TRUE(s);
  Extensions ext = {{MustID("trail/a"), std::make_shared<TrailMiddleware>("a")},
                    {MustID("trail/b"), std::make_shared<TrailMiddleware>("b")},
                    {MustID("bearer"), std::make_shared<BearerAuth>()}};
  ClientConfig cfg = NewDefaultClientConfig();
  cfg.Middlewares = {configmiddleware::Config{MustID("trail/a")}, configmiddleware::Config{MustID("trail/b")}};
  cfg.Auth = configoptional::Some(configauth::Config{MustID("bearer")});
  auto client = MakeClient(cfg, &ext);
  ASSERT_TRUE(client);
  ASSERT_OK(client->Do(Post(s->URL("/"), "b")));
  // The value "ab" means that the first middleware of the list saw the request first; the reverse
  // nesting would give "ba".
  EXPECT_EQ(rec.seen().back().headers.Get("X-Trail"), "ab");
  EXPECT_EQ(rec.seen().back().headers.Get("Authorization"), "Bearer secret");
}

TEST(ClientTest, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
  Recorder other_rec;
  auto other = Served::Start(RawServer(), other_rec.Serve());
  ASSERT_TRUE(other);
  Recorder same_rec;
  // Filled in only after both servers run, because it holds the address of the other one. The
  // handler captures it by reference and reads it per request, so it must be set before the first
  // request is sent.
  std::string target;
  auto origin = Served::Start(RawServer(), same_rec.Serve([&](ResponseWriter& w, Request& r) {
    if (r.path == "/elsewhere") {
      w.Headers().Set("Location", target);
      w.WriteHeader(307);
    } else if (r.path == "/here") {
      // A relative Location is resolved against the URL of the request, so this redirect stays
      // within the origin. The 308 status, like 307, keeps the method and the body.
      w.Headers().Set("Location", "/final");
      w.WriteHeader(308);
    } else if (r.path == "/see-other") {
      w.Headers().Set("Location", target);
      w.WriteHeader(303);
    } else {
      (void)w.Write("final");
    }
  }));
  ASSERT_TRUE(origin);
  target = other->URL("/landing");

  Extensions ext = {{MustID("bearer"), std::make_shared<BearerAuth>()}};
  ClientConfig cfg = NewDefaultClientConfig();
  cfg.Auth = configoptional::Some(configauth::Config{MustID("bearer")});
  cfg.Headers = {{"X-Api-Key", configopaque::String("k")}};
  auto client = MakeClient(cfg, &ext);
  ASSERT_TRUE(client);

  // Same origin: the credentials follow.
  auto same = client->Do(Post(origin->URL("/here"), "payload"));
  ASSERT_OK(same) << same.error().Message();
  EXPECT_EQ(same->body, "final");
  Seen final_hop = same_rec.seen().back();
  EXPECT_EQ(final_hop.path, "/final");
  EXPECT_EQ(final_hop.method, "POST");
  EXPECT_EQ(final_hop.body, "payload");
  EXPECT_EQ(final_hop.headers.Get("Authorization"), "Bearer secret");
  EXPECT_EQ(final_hop.headers.Get("X-Api-Key"), "k");

  // Another origin (another port): neither the authenticator's nor the fixed nor the request's
  // own credentials travel; the body of a 307 does.
  ClientRequest req = Post(origin->URL("/elsewhere"), "payload");
  // The key is in lower case on purpose of the check below: the request's own credentials must be
  // dropped however their names are spelled.
  req.headers["authorization"] = {"Basic dXNlcjpwYXNz"};
  req.headers["Cookie"] = {"session=1"};
  auto cross = client->Do(req);
  ASSERT_OK(cross) << cross.error().Message();
  ASSERT_EQ(other_rec.seen().size(), 1u);
  Seen landed = other_rec.seen().back();
  EXPECT_EQ(landed.path, "/landing");
  EXPECT_EQ(landed.method, "POST");
  EXPECT_EQ(landed.body, "payload");
  EXPECT_FALSE(landed.headers.Has("Authorization"));
  EXPECT_FALSE(landed.headers.Has("X-Api-Key"));
  EXPECT_FALSE(landed.headers.Has("Cookie"));
  // Content-Type is no credential and still describes the body that a 307 sends along, so it has
  // to survive the change of origin.
  EXPECT_EQ(landed.headers.Get("Content-Type"), "application/x-protobuf");
  // The first hop still had them.
  EXPECT_EQ(same_rec.seen().back().headers.Get("Authorization"), "Bearer secret");

  // 303 turns the POST into a GET without body.
  auto see = client->Do(Post(origin->URL("/see-other"), "payload"));
  ASSERT_OK(see);
  Seen got = other_rec.seen().back();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.body, "");
  EXPECT_FALSE(got.headers.Has("Authorization"));
  // With the body gone, the header that described it must go too.
  EXPECT_FALSE(got.headers.Has("Content-Type"));
}

TEST(ClientTest, StopsAfterTenRedirects) {
  std::atomic<int> hops{0};
  auto s = Served::Start(RawServer(), NewHandlerFunc([&](ResponseWriter& w, Request&) {
                           // Counts requests, not redirects, and is atomic because the handler
                           // runs on another thread than the check.
                           ++hops;
                           w.Headers().Set("Location", "/again");
                           w.WriteHeader(302);
                         }));
  ASSERT_TRUE(s);
  ClientRequest req;
  req.method = "GET";
  req.url = s->URL("/start");
  auto res = MakeClient(NewDefaultClientConfig())->Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().Message(), testing::HasSubstr("stopped after 10 redirects"));
  // The first request and the ten redirects that are followed make 11 requests. The eleventh
  // answer is a redirect again, and Do fails there instead of sending a twelfth request.
  EXPECT_EQ(hops.load(), 11);
}

TEST(ClientTest, TimeoutAndCancellation) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto s = Served::Start(RawServer(), NewHandlerFunc([gate](ResponseWriter& w, Request&) {
                           // Holds the answer back until the test opens the gate, so the exchange
                           // can end only by the timeout or the cancellation, not by a fast reply.
                           // The shared future is needed because more than one request may wait on
                           // it.
                           gate.wait();
                           (void)w.Write("late");
                         }));
  ASSERT_TRUE(s);
  ClientConfig cfg = NewDefaultClientConfig();
  cfg.Timeout = std::chrono::milliseconds(100);
  auto res = MakeClient(cfg)->Do(Post(s->URL("/"), "x"));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(errors::Is(res.error(), ErrDeadlineExceeded())) << res.error().Message();

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Canceled before the request starts, so Do has to notice a context that is already done. This
  // client has no timeout, so the error cannot come from a deadline.
  cancel();
  ClientRequest req = Post(s->URL("/"), "x");
  req.ctx = ctx;
  auto canceled = MakeClient(NewDefaultClientConfig())->Do(req);
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(errors::Is(canceled.error(), ErrCanceled())) << canceled.error().Message();
  // Opens the gate for handlers that still wait. Their requests have failed on the client's side
  // already, but the wait itself ends only here.
  release.set_value();
}

TEST(ClientTest, CookiesWhenConfigured) {
  Recorder rec;
  auto s = Served::Start(RawServer(), rec.Serve([](ResponseWriter& w, Request&) {
    w.Headers().Set("Set-Cookie", "session=abc; Path=/");
    (void)w.Write("ok");
  }));
  ASSERT_TRUE(s);
  for (bool cookies : {false, true}) {
    SCOPED_TRACE(cookies);
    ClientConfig cfg = NewDefaultClientConfig();
    if (cookies) cfg.Cookies = configoptional::Some(CookiesConfig{});
    // A new client for each case starts without cookies. The first request brings the Set-Cookie
    // answer, and the second shows whether it was remembered; only the name and value are sent
    // back, not the Path attribute.
    auto client = MakeClient(cfg);
    ASSERT_OK(client->Do(Post(s->URL("/"), "1")));
    ASSERT_OK(client->Do(Post(s->URL("/"), "2")));
    EXPECT_EQ(rec.seen().back().headers.Get("Cookie"), cookies ? "session=abc" : "");
  }
}

TEST(ClientTest, TLSWithTheTLSSettings) {
  testutil::PKI pki;
  ASSERT_TRUE(pki.ok());
  ServerConfig scfg = NewDefaultServerConfig();
  configtls::ServerConfig tls;
  tls.Config.CertFile = pki.Path("server.crt");
  tls.Config.KeyFile = pki.Path("server.key");
  scfg.TLS = configoptional::Some(tls);
  Recorder rec;
  auto s = Served::Start(scfg, rec.Serve());
  ASSERT_TRUE(s);

  // The cases differ in the client's TLS settings alone. ServerName replaces the host of the URL
  // as the name the certificate is checked against, so it can make the check pass or fail for the
  // same server and the same CA.
  struct Case {
    std::string name;
    std::function<void(configtls::ClientConfig&)> edit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"trusted CA", [&](configtls::ClientConfig& t) { t.Config.CAFile = pki.Path("ca.crt"); }, true},
      {"untrusted", [](configtls::ClientConfig&) {}, false},
      {"skip verification", [](configtls::ClientConfig& t) { t.InsecureSkipVerify = true; }, true},
      {"server name in certificate",
       [&](configtls::ClientConfig& t) {
         t.Config.CAFile = pki.Path("ca.crt");
         t.ServerName = "example.test";
       },
       true},
      {"server name not in certificate",
       [&](configtls::ClientConfig& t) {
         t.Config.CAFile = pki.Path("ca.crt");
         t.ServerName = "other.test";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig cfg = NewDefaultClientConfig();
    c.edit(cfg.TLS);
    auto client = MakeClient(cfg);
    // Certificate problems do not fail the build: the client exists in every case, and a refused
    // certificate shows up as an error of Do, during the handshake.
    ASSERT_TRUE(client);
    auto res = client->Do(Post(s->URL("/", true), "secure"));
    EXPECT_EQ(res.ok(), c.ok) << (res.ok() ? "" : res.error().Message());
    if (res.ok()) {
      EXPECT_EQ(res->body, "ok");
    }
  }
}

TEST(ClientTest, ConcurrentRequestsShareTheClient) {
  Recorder rec;
  auto s = Served::Start(RawServer(), rec.Serve());
  ASSERT_TRUE(s);
  ClientConfig cfg = NewDefaultClientConfig();
  // Eight threads share two connections at most, so requests have to wait for a free one. Waiting
  // must not turn into an error, which is why all 80 are expected to succeed.
  cfg.MaxConnsPerHost = 2;
  cfg.Compression = configcompression::TypeGzip;
  auto client = MakeClient(cfg);
  ASSERT_TRUE(client);
  std::atomic<int> ok{0};
  {
    // The threads join when this block ends, so the counts are read only after 8 times 10 requests
    // are done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          auto res = client->Do(Post(s->URL("/"), "t" + std::to_string(t) + "i" + std::to_string(i)));
          if (res.ok() && res->status_code == 200) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(rec.seen().size(), 80u);
}

// The client's established TCP connections to a local port, from /proc/net/tcp: the keep-alive
// timer's remaining seconds when it runs (-1 otherwise).
std::vector<double> KeepaliveTimersTo(int port) {
  std::vector<double> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer;
    f >> sl >> local >> remote >> state >> queues >> timer;
    // State 01 is an established connection, and addresses are written as hex IP:port, so a remote
    // address ending in ":1F90" is port 8080. The server's own end of a connection has that port
    // as its local one and is not counted, which leaves one entry per client connection.
    if (state != "01" || std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) != port) continue;
    // "tr:when": timer 2 is keep-alive, when in clock ticks.
    const int tr = std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
    const long when = std::stol(timer.substr(timer.find(':') + 1), nullptr, 16);
    // Converts ticks to seconds: with 100 ticks per second, "02:000002BC" is 700 ticks, hence 7.0
    // seconds until the next probe. A connection whose running timer is another one still gets an
    // entry, so the size of the result is the number of connections.
    out.push_back(tr == 2 ? static_cast<double>(when) / static_cast<double>(sysconf(_SC_CLK_TCK)) : -1);
  }
  return out;
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// The keep-alive settings of this process's sockets connected to a local port: idle seconds,
// interval seconds, probe count.
std::vector<std::array<int, 3>> KeepaliveSettingsTo(int port) {
  std::vector<std::array<int, 3>> out;
  // Goes through the descriptor numbers below 4096 of this process. Those that are closed, no
  // sockets or not connected make getpeername fail and are skipped. Sockets accepted by the server
  // have the client's port as their peer and do not match.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    std::array<int, 3> v{};
    // This order is the order of the returned array, and the tests compare whole arrays with it.
    const int opts[3] = {TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT};
    for (int i = 0; i < 3; ++i) {
      socklen_t l = sizeof v[i];
      ::getsockopt(fd, IPPROTO_TCP, opts[i], &v[i], &l);
    }
    out.push_back(v);
  }
  return out;
}

// Four requests at once need four connections; afterwards a host keeps max_idle_conns_per_host
// of them (the others are closed at once), or all four without a per-host limit. The connections
// kept are used again.
TEST(ClientTest, IdleConnectionsPerHost) {
  Recorder rec;
  for (int per_host : {1, 2, 0}) {
    // A server of its own per case: connections of the case before that are still closing (a busy
    // machine) are not counted.
    auto s = Served::Start(RawServer(), rec.Serve([](ResponseWriter& w, Request&) {
      // Long enough for the four requests to overlap. With a quick reply a later thread could
      // reuse a connection that an earlier one had finished with, and fewer than four would be
      // opened.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)w.Write("ok");
    }));
    ASSERT_TRUE(s);
    ClientConfig cfg = NewDefaultClientConfig();
    cfg.MaxIdleConnsPerHost = per_host;
    auto client = MakeClient(cfg);
    ASSERT_TRUE(client);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] { EXPECT_OK(client->Do(Post(s->URL("/"), "x"))); });
      }
    }
    const size_t kept = per_host == 0 ? 4 : static_cast<size_t>(per_host);
    // Connections over the limit are closed at about the time the requests end, so the count is
    // polled for up to 2 seconds (100 times 20 ms) instead of being read once.
    for (int i = 0; i < 100 && KeepaliveTimersTo(PortOf(s->addr)).size() != kept; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(KeepaliveTimersTo(PortOf(s->addr)).size(), kept) << "max_idle_conns_per_host " << per_host;
    EXPECT_OK(client->Do(Post(s->URL("/"), "again")));
    // An unchanged count after one more request shows that a kept connection served it and that
    // none was added.
    EXPECT_EQ(KeepaliveTimersTo(PortOf(s->addr)).size(), kept) << "max_idle_conns_per_host " << per_host;
    client.reset();  // closes the connections it kept
    for (int i = 0; i < 100 && !KeepaliveTimersTo(PortOf(s->addr)).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// http2_read_idle_timeout probes idle connections after that long, and http2_ping_timeout drops a
// connection whose probe is not answered within it (TCP keep-alive: libcurl sends no HTTP/2 PING of
// its own); without them the library's 60 s idle time applies.
TEST(ClientTest, ReadIdleTimeoutProbesIdleConnections) {
  Recorder rec;
  auto s = Served::Start(RawServer(), rec.Serve());
  ASSERT_TRUE(s);
  for (auto idle : {std::chrono::nanoseconds(std::chrono::seconds(7)), std::chrono::nanoseconds::zero()}) {
    ClientConfig cfg = NewDefaultClientConfig();
    cfg.HTTP2ReadIdleTimeout = idle;
    // Set in both cases, to show that the ping timeout alone does not change when probing starts:
    // with no read idle timeout the idle time stays at 60 seconds.
    cfg.HTTP2PingTimeout = std::chrono::seconds(2);
    auto client = MakeClient(cfg);
    ASSERT_TRUE(client);
    ASSERT_OK(client->Do(Post(s->URL("/"), "x")));
    auto timers = KeepaliveTimersTo(PortOf(s->addr));
    ASSERT_EQ(timers.size(), 1u);
    auto settings = KeepaliveSettingsTo(PortOf(s->addr));
    ASSERT_EQ(settings.size(), 1u);
    if (idle > std::chrono::nanoseconds::zero()) {
      // The timer counts down from the idle time, so it is at most 7 seconds; the lower bound
      // leaves almost 2 seconds for a slow machine between the request and the reading.
      EXPECT_GT(timers[0], 5.0);
      EXPECT_LE(timers[0], 7.0);
      // Idle 7, interval 2, one probe: a peer that has gone away is given up about 9 seconds after
      // the last traffic, 7 until the probe and 2 for its answer.
      EXPECT_EQ(settings[0], (std::array<int, 3>{7, 2, 1}));
    } else {
      EXPECT_GT(timers[0], 50.0);
      EXPECT_EQ(settings[0][0], 60);
    }
    client.reset();
    // Both cases use the same server, so the connection of the first must be gone before the
    // second one counts, as that expects exactly one.
    for (int i = 0; i < 100 && !KeepaliveTimersTo(PortOf(s->addr)).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace
}  // namespace kes::confighttp
