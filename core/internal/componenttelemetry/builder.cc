/*
 * Turns table text into instrument options, picks the meter and keeps callback registrations until
 * Shutdown. A typed callback goes through Register, which wraps it in the meter's untyped form,
 * then through Add, which registers it and stores the handle under mu_. InitMeter has to run
 * before the first registration, because Add dereferences meter_ without a test.
 */
#include "core/internal/componenttelemetry/builder.h"

#include <string>

namespace kes::componenttelemetry {
namespace {

// What a callback observes, recorded for its one instrument.
class Int64InstrumentObserver final : public telemetry::Int64Observer {
 public:
  Int64InstrumentObserver(const telemetry::Int64Observable& inst, telemetry::Observer& o) : inst_(inst), o_(o) {}
  void Observe(int64_t v, const telemetry::attribute::Set& attrs) override { o_.ObserveInt64(inst_, v, attrs); }

 private:
  // Both members are references, so an observer is valid only during the callback call that builds
  // it on its stack.
  const telemetry::Int64Observable& inst_;
  telemetry::Observer& o_;
};

class Float64InstrumentObserver final : public telemetry::Float64Observer {
 public:
  Float64InstrumentObserver(const telemetry::Float64Observable& inst, telemetry::Observer& o) : inst_(inst), o_(o) {}
  void Observe(double v, const telemetry::attribute::Set& attrs) override { o_.ObserveFloat64(inst_, v, attrs); }

 private:
  const telemetry::Float64Observable& inst_;
  telemetry::Observer& o_;
};

}  // namespace

telemetry::InstrumentOptions Builder::Options(std::string_view description, std::string_view unit,
                                              std::span<const double> bounds) {
  telemetry::InstrumentOptions opts{telemetry::WithDescription(std::string(description)),
                                    telemetry::WithUnit(std::string(unit))};
  if (!bounds.empty()) {
    opts.push_back(telemetry::WithExplicitBucketBoundaries(std::vector<double>(bounds.begin(), bounds.end())));
  }
  return opts;
}

void Builder::InitMeter(const component::TelemetrySettings& settings, std::string_view scope) {
  // A no-op provider stands in for a missing one, so the instruments still exist and callers can
  // record without null tests.
  auto provider = settings.MeterProvider ? settings.MeterProvider : telemetry::NewNoopMeterProvider();
  meter_ = provider->Meter(scope);
}

Error Builder::Add(telemetry::Callback cb, std::shared_ptr<telemetry::Observable> inst) {
  // The meter is called before mu_ is taken, and a refusal returns before the list changes.
  auto reg = meter_->RegisterCallback(std::move(cb), {std::move(inst)});
  if (!reg.ok()) return reg.error();
  std::lock_guard<std::mutex> lock(mu_);
  registrations_.push_back(std::move(reg).value());
  return Error();
}

Error Builder::Register(const std::shared_ptr<telemetry::Int64Observable>& inst, telemetry::Int64Callback cb) {
  if (!inst) return NewError("instrument was not created");
  telemetry::Callback wrapped = [inst, cb = std::move(cb)](const Context& ctx, telemetry::Observer& o) {
    Int64InstrumentObserver obs(*inst, o);
    // Observations go straight to o, so values observed before cb fails are kept although its
    // error is dropped.
    cb(ctx, obs).IgnoreError();
    return Error();
  };
  return Add(std::move(wrapped), inst);
}

Error Builder::Register(const std::shared_ptr<telemetry::Float64Observable>& inst, telemetry::Float64Callback cb) {
  if (!inst) return NewError("instrument was not created");
  telemetry::Callback wrapped = [inst, cb = std::move(cb)](const Context& ctx, telemetry::Observer& o) {
    Float64InstrumentObserver obs(*inst, o);
    cb(ctx, obs).IgnoreError();
    return Error();
  };
  return Add(std::move(wrapped), inst);
}

Error Builder::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Error> errs;
  // One failed Unregister does not stop the loop, and the list is cleared either way, so a second
  // Shutdown ends nothing twice.
  for (const auto& reg : registrations_) errs.push_back(reg->Unregister());
  registrations_.clear();
  return Join(errs, "\n");
}

size_t Builder::RegistrationCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return registrations_.size();
}

}  // namespace kes::componenttelemetry
