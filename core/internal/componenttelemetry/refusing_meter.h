// For tests of components' telemetry: a meter that refuses every instrument ("refused <name>")
// and every callback registration, and a provider that hands it out.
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
  explicit RefusingMeter(std::string registration_refusal = "refused")
      : registration_refusal_(std::move(registration_refusal)) {}

#define KES_REFUSE(T)                                                                                         \
  telemetry::InstrumentResult<telemetry::T> T(std::string_view name, const telemetry::InstrumentOptions&) \
      override {                                                                                             \
    return Errorf("refused {}", name);                                                                       \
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
};

class RefusingMeterProvider final : public telemetry::MeterProvider {
 public:
  std::shared_ptr<telemetry::Meter> Meter(std::string_view, const std::vector<telemetry::MeterOption>&) override {
    return std::make_shared<RefusingMeter>();
  }
};

}  // namespace kes::componenttelemetry
