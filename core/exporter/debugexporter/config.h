// The configuration of the debug exporter.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/config/configoptional/optional.h"
#include "core/config/configtelemetry/level.h"
#include "core/confmap/confmap.h"
#include "core/exporter/exporterhelper/exporterhelper.h"

namespace kes::debugexporter {

// The verbosity: a level word (basic, normal, detailed; none decodes but is refused by
// validation), any letter case. Left out of a printed configuration while it is basic.
class VerbosityLevel : public configtelemetry::Level {
 public:
  constexpr VerbosityLevel() = default;
  constexpr VerbosityLevel(configtelemetry::Level l) : Level(l) {}  // NOLINT: a level is a verbosity
  bool IsZero() const { return *this == configtelemetry::LevelBasic; }
};

struct Config {
  VerbosityLevel Verbosity = configtelemetry::LevelBasic;
  // Entries with one message written per second before sampling starts, then every n-th.
  int SamplingInitial = 2;
  int SamplingThereafter = 1;
  // true: entries go through the collector's own logger; false: through the exporter's own.
  bool UseInternalLogger = true;
  // Destinations of the exporter's own logger; absent: standard output. Present counts even empty.
  std::optional<std::vector<std::string>> OutputPaths;
  // Off unless switched on; then the exporter helper's queue defaults.
  configoptional::Optional<exporterhelper::QueueBatchConfig> QueueConfig =
      configoptional::Default(exporterhelper::NewDefaultQueueConfig());

  template <class V>
  void Visit(V& v) {
    v("verbosity", Verbosity, confmap::kOmitEmpty);
    v("sampling_initial", SamplingInitial);
    v("sampling_thereafter", SamplingThereafter);
    v("use_internal_logger", UseInternalLogger);
    v("output_paths", OutputPaths);
    v("sending_queue", QueueConfig);
  }

  // verbosity level %q is not supported; output_paths is not supported when use_internal_logger
  // is true; output_paths must not be empty when use_internal_logger is false.
  Error Validate() const;
};

}  // namespace kes::debugexporter
