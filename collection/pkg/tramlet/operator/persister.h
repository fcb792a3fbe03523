// Persister: where an operator keeps its state (a storage client without Close), and the scoped
// persister through which every key an operator uses becomes "<scope>.<key>".
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/extension/xextension/storage/storage.h"

namespace kes::tramlet::operators {

class Persister {
 public:
  virtual ~Persister() = default;
  virtual Error Batch(const Context& ctx, std::span<storage::Operation> ops) = 0;
  virtual Error Delete(const Context& ctx, std::string_view key) = 0;
  virtual Result<std::optional<storage::Bytes>> Get(const Context& ctx, std::string_view key) = 0;
  virtual Error Set(const Context& ctx, std::string_view key, storage::Bytes value) = 0;
};

// A persister over a storage client (the client stays the caller's to close).
std::shared_ptr<Persister> NewClientPersister(std::shared_ptr<storage::Client> client);

// Keys are not escaped: scope "a.b" with key "c" and scope "a" with key "b.c" are one stored key.
std::shared_ptr<Persister> NewScopedPersister(std::string scope, std::shared_ptr<Persister> p);

}  // namespace kes::tramlet::operators
