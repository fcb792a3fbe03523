/*
 * Obtains OAuth 2.0 access tokens by posting a form to a token endpoint, either with a client's
 * identifier and secret or with a signed JWT. Each factory copies a Config into a grant object,
 * whose FetchToken builds the form, merges the endpoint parameters and hands over to PostForToken,
 * which turns the answer into a Token. The client-credentials grant reads its credential files
 * during a fetch and remembers in an atomic which way of sending them worked. The JWT grant reads
 * its files in the factory, then parses the key and signs a new assertion at each fetch.
 */
#include "collection/extension/oauth2clientauthextension/token_source.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>

#include "collection/extension/internal/credentialsfile/credentialsfile.h"
#include "collection/internal/jose/jws.h"
#include "collection/internal/jose/keys.h"
#include "core/base/fatal.h"
#include "core/base/text.h"
#include "core/config/confighttp/header.h"

namespace kes::oauth2clientauthextension {

namespace {

using Json = nlohmann::json;
using Form = std::map<std::string, std::vector<std::string>>;

const char* const kNoClientID = "no ClientID provided in the OAuth2 exporter configuration";
const char* const kNoClientSecret = "no ClientSecret provided in OAuth Client Credentials configuration";
const char* const kNoClientKey = "no ClientCertificateKey provided in the OAuth2 exporter configuration";

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // above 0x7F can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// application/x-www-form-urlencoded escaping (a blank becomes "+").
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Room for "%", two hex digits and the terminating NUL: "/" (0x2F) becomes "%2F".
      char buf[4];
      std::snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Pairs come out in key order because Form is a std::map. A key with several values is repeated,
// and a key with an empty list yields nothing.
std::string Encode(const Form& form) {
  std::string out;
  for (const auto& [k, vs] : form) {
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string s;
  for (const auto& x : scopes) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Adds the endpoint parameters; only grant_type may be replaced.
Error AddEndpointParams(Form& form, const std::map<std::string, std::vector<std::string>>& params) {
  for (const auto& [k, v] : params) {
    // The check covers what the caller has put in the form so far, so "scope" is accepted as an
    // endpoint parameter just when no scopes are configured.
    if (form.count(k) && k != "grant_type") return NewError("oauth2: cannot overwrite parameter " + text::Quote(k));
    form[k] = v;
  }
  return Error();
}

// The number of seconds of expires_in (a number or a numeric text); 0 when absent or malformed.
int64_t ExpiresIn(const Json& j) {
  auto it = j.find("expires_in");
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    // Some servers send the lifetime as text, so "3600" counts as 3600. Text that does not parse
    // gives 0, which PostForToken treats as no lifetime.
    auto n = text::ParseInt<int64_t>(it->get<std::string>(), 10);
    return n.ok() ? *n : 0;
  }
  return 0;
}

// A member that is absent or not a string reads as empty, so a null access_token ends in the
// "missing access_token" error.
std::string TextMember(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Posts form to the token URL and reads the token from the answer.
Result<Token> PostForToken(const Context& ctx, const confighttp::Client& client, const std::string& url,
                           const Form& form, const std::string& basic_auth, Clock::time_point now) {
  confighttp::ClientRequest req{ctx, "POST", url, {}, Encode(form)};
  req.headers["Content-Type"] = {"application/x-www-form-urlencoded"};
  req.headers["Accept"] = {"application/json"};
  if (!basic_auth.empty()) req.headers["Authorization"] = {"Basic " + basic_auth};
  auto res = client.Do(std::move(req));
  if (!res.ok()) return WithCause("oauth2: cannot fetch token: " + res.error().Message(), res.error());
  if (res->status_code < 200 || res->status_code > 299) {
    return NewError("oauth2: cannot fetch token: " + std::to_string(res->status_code) + " " +
                    std::string(confighttp::StatusText(res->status_code)) + "\nResponse: " + res->body);
  }
  Token token;
  int64_t expires_in = 0;
  std::string content_type;
  for (const auto& [k, v] : res->headers) {
    if (EqualFold(k, "Content-Type") && !v.empty()) content_type = v.front();
  }
  // rfind with position 0 is a prefix test, so a value with a suffix such as "; charset=utf-8"
  // still matches. Any other type, or none at all, is read as JSON.
  if (content_type.rfind("application/x-www-form-urlencoded", 0) == 0 || content_type.rfind("text/plain", 0) == 0) {
    confighttp::Query q = confighttp::ParseQuery(res->body);
    auto first = [&q](const char* k) { return q.count(k) && !q[k].empty() ? q[k].front() : std::string(); };
    token.AccessToken = first("access_token");
    token.TokenType = first("token_type");
    auto n = text::ParseInt<int64_t>(first("expires_in"), 10);
    expires_in = n.ok() ? *n : 0;
  } else {
    // With exceptions off, malformed input gives a discarded value instead of a throw, and the
    // next line turns that into an Error.
    Json j = Json::parse(res->body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return NewError("oauth2: cannot fetch token: invalid JSON in the response");
    token.AccessToken = TextMember(j, "access_token");
    token.TokenType = TextMember(j, "token_type");
    expires_in = ExpiresIn(j);
  }
  if (token.AccessToken.empty()) return NewError("oauth2: server response missing access_token");
  // The lifetime counts from the caller's now, so time spent on the request uses up part of it.
  // With zero or a negative number Expiry stays absent, and Token::Valid then never reports the
  // token as expired.
  if (expires_in > 0) token.Expiry = now + std::chrono::seconds(expires_in);
  return token;
}

// Three input bytes make four output characters, with "=" filling a short last group: "Man" gives
// "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string Base64Std(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v =
        (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two bytes are left here. They sit at the top of the 24-bit group with zero bits below,
  // so the same shifts as in the loop apply.
  if (size_t rest = in.size() - i) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

class ClientCredentialsConfig final : public TokenSourceConfiguration {
 public:
  explicit ClientCredentialsConfig(const Config& cfg)
      : client_id_(cfg.ClientID),
        client_id_file_(cfg.ClientIDFile),
        client_secret_(cfg.ClientSecret.RawText()),
        client_secret_file_(cfg.ClientSecretFile),
        token_url_(cfg.TokenURL),
        scopes_(cfg.Scopes),
        endpoint_params_(cfg.EndpointParams) {}

  std::string TokenEndpoint() const override { return token_url_; }

  Result<Token> FetchToken(const Context& ctx, const confighttp::Client& client, Clock::time_point now) const override {
    std::string id = client_id_;
    // A configured file takes precedence over the inline identifier, and a read failure ends the
    // fetch instead of falling back to the inline value. The secret below follows the same rule.
    if (!client_id_file_.empty()) {
      auto v = ReadCredentialsFile(client_id_file_);
      if (!v.ok()) return Join({NewError(kNoClientID), v.error()}, "; ");
      id = std::move(*v);
    }
    std::string secret = client_secret_;
    if (!client_secret_file_.empty()) {
      auto v = ReadCredentialsFile(client_secret_file_);
      if (!v.ok()) return Join({NewError(kNoClientSecret), v.error()}, "; ");
      secret = std::move(*v);
    }
    Form form{{"grant_type", {"client_credentials"}}};
    if (!scopes_.empty()) form["scope"] = {JoinScopes(scopes_)};
    if (Error err = AddEndpointParams(form, endpoint_params_)) return err;

    // The identifier and secret go by HTTP Basic authentication first, then in the form; the
    // style that worked is kept for later requests.
    int style = style_.load();
    if (style != kInParams) {
      // Both parts are escaped before joining, so a colon inside the identifier cannot be taken
      // for the separator: "a:b" and "c d" become "a%3Ab:c+d" before Base64.
      auto token =
          PostForToken(ctx, client, token_url_, form, Base64Std(QueryEscape(id) + ":" + QueryEscape(secret)), now);
      // Once the header style has worked, its failures are returned as they are. While the style
      // is unknown, any failure, even a transport one, leads to a second request with the
      // credentials in the form.
      if (token.ok() || style == kInHeader) {
        if (token.ok()) style_.store(kInHeader);
        return token;
      }
    }
    Form with_params = form;
    with_params["client_id"] = {id};
    with_params["client_secret"] = {secret};
    auto token = PostForToken(ctx, client, token_url_, with_params, "", now);
    // The style is stored on success alone, so if both attempts fail it stays unknown and the next
    // fetch tries both again. The caller then sees the error of the second attempt.
    if (token.ok()) style_.store(kInParams);
    return token;
  }

 private:
  static constexpr int kUnknown = 0, kInHeader = 1, kInParams = 2;

  const std::string client_id_, client_id_file_, client_secret_, client_secret_file_, token_url_;
  const std::vector<std::string> scopes_;
  const std::map<std::string, std::vector<std::string>> endpoint_params_;
  // The one field that changes after construction; mutable lets the const FetchToken update it,
  // and atomic lets overlapping fetches read and store it without a data race.
  mutable std::atomic<int> style_{kUnknown};
};

class JwtGrantTypeConfig final : public TokenSourceConfiguration {
 public:
  std::string Iss;
  std::string PrivateKey;
  std::string SigningAlgorithm;
  std::string PrivateKeyID;
  std::string Subject;
  std::vector<std::string> Scopes;
  std::string TokenURL;
  std::map<std::string, std::vector<std::string>> EndpointParams;
  std::chrono::seconds Expires{0};
  std::string Audience;
  Json PrivateClaims = Json::object();

  std::string TokenEndpoint() const override { return TokenURL; }

  Result<Token> FetchToken(const Context& ctx, const confighttp::Client& client, Clock::time_point now) const override {
    // The PEM text is parsed at each fetch, so a malformed key shows up here, before any request
    // is sent, and not in NewJwtGrantTypeConfig.
    auto key = jose::ParseRSAPrivateKeyFromPEM(PrivateKey);
    if (!key.ok()) return key.error();
    auto seconds = [](Clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    // Without a positive Expires the assertion lasts 30 minutes: an iat of 1000 gives an exp of
    // 2800.
    Clock::time_point exp = now + (Expires.count() > 0 ? Expires : std::chrono::minutes(30));
    Json claims = Json::object();
    claims["iss"] = Iss;
    claims["sub"] = Subject;
    // A new identifier for each assertion keeps two assertions signed within the same second
    // distinct.
    claims["jti"] = NewUUID();
    claims["aud"] = Audience.empty() ? TokenURL : Audience;
    claims["iat"] = seconds(now);
    claims["exp"] = seconds(exp);
    if (!Scopes.empty()) claims["scope"] = JoinScopes(Scopes);
    // Merged last, so a configured claim replaces a standard one of the same name, such as "aud"
    // or "sub".
    for (const auto& [k, v] : PrivateClaims.items()) claims[k] = v;
    Json header = {{"typ", "JWT"}};
    if (!PrivateKeyID.empty()) header["kid"] = PrivateKeyID;
    auto assertion = jose::SignCompact(header, claims.dump(), SigningAlgorithm, *key);
    if (!assertion.ok()) return assertion.error();

    // The assertion is in the form before the endpoint parameters are merged, so a parameter named
    // "assertion" is refused.
    Form form{{"grant_type", {kJWTBearerGrantType}}, {"assertion", {*assertion}}};
    if (!Scopes.empty()) form["scope"] = {JoinScopes(Scopes)};
    if (Error err = AddEndpointParams(form, EndpointParams)) return err;
    // The basic-auth argument is empty because the signed assertion identifies the client.
    return PostForToken(ctx, client, TokenURL, form, "", now);
  }
};

}  // namespace

std::string Token::HeaderValue() const {
  std::string type = TokenType;
  if (type.empty() || EqualFold(type, "bearer")) {
    type = "Bearer";
  } else if (EqualFold(type, "mac")) {
    type = "MAC";
  } else if (EqualFold(type, "basic")) {
    type = "Basic";
  }
  return type + " " + AccessToken;
}

bool Token::Valid(Clock::time_point now) const {
  if (AccessToken.empty()) return false;
  // The comparison is strict: a token expiring at 12:00:10 is already invalid at 12:00:00. The
  // margin leaves time to use the token before it runs out.
  return !Expiry || *Expiry - std::chrono::seconds(10) > now;
}

Result<std::string> ReadCredentialsFile(const std::string& path) {
  auto v = credentialsfile::ReadTrimmed(path);
  if (!v.ok())
    return WithCause("failed to read credentials file " + text::Quote(path) + ": " + v.error().Message(), v.error());
  if (v->empty()) return NewError("empty credentials file " + text::Quote(path));
  return v;
}

Json ToJSON(const confmap::Value& v) {
  switch (v.kind()) {
    case confmap::Value::Kind::kNull:
      return nullptr;
    case confmap::Value::Kind::kBool:
      return v.AsBool();
    case confmap::Value::Kind::kInt:
      return v.AsInt();
    case confmap::Value::Kind::kFloat:
      return v.AsFloat();
    case confmap::Value::Kind::kString:
      return v.AsString();
    case confmap::Value::Kind::kDuration:
      return text::FormatDuration(v.AsDuration());
    case confmap::Value::Kind::kList: {
      Json out = Json::array();
      for (const auto& x : v.AsList()) out.push_back(ToJSON(x));
      return out;
    }
    case confmap::Value::Kind::kMap: {
      Json out = Json::object();
      for (const auto& [k, x] : v.AsMap()) out[k] = ToJSON(x);
      return out;
    }
    case confmap::Value::Kind::kExpanded:
      // An expanded value is converted through the value it wraps, so the result has that value's
      // JSON type.
      return ToJSON(v.AsExpanded().value);
  }
  return nullptr;
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) Fatal("no random bytes for a UUID");
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10: 0xAB turns into 0x4B, and 0xFF into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof(out), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Does no file access and cannot fail; unreadable credential files are reported by FetchToken.
std::unique_ptr<TokenSourceConfiguration> NewClientCredentialsConfig(const Config& cfg) {
  return std::make_unique<ClientCredentialsConfig>(cfg);
}

Result<std::unique_ptr<TokenSourceConfiguration>> NewJwtGrantTypeConfig(const Config& cfg) {
  auto g = std::make_unique<JwtGrantTypeConfig>();
  // The algorithm is settled before any file is read, so an unsupported name is reported first.
  // The match is exact, including case.
  if (cfg.SignatureAlgorithm.empty() || cfg.SignatureAlgorithm == "RS256") {
    g->SigningAlgorithm = "RS256";
  } else if (cfg.SignatureAlgorithm == "RS384" || cfg.SignatureAlgorithm == "RS512") {
    g->SigningAlgorithm = cfg.SignatureAlgorithm;
  } else {
    return NewError("invalid signature algorithm");
  }
  std::string id = cfg.ClientID;
  if (!cfg.ClientIDFile.empty()) {
    auto v = ReadCredentialsFile(cfg.ClientIDFile);
    if (!v.ok()) return Join({NewError(kNoClientID), v.error()}, "; ");
    id = std::move(*v);
  }
  g->PrivateKey = cfg.ClientCertificateKey.RawText();
  if (!cfg.ClientCertificateKeyFile.empty()) {
    auto v = ReadCredentialsFile(cfg.ClientCertificateKeyFile);
    if (!v.ok()) return Join({NewError(kNoClientKey), v.error()}, "; ");
    g->PrivateKey = std::move(*v);
  }
  // Runs after the identifier file is read, so the fallback issuer is the final identifier. The
  // subject is that identifier even when Iss is set.
  g->Iss = cfg.Iss.empty() ? id : cfg.Iss;
  g->Subject = id;
  g->PrivateKeyID = cfg.ClientCertificateKeyID;
  g->Scopes = cfg.Scopes;
  g->TokenURL = cfg.TokenURL;
  g->Audience = cfg.Audience;
  for (const auto& [k, v] : cfg.Claims) g->PrivateClaims[k] = ToJSON(v);
  g->EndpointParams = cfg.EndpointParams;
  return std::unique_ptr<TokenSourceConfiguration>(std::move(g));
}

}  // namespace kes::oauth2clientauthextension
