/*
 * Checks a root path, turns it into a map of variables, and looks a variable up through a chain of
 * sources. The map from SetHostRootEnvVars reaches GetEnvWithContext through WithEnvMap, under a
 * context key private to these functions. The remembered root path stands apart from that chain:
 * SetHostRootEnvVars neither validates its argument nor consults it.
 */
#include "collection/internal/hostroots/hostroots.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kes::hostroots {
namespace {

const ContextKey<EnvMap> kEnvKey;

// Returned by reference because validation and the test reset write through it.
std::string& RememberedRootPath() {
  static std::string path;
  return path;
}

constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
    {"HOST_PROC", "/proc"}, {"HOST_SYS", "/sys"}, {"HOST_ETC", "/etc"},
    {"HOST_VAR", "/var"},   {"HOST_RUN", "/run"}, {"HOST_DEV", "/dev"},
};

std::string Getenv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v != nullptr ? v : "";
}

// Joins and cleans as file paths join: empty elements are skipped, the result is lexically cleaned.
std::string JoinPath(const std::vector<std::string_view>& elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  // Normalizing keeps a trailing slash, so "/hostfs/" would otherwise stay as it is; a lone "/" is
  // kept.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

}  // namespace

Error ValidateRootPath(std::string_view root_path) {
  if (root_path.empty() || root_path == "/") return Error();
  std::string& remembered = RememberedRootPath();
  // Compared as text: "/hostfs" and "/hostfs/" count as different roots.
  if (!remembered.empty() && remembered != root_path) {
    return Errorf("inconsistent root_path configuration detected among components: `{}` != `{}`", remembered, root_path);
  }
  // Checked before it is remembered: a path that does not exist must not lock out a later,
  // corrected configuration.
  const std::string path(root_path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("invalid root_path: stat {}: {}", path, std::strerror(errno));
  }
  remembered = path;
  return Error();
}

EnvMap SetHostRootEnvVars(std::string_view root_path) {
  EnvMap env;
  if (root_path.empty() || root_path == "/") return env;
  for (const auto& [name, location] : kDefaults) {
    // Getenv gives "" for unset and for empty, so a variable set to nothing still gets an entry.
    if (!Getenv(name).empty()) continue;
    env.emplace(std::string(name), JoinPath({root_path, location}));
  }
  return env;
}

Context WithEnvMap(const Context& ctx, EnvMap env) { return ctx.WithValue(kEnvKey, std::move(env)); }

std::string GetEnvWithContext(const Context& ctx, std::string_view key, std::string_view default_value,
                              const std::vector<std::string>& parts) {
  std::string value;
  if (const EnvMap* env = ctx.Value(kEnvKey)) {
    if (auto it = env->find(key); it != env->end()) value = it->second;
  }
  if (value.empty()) value = Getenv(key);
  if (value.empty()) value = std::string(default_value);
  // Without parts the value is returned as found, not cleaned.
  if (parts.empty()) return value;
  std::vector<std::string_view> elems{value};
  for (const auto& p : parts) elems.emplace_back(p);
  return JoinPath(elems);
}

void ResetRootPathForTesting() { RememberedRootPath().clear(); }

}  // namespace kes::hostroots
