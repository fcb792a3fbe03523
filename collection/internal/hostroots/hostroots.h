// Host root paths: when the collector runs in a container and watches the host, the host's file
// system is mounted under a root path (/hostfs). The host-statistics readers find the process
// table, system files and device files through six variables (HOST_PROC, HOST_SYS, HOST_ETC,
// HOST_VAR, HOST_RUN, HOST_DEV); this package derives them from a root path, keeps all components
// on one root path, and resolves a variable for one call.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace kes::hostroots {

// Variable name -> path.
using EnvMap = std::map<std::string, std::string, std::less<>>;

// "" and "/" are always accepted. Otherwise the first valid root path given is remembered for
// the life of the process and any other fails: "inconsistent root_path configuration detected
// among components: `<remembered>` != `<given>`"; a path that cannot be inspected fails with
// "invalid root_path: <reason>" and is not remembered. Runs on the configuration thread (no lock).
Error ValidateRootPath(std::string_view root_path);

// For each variable the process environment does not set: the root path joined with its default
// location (/hostfs -> HOST_PROC=/hostfs/proc, ...). Empty for "" and "/".
EnvMap SetHostRootEnvVars(std::string_view root_path);

// A context whose calls use env instead of the process environment.
Context WithEnvMap(const Context& ctx, EnvMap env);

// The variable from the context's map, else the process environment, else default_value, joined
// with the parts as file paths join.
std::string GetEnvWithContext(const Context& ctx, std::string_view key, std::string_view default_value,
                              const std::vector<std::string>& parts = {});

// Forgets the remembered root path (tests only).
void ResetRootPathForTesting();

}  // namespace kes::hostroots
