// What is known about the client that sent a request, carried in the request's context.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/client/addr.h"
#include "core/client/metadata.h"

namespace kes::client {

// What a server-side authenticator established for a request. Authentication components
// implement it; this package only carries it.
class AuthData {
 public:
  virtual ~AuthData() = default;
  // The attribute's value: a std::string for a text, a pcommon::Value (a view valid while this
  // AuthData lives) for anything else; nullopt when the attribute is unknown.
  virtual std::optional<std::any> GetAttribute(std::string_view name) const = 0;
  // The names GetAttribute can answer.
  virtual std::vector<std::string> GetAttributeNames() const = 0;
};

// The client of one request. Every field may be empty; the whole record is read-only once made.
struct Info {
  // The peer's address as the transport saw it, or null.
  std::shared_ptr<const client::Addr> Addr;
  // What authentication established, or null.
  std::shared_ptr<const AuthData> Auth;
  client::Metadata Metadata;
};

// A context derived from ctx that carries info; it hides any Info of ctx for the derived context
// and its descendants only.
Context NewContext(const Context& ctx, Info info);

// The Info stored by the nearest NewContext, or an empty Info when there is none.
Info FromContext(const Context& ctx);

}  // namespace kes::client
