/*
 * Turns tokens into ready-made header values and uses them in both directions: Authenticate
 * compares an incoming header with the list, while the HTTP round tripper and the gRPC credentials
 * send its first entry. The three share one AuthorizationValues object, so a list stored by the
 * resolver's callback reaches client objects that were handed out earlier. The constructor picks
 * the token source; only a file or an inline token creates a resolver, and Start and Shutdown do
 * nothing without one.
 */
#include "collection/extension/bearertokenauthextension/bearer_token_auth.h"

#include "collection/internal/jose/base64url.h"
#include "core/config/confighttp/header.h"

namespace kes::bearertokenauthextension {

namespace {

// Counted without the line feed but with a carriage return: a line of 65536 bytes is still read,
// one of 65537 ends the reading.
constexpr size_t kMaxLine = 64 * 1024;

// The range from '\t' to '\r' also covers line feed, vertical tab and form feed, whatever the
// locale.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

class PerRPCAuth final : public extensionauth::PerRPCCredentials {
 public:
  explicit PerRPCAuth(std::shared_ptr<const AuthorizationValues> v) : values_(std::move(v)) {}
  Result<std::map<std::string, std::string>> GetRequestMetadata(const Context&, std::string_view) override {
    // gRPC metadata keys must be lower case, so "Authorization" goes out as "authorization". The
    // value is read anew on each call and is empty while there are no tokens.
    return std::map<std::string, std::string>{{Lower(values_->header()), values_->First()}};
  }
  bool RequireTransportSecurity() const override { return true; }

 private:
  std::shared_ptr<const AuthorizationValues> values_;
};

class BearerAuthRoundTripper final : public extensionauth::RoundTripper {
 public:
  // header_ is computed from values_, not from the moved-from parameter, so values_ must stay
  // declared before header_.
  BearerAuthRoundTripper(std::shared_ptr<extensionauth::RoundTripper> base,
                         std::shared_ptr<const AuthorizationValues> v)
      : base_(std::move(base)), values_(std::move(v)), header_(confighttp::CanonicalHeaderKey(values_->header())) {}
  Result<extensionauth::HTTPResponse> RoundTrip(extensionauth::HTTPRequest req) override {
    // One value under the canonical name, whatever spelling the request had.
    for (auto it = req.headers.begin(); it != req.headers.end();) {
      // erase returns the element after the removed one, so the loop advances exactly once on
      // either branch.
      it = EqualFold(it->first, header_) ? req.headers.erase(it) : std::next(it);
    }
    req.headers[header_] = {values_->First()};
    return base_->RoundTrip(std::move(req));
  }

 private:
  std::shared_ptr<extensionauth::RoundTripper> base_;
  std::shared_ptr<const AuthorizationValues> values_;
  std::string header_;
};

}  // namespace

std::vector<std::string> TokensOf(std::string_view text) {
  std::vector<std::string> tokens;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // On the last line end is npos, and substr(0, npos) takes all that remains; text then becomes
    // empty and the loop ends.
    std::string_view line = text.substr(0, end);
    if (line.size() > kMaxLine) break;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t start = 0;
    while (start < line.size() && IsSpace(line[start])) ++start;
    size_t stop = start;
    while (stop < line.size() && !IsSpace(line[stop])) ++stop;
    if (stop > start) tokens.emplace_back(line.substr(start, stop - start));
  }
  return tokens;
}

void AuthorizationValues::Set(const std::vector<std::string>& tokens) {
  auto values = std::make_shared<std::vector<std::string>>();
  values->reserve(tokens.size());
  for (const auto& t : tokens) values->push_back(scheme_.empty() ? t : scheme_ + " " + t);
  // Readers that already loaded the previous list keep it through their shared_ptr; later loads
  // see the new one.
  values_.Store(std::move(values));
}

std::string AuthorizationValues::First() const {
  auto v = values_.Load();
  return v->empty() ? std::string() : v->front();
}

BearerTokenAuth::BearerTokenAuth(const Config& cfg, log::Logger logger)
    : values_(std::make_shared<AuthorizationValues>(cfg.Header, cfg.Scheme)),
      filename_(cfg.Filename),
      logger_(std::move(logger)) {
  // These tokens are used whole, spaces included, because they bypass TokensOf. Returning here
  // leaves token_resolver_ null, so a configured filename is never opened.
  if (!cfg.Tokens.empty()) {
    std::vector<std::string> tokens;
    for (const auto& t : cfg.Tokens) tokens.push_back(t.RawText());
    values_->Set(tokens);
    return;
  }
  if (!cfg.Filename.empty() && !cfg.BearerToken.empty()) {
    logger_.Warn("a filename is specified. Configured token(s) is ignored!");
  }
  if (cfg.Filename.empty() && cfg.BearerToken.empty()) return;
  // The callback runs on the starting thread and then on the watch thread; it holds only the
  // shared values, so it never outlives what it touches.
  auto on_change = [values = values_, filename = filename_, logger = logger_](const std::string& value) {
    if (!filename.empty()) logger.Info("refresh token", log::String("filename", filename));
    values->Set(TokensOf(value));
  };
  auto resolver = credentialsfile::NewValueResolver(cfg.BearerToken.RawText(), cfg.Filename, logger_,
                                                    {credentialsfile::WithOnChange(on_change)});
  if (!resolver.ok()) {
    logger_.Error("failed to create token resolver", log::Err(resolver.error()));
    return;
  }
  token_resolver_ = std::move(*resolver);
  // Makes an inline token usable before Start. It passes through TokensOf, so "abc def" yields the
  // single token "abc".
  UpdateAuthorizationValues();
}

void BearerTokenAuth::UpdateAuthorizationValues() { values_->Set(TokensOf(token_resolver_->Value())); }

Error BearerTokenAuth::Start(const Context& ctx, const std::shared_ptr<component::Host>&) {
  if (!token_resolver_) return Error();
  return token_resolver_->Start(ctx);
}

Error BearerTokenAuth::Shutdown(const Context&) {
  if (!token_resolver_) return Error();
  return token_resolver_->Shutdown();
}

Result<Context> BearerTokenAuth::Authenticate(const Context& ctx, const extensionauth::Headers& headers) {
  auto it = headers.find(confighttp::CanonicalHeaderKey(values_->header()));
  // HTTP headers are looked up in canonical form, gRPC metadata in lower case: for "x-api-key",
  // first "X-Api-Key", then "x-api-key".
  if (it == headers.end()) it = headers.find(Lower(values_->header()));
  if (it == headers.end() || it->second.empty()) {
    return NewError("missing or empty authorization header: " + values_->header());
  }
  const std::string& got = it->second.front();
  // A single load, held for the whole loop, so that a concurrent Set can't change or free the list
  // during the comparison.
  auto accepted = values_->Load();
  bool match = false;
  // Every accepted value is compared, each in constant time, so the time taken says nothing about
  // which value (or which byte) differed.
  for (const auto& v : *accepted) match = jose::ConstantTimeEqual(got, v) || match;
  if (!match) return NewError("provided authorization does not match expected scheme or token");
  return ctx;
}

Result<std::shared_ptr<extensionauth::RoundTripper>> BearerTokenAuth::RoundTripper(
    std::shared_ptr<extensionauth::RoundTripper> base) {
  return std::shared_ptr<extensionauth::RoundTripper>(
      std::make_shared<BearerAuthRoundTripper>(std::move(base), values_));
}

Result<std::shared_ptr<extensionauth::PerRPCCredentials>> BearerTokenAuth::PerRPCCredentials() {
  return std::shared_ptr<extensionauth::PerRPCCredentials>(std::make_shared<PerRPCAuth>(values_));
}

std::shared_ptr<BearerTokenAuth> NewBearerTokenAuth(const Config& cfg, log::Logger logger) {
  return std::make_shared<BearerTokenAuth>(cfg, std::move(logger));
}

}  // namespace kes::bearertokenauthextension
