// The key-value storage contract that storage extensions offer to components that keep state
// across restarts, with its batch operations and a no-op client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/extension/extension.h"

namespace kes::storage {

// Stored values are byte strings.
using Bytes = std::string;

enum class OpType : int32_t { Get = 0, Set = 1, Delete = 2 };

// One step of a batch. For a get, the store fills Value in (no value when the key is absent).
struct Operation {
  std::string Key;
  std::optional<Bytes> Value;
  OpType Type = OpType::Get;
};

Operation SetOperation(std::string key, Bytes value);
Operation GetOperation(std::string key);
Operation DeleteOperation(std::string key);

// "skip everything and stop the walk": returned by a walk callback, it ends the walk early without
// failing it (the callback's operations still count).
const Error& ErrSkipAll();

// What a walk callback gives back for one entry: operations to apply once the walk is over, and
// success, ErrSkipAll or a failure (which ends the walk and undoes it).
struct WalkStep {
  std::vector<Operation> ops;
  Error err;
};
// Called per entry of a walk with the key and the stored bytes, which belong to the store and are
// valid during the call only.
using WalkFunc = std::function<WalkStep(std::string_view key, std::string_view value)>;

// A client of one component's store. Whether it may be used from several threads at once is the
// storage extension's to say; the meaning of a missing key and the atomicity of Batch too.
class Client {
 public:
  virtual ~Client() = default;
  // Carries out the operations in order; afterwards every get holds what the store held.
  virtual Error Batch(const Context& ctx, std::span<Operation> ops) = 0;
  // Ends the client; it is not used afterwards.
  virtual Error Close(const Context& ctx) = 0;
  virtual Error Delete(const Context& ctx, std::string_view key) = 0;
  // The stored value, or no value.
  virtual Result<std::optional<Bytes>> Get(const Context& ctx, std::string_view key) = 0;
  virtual Error Set(const Context& ctx, std::string_view key, Bytes value) = 0;
};

// What a storage extension offers: a client per component (kind and ID) and name (several stores
// of one component; may be empty).
class Extension : public extension::Extension {
 public:
  virtual Result<std::shared_ptr<Client>> GetClient(const Context& ctx, component::Kind kind, const component::ID& id,
                                                    std::string_view name) = 0;
};

// The shared client for components without storage: gets find nothing, everything else succeeds.
std::shared_ptr<Client> NewNopClient();

}  // namespace kes::storage
