// Test helpers of the filter processor: batches written as short texts, the batch rendered back as
// text, and a processor made through the factory with in-memory telemetry and an observed logger.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "collection/processor/filterprocessor/config.h"
#include "collection/processor/filterprocessor/factory.h"
#include "collection/processor/filterprocessor/internal/metadata/metadata.h"
#include "core/base/result.h"
#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/log/logger.h"
#include "core/log/observer.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "core/processor/processor.h"
#include "core/telemetryapi/inmemory.h"

namespace kes::filterprocessor::testutil {

// The default configuration with the YAML section decoded over it.
inline Result<Config> Decode(std::string_view yaml) {
  Config cfg = confmap::ConfigAs<Config>(*NewFactory()->CreateDefaultConfig());
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  if (Error err = confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg)) return err;
  return cfg;
}

// A batch as text: resources separated by " | ", each "<service>: " followed by its scopes
// separated by " / ", each scope a list of items separated by "," ("-" for none); an item may
// carry sub-items in braces (span events, data points). "a: x,y / - | b: " is two resources, the
// first with two scopes (the second empty), the second resource with no scope.
struct Item {
  std::string name;
  std::vector<std::string> subs;
  bool has_subs = false;
};
struct Scope {
  std::vector<Item> items;
};
struct Resource {
  std::string service;
  std::vector<Scope> scopes;
};
std::vector<Resource> ParseBatch(std::string_view text);

// Spans named by the items, span events by the sub-items (their names).
ptrace::Traces Traces(std::string_view text);
std::string Render(const ptrace::Traces& td);
// Gauges named by the items with one int point per sub-item (the point's attribute "p" holds the
// sub-item); an item without braces is a gauge with no points, "~name" an empty (kind-less)
// metric.
pmetric::Metrics Metrics(std::string_view text);
std::string Render(const pmetric::Metrics& md);
// Log records whose bodies are the items.
plog::Logs Logs(std::string_view text);
std::string Render(const plog::Logs& ld);
// Profiles whose original payload format is the item's name and that hold one sample per sub-item.
pprofile::Profiles Profiles(std::string_view text);
std::string Render(const pprofile::Profiles& pd);

// Telemetry and settings of one processor instance.
class Harness {
 public:
  explicit Harness(std::string name = "");

  processor::Settings& settings() { return settings_; }
  // The counter's value for this instance (attribute filter=<id>); 0 when nothing was recorded,
  // -1 when no point exists.
  int64_t Counter(std::string_view metric) const;
  // The entries with that message.
  std::vector<log::LoggedEntry> Logged(std::string_view message) const { return logs_->FilterMessage(message); }

 private:
  processor::Settings settings_;
  std::shared_ptr<telemetry::InMemoryMeterProvider> meters_;
  std::shared_ptr<log::ObservedLogs> logs_;
};

}  // namespace kes::filterprocessor::testutil
