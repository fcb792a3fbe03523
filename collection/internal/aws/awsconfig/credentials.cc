/*
 * Fetches credentials through a list of providers, caches the result, and decodes the answers that
 * carry them. The chain turns an unconfigured source into a step to the next provider, while the
 * cache sits in front of any provider and lets one thread at a time call it. The JSON and XML
 * decoders both insist on the two key parts and read the optional expiry with the same time
 * parser, and that expiry is what the cache later compares with its clock.
 */
#include "collection/internal/aws/awsconfig/credentials.h"

#include <cstdint>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/base/text.h"

namespace kes::aws {
namespace {

// With an expiry of 12:00 the cached value is served until just before 11:55; from 11:55 on, a
// call fetches again.
constexpr auto kExpiryWindow = std::chrono::minutes(5);

}  // namespace

const Error& ErrCredentialsNotConfigured() {
  // Built on first use, so it does not depend on the initialisation order of other static objects.
  static const Error err = NewError("credential source not configured");
  return err;
}

Result<Credentials> ChainProvider::Retrieve(const Context& ctx) {
  for (const auto& p : providers_) {
    auto c = p(ctx);
    if (c.ok()) return c;
    // Credentials that are set up but broken must surface here; going on could silently pick a
    // different identity.
    if (!errors::Is(c.error(), ErrCredentialsNotConfigured())) return c.error();
  }
  // An empty provider list ends here too.
  return NewError("no valid AWS credential sources found");
}

CredentialsCache::CredentialsCache(std::shared_ptr<CredentialsProvider> next, Now now)
    : next_(std::move(next)), now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

Result<Credentials> CredentialsCache::Retrieve(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (cached_ && (!cached_->Expires || now_() + kExpiryWindow < *cached_->Expires)) return *cached_;
    // Checked again after each wait: when a refresh has failed, one of the waiting threads leaves
    // the loop and tries it itself.
    if (!refreshing_) break;
    // One refresh at a time; the others wait for it within their contexts, then find the new value.
    cv_.wait_for(lock, std::chrono::milliseconds(10));
    if (ctx.Done()) return Wrap(ctx.Err(), "failed to refresh cached credentials");
  }
  refreshing_ = true;
  // The provider runs without the lock, so waiting threads can wake up and notice that their own
  // context has ended. Setting refreshing_ beforehand keeps them from starting a second fetch.
  lock.unlock();
  auto c = next_->Retrieve(ctx);
  lock.lock();
  refreshing_ = false;
  // A failure leaves the old value in place, but it is already inside the expiry window, so the
  // next call tries again.
  if (c.ok()) cached_ = *c;
  cv_.notify_all();
  if (!c.ok()) return Wrap(c.error(), "failed to refresh cached credentials");
  return c;
}

Result<std::chrono::system_clock::time_point> ParseISO8601(std::string_view text) {
  std::string s(text);
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return Errorf("invalid time {}", text::Quote(text));
  std::string_view rest(end);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  // Only UTC is accepted, because timegm below reads the fields as UTC. The fraction has been
  // dropped: "07:38:07.9Z" gives 07:38:07.
  if (rest != "Z" && rest != "+00:00") return Errorf("invalid time {}", text::Quote(text));
  const time_t t = timegm(&tm);
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr time_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  // Checked before from_time_t, whose conversion to nanoseconds would overflow beyond 9223372036
  // seconds.
  if (t > kMaxSeconds || t < -kMaxSeconds) return Errorf("invalid time {}", text::Quote(text));
  return std::chrono::system_clock::from_time_t(t);
}

Result<Credentials> ParseCredentialsJSON(std::string_view json, std::string_view source) {
  // The last argument turns exceptions off; bad input gives a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return NewError("credentials response is not a JSON object");
  // An absent or null key reads as empty text, so callers decide what is required; a number or an
  // object is an error.
  auto text = [&](const char* key) -> Result<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Errorf("credentials response: {} is not a text", key);
    return it->get<std::string>();
  };
  auto code = text("Code");
  if (!code.ok()) return code.error();
  if (!code->empty() && *code != "Success") return Errorf("credentials response has code {}", text::Quote(*code));
  Credentials c;
  c.Source = std::string(source);
  const std::pair<const char*, std::string*> fields[] = {
      {"AccessKeyId", &c.AccessKeyID}, {"SecretAccessKey", &c.SecretAccessKey}, {"Token", &c.SessionToken}};
  for (const auto& [key, field] : fields) {
    auto v = text(key);
    if (!v.ok()) return v.error();
    *field = std::move(*v);
  }
  // The token may be empty, since long-term keys have none.
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return NewError("credentials response lacks AccessKeyId or SecretAccessKey");
  }
  auto expiration = text("Expiration");
  if (!expiration.ok()) return expiration.error();
  if (!expiration->empty()) {
    auto t = ParseISO8601(*expiration);
    if (!t.ok()) return Wrap(t.error(), "credentials response");
    c.Expires = *t;
  }
  return c;
}

Result<Credentials> ParseAssumeRoleWithWebIdentityResponse(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return NewError("STS response is not valid XML");
  // A missing element gives a null node whose children are null as well, so the chained lookups
  // need no checks between them.
  if (pugi::xml_node err = doc.child("ErrorResponse").child("Error")) {
    return Errorf("{}: {}", err.child_value("Code"), err.child_value("Message"));
  }
  pugi::xml_node creds =
      doc.child("AssumeRoleWithWebIdentityResponse").child("AssumeRoleWithWebIdentityResult").child("Credentials");
  if (!creds) return NewError("STS response holds no credentials");
  Credentials c;
  c.Source = "WebIdentityCredentials";
  c.AccessKeyID = creds.child_value("AccessKeyId");
  c.SecretAccessKey = creds.child_value("SecretAccessKey");
  c.SessionToken = creds.child_value("SessionToken");
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return NewError("STS response lacks AccessKeyId or SecretAccessKey");
  }
  if (std::string_view exp = creds.child_value("Expiration"); !exp.empty()) {
    auto t = ParseISO8601(exp);
    if (!t.ok()) return Wrap(t.error(), "STS response");
    c.Expires = *t;
  }
  return c;
}

}  // namespace kes::aws
