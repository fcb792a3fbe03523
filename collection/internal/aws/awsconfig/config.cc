/*
 * Builds an AWS configuration from options, environment variables and shared profile files, and
 * supplies credentials from five sources in a fixed order. LoadDefaultConfig settles profile,
 * region, HTTP client and metadata client first and builds the credential chain last, because the
 * chain works on a copy of the configuration. The sources run when credentials are retrieved, not
 * at load. A source with nothing set answers ErrCredentialsNotConfigured, which keeps "not used
 * here" apart from a real failure.
 */
#include "collection/internal/aws/awsconfig/config.h"

#include <fstream>

#include <fmt/format.h>

#include "collection/internal/aws/awsconfig/query.h"
#include "collection/internal/aws/awsconfig/shared_config.h"
#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"
#include "core/base/text.h"

namespace kes::aws {
namespace {

// API answers (a page of instances) may be larger than a metadata item.
constexpr int64_t kMaxAPIBodySize = int64_t{16} << 20;
constexpr size_t kMaxTokenFileSize = 64 << 10;

// Makes an unset variable and an empty one look the same to the callers.
std::string Env(const Getenv& env, std::string_view name) { return env(name).value_or(""); }

// An empty value counts as unset: with AWS_REGION="" and AWS_DEFAULT_REGION="eu-west-1" the result
// is "eu-west-1".
std::string FirstSet(const Getenv& env, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (std::string v = Env(env, n); !v.empty()) return v;
  }
  return {};
}

Result<std::string> ReadSecretFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("failed to read {} file {}", what, text::Quote(path));
  // Asks for one byte more than the limit, to tell a full file from an oversized one: 65536 bytes
  // pass, 65537 or more fail.
  std::string s(kMaxTokenFileSize + 1, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  // Checked before trimming, so line ends and spaces at the end count towards the limit. The
  // messages name the file but do not include its content.
  if (s.size() > kMaxTokenFileSize) return Errorf("{} file {} is too large", what, text::Quote(path));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Both keys empty means the source is not in use; just one empty is an error that names the
// missing half. The result has no expiry, since such keys carry none.
Result<Credentials> StaticKeys(std::string key, std::string secret, std::string token, std::string_view where,
                               std::string_view source) {
  if (key.empty() && secret.empty()) return ErrCredentialsNotConfigured();
  if (key.empty() || secret.empty()) {
    return Errorf("partial credentials found in {}, missing: {}", where, key.empty() ? "access key id" : "secret access key");
  }
  return Credentials{std::move(key), std::move(secret), std::move(token), std::string(source), std::nullopt};
}

struct WebIdentity {
  std::string token_file, role_arn, session_name;
};

// Trades the token in a file for temporary credentials at STS. The file is read on each call, so a
// token replaced on disk is used at the next fetch.
Result<Credentials> AssumeRoleWithWebIdentity(const Config& cfg, const WebIdentity& wi, const Context& ctx) {
  if (wi.role_arn.empty()) return NewError("web identity token file is set but no role ARN");
  auto token = ReadSecretFile(wi.token_file, "web identity token");
  if (!token.ok()) return token.error();
  std::string endpoint = "https://sts.amazonaws.com";
  // Endpoint fails when neither an override nor a region is set; the global address above then
  // stays in place.
  if (auto e = cfg.Endpoint("sts"); e.ok()) endpoint = *e;
  // STS requires a session name, so one is made from the current clock count when none is
  // configured.
  const std::string session = wi.session_name.empty()
                                  ? fmt::format("kescol-{}", std::chrono::system_clock::now().time_since_epoch().count())
                                  : wi.session_name;
  metadatahttp::Request req;
  req.method = "POST";
  req.url = endpoint + "/";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.body = EncodeForm({{"Action", "AssumeRoleWithWebIdentity"},
                         {"Version", "2011-06-15"},
                         {"RoleArn", wi.role_arn},
                         {"RoleSessionName", session},
                         {"WebIdentityToken", *token}});
  auto res = metadatahttp::Do(*cfg.http, ctx, std::move(req));
  if (!res.ok()) return Wrap(res.error(), "AssumeRoleWithWebIdentity");
  // Parsed before the status is looked at, because for an error answer the parser's message
  // carries the STS code and text, which the next branch appends to the status.
  auto creds = ParseAssumeRoleWithWebIdentityResponse(res->body);
  if (res->status_code != 200) {
    return Errorf("AssumeRoleWithWebIdentity: {}{}", res->status, creds.ok() ? "" : ": " + creds.error().Message());
  }
  if (!creds.ok()) return Wrap(creds.error(), "AssumeRoleWithWebIdentity");
  return creds;
}

// https is accepted for any host; plain http only for loopback and the listed container endpoints.
bool ContainerHostAllowed(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return true;
  if (url.rfind("http://", 0) != 0) return false;
  if (metadatahttp::IsLoopbackURL(url)) return true;
  for (std::string_view host : {"http://169.254.170.2", "http://169.254.170.23", "http://[fd00:ec2::23]"}) {
    if (url.rfind(host, 0) == 0 && (url.size() == host.size() || url[host.size()] == '/' || url[host.size()] == ':')) {
      return true;
    }
  }
  return false;
}

// The relative URI wins when both are set and is appended to the configured endpoint without the
// host check, which applies to the full URI only.
Result<Credentials> ContainerCredentials(const Config& cfg, const LoadOptions& opts, const Context& ctx) {
  std::string url;
  if (std::string rel = Env(cfg.env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    url = opts.container_endpoint + rel;
  } else if (std::string full = Env(cfg.env, "AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    if (!ContainerHostAllowed(full)) {
      return NewError(
          "invalid container credentials URI: over http the host must be a loopback address, 169.254.170.2, "
          "169.254.170.23 or fd00:ec2::23");
    }
    url = full;
  } else {
    return ErrCredentialsNotConfigured();
  }
  metadatahttp::Request req;
  req.url = url;
  std::string auth;
  // A token file takes precedence over the token variable, and failing to read it is an error, not
  // a reason to try the variable.
  if (std::string file = Env(cfg.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto t = ReadSecretFile(file, "container authorization token");
    if (!t.ok()) return t.error();
    auth = *t;
  } else {
    auth = Env(cfg.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // A header value cannot hold line breaks. Those at the end of a file are already trimmed here;
  // the variable's value is not trimmed, so even a final line feed is refused.
  if (auth.find_first_of("\r\n") != std::string::npos) return NewError("invalid container authorization token");
  if (!auth.empty()) req.headers.Set("Authorization", auth);
  req.headers.Set("Accept", "application/json");
  auto res = metadatahttp::Do(*cfg.http, ctx, std::move(req));
  if (!res.ok()) return Wrap(res.error(), "failed to load container credentials");
  if (res->status_code != 200) return Errorf("failed to load container credentials: {}", res->status);
  return ParseCredentialsJSON(res->body, "ContainerCredentials");
}

Result<Credentials> InstanceRoleCredentials(const Config& cfg, const Context& ctx) {
  std::string disabled = Env(cfg.env, "AWS_EC2_METADATA_DISABLED");
  // Lowercased so that "TRUE" and "True" work as well; values other than "true" leave the source
  // on.
  for (char& c : disabled) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (disabled == "true") return ErrCredentialsNotConfigured();
  auto roles = cfg.imds->GetMetadata(ctx, "iam/security-credentials/");
  if (!roles.ok()) return Wrap(roles.error(), "no EC2 IMDS role found");
  std::string_view list = *roles;
  // Only the first line of the list is used. Without a line feed find gives npos, and substr then
  // takes the whole text.
  std::string role(list.substr(0, list.find('\n')));
  while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
  if (role.empty()) return NewError("no EC2 IMDS role found");
  auto doc = cfg.imds->GetMetadata(ctx, "iam/security-credentials/" + role);
  if (!doc.ok()) return Wrap(doc.error(), "failed to get EC2 IMDS role credentials");
  return ParseCredentialsJSON(*doc, "EC2RoleProvider");
}

std::shared_ptr<CredentialsProvider> NewDefaultChain(const Config& cfg, const LoadOptions& opts,
                                                     const SharedProfile& profile) {
  // The providers hold the parts of the configuration they read, not the configuration itself.
  Config base = cfg;
  // The cache owns the chain and the chain owns these copies; a copy that pointed back to the
  // cache would keep all of them alive forever.
  base.credentials = nullptr;
  // The web identity settings are read once, here, while the environment keys below are looked up
  // at each retrieval.
  const WebIdentity env_wi{Env(cfg.env, "AWS_WEB_IDENTITY_TOKEN_FILE"), Env(cfg.env, "AWS_ROLE_ARN"),
                           Env(cfg.env, "AWS_ROLE_SESSION_NAME")};
  const WebIdentity profile_wi{profile.Get("web_identity_token_file"), profile.Get("role_arn"),
                               profile.Get("role_session_name")};
  // The order of the push_back calls is the order of precedence.
  std::vector<ProviderFunc> chain;
  chain.push_back([base](const Context&) {
    return StaticKeys(FirstSet(base.env, {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY"}),
                      FirstSet(base.env, {"AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY"}), Env(base.env, "AWS_SESSION_TOKEN"),
                      "environment", "EnvConfigCredentials");
  });
  chain.push_back([base, env_wi, profile_wi](const Context& ctx) -> Result<Credentials> {
    // The two sets are not mixed: a token file from the environment with role_arn only in the
    // profile fails for lack of a role.
    if (!env_wi.token_file.empty()) return AssumeRoleWithWebIdentity(base, env_wi, ctx);
    if (!profile_wi.token_file.empty()) return AssumeRoleWithWebIdentity(base, profile_wi, ctx);
    return ErrCredentialsNotConfigured();
  });
  chain.push_back([profile](const Context&) {
    return StaticKeys(profile.Get("aws_access_key_id"), profile.Get("aws_secret_access_key"),
                      profile.Get("aws_session_token"), "shared profile", "SharedConfigCredentials");
  });
  chain.push_back([base, opts](const Context& ctx) { return ContainerCredentials(base, opts, ctx); });
  chain.push_back([base](const Context& ctx) { return InstanceRoleCredentials(base, ctx); });
  return std::make_shared<CredentialsCache>(std::make_shared<ChainProvider>(std::move(chain)));
}

}  // namespace

Result<std::string> Config::Endpoint(std::string_view service) const {
  std::string upper(service);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The joined name is a temporary that lives until the end of this statement, which covers the
  // views FirstSet takes of it.
  std::string url = FirstSet(env, {"AWS_ENDPOINT_URL_" + upper, "AWS_ENDPOINT_URL"});
  if (url.empty()) {
    if (region.empty()) return Errorf("no region is set for the {} endpoint", service);
    url = fmt::format("https://{}.{}.amazonaws.com{}", service, region, region.rfind("cn-", 0) == 0 ? ".cn" : "");
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Fails on unreadable profile data, a missing named profile or a client that cannot be built, but
// not on absent credentials.
Result<Config> LoadDefaultConfig(LoadOptions opts) {
  Config cfg;
  cfg.env = opts.env ? opts.env : imds::ProcessEnvironment();
  cfg.retry = opts.retry;
  if (cfg.retry.max_attempts < 1) cfg.retry.max_attempts = 1;
  std::string profile_name = opts.profile.empty() ? FirstSet(cfg.env, {"AWS_PROFILE", "AWS_DEFAULT_PROFILE"}) : opts.profile;
  // Recorded before the default name is filled in, since only a profile that was asked for must
  // exist.
  const bool named = !profile_name.empty();
  if (!named) profile_name = "default";
  const std::string home = Env(cfg.env, "HOME");
  std::string config_file = Env(cfg.env, "AWS_CONFIG_FILE");
  if (config_file.empty() && !home.empty()) config_file = home + "/.aws/config";
  std::string credentials_file = Env(cfg.env, "AWS_SHARED_CREDENTIALS_FILE");
  if (credentials_file.empty() && !home.empty()) credentials_file = home + "/.aws/credentials";
  auto profile = LoadSharedProfile(config_file, credentials_file, profile_name);
  if (!profile.ok()) return profile.error();
  if (named && !profile->found) return Errorf("failed to get shared config profile, {}", profile_name);

  // The option wins over the environment, and the environment over the profile. The region may
  // stay empty; Endpoint then reports it unless an override is set.
  cfg.region = !opts.region.empty() ? opts.region : FirstSet(cfg.env, {"AWS_REGION", "AWS_DEFAULT_REGION"});
  if (cfg.region.empty()) cfg.region = profile->Get("region");

  cfg.http = opts.http;
  if (!cfg.http) {
    auto http = metadatahttp::NewClient(confighttp::NewDefaultClientConfig(), {}, kMaxAPIBodySize);
    if (!http.ok()) return http.error();
    cfg.http = *http;
  }
  imds::Options io;
  io.endpoint = opts.imds_endpoint;
  io.http = cfg.http;
  io.env = cfg.env;
  io.max_attempts = cfg.retry.max_attempts;
  io.max_backoff = cfg.retry.max_backoff;
  auto client = imds::Client::New(std::move(io));
  if (!client.ok()) return client.error();
  cfg.imds = *client;
  // Must follow the steps above: the chain copies cfg, so a client or region set later would not
  // reach the providers.
  cfg.credentials = NewDefaultChain(cfg, opts, *profile);
  return cfg;
}

}  // namespace kes::aws
