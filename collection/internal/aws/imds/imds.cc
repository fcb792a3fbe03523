/*
 * Turns each metadata read into a bounded loop of HTTP attempts, asking for a session token before
 * every attempt. The public getters only build a path and go through Get, and the region is read
 * by fetching and decoding the whole identity document again. Get takes its token from Token,
 * which alone calls FetchToken and keeps the result in fields guarded by mu_; the lock is never
 * held during a request. An empty token text means "send no token header" all the way through.
 */
#include "collection/internal/aws/imds/imds.h"

#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"
#include "core/base/text.h"

namespace kes::aws::imds {
namespace {

constexpr std::string_view kTokenPath = "/latest/api/token";
constexpr std::string_view kTTLHeader = "X-aws-ec2-metadata-token-ttl-seconds";
constexpr std::string_view kTokenHeader = "X-aws-ec2-metadata-token";
// A token is renewed this long before the service would stop taking it.
constexpr auto kTokenRenewMargin = std::chrono::seconds(30);
// How long a service that refused tokens is read without them before asking again.
constexpr auto kTokenlessPeriod = std::chrono::minutes(5);

bool Retryable(int status) { return status >= 500 || status == 429; }

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '/')) s.pop_back();
  return s;
}

}  // namespace

Getenv ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
    // variable set to nothing comes back as an empty text, not as nullopt.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<InstanceIdentityDocument> ParseInstanceIdentityDocument(std::string_view json) {
  // With exceptions switched off, a syntax error gives a discarded value, which has to be tested
  // before any other use of doc.
  nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded()) return NewError("instance identity document is not valid JSON");
  if (!doc.is_object()) return NewError("instance identity document is not a JSON object");
  InstanceIdentityDocument out;
  const std::pair<const char*, std::string*> fields[] = {
      {"accountId", &out.AccountID},   {"architecture", &out.Architecture},   {"availabilityZone", &out.AvailabilityZone},
      {"imageId", &out.ImageID},       {"instanceId", &out.InstanceID},       {"instanceType", &out.InstanceType},
      {"kernelId", &out.KernelID},     {"pendingTime", &out.PendingTime},     {"privateIp", &out.PrivateIP},
      {"ramdiskId", &out.RamdiskID},   {"region", &out.Region},               {"version", &out.Version},
  };
  for (const auto& [key, field] : fields) {
    auto it = doc.find(key);
    // A null counts as absent, so "kernelId":null leaves KernelID empty instead of failing the
    // type check below.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Errorf("instance identity document: {} is not a text", key);
    *field = it->get<std::string>();
  }
  return out;
}

// Settles all defaults before the client exists, so the other methods can rely on a non-null http,
// at least one attempt and an endpoint with a scheme. An explicit endpoint wins over the
// environment, and an empty variable counts as unset.
Result<std::shared_ptr<Client>> Client::New(Options opts) {
  if (!opts.env) opts.env = ProcessEnvironment();
  std::string endpoint = opts.endpoint;
  if (endpoint.empty()) endpoint = opts.env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("");
  if (endpoint.empty()) endpoint = std::string(kDefaultEndpoint);
  if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) {
    return Errorf("invalid instance-metadata endpoint {}: want an http or https URL", text::Quote(endpoint));
  }
  if (opts.max_attempts < 1) opts.max_attempts = 1;
  opts.max_backoff = std::min<std::chrono::nanoseconds>(opts.max_backoff, std::chrono::seconds(1));
  if (!opts.http) {
    auto http = metadatahttp::NewClient();
    if (!http.ok()) return http.error();
    opts.http = *http;
  }
  return std::shared_ptr<Client>(new Client(std::move(opts), TrimRight(endpoint)));
}

Client::Client(Options opts, std::string endpoint) : opts_(std::move(opts)), endpoint_(std::move(endpoint)) {}

bool Client::Backoff(const Context& ctx, int attempt) const {
  // One generator per thread, so concurrent callers draw their waits without a lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // The wait is drawn between zero and a doubling cap: 100 ms after attempt 1, 200 ms after
  // attempt 2, and so on until max_backoff takes over. The shift is held at 10 to keep the product
  // from overflowing.
  const auto base = std::chrono::milliseconds(50) * (1 << std::min(attempt, 10));
  const auto cap = std::min<std::chrono::nanoseconds>(base, opts_.max_backoff);
  const auto wait = std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, cap.count())(rng));
  return !ctx.WaitFor(wait);
}

// Runs without mu_. An empty text is a success that tells Token the service refused tokens;
// failures come back as errors.
Result<std::string> Client::FetchToken(const Context& ctx) {
  Error last;
  for (int attempt = 1; attempt <= opts_.max_attempts; ++attempt) {
    if (attempt > 1 && !Backoff(ctx, attempt - 1)) break;
    auto [actx, cancel] = WithTimeout(ctx, opts_.attempt_timeout);
    metadatahttp::Request req;
    req.method = "PUT";
    req.url = endpoint_ + std::string(kTokenPath);
    req.headers.Set(kTTLHeader, std::to_string(opts_.token_ttl.count()));
    auto res = metadatahttp::Do(*opts_.http, actx, std::move(req));
    cancel();
    if (!res.ok()) {
      last = res.error();
      // The attempt's own timeout is worth another try, but once the caller's context has ended no
      // attempt can succeed.
      if (ctx.Done()) break;
      continue;
    }
    if (res->status_code == 200) {
      // An empty body must not pass as a token, since Token would read it as a refusal and go
      // tokenless.
      if (res->body.empty()) return NewError("EC2 IMDS token request returned an empty token");
      return std::move(res->body);
    }
    if (res->status_code == 403 || res->status_code == 404 || res->status_code == 405) return std::string();
    last = Errorf("EC2 IMDS token request failed: {}", res->status);
    if (!Retryable(res->status_code)) return last;
  }
  if (ctx.Done() && !last) last = ctx.Err();
  return Wrap(last, "EC2 IMDS token request failed");
}

Result<std::string> Client::Token(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Every pass checks the shared state afresh, because the lock is given up during the wait. If
    // the fetch failed, one of the waiters finds fetching_ false and becomes the next to ask.
    const auto now = std::chrono::steady_clock::now();
    if (now < tokenless_until_) return std::string();
    if (!token_.empty() && now < token_expires_) return token_;
    if (!fetching_) break;
    // Another caller is fetching: wait for it, within this caller's context.
    cv_.wait_for(lock, std::chrono::milliseconds(10));
    if (ctx.Done()) return Wrap(ctx.Err(), "EC2 IMDS token request failed");
  }
  // Set under the lock, so exactly one caller leaves the loop to fetch while the others keep
  // waiting.
  fetching_ = true;
  lock.unlock();
  // Lifetimes count from before the request, so a slow answer cannot make the token look valid for
  // longer than the service allows.
  const auto asked = std::chrono::steady_clock::now();
  auto token = FetchToken(ctx);
  lock.lock();
  fetching_ = false;
  if (token.ok()) {
    if (token->empty()) {
      tokenless_until_ = asked + kTokenlessPeriod;
    } else {
      token_ = *token;
      // With the default 21600 s the token is used for 21570 s. For a short lifetime such as 40 s
      // the margin would leave 10 s, so half the lifetime, 20 s, is taken instead.
      token_expires_ = asked + std::max<std::chrono::nanoseconds>(opts_.token_ttl - kTokenRenewMargin, opts_.token_ttl / 2);
    }
  }
  cv_.notify_all();
  return token;
}

void Client::DropToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  // Compared first because another caller may have stored a newer token since this one was sent;
  // that one must stay.
  if (token_ == token) token_.clear();
}

Result<std::string> Client::Get(const Context& ctx, std::string_view path) {
  Error last;
  bool token_refreshed = false;
  for (int attempt = 1; attempt <= opts_.max_attempts; ++attempt) {
    if (attempt > 1 && !Backoff(ctx, attempt - 1)) break;
    auto token = Token(ctx);
    // Not retried here: FetchToken has already spent its own attempts.
    if (!token.ok()) return token.error();
    auto [actx, cancel] = WithTimeout(ctx, opts_.attempt_timeout);
    metadatahttp::Request req;
    req.url = endpoint_ + std::string(path);
    if (!token->empty()) req.headers.Set(kTokenHeader, *token);
    auto res = metadatahttp::Do(*opts_.http, actx, std::move(req));
    cancel();
    if (!res.ok()) {
      last = res.error();
      if (ctx.Done()) break;
      continue;
    }
    if (res->status_code == 200) return std::move(res->body);
    last = Errorf("EC2 IMDS request GET {} failed: {}", path, res->status);
    if (res->status_code == 401 && !token_refreshed) {
      // The service no longer takes the token: drop it and ask again once at once.
      DropToken(*token);
      token_refreshed = true;
      // Offsets the loop's increment so the refresh costs no attempt: a 401 at attempt 1 runs
      // attempt 1 again, without a back-off. A second 401 falls through to the check below and is
      // returned as an error.
      --attempt;
      continue;
    }
    if (!Retryable(res->status_code)) return last;
  }
  if (ctx.Done() && !last) last = ctx.Err();
  return last;
}

Result<std::string> Client::GetMetadata(const Context& ctx, std::string_view item) {
  return Get(ctx, "/latest/meta-data/" + std::string(item));
}

Result<std::string> Client::GetDynamicData(const Context& ctx, std::string_view item) {
  return Get(ctx, "/latest/dynamic/" + std::string(item));
}

Result<InstanceIdentityDocument> Client::GetInstanceIdentityDocument(const Context& ctx) {
  auto body = GetDynamicData(ctx, "instance-identity/document");
  if (!body.ok()) return body.error();
  return ParseInstanceIdentityDocument(*body);
}

Result<std::string> Client::GetRegion(const Context& ctx) {
  auto doc = GetInstanceIdentityDocument(ctx);
  if (!doc.ok()) return doc.error();
  // The decoder accepts a document without a region, so the check is made here and a successful
  // result is never empty.
  if (doc->Region.empty()) return NewError("instance identity document holds no region");
  return doc->Region;
}

}  // namespace kes::aws::imds
