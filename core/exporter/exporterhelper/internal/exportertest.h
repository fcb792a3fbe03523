// For the exporter helper's tests: exporter settings whose logger is observed, and an empty
// component configuration.
#pragma once

#include <memory>
#include <string_view>

#include "core/component/component.h"
#include "core/confmap/confmap.h"
#include "core/exporter/exporter.h"
#include "core/log/observer.h"

namespace kes::exporterhelper::exportertest {

struct EmptyConfig {
  template <class V>
  void Visit(V&) {}
};

inline component::ConfigPtr Cfg() { return confmap::NewConfig(EmptyConfig{}); }

// Settings of an exporter with the given id whose logger records every entry in logs.
struct Fixture {
  std::shared_ptr<log::ObservedLogs> logs;
  exporter::Settings set;
  explicit Fixture(std::string_view id = "test") {
    auto [core, l] = log::NewObserver(log::Level::kDebug);
    logs = l;
    set.ID = component::MustNewID(id);
    set.Logger = log::Logger(core);
  }
};

}  // namespace kes::exporterhelper::exportertest
