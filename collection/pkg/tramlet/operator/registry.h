// The registry of operator types: type name -> constructor of a builder holding that type's
// defaults. One process-wide registry, filled by the operator packages at start-up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "collection/pkg/tramlet/operator/operator.h"

namespace kes::tramlet::operators {

using BuilderFactory = std::function<std::unique_ptr<Builder>()>;

class Registry {
 public:
  // Registering a name again replaces the earlier constructor.
  void Register(std::string type, BuilderFactory factory);
  // The constructor of the type, or null.
  BuilderFactory Lookup(std::string_view type) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, BuilderFactory, std::less<>> factories_;
};

std::unique_ptr<Registry> NewRegistry();
// The process-wide registry.
Registry& DefaultRegistry();
// Adds a type to the process-wide registry.
void Register(std::string type, BuilderFactory factory);

}  // namespace kes::tramlet::operators
