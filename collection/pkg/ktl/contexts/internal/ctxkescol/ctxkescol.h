// The collector context's paths: the request that carried the telemetry, read from the request
// Context handed to every getter (never from the transform context record). Every path is
// read-only: a write fails when it runs with "\"<path>\" is read-only and cannot be modified".
//   client.addr                          the caller's address as text; nil when unknown
//   client.auth.attributes[<key>]...     what the server authenticator established (a new Map)
//   client.metadata[<key>][<index>]      the client metadata, keys sorted (a new Map of Slices)
//   grpc.metadata[<key>][<index>]        the incoming gRPC metadata, keys sorted; empty outside
//                                        a gRPC call
// Every context offers them after `kescol.`. With the feature gate
// ktl.contexts.enableKesColContext off no such path parses, in any context.
#pragma once

#include <string_view>

#include "collection/pkg/ktl/ktl.h"

namespace kes::ctxkescol {

inline constexpr std::string_view kName = "kescol";
// Where the collector context's paths are listed (printed in path errors).
inline constexpr std::string_view kPathReference = "collection/pkg/ktl/contexts/internal/ctxkescol/ctxkescol.h";

// The paths for any transform context, compiled once.
Result<ktl::dyn::GetSetterPtr> ParsePath(ktl::Path& path);

// The getter-setter of a path after `kescol.` for the transform context K.
template <class K>
Result<ktl::GetSetter<K>> PathGetSetter(ktl::Path& path) {
  auto gs = ParsePath(path);
  if (!gs.ok()) return gs.error();
  return ktl::GetSetter<K>(std::move(*gs));
}

}  // namespace kes::ctxkescol
