// What every component's telemetry builder does the same way: it takes the meter of its scope,
// creates its instruments keeping the meter's refusals, and registers the callbacks of its
// asynchronous instruments until it is shut down. A component's builder derives from Builder and
// keeps its own instruments, names, units and texts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/component/telemetry.h"
#include "core/telemetryapi/metric.h"

namespace kes::componenttelemetry {

class Builder {
 public:
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // A component's builder B: the options applied in order, then the meter of scope taken from
  // the settings' meter provider (without one nothing is recorded). B creates its instruments next.
  template <class B>
  static std::shared_ptr<B> New(const component::TelemetrySettings& settings, std::string_view scope,
                                const std::vector<std::function<void(B&)>>& options) {
    auto tb = std::make_shared<B>();
    for (const auto& o : options) o(*tb);
    tb->InitMeter(settings, scope);
    return tb;
  }

 protected:
  Builder() = default;
  ~Builder() = default;

  // Takes the meter of scope from the settings' meter provider; without a provider nothing is
  // recorded.
  void InitMeter(const component::TelemetrySettings& settings, std::string_view scope);
  telemetry::Meter& meter() const { return *meter_; }

  // The instrument of a creation; a refusal is kept for CreationErrors and gives null.
  template <class T>
  std::shared_ptr<T> Keep(telemetry::InstrumentResult<T> r) {
    if (!r.ok()) {
      creation_errors_.push_back(r.error());
      return nullptr;
    }
    return std::move(r).value();
  }
  // The refusals of the creations, one per line in creation order; empty when there were none.
  Error CreationErrors() const { return Join(creation_errors_, "\n"); }

  // Registers cb to observe inst (not null) at every collection until UnregisterAll. The callback
  // holds its instrument (the meter keeps callbacks beyond the builder's life) and its own error
  // never reaches the meter. Returns the meter's refusal. Safe for concurrent use.
  Error RegisterInt64(std::shared_ptr<telemetry::Int64Observable> inst, telemetry::Int64Callback cb);
  Error RegisterFloat64(std::shared_ptr<telemetry::Float64Observable> inst, telemetry::Float64Callback cb);

  // Ends every registration; gives their errors, one per line. Safe for concurrent use.
  Error UnregisterAll();
  size_t RegistrationCount() const;

 private:
  Error Add(telemetry::Callback cb, std::shared_ptr<telemetry::Observable> inst);

  std::shared_ptr<telemetry::Meter> meter_;
  std::vector<Error> creation_errors_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<telemetry::Registration>> registrations_;
};

}  // namespace kes::componenttelemetry
