// The consumer interfaces through which telemetry passes from one pipeline stage to the next, one
// per signal, each declaring whether it changes the data it is given. Data travels by
// synchronous calls: a consume call returns when the consumer has accepted or refused the data.
// The data is the caller's once the call returns; a consumer that keeps it longer takes a
// reference of its own (the data model's Ref/Unref).
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::ptrace {
class Traces;
}  // namespace kes::ptrace
namespace kes::pmetric {
class Metrics;
}  // namespace kes::pmetric
namespace kes::plog {
class Logs;
}  // namespace kes::plog
namespace kes::pprofile {
class Profiles;
}  // namespace kes::pprofile

namespace kes::consumer {

// Whether a consumer changes the data it is given. A consumer that does not must leave the data
// unchanged: the same data may be handed to other consumers and may be read-only.
struct Capabilities {
  bool MutatesData = false;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

class Traces {
 public:
  virtual ~Traces() = default;
  virtual consumer::Capabilities Capabilities() const = 0;
  virtual Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) = 0;
};

class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual consumer::Capabilities Capabilities() const = 0;
  virtual Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) = 0;
};

class Logs {
 public:
  virtual ~Logs() = default;
  virtual consumer::Capabilities Capabilities() const = 0;
  virtual Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) = 0;
};

// The settings the options change.
struct BaseImpl {
  consumer::Capabilities cap;
};

class Option {
 public:
  explicit Option(std::function<void(BaseImpl&)> fn) : fn_(std::move(fn)) {}
  void Apply(BaseImpl& b) const { fn_(b); }

 private:
  std::function<void(BaseImpl&)> fn_;
};

// Replaces the capabilities a consumer reports.
Option WithCapabilities(Capabilities cap);
BaseImpl NewBaseImpl(const std::vector<Option>& opts);

// A consume function of one signal, usable wherever its consumer's consume call is expected.
template <class Data>
class ConsumeFunc {
 public:
  using Fn = std::function<Error(const Context&, const Data&)>;
  ConsumeFunc() = default;
  template <class F>
    requires(std::is_constructible_v<Fn, F> && !std::is_same_v<std::decay_t<F>, ConsumeFunc>)
  ConsumeFunc(F&& fn) : fn_(std::forward<F>(fn)) {}  // NOLINT: implicit by design
  Error operator()(const Context& ctx, const Data& d) const { return fn_(ctx, d); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

using ConsumeTracesFunc = ConsumeFunc<ptrace::Traces>;
using ConsumeMetricsFunc = ConsumeFunc<pmetric::Metrics>;
using ConsumeLogsFunc = ConsumeFunc<plog::Logs>;

// The error of a constructor given no function: "nil consumer func".
const Error& ErrNilFunc();

// Consumers that call the function with the context and data unchanged and return its error
// unchanged; they report MutatesData false unless an option says otherwise.
Result<std::shared_ptr<Traces>> NewTraces(ConsumeTracesFunc consume, const std::vector<Option>& opts = {});
Result<std::shared_ptr<Metrics>> NewMetrics(ConsumeMetricsFunc consume, const std::vector<Option>& opts = {});
Result<std::shared_ptr<Logs>> NewLogs(ConsumeLogsFunc consume, const std::vector<Option>& opts = {});

// The consume call of one consumer as a function (it holds the consumer).
ConsumeTracesFunc BindTraces(std::shared_ptr<Traces> c);
ConsumeMetricsFunc BindMetrics(std::shared_ptr<Metrics> c);
ConsumeLogsFunc BindLogs(std::shared_ptr<Logs> c);

}  // namespace kes::consumer
