// The optional contracts through which the collector talks to extensions: told the configuration,
// told when pipelines are ready, asked for the extensions they depend on.
#pragma once

#include <optional>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/component/component.h"
#include "core/confmap/conf.h"

namespace kes::extensioncapabilities {

// The configuration the collector runs with, as written back from its decoded records
// (effective) and as its sources gave it before references were expanded (unexpanded). Never
// changes; every read hands out a fresh deep copy, so it may be shared among threads.
class ConfigSnapshot {
 public:
  std::optional<confmap::Conf> Effective() const;
  std::optional<confmap::Conf> Unexpanded() const;

 private:
  friend ConfigSnapshot NewConfigSnapshot(const std::optional<confmap::Conf>&, const std::optional<confmap::Conf>&);
  ConfigSnapshot() = default;
  std::optional<confmap::Conf> effective_;
  std::optional<confmap::Conf> unexpanded_;
};

// Keeps a deep copy of each tree that is present.
ConfigSnapshot NewConfigSnapshot(const std::optional<confmap::Conf>& effective,
                                 const std::optional<confmap::Conf>& unexpanded);

// Told the effective configuration once the collector has started.
class ConfigWatcher {
 public:
  virtual ~ConfigWatcher() = default;
  virtual Error NotifyConfig(const Context& ctx, const confmap::Conf& conf) = 0;
};

// Told both forms; an extension that is also a ConfigWatcher is told only through this one.
class ConfigSnapshotWatcher {
 public:
  virtual ~ConfigSnapshotWatcher() = default;
  virtual Error NotifyConfigSnapshot(const Context& ctx, const ConfigSnapshot& snapshot) = 0;
};

// Told when all pipelines have started (Ready) and before they stop (NotReady).
class PipelineWatcher {
 public:
  virtual ~PipelineWatcher() = default;
  virtual Error NotReady() = 0;
  virtual Error Ready() = 0;
};

// Names the extensions that must start before it and stop after it (it is an extension, so it is
// a component too).
class Dependent {
 public:
  virtual ~Dependent() = default;
  virtual std::vector<component::ID> Dependencies() const = 0;
};

}  // namespace kes::extensioncapabilities
