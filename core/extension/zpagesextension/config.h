// The configuration of the zPages extension: the HTTP server settings (their keys at the top level
// of the section) and the exported-variables page switch.
#pragma once

#include "core/base/error.h"
#include "core/config/confighttp/server.h"
#include "core/confmap/confmap.h"

namespace kes::zpagesextension {

struct ExpvarConfig {
  // Serve "/debug/expvarz".
  bool Enabled = false;

  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
  }
};

struct Config {
  confighttp::ServerConfig ServerConfig;
  ExpvarConfig Expvar;

  template <class V>
  void Visit(V& v) {
    v.Squash("serverconfig", ServerConfig);
    v("expvar", Expvar);
  }

  // The endpoint is required.
  Error Validate() const;
};

}  // namespace kes::zpagesextension
