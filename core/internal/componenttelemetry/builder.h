// What every component's telemetry builder does the same way. A component lists its instruments
// once, in a constexpr table of Instrument rows (the builder member that holds the instrument, its
// name, description, unit and histogram bucket boundaries); the member's type says what the
// instrument is (counter, up-down counter, histogram or gauge; synchronous or observable; int64 or
// float64). Builder::New creates every instrument of the table on the meter of the component's
// scope, in table order, and the builder registers the callbacks of its observable instruments
// until it is shut down. Components record through the typed members, so recording costs no
// lookup.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/telemetryapi/metric.h"

namespace kes::componenttelemetry {

enum class InstrumentKind { kCounter, kUpDownCounter, kHistogram, kGauge };
enum class NumberKind { kInt64, kFloat64 };

// What an instrument measures and how it is fed: by the caller (synchronous) or by a callback at
// every collection (observable).
struct InstrumentShape {
  InstrumentKind kind;
  bool observable;
  NumberKind number;
  friend constexpr bool operator==(const InstrumentShape&, const InstrumentShape&) = default;
};

// Per instrument type: its shape and the meter's function that creates it.
template <class T>
struct InstrumentTraits;

template <class T, InstrumentKind K, bool Observable, NumberKind N,
          telemetry::InstrumentResult<T> (telemetry::Meter::*Create)(std::string_view,
                                                                     const telemetry::InstrumentOptions&)>
struct InstrumentTraitsOf {
  static constexpr InstrumentShape kShape{K, Observable, N};
  static constexpr auto kCreate = Create;
};

#define KES_INSTRUMENT_TRAITS(T, K, OBSERVABLE, N)                                                   \
  template <>                                                                                      \
  struct InstrumentTraits<telemetry::T>                                                            \
      : InstrumentTraitsOf<telemetry::T, InstrumentKind::K, OBSERVABLE, NumberKind::N, &telemetry::Meter::T> {};
KES_INSTRUMENT_TRAITS(Int64Counter, kCounter, false, kInt64)
KES_INSTRUMENT_TRAITS(Float64Counter, kCounter, false, kFloat64)
KES_INSTRUMENT_TRAITS(Int64UpDownCounter, kUpDownCounter, false, kInt64)
KES_INSTRUMENT_TRAITS(Float64UpDownCounter, kUpDownCounter, false, kFloat64)
KES_INSTRUMENT_TRAITS(Int64Histogram, kHistogram, false, kInt64)
KES_INSTRUMENT_TRAITS(Float64Histogram, kHistogram, false, kFloat64)
KES_INSTRUMENT_TRAITS(Int64Gauge, kGauge, false, kInt64)
KES_INSTRUMENT_TRAITS(Float64Gauge, kGauge, false, kFloat64)
KES_INSTRUMENT_TRAITS(Int64ObservableCounter, kCounter, true, kInt64)
KES_INSTRUMENT_TRAITS(Float64ObservableCounter, kCounter, true, kFloat64)
KES_INSTRUMENT_TRAITS(Int64ObservableUpDownCounter, kUpDownCounter, true, kInt64)
KES_INSTRUMENT_TRAITS(Float64ObservableUpDownCounter, kUpDownCounter, true, kFloat64)
KES_INSTRUMENT_TRAITS(Int64ObservableGauge, kGauge, true, kInt64)
KES_INSTRUMENT_TRAITS(Float64ObservableGauge, kGauge, true, kFloat64)
#undef KES_INSTRUMENT_TRAITS

template <class B, class... T>
using MemberOfAny = std::variant<std::shared_ptr<T> B::*...>;

// A member of builder B that holds one instrument of any type.
template <class B>
using InstrumentMember =
    MemberOfAny<B, telemetry::Int64Counter, telemetry::Float64Counter, telemetry::Int64UpDownCounter,
                telemetry::Float64UpDownCounter, telemetry::Int64Histogram, telemetry::Float64Histogram,
                telemetry::Int64Gauge, telemetry::Float64Gauge, telemetry::Int64ObservableCounter,
                telemetry::Float64ObservableCounter, telemetry::Int64ObservableUpDownCounter,
                telemetry::Float64ObservableUpDownCounter, telemetry::Int64ObservableGauge,
                telemetry::Float64ObservableGauge>;

// One row of a component's instrument table.
template <class B>
struct Instrument {
  InstrumentMember<B> member;
  std::string_view name;
  std::string_view description;
  std::string_view unit;
  // The explicit bucket boundaries of a histogram; none (the meter's default) when empty.
  std::span<const double> bounds = {};

  constexpr InstrumentShape Shape() const {
    return std::visit([]<class T>(std::shared_ptr<T> B::*) { return InstrumentTraits<T>::kShape; }, member);
  }
};

// Whether a table can be built: every instrument named, no two with the same name or member, and
// bucket boundaries only on histograms. Components check their table with a static_assert.
template <class B>
constexpr bool WellFormed(std::span<const Instrument<B>> table) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].name.empty()) return false;
    if (!table[i].bounds.empty() && table[i].Shape().kind != InstrumentKind::kHistogram) return false;
    for (size_t j = 0; j < i; ++j) {
      if (table[j].name == table[i].name || table[j].member == table[i].member) return false;
    }
  }
  return true;
}

template <class B>
using Option = std::function<void(B&)>;

class Builder {
 public:
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // A component's builder B: the options applied in order, then every instrument of the table
  // created in order on the meter of scope from the settings' meter provider (without one nothing
  // is recorded) and stored in its member. Fails with the meter's refusals, one per line in table
  // order, when any creation failed.
  template <class B>
  static Result<std::shared_ptr<B>> New(const component::TelemetrySettings& settings, std::string_view scope,
                                        std::span<const Instrument<B>> table, const std::vector<Option<B>>& options) {
    auto tb = std::make_shared<B>();
    for (const auto& o : options) o(*tb);
    Builder& base = *tb;
    base.InitMeter(settings, scope);
    std::vector<Error> refusals;
    for (const auto& inst : table) {
      std::visit(
          [&]<class T>(std::shared_ptr<T> B::*member) {
            auto created = ((*base.meter_).*InstrumentTraits<T>::kCreate)(
                inst.name, Options(inst.description, inst.unit, inst.bounds));
            if (!created.ok()) {
              refusals.push_back(created.error());
              return;
            }
            (*tb).*member = std::move(created).value();
          },
          inst.member);
    }
    if (!refusals.empty()) return Join(refusals, "\n");
    return tb;
  }

  // Ends every callback registration of the builder; gives their errors, one per line. Safe for
  // concurrent use.
  Error Shutdown();
  // The number of callbacks registered and not yet ended.
  size_t RegistrationCount() const;

 protected:
  Builder() = default;
  ~Builder() = default;

  // Registers cb to observe inst at every collection until Shutdown. The callback holds its
  // instrument (the meter keeps callbacks beyond the builder's life) and its own error never
  // reaches the meter. Returns the meter's refusal. Safe for concurrent use.
  Error Register(const std::shared_ptr<telemetry::Int64Observable>& inst, telemetry::Int64Callback cb);
  Error Register(const std::shared_ptr<telemetry::Float64Observable>& inst, telemetry::Float64Callback cb);

 private:
  static telemetry::InstrumentOptions Options(std::string_view description, std::string_view unit,
                                              std::span<const double> bounds);
  void InitMeter(const component::TelemetrySettings& settings, std::string_view scope);
  Error Add(telemetry::Callback cb, std::shared_ptr<telemetry::Observable> inst);

  std::shared_ptr<telemetry::Meter> meter_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<telemetry::Registration>> registrations_;
};

// Bucket boundaries of the batch size histograms, in items and in bytes (the batch processor's and
// the exporter helper's batcher's).
inline constexpr double kBatchSendSizeBounds[] = {10,   25,   50,   75,   100,   250,   500,   750,
                                                  1000, 2000, 3000, 4000, 5000,  6000,  7000,  8000,
                                                  9000, 10000, 20000, 30000, 50000, 100000};
inline constexpr double kBatchSendSizeBytesBounds[] = {128,     256,     512,     1024,    2048,    4096,
                                                       8192,    16384,   32768,   65536,   131072,  262144,
                                                       524288,  1048576, 2097152, 4194304, 8388608, 16777216};

}  // namespace kes::componenttelemetry
