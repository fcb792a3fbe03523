// For tests of components' telemetry: a meter that refuses every callback registration and either
// every instrument too ("refused <name>") or none, creating them on another meter; and a provider
// that hands such meters out.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/telemetryapi/metric.h"

namespace kes::componenttelemetry {

class RefusingMeter final : public telemetry::Meter {
 public:
  // Refuses registrations with registration_refusal; creates instruments on instruments_from, or
  // refuses them too when it is null.
  explicit RefusingMeter(std::string registration_refusal = "refused",
                         std::shared_ptr<telemetry::Meter> instruments_from = nullptr)
      : registration_refusal_(std::move(registration_refusal)), instruments_from_(std::move(instruments_from)) {}

#define KES_REFUSE(T)                                                                                          \
  telemetry::InstrumentResult<telemetry::T> T(std::string_view name, const telemetry::InstrumentOptions& opts) \
      override {                                                                                               \
    if (instruments_from_) return instruments_from_->T(name, opts);                                            \
    return Errorf("refused {}", name);                                                                         \
  }
  KES_REFUSE(Int64Counter)
  KES_REFUSE(Float64Counter)
  KES_REFUSE(Int64UpDownCounter)
  KES_REFUSE(Float64UpDownCounter)
  KES_REFUSE(Int64Histogram)
  KES_REFUSE(Float64Histogram)
  KES_REFUSE(Int64Gauge)
  KES_REFUSE(Float64Gauge)
  KES_REFUSE(Int64ObservableCounter)
  KES_REFUSE(Int64ObservableUpDownCounter)
  KES_REFUSE(Int64ObservableGauge)
  KES_REFUSE(Float64ObservableCounter)
  KES_REFUSE(Float64ObservableUpDownCounter)
  KES_REFUSE(Float64ObservableGauge)
#undef KES_REFUSE

  Result<std::shared_ptr<telemetry::Registration>> RegisterCallback(
      telemetry::Callback, std::vector<std::shared_ptr<telemetry::Observable>>) override {
    return NewError(registration_refusal_);
  }

 private:
  std::string registration_refusal_;
  std::shared_ptr<telemetry::Meter> instruments_from_;
};

class RefusingMeterProvider final : public telemetry::MeterProvider {
 public:
  // Meters that refuse everything.
  RefusingMeterProvider() = default;
  // Meters whose instruments come from instruments_from's meter of the same name and options;
  // only their registrations are refused, with registration_refusal.
  RefusingMeterProvider(std::shared_ptr<telemetry::MeterProvider> instruments_from, std::string registration_refusal)
      : instruments_from_(std::move(instruments_from)), registration_refusal_(std::move(registration_refusal)) {}

  std::shared_ptr<telemetry::Meter> Meter(std::string_view name,
                                          const std::vector<telemetry::MeterOption>& opts) override {
    if (!instruments_from_) return std::make_shared<RefusingMeter>(registration_refusal_);
    return std::make_shared<RefusingMeter>(registration_refusal_, instruments_from_->Meter(name, opts));
  }

 private:
  std::shared_ptr<telemetry::MeterProvider> instruments_from_;
  std::string registration_refusal_ = "refused";
};

}  // namespace kes::componenttelemetry
