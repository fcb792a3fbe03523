/*
 * Builds one verifier for each configured provider at start, then judges the token of each request
 * with one of them. Start loads a key file or runs discovery per provider and launches the reload
 * thread only once the map is complete. Authenticate cuts the token out of the header, reads its
 * issuer unverified just to pick a provider, and takes the subject and groups from the claims that
 * Verify returned. A reload swaps a provider's verifier as a whole, so a verification sees either
 * the old keys or the new ones.
 */
#include "collection/extension/oidcauthextension/oidc_extension.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "collection/extension/internal/credentialsfile/credentialsfile.h"
#include "collection/internal/fsnotify/fsnotify.h"
#include "collection/internal/jose/base64url.h"
#include "collection/internal/jose/jws.h"
#include "core/base/text.h"

namespace kes::oidcauthextension {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Compares header names without regard to case. The cast to unsigned char matters because
// std::tolower is undefined for negative values, which a plain char can hold.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Gives key files and watcher events one comparable spelling: "/etc/kes/../keys/a.json" becomes
// "/etc/keys/a.json". It works on the text and does not resolve symbolic links, so it also serves
// a file that was just deleted. On failure it sets *err and returns an empty text; on success *err
// is left untouched.
std::string AbsolutePath(const std::string& path, Error* err) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) {
    *err = NewError("failed to get absolute path for " + text::Quote(path) + ": " + ec.message());
    return {};
  }
  return abs.lexically_normal().string();
}

// The first certificate of a CA file as PEM text.
Result<std::string> LoadCACertificate(const std::string& path) {
  auto data = credentialsfile::ReadTrimmed(path);
  if (!data.ok())
    return WithCause("could not read the CA file " + text::Quote(path) + ": " + data.error().Message(), data.error());
  if (data->empty()) return NewError("could not read the CA file " + text::Quote(path) + ": empty file");
  // The BIO reads straight from data's buffer without copying it, so data must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  // PEM_read_bio takes the first PEM block whatever its label says; whether it is a certificate is
  // decided by d2i_X509 below.
  if (!in || PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) {
    // OpenSSL keeps its errors in a queue per thread. Entries left here would show up as the cause
    // of some later, unrelated call.
    ERR_clear_error();
    return NewError("cannot decode the contents of the CA file " + text::Quote(path));
  }
  // d2i_X509 moves the pointer it is given past what it read, so a copy is passed and der still
  // points to the start for OPENSSL_free.
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (cert == nullptr) {
    ERR_clear_error();
    return NewError("x509: malformed certificate");
  }
  // Writing the parsed certificate out again drops whatever else the file held: with three
  // certificates in it, the first alone becomes the trusted CA.
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), cert);
  X509_free(cert);
  char* pem = nullptr;
  long pem_len = BIO_get_mem_data(out.get(), &pem);
  // The memory belongs to the BIO, so it is copied into the text before out is destroyed.
  return std::string(pem, static_cast<size_t>(pem_len));
}

// The issuer of a token, read without verifying it.
Result<std::string> UnverifiedIssuer(std::string_view raw) {
  // Nothing is proven here: the result may choose a provider but must not be believed beyond that.
  // A token with an unsupported algorithm already fails in this parse, before a provider is looked
  // up.
  auto jws = jose::ParseCompact(raw, jose::SupportedAlgorithms());
  if (!jws.ok()) return Wrap(jws.error(), "oidc: malformed jws");
  // Checked before parsing, so a payload nested beyond the limit is refused before a tree is built
  // from it.
  if (Error err = jose::CheckJSONDepth(jws->payload)) return Wrap(err, "oidc: failed to unmarshal claims");
  Json claims = Json::parse(jws->payload, nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded() || !claims.is_object())
    return NewError("oidc: failed to unmarshal claims: not a JSON object");
  auto iss = claims.find("iss");
  // A missing issuer is not an error yet. With one provider the name is not needed to choose it,
  // and with several the empty text is looked up like any other.
  if (iss == claims.end()) return std::string();
  if (!iss->is_string()) return NewError("oidc: failed to unmarshal claims: \"iss\" is not a text");
  return iss->get<std::string>();
}

// Numbers pass through double, so 7 gives "7" and 1000000 gives "1e+06". A list or object inside
// the list becomes its JSON text.
std::string DefaultText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return text::FormatFloatG(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  return v.dump();
}

}  // namespace

// A text is one group even when it contains spaces or commas; it is not split. The order and
// duplicates of a list are kept.
std::vector<std::string> GroupsOf(const Json& value) {
  if (value.is_string()) return {value.get<std::string>()};
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& v : value) out.push_back(DefaultText(v));
  }
  return out;
}

namespace {

// The plain form of a JSON value (its nesting is bounded by the token's depth limit).
pcommon::RawValue ToRaw(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      // The target has signed integers only. 9223372036854775807 still fits and stays an integer;
      // 9223372036854775808 becomes a double and may lose its last digits.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
      return static_cast<double>(u);
    }
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::array: {
      pcommon::RawSlice out;
      out.reserve(v.size());
      for (const auto& e : v) out.push_back(ToRaw(e));
      return out;
    }
    case Json::value_t::object: {
      pcommon::RawMap out;
      for (const auto& [k, e] : v.items()) out.emplace(k, ToRaw(e));
      return out;
    }
    default:
      return pcommon::RawValue();
  }
}

}  // namespace

// Anything but an object gives an empty map, so that GetAttribute and GetAttributeNames can call
// Map() without checking the kind. Both values are marked read-only last, after the filling is
// done, because views of them are handed out.
AuthData::AuthData(std::string raw, const Json& claims, std::string subject,
                   const std::vector<std::string>& membership)
    : raw_(std::move(raw)),
      subject_(std::move(subject)),
      claims_(pcommon::NewValueEmpty()),
      membership_(pcommon::NewValueSlice()) {
  claims_.FromRaw(claims.is_object() ? ToRaw(claims) : pcommon::RawMap{}).IgnoreError();  // JSON has no other kinds
  pcommon::Slice groups = membership_.Slice();
  for (const auto& g : membership) groups.AppendEmpty().SetStr(g);
  claims_.state()->MarkReadOnly();
  membership_.state()->MarkReadOnly();
}

// Everything after "claims." is one top-level key: "claims.org.team" looks for a claim named
// "org.team", not for team inside org. An unknown name gives nullopt, while a claim that is null
// is found and gives an empty value.
std::optional<std::any> AuthData::GetAttribute(std::string_view name) const {
  if (name == "subject") return std::any(subject_);
  if (name == "membership") return std::any(membership_.view());
  if (name == "raw") return std::any(raw_);
  constexpr std::string_view kPrefix = "claims.";
  if (name.substr(0, kPrefix.size()) == kPrefix) {
    auto [v, found] = claims_.Map().Get(name.substr(kPrefix.size()));
    if (!found) return std::nullopt;
    if (v.Type() == pcommon::ValueType::Str) return std::any(std::string(v.Str()));
    return std::any(v);
  }
  return std::nullopt;
}

std::vector<std::string> AuthData::GetAttributeNames() const {
  std::vector<std::string> names = {"subject", "membership", "raw"};
  // Returning true keeps Range going to the next claim.
  claims_.Map().Range([&](std::string_view k, pcommon::Value) {
    names.push_back("claims." + std::string(k));
    return true;
  });
  return names;
}

OIDCExtension::OIDCExtension(Config cfg, log::Logger logger) : cfg_(std::move(cfg)), logger_(std::move(logger)) {}

// The watch thread uses this object, so it is joined before the members go. After an explicit
// Shutdown this finds no thread to join.
OIDCExtension::~OIDCExtension() { Shutdown(Context::Background()).IgnoreError(); }

// Used for the first load and, on the watch thread, for each reload. The file is parsed and the
// new verifier built before the lock is taken, so requests wait only for a pointer swap. On a
// parse failure it returns early and the previous verifier stays in use.
Error OIDCExtension::RefreshPublicKeysFile(ProviderContainer& c) {
  auto keys = ParseJWKSFile(c.cfg.PublicKeysFile);
  if (!keys.ok()) return keys.error();
  VerifierConfig vc = c.verifier_cfg;
  // The accepted algorithms are the union of what the keys in the file support, gathered before
  // the keys are moved into the key set. They are recomputed each time, so an algorithm goes away
  // together with its last key.
  vc.algorithms.clear();
  for (const auto& k : *keys)
    vc.algorithms.insert(vc.algorithms.end(), k.supported_algorithms.begin(), k.supported_algorithms.end());
  auto verifier =
      std::make_shared<const IDTokenVerifier>(c.cfg.IssuerURL, std::move(vc), NewStaticKeySet(std::move(*keys)));
  std::unique_lock lock(c.verifier_mu);
  c.verifier = std::move(verifier);
  return Error();
}

// A provider enters the map only once its verifier exists, so a failed one leaves no entry behind.
// The audience and skip settings must be in verifier_cfg before RefreshPublicKeysFile copies it.
Error OIDCExtension::ProcessProviderConfig(const Context& ctx, const ProviderCfg& p) {
  auto c = std::make_unique<ProviderContainer>();
  c->cfg = p;
  c->verifier_cfg.audience = p.Audience;
  c->verifier_cfg.skip_audience = p.IgnoreAudience;
  c->verifier_cfg.skip_issuer = p.IgnoreIssuer;
  // A key file takes precedence: no discovery is done and the issuer's CA path is not read.
  if (!p.PublicKeysFile.empty()) {
    if (Error err = RefreshPublicKeysFile(*c)) {
      return WithCause("failed to load JWKS file " + text::Quote(p.PublicKeysFile) + ": " + err.Message(), err);
    }
    providers_[p.IssuerURL] = std::move(c);
    return Error();
  }
  confighttp::ClientConfig http = confighttp::NewDefaultClientConfig();
  http.Timeout = 5s;
  http.MaxIdleConns = 100;
  http.IdleConnTimeout = 90s;
  http.ForceAttemptHTTP2 = true;
  if (!p.IssuerCAPath.empty()) {
    auto ca = LoadCACertificate(p.IssuerCAPath);
    if (!ca.ok()) return ca.error();
    http.TLS.Config.CAPem = *ca;
  }
  // The size limit applies to both uses of this client, the discovery document now and the key set
  // later.
  auto client = http.ToClient(ctx, nullptr, {}, {confighttp::WithMaxResponseBodySize(kMaxDocumentSize)});
  if (!client.ok()) return client.error();
  auto meta = Discover(ctx, **client, p.IssuerURL);
  if (!meta.ok()) {
    return WithCause("failed to create OIDC provider for " + text::Quote(p.IssuerURL) + ": " + meta.error().Message(),
                     meta.error());
  }
  // Only the algorithms found by discovery are accepted. The client is moved into the key set
  // after Discover is done with it, and the key set does its own later fetches, so this verifier
  // needs no replacing.
  c->verifier_cfg.algorithms = meta->algorithms;
  c->verifier = std::make_shared<const IDTokenVerifier>(p.IssuerURL, c->verifier_cfg,
                                                        NewRemoteKeySet(std::move(*client), meta->jwks_uri));
  providers_[p.IssuerURL] = std::move(c);
  return Error();
}

// Must run after providers_ is complete: the thread keeps plain pointers to the containers, which
// stay valid because the map holds them by unique_ptr and is not changed afterwards. Providers
// sharing one file are listed under the same path and reloaded together.
Error OIDCExtension::StartFileWatchers(const Context& ctx) {
  // Providers by the absolute path of their key file.
  auto by_file = std::make_shared<std::map<std::string, std::vector<ProviderContainer*>>>();
  for (auto& [issuer, c] : providers_) {
    if (c->cfg.PublicKeysFile.empty()) continue;
    Error err;
    std::string abs = AbsolutePath(c->cfg.PublicKeysFile, &err);
    if (err) return err;
    (*by_file)[abs].push_back(c.get());
  }
  if (by_file->empty()) return Error();
  auto notifier = fsnotify::Watcher::New();
  if (!notifier.ok()) return Wrap(notifier.error(), "failed to create file watcher");
  std::shared_ptr<fsnotify::Watcher> n = std::move(*notifier);
  std::set<std::string> dirs;
  // Directories are watched rather than the files, since a file replaced by a rename or created
  // anew would slip out of a watch on the old file. The set adds a directory once even if several
  // key files lie in it.
  for (const auto& [file, _] : *by_file) dirs.insert(std::filesystem::path(file).parent_path().string());
  for (const auto& dir : dirs) {
    if (Error err = n->Add(dir)) {
      n->Close();
      return WithCause("failed to watch directory " + text::Quote(dir) + ": " + err.Message(), err);
    }
  }
  // The thread shares ownership of the notifier and the file table, so neither depends on this
  // function's locals. The read timeout bounds to about 200 ms how long a finished ctx goes
  // unnoticed.
  watcher_ = std::jthread([this, ctx, n, by_file](std::stop_token stop) {
    while (!stop.stop_requested() && !ctx.Done()) {
      auto batch = n->Read(200ms);
      if (!batch.ok()) break;
      if (batch->error) logger_.Error("file watcher error", log::Err(batch->error));
      for (const auto& ev : batch->events) {
        Error err;
        std::string abs = AbsolutePath(ev.name, &err);
        if (err) {
          logger_.Error("failed to get absolute path", log::String("file", ev.name), log::Err(err));
          continue;
        }
        auto it = by_file->find(abs);
        // Events arrive for every file in the directory; those that are not key files are dropped
        // here.
        if (it == by_file->end()) continue;
        if (ev.op == 0) continue;
        for (ProviderContainer* c : it->second) {
          if (Error e = RefreshPublicKeysFile(*c)) {
            logger_.Error("failed to reload JWKS file", log::String("file", abs), log::Err(e));
          }
        }
      }
    }
    n->Close();
  });
  notifier_ = n;
  return Error();
}

// Each provider is tried even after one has failed, so the error names all failing ones at once,
// joined by "; ". One failure is enough to fail the start.
Error OIDCExtension::Start(const Context& ctx, const std::shared_ptr<component::Host>&) {
  std::vector<Error> errs;
  for (const auto& p : cfg_.EffectiveProviders()) {
    if (Error err = ProcessProviderConfig(ctx, p)) errs.push_back(err);
  }
  if (Error err = Join(errs, "; ")) {
    return WithCause("failed to get configuration from at least one configured auth server: " + err.Message(), err);
  }
  if (Error err = StartFileWatchers(ctx)) return WithCause("failed to start file watchers: " + err.Message(), err);
  return Error();
}

// Stop is requested before Wake: a thread woken first could still see no request and go back to
// waiting. The notifier is released only after the join. Calling this twice, or without a Start
// that launched the thread, does nothing and succeeds.
Error OIDCExtension::Shutdown(const Context&) {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    notifier_->Wake();
    watcher_.join();
  }
  notifier_.reset();
  return Error();
}

Result<ProviderContainer*> OIDCExtension::ResolveProvider(const std::string& issuer) {
  // A single provider is chosen whatever the token claims. That makes ignore_issuer possible;
  // without that setting Verify still compares the issuer and refuses a foreign one.
  if (providers_.size() == 1) return providers_.begin()->second.get();
  auto it = providers_.find(issuer);
  if (it == providers_.end()) return NewError("no OIDC provider configured for the issuer " + text::Quote(issuer));
  return it->second.get();
}

Result<Context> OIDCExtension::Authenticate(const Context& ctx, const extensionauth::Headers& headers) {
  client::Info info = client::FromContext(ctx);
  const std::string client_ip = info.Addr ? info.Addr->String() : "unknown";
  // Logs the cause and returns result, the wrapped error for the caller. The fields name the
  // client address and the cause, never the token itself.
  auto refuse = [&](std::string_view msg, const Error& cause, Error result, std::vector<log::Field> extra = {}) {
    std::vector<log::Field> fields{log::String("client_ip", client_ip)};
    for (auto& f : extra) fields.push_back(std::move(f));
    fields.push_back(log::Err(cause));
    logger_.Log(log::Level::kWarn, msg, fields);
    return result;
  };

  const std::vector<std::string>* values = nullptr;
  // The first header whose name matches decides, and only its first value is read.
  for (const auto& [name, v] : headers) {
    if (EqualFold(name, cfg_.Attribute)) {
      values = &v;
      break;
    }
  }
  if (values == nullptr || values->empty()) {
    Error err = NewError("authentication didn't succeed");
    return refuse("Authentication failed: missing or empty header", err, err);
  }
  const std::string& value = values->front();
  size_t space = value.find(' ');
  // Exactly one space is allowed. In "Bearer abc" it is at index 6 and the token starts at 7;
  // "Bearer  abc" has a second space at 7 and is refused. The scheme word itself is not compared.
  if (space == std::string::npos || value.find(' ', space + 1) != std::string::npos) {
    Error err = NewError("invalid authorization header format");
    return refuse("Authentication failed: invalid header format", err, err);
  }
  const std::string raw = value.substr(space + 1);

  auto issuer = UnverifiedIssuer(raw);
  if (!issuer.ok()) {
    return refuse("Authentication failed: could not parse issuer from token", issuer.error(),
                  WithCause("failed to parse the token: " + issuer.error().Message(), issuer.error()));
  }
  auto provider = ResolveProvider(*issuer);
  if (!provider.ok()) {
    return refuse("Authentication failed: could not resolve provider", provider.error(),
                  WithCause("failed to resolve OIDC provider for the issuer " + text::Quote(*issuer) + ": " +
                                provider.error().Message(),
                            provider.error()),
                  {log::String("issuer", *issuer)});
  }
  const ProviderContainer& c = **provider;
  // The shared pointer from Verifier() lives until the end of this statement, so a reload during
  // the check cannot destroy the verifier in use.
  auto claims = c.Verifier()->Verify(ctx, raw);
  if (!claims.ok()) {
    return refuse("Authentication failed: token verification failed", claims.error(),
                  WithCause("failed to verify token: " + claims.error().Message(), claims.error()),
                  {log::String("issuer", *issuer)});
  }

  std::string subject;
  Error subject_err;
  // A configured username claim is strict: missing or not a text, it refuses the request. Without
  // one, "sub" is taken if it is a text, and otherwise the subject stays empty and the request
  // goes on.
  if (!c.cfg.UsernameClaim.empty()) {
    auto it = claims->find(c.cfg.UsernameClaim);
    if (it == claims->end()) {
      subject_err =
          NewError("username claim from the OIDC configuration not found on the token returned by the OIDC provider");
    } else if (!it->is_string()) {
      subject_err = NewError("the username returned by the OIDC provider isn't a regular string");
    } else {
      subject = it->get<std::string>();
    }
  } else if (auto it = claims->find("sub"); it != claims->end() && it->is_string()) {
    subject = it->get<std::string>();
  }
  if (subject_err) {
    return refuse("Authentication failed: could not get subject from claims", subject_err,
                  WithCause("failed to get subject from claims in the token: " + subject_err.Message(), subject_err));
  }

  std::vector<std::string> groups;
  // A configured groups claim must be present, but its kind is not enforced: an object or a lone
  // number gives no groups and the request is accepted.
  if (!c.cfg.GroupsClaim.empty()) {
    auto it = claims->find(c.cfg.GroupsClaim);
    if (it == claims->end()) {
      Error err =
          NewError("groups claim from the OIDC configuration not found on the token returned by the OIDC provider");
      return refuse("Authentication failed: could not get groups from claims", err,
                    WithCause("failed to get groups from claims in the token: " + err.Message(), err),
                    {log::String("subject", subject)});
    }
    groups = GroupsOf(*it);
  }

  // info started as a copy of the caller's information, so its address and metadata carry over and
  // only Auth is replaced.
  info.Auth = std::make_shared<const AuthData>(raw, *claims, std::move(subject), groups);
  return client::NewContext(ctx, std::move(info));
}

std::shared_ptr<OIDCExtension> NewOIDCExtension(const Config& cfg, log::Logger logger) {
  Config c = cfg;
  // Covers a Config built in code or one with an empty attribute. It has to happen here because
  // the extension keeps its configuration const.
  if (c.Attribute.empty()) c.Attribute = "authorization";
  return std::make_shared<OIDCExtension>(std::move(c), std::move(logger));
}

}  // namespace kes::oidcauthextension
