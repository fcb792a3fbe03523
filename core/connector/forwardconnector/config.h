// The configuration of the forward connector: it has no keys.
#pragma once

namespace kes::forwardconnector {

struct Config {
  template <class V>
  void Visit(V&) {}
};

}  // namespace kes::forwardconnector
