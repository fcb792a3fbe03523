/*
 * Builds the User-Agent text from the build info and the platform, which the preprocessor fixes at
 * compile time; other systems or processors read "unknown".
 */
#include "core/exporter/exporterhelper/internal/user_agent.h"

#include <string_view>

namespace kes::exporterhelper::internal {
namespace {

constexpr std::string_view kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
    "unknown";
#endif

}  // namespace

std::string UserAgent(const component::BuildInfo& info) {
  std::string ua;
  // The 5 covers the fixed characters: two slashes, a space and two parentheses.
  ua.reserve(info.Description.size() + info.Version.size() + kOS.size() + kArch.size() + 5);
  ua.append(info.Description).append("/").append(info.Version).append(" (");
  ua.append(kOS).append("/").append(kArch).append(")");
  return ua;
}

}  // namespace kes::exporterhelper::internal
