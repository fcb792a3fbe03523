// The metrics API of the collector's own telemetry. Components ask a MeterProvider for a Meter by
// scope name and create instruments on it. Implementations: the no-op provider here, the
// in-memory provider for tests (inmemory.h) and the service's SDK, which plugs in behind these
// interfaces. Every instrument and provider is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/telemetryapi/attribute.h"
#include "core/telemetryapi/scope.h"

namespace kes::telemetry {

class Int64Observer {
 public:
  virtual ~Int64Observer() = default;
  virtual void Observe(int64_t v, const attribute::Set& attrs = attribute::EmptySet()) = 0;
};

class Float64Observer {
 public:
  virtual ~Float64Observer() = default;
  virtual void Observe(double v, const attribute::Set& attrs = attribute::EmptySet()) = 0;
};

// The callback of one asynchronous instrument, run at every collection.
using Int64Callback = std::function<Error(const Context&, Int64Observer&)>;
using Float64Callback = std::function<Error(const Context&, Float64Observer&)>;

struct InstrumentConfig {
  std::string description;
  std::string unit;
  // Histogram bucket boundaries, when given.
  std::vector<double> bucket_boundaries;
  bool has_bucket_boundaries = false;
  std::vector<Int64Callback> int64_callbacks;
  std::vector<Float64Callback> float64_callbacks;
};

class InstrumentOption {
 public:
  explicit InstrumentOption(std::function<void(InstrumentConfig&)> fn) : fn_(std::move(fn)) {}
  void Apply(InstrumentConfig& c) const { fn_(c); }

 private:
  std::function<void(InstrumentConfig&)> fn_;
};

InstrumentOption WithDescription(std::string description);
InstrumentOption WithUnit(std::string unit);
InstrumentOption WithExplicitBucketBoundaries(std::vector<double> bounds);
InstrumentOption WithInt64Callback(Int64Callback cb);
InstrumentOption WithFloat64Callback(Float64Callback cb);
InstrumentConfig NewInstrumentConfig(const std::vector<InstrumentOption>& opts);

// Synchronous instruments. Enabled tells whether a measurement would be recorded at all, so that
// callers can skip computing it.
class Int64Counter {
 public:
  virtual ~Int64Counter() = default;
  virtual void Add(const Context& ctx, int64_t incr, const attribute::Set& attrs = attribute::EmptySet()) = 0;
  virtual bool Enabled(const Context& ctx) const = 0;
};

class Float64Counter {
 public:
  virtual ~Float64Counter() = default;
  virtual void Add(const Context& ctx, double incr, const attribute::Set& attrs = attribute::EmptySet()) = 0;
  virtual bool Enabled(const Context& ctx) const = 0;
};

class Int64UpDownCounter {
 public:
  virtual ~Int64UpDownCounter() = default;
  virtual void Add(const Context& ctx, int64_t incr, const attribute::Set& attrs = attribute::EmptySet()) = 0;
  virtual bool Enabled(const Context& ctx) const = 0;
};

class Float64UpDownCounter {
 public:
  virtual ~Float64UpDownCounter() = default;
  virtual void Add(const Context& ctx, double incr, const attribute::Set& attrs = attribute::EmptySet()) = 0;
  virtual bool Enabled(const Context& ctx) const = 0;
};

class Int64Histogram {
 public:
  virtual ~Int64Histogram() = default;
  virtual void Record(const Context& ctx, int64_t v, const attribute::Set& attrs = attribute::EmptySet()) = 0;
  virtual bool Enabled(const Context& ctx) const = 0;
};

class Float64Histogram {
 public:
  virtual ~Float64Histogram() = default;
  virtual void Record(const Context& ctx, double v, const attribute::Set& attrs = attribute::EmptySet()) = 0;
  virtual bool Enabled(const Context& ctx) const = 0;
};

class Int64Gauge {
 public:
  virtual ~Int64Gauge() = default;
  virtual void Record(const Context& ctx, int64_t v, const attribute::Set& attrs = attribute::EmptySet()) = 0;
  virtual bool Enabled(const Context& ctx) const = 0;
};

class Float64Gauge {
 public:
  virtual ~Float64Gauge() = default;
  virtual void Record(const Context& ctx, double v, const attribute::Set& attrs = attribute::EmptySet()) = 0;
  virtual bool Enabled(const Context& ctx) const = 0;
};

// Asynchronous instruments: their values come from callbacks, given as instrument options or
// registered on the meter.
class Observable {
 public:
  virtual ~Observable() = default;
};
class Int64Observable : public Observable {};
class Float64Observable : public Observable {};
class Int64ObservableCounter : public Int64Observable {};
class Int64ObservableUpDownCounter : public Int64Observable {};
class Int64ObservableGauge : public Int64Observable {};
class Float64ObservableCounter : public Float64Observable {};
class Float64ObservableUpDownCounter : public Float64Observable {};
class Float64ObservableGauge : public Float64Observable {};

// What a registered callback reports through: values of the instruments it was registered for.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void ObserveInt64(const Int64Observable& inst, int64_t v, const attribute::Set& attrs = attribute::EmptySet()) = 0;
  virtual void ObserveFloat64(const Float64Observable& inst, double v,
                              const attribute::Set& attrs = attribute::EmptySet()) = 0;
};

using Callback = std::function<Error(const Context&, Observer&)>;

// A registered callback; Unregister stops it from being called (idempotent).
class Registration {
 public:
  virtual ~Registration() = default;
  virtual Error Unregister() = 0;
};

template <class T>
using InstrumentResult = Result<std::shared_ptr<T>>;
using InstrumentOptions = std::vector<InstrumentOption>;

class Meter {
 public:
  virtual ~Meter() = default;
  virtual InstrumentResult<telemetry::Int64Counter> Int64Counter(std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual InstrumentResult<telemetry::Float64Counter> Float64Counter(std::string_view name,
                                                                     const InstrumentOptions& opts = {}) = 0;
  virtual InstrumentResult<telemetry::Int64UpDownCounter> Int64UpDownCounter(std::string_view name,
                                                                             const InstrumentOptions& opts = {}) = 0;
  virtual InstrumentResult<telemetry::Float64UpDownCounter> Float64UpDownCounter(std::string_view name,
                                                                                 const InstrumentOptions& opts = {}) = 0;
  virtual InstrumentResult<telemetry::Int64Histogram> Int64Histogram(std::string_view name,
                                                                     const InstrumentOptions& opts = {}) = 0;
  virtual InstrumentResult<telemetry::Float64Histogram> Float64Histogram(std::string_view name,
                                                                         const InstrumentOptions& opts = {}) = 0;
  virtual InstrumentResult<telemetry::Int64Gauge> Int64Gauge(std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual InstrumentResult<telemetry::Float64Gauge> Float64Gauge(std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual InstrumentResult<telemetry::Int64ObservableCounter> Int64ObservableCounter(
      std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual InstrumentResult<telemetry::Int64ObservableUpDownCounter> Int64ObservableUpDownCounter(
      std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual InstrumentResult<telemetry::Int64ObservableGauge> Int64ObservableGauge(std::string_view name,
                                                                                 const InstrumentOptions& opts = {}) = 0;
  virtual InstrumentResult<telemetry::Float64ObservableCounter> Float64ObservableCounter(
      std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual InstrumentResult<telemetry::Float64ObservableUpDownCounter> Float64ObservableUpDownCounter(
      std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual InstrumentResult<telemetry::Float64ObservableGauge> Float64ObservableGauge(
      std::string_view name, const InstrumentOptions& opts = {}) = 0;
  // Registers a callback that observes the given instruments at every collection.
  virtual Result<std::shared_ptr<telemetry::Registration>> RegisterCallback(
      Callback cb, std::vector<std::shared_ptr<Observable>> instruments) = 0;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual std::shared_ptr<telemetry::Meter> Meter(std::string_view name, const std::vector<MeterOption>& opts = {}) = 0;
};

// A provider whose meters record nothing; their instruments report Enabled false.
std::shared_ptr<MeterProvider> NewNoopMeterProvider();

// The instrument name rule: a letter, then up to 254 letters, digits, '_', '.', '-' or '/'.
Error ValidateInstrumentName(std::string_view name);

}  // namespace kes::telemetry
