/*
 * Runs the scripted fake on a confighttp test server. For each request the handler builds a Seen
 * record and calls Serve, which logs it, picks a responder and waits out the delay, after which
 * the handler writes the reply or, for a hang, nothing. Handlers may run while the test thread
 * scripts or reads the log, so mu_ guards the script, the fallback and the log. The stop context
 * ends waiting handlers when the fake is destroyed.
 */
#include "collection/internal/metadataproviders/metadatatest/fake_server.h"

#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"
#include "core/config/confighttp/testutil_test.h"

namespace kes::metadatatest {
namespace {

Reply WithType(std::string body, int status, const char* type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.Set("Content-Type", type);
  return r;
}

}  // namespace

Reply Text(std::string body, int status) { return WithType(std::move(body), status, "text/plain"); }
Reply JSON(std::string body, int status) { return WithType(std::move(body), status, "application/json"); }
Reply XML(std::string body, int status) { return WithType(std::move(body), status, "text/xml;charset=UTF-8"); }

FakeServer::FakeServer() { std::tie(stop_ctx_, stop_) = WithCancel(Context::Background()); }

std::unique_ptr<FakeServer> FakeServer::Start(Options opts) {
  // Done before anything is served and not undone by the destructor, so the switch stays on for
  // later tests in the same process.
  metadatahttp::SetLoopbackOnly(true);
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<FakeServer> f(new FakeServer);
  f->tls_ = opts.tls;
  confighttp::ServerConfig cfg = confighttp::NewDefaultServerConfig();
  // Bodies pass as sent (no request decoding), so the log holds what the client wrote.
  cfg.CompressionAlgorithms = std::vector<std::string>{""};
  if (opts.tls) {
    f->pki_ = std::make_unique<confighttp::testutil::PKI>();
    if (!f->pki_->ok()) {
      ADD_FAILURE() << "could not make the fake's certificates with the openssl command";
      return nullptr;
    }
    configtls::ServerConfig tls;
    tls.Config.CertFile = f->pki_->Path("server.crt");
    tls.Config.KeyFile = f->pki_->Path("server.key");
    cfg.TLS = configoptional::Some(tls);
  }
  // The handler holds a plain pointer. Returning f moves the unique_ptr but not the object, and
  // the destructor takes the server down before the object goes.
  FakeServer* raw = f.get();
  f->served_ = confighttp::testutil::Served::Start(
      cfg, confighttp::NewHandlerFunc([raw](confighttp::ResponseWriter& w, confighttp::Request& r) {
        // A body that cannot be read is logged as empty.
        Seen seen{r.method, r.path, r.raw_query, r.headers, confighttp::ReadAll(*r.body).value_or(""), r.tls};
        Reply reply;
        raw->Serve(seen, r.ctx, reply);
        if (reply.hang) return;  // the client or the fake's stop ended the wait; nothing is sent
        for (const auto& [name, values] : reply.headers.map()) {
          // Add keeps several values of one header name, where setting would leave only the last.
          for (const auto& v : values) w.Headers().Add(name, v);
        }
        w.WriteHeader(reply.status);
        if (!reply.body.empty()) (void)w.Write(reply.body);
      }));
  if (!f->served_) return nullptr;
  return f;
}

FakeServer::~FakeServer() {
  // The order matters: stopping first wakes handlers that wait in Serve, where a hanging one could
  // otherwise stay for two minutes. The server is then reset by hand because mu_, script_ and
  // seen_ are declared after served_ and would be destroyed before it.
  stop_();
  served_.reset();
}

void FakeServer::Serve(const Seen& seen, const Context& request_ctx, Reply& out) {
  Responder responder;
  {
    // The responder is copied out under the lock and run after its release, so it may itself call
    // Set or Requests without a deadlock, and a slow one does not hold up other requests.
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(seen);
    auto it = script_.find({seen.method, seen.path});
    // An exact method wins; the entry with an empty method is tried only when there is none.
    if (it == script_.end()) it = script_.find({"", seen.path});
    if (it != script_.end()) responder = it->second;
    else responder = fallback_;
  }
  out = responder ? responder(seen) : Text("no script for " + seen.method + " " + seen.path + "\n", 404);
  // A hang is held for at most two minutes, and since out.hang stays true nothing is sent even
  // then. With no delay the loop below ends at once.
  const auto until = std::chrono::steady_clock::now() +
                     (out.hang ? std::chrono::milliseconds(std::chrono::minutes(2)) : out.delay);
  // Waits in short slices so that both the client's going away and the fake's stop end it.
  while (std::chrono::steady_clock::now() < until && !request_ctx.Done()) {
    if (stop_ctx_.WaitFor(std::chrono::milliseconds(20))) {
      // Reusing the hang flag tells the handler to send nothing, also when the script asked only
      // for a delay.
      out.hang = true;
      return;
    }
  }
  if (request_ctx.Done()) out.hang = true;
}

void FakeServer::Set(std::string method, std::string path, Reply reply) {
  // The lambda returns a copy each time, so one script answers any number of requests.
  Set(std::move(method), std::move(path), [reply = std::move(reply)](const Seen&) { return reply; });
}

void FakeServer::Set(std::string method, std::string path, Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  script_[{std::move(method), std::move(path)}] = std::move(responder);
}

void FakeServer::SetFallback(Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(responder);
}

std::string FakeServer::URL(std::string_view path) const { return served_->URL(std::string(path), tls_); }
std::string FakeServer::Endpoint() const { return served_->addr; }
std::string FakeServer::CAFile() const { return pki_ ? pki_->Path("ca.crt") : std::string(); }

std::vector<Seen> FakeServer::Requests() const {
  // Returns a copy, so the caller can examine it while the server goes on logging.
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

size_t FakeServer::Count(std::string_view method, std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  // The condition counts as 0 or 1, and an empty method matches every request to the path.
  for (const auto& s : seen_) n += (method.empty() || s.method == method) && s.path == path;
  return n;
}

void FakeServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  // Clears only the log; scripts and fallback stay in force.
  seen_.clear();
}

}  // namespace kes::metadatatest
