/*
 * Turns option lists into scope and instrument settings, checks instrument names, and supplies a
 * meter provider that records nothing. Each option wraps a small function that edits a config, and
 * the two config builders apply them in order to a default one. The no-op provider hands out real,
 * non-null instruments, so instrumented code can run unchanged when metrics are off. It keeps no
 * measurements, options or callbacks.
 */
#include "core/telemetryapi/metric.h"

#include "core/base/text.h"

namespace kes::telemetry {

// The option owns its string and copies it into the config instead of moving it out, so the same
// option can be applied more than once.
ScopeOption WithInstrumentationVersion(std::string version) {
  return ScopeOption([v = std::move(version)](ScopeConfig& c) { c.version = v; });
}
ScopeOption WithSchemaURL(std::string url) {
  return ScopeOption([u = std::move(url)](ScopeConfig& c) { c.schema_url = u; });
}
// Replaces the whole set and doesn't merge: an option with a=1 followed by one with b=2 leaves
// only b=2.
ScopeOption WithInstrumentationAttributes(attribute::Set attrs) {
  return ScopeOption([a = std::move(attrs)](ScopeConfig& c) { c.attributes = a; });
}
// Builds the set once, when the option is made, and leaves the rest to the overload above.
ScopeOption WithInstrumentationAttributes(std::vector<attribute::KeyValue> attrs) {
  return WithInstrumentationAttributes(attribute::NewSet(std::move(attrs)));
}
// Options run in list order, so the last one to set a field wins: versions 1 and then 2 give 2.
// Without options the defaults stay.
ScopeConfig NewScopeConfig(const std::vector<ScopeOption>& opts) {
  ScopeConfig c;
  for (const auto& o : opts) o.Apply(c);
  return c;
}

InstrumentOption WithDescription(std::string description) {
  return InstrumentOption([d = std::move(description)](InstrumentConfig& c) { c.description = d; });
}
InstrumentOption WithUnit(std::string unit) {
  return InstrumentOption([u = std::move(unit)](InstrumentConfig& c) { c.unit = u; });
}
// The flag tells an empty list from no list at all. In the in-memory provider an empty list gives
// a single bucket for all values, while a missing option gives the default boundaries. Bounds
// should be ascending, as bucket lookup there is a binary search.
InstrumentOption WithExplicitBucketBoundaries(std::vector<double> bounds) {
  return InstrumentOption([b = std::move(bounds)](InstrumentConfig& c) {
    c.bucket_boundaries = b;
    c.has_bucket_boundaries = true;
  });
}
// Appends where the other options overwrite, so an instrument can have several callbacks, and they
// run in the order given.
InstrumentOption WithInt64Callback(Int64Callback cb) {
  return InstrumentOption([cb = std::move(cb)](InstrumentConfig& c) { c.int64_callbacks.push_back(cb); });
}
// Kept in a list apart from the integer callbacks, because the two take different observer types.
InstrumentOption WithFloat64Callback(Float64Callback cb) {
  return InstrumentOption([cb = std::move(cb)](InstrumentConfig& c) { c.float64_callbacks.push_back(cb); });
}
// Applies options like NewScopeConfig. The in-memory meter also calls this for a repeated request,
// to pick out the callbacks to add to the existing instrument.
InstrumentConfig NewInstrumentConfig(const std::vector<InstrumentOption>& opts) {
  InstrumentConfig c;
  for (const auto& o : opts) o.Apply(c);
  return c;
}

// Reports the first rule that is broken, or an empty Error if the name is fine. For example,
// http.server/duration passes, 2xx fails on its first character and "a b" fails on the space.
Error ValidateInstrumentName(std::string_view name) {
  // Compares plain ASCII ranges, so the result doesn't depend on the locale and bytes of non-ASCII
  // letters are refused.
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Must come before the first-letter check, which reads name[0].
  if (name.empty()) return NewError("instrument name must not be empty");
  // Counts bytes: 255 are accepted and 256 are refused.
  if (name.size() > 255) return Errorf("instrument name {} is longer than 255 characters", text::Quote(name));
  if (!is_alpha(name[0])) return Errorf("instrument name {} must start with a letter", text::Quote(name));
  for (char c : name) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.' && c != '-' && c != '/') {
      return Errorf("invalid character(s) in instrument name {}", text::Quote(name));
    }
  }
  return Error();
}

namespace {


// The no-op instruments drop each value and report themselves as not enabled, so a caller that
// asks first can skip the work of preparing a measurement.
class NoopInt64Counter final : public Int64Counter {
 public:
  void Add(const Context&, int64_t, const attribute::Set&) override {}
  bool Enabled(const Context&) const override { return false; }
};
class NoopFloat64Counter final : public Float64Counter {
 public:
  void Add(const Context&, double, const attribute::Set&) override {}
  bool Enabled(const Context&) const override { return false; }
};
class NoopInt64UpDownCounter final : public Int64UpDownCounter {
 public:
  void Add(const Context&, int64_t, const attribute::Set&) override {}
  bool Enabled(const Context&) const override { return false; }
};
class NoopFloat64UpDownCounter final : public Float64UpDownCounter {
 public:
  void Add(const Context&, double, const attribute::Set&) override {}
  bool Enabled(const Context&) const override { return false; }
};
class NoopInt64Histogram final : public Int64Histogram {
 public:
  void Record(const Context&, int64_t, const attribute::Set&) override {}
  bool Enabled(const Context&) const override { return false; }
};
class NoopFloat64Histogram final : public Float64Histogram {
 public:
  void Record(const Context&, double, const attribute::Set&) override {}
  bool Enabled(const Context&) const override { return false; }
};
class NoopInt64Gauge final : public Int64Gauge {
 public:
  void Record(const Context&, int64_t, const attribute::Set&) override {}
  bool Enabled(const Context&) const override { return false; }
};
class NoopFloat64Gauge final : public Float64Gauge {
 public:
  void Record(const Context&, double, const attribute::Set&) override {}
  bool Enabled(const Context&) const override { return false; }
};

// Nothing was registered, so there is nothing to undo and Unregister succeeds however often it is
// called.
class NoopRegistration final : public Registration {
 public:
  Error Unregister() override { return Error(); }
};

// Ignores names and options alike. Names are not validated here, so one that the in-memory meter
// refuses still yields an instrument.
class NoopMeter final : public Meter {
 public:
  // The pointer is first converted to the interface type, which is what the result carries.
  InstrumentResult<telemetry::Int64Counter> Int64Counter(std::string_view, const InstrumentOptions&) override {
    return std::shared_ptr<telemetry::Int64Counter>(std::make_shared<NoopInt64Counter>());
  }
  InstrumentResult<telemetry::Float64Counter> Float64Counter(std::string_view, const InstrumentOptions&) override {
    return std::shared_ptr<telemetry::Float64Counter>(std::make_shared<NoopFloat64Counter>());
  }
  InstrumentResult<telemetry::Int64UpDownCounter> Int64UpDownCounter(std::string_view, const InstrumentOptions&) override {
    return std::shared_ptr<telemetry::Int64UpDownCounter>(std::make_shared<NoopInt64UpDownCounter>());
  }
  InstrumentResult<telemetry::Float64UpDownCounter> Float64UpDownCounter(std::string_view,
                                                                         const InstrumentOptions&) override {
    return std::shared_ptr<telemetry::Float64UpDownCounter>(std::make_shared<NoopFloat64UpDownCounter>());
  }
  InstrumentResult<telemetry::Int64Histogram> Int64Histogram(std::string_view, const InstrumentOptions&) override {
    return std::shared_ptr<telemetry::Int64Histogram>(std::make_shared<NoopInt64Histogram>());
  }
  InstrumentResult<telemetry::Float64Histogram> Float64Histogram(std::string_view, const InstrumentOptions&) override {
    return std::shared_ptr<telemetry::Float64Histogram>(std::make_shared<NoopFloat64Histogram>());
  }
  InstrumentResult<telemetry::Int64Gauge> Int64Gauge(std::string_view, const InstrumentOptions&) override {
    return std::shared_ptr<telemetry::Int64Gauge>(std::make_shared<NoopInt64Gauge>());
  }
  InstrumentResult<telemetry::Float64Gauge> Float64Gauge(std::string_view, const InstrumentOptions&) override {
    return std::shared_ptr<telemetry::Float64Gauge>(std::make_shared<NoopFloat64Gauge>());
  }
  // The API's observable types can be created directly, so no no-op subclasses are needed for
  // them. Callbacks passed as options are dropped with the rest.
  InstrumentResult<telemetry::Int64ObservableCounter> Int64ObservableCounter(std::string_view,
                                                                             const InstrumentOptions&) override {
    return std::make_shared<telemetry::Int64ObservableCounter>();
  }
  InstrumentResult<telemetry::Int64ObservableUpDownCounter> Int64ObservableUpDownCounter(
      std::string_view, const InstrumentOptions&) override {
    return std::make_shared<telemetry::Int64ObservableUpDownCounter>();
  }
  InstrumentResult<telemetry::Int64ObservableGauge> Int64ObservableGauge(std::string_view,
                                                                         const InstrumentOptions&) override {
    return std::make_shared<telemetry::Int64ObservableGauge>();
  }
  InstrumentResult<telemetry::Float64ObservableCounter> Float64ObservableCounter(std::string_view,
                                                                                 const InstrumentOptions&) override {
    return std::make_shared<telemetry::Float64ObservableCounter>();
  }
  InstrumentResult<telemetry::Float64ObservableUpDownCounter> Float64ObservableUpDownCounter(
      std::string_view, const InstrumentOptions&) override {
    return std::make_shared<telemetry::Float64ObservableUpDownCounter>();
  }
  InstrumentResult<telemetry::Float64ObservableGauge> Float64ObservableGauge(std::string_view,
                                                                             const InstrumentOptions&) override {
    return std::make_shared<telemetry::Float64ObservableGauge>();
  }
  // The callback is discarded and never run. An empty callback or an instrument of another
  // provider, both errors in the in-memory meter, is accepted here.
  Result<std::shared_ptr<Registration>> RegisterCallback(Callback, std::vector<std::shared_ptr<Observable>>) override {
    return std::shared_ptr<Registration>(std::make_shared<NoopRegistration>());
  }
};

// Hands the same meter to every caller, whatever the name or options. That works because the meter
// has no state in which callers could differ.
class NoopMeterProvider final : public MeterProvider {
 public:
  std::shared_ptr<telemetry::Meter> Meter(std::string_view, const std::vector<MeterOption>&) override { return meter_; }

 private:
  std::shared_ptr<telemetry::Meter> meter_ = std::make_shared<NoopMeter>();
};

}  // namespace

std::shared_ptr<MeterProvider> NewNoopMeterProvider() { return std::make_shared<NoopMeterProvider>(); }

}  // namespace kes::telemetry
