#pragma once

// The operating system and processor architecture this binary was built for, in the short forms
// the collector reports (build information, user agents): "linux", "amd64", ...
#include <string_view>

namespace kes::platform {

inline constexpr std::string_view kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(_WIN32)
    "windows";
#else
    "unknown";
#endif

inline constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

}  // namespace kes::platform
