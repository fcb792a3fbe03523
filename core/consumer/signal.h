// What pipeline code needs to know about each signal, so that one template serves traces, metrics,
// logs and profiles: the data container, the consumer interface and its consume call, the pipeline
// signal, how items are counted and the reference operations on a whole tree.
//
// Header only. An includer links the pdata package of every signal it instantiates (the pipeline
// signal constants need no library).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "core/pdata/xpdata/pref/pref.h"
#include "core/pipeline/pipeline.h"

namespace kes::consumer {

// Specialised for ptrace::Traces, pmetric::Metrics, plog::Logs and pprofile::Profiles. Members:
//   Data, Consumer, Func (ConsumeFunc<Data>)
//   kSignal (pipeline::Signal), kName ("traces", "metrics", "logs", "profiles")
//   New()                       an empty container
//   ItemCount(d)                spans, data points, log records, samples
//   Consume(c, ctx, d)          the consumer's ConsumeTraces / ConsumeMetrics / ...
//   NewConsumer(fn, opts)       consumer::NewTraces / ... / xconsumer::NewProfiles
//   Bind(c)                     consumer::BindTraces / ... / xconsumer::BindProfiles
//   Ref(d), Unref(d), MarkPipelineOwned(d)   xpdata::pref on the whole tree
template <class Data>
struct SignalTraits;

template <>
struct SignalTraits<ptrace::Traces> {
  using Data = ptrace::Traces;
  using Consumer = consumer::Traces;
  using Func = ConsumeFunc<Data>;
  static constexpr pipeline::Signal kSignal = pipeline::SignalTraces;
  static constexpr std::string_view kName = "traces";
  static Data New() { return ptrace::NewTraces(); }
  static int64_t ItemCount(const Data& d) { return d.SpanCount(); }
  static Error Consume(Consumer& c, const Context& ctx, const Data& d) { return c.ConsumeTraces(ctx, d); }
  static Result<std::shared_ptr<Consumer>> NewConsumer(Func fn, const std::vector<Option>& opts = {}) {
    return consumer::NewTraces(std::move(fn), opts);
  }
  static Func Bind(std::shared_ptr<Consumer> c) { return consumer::BindTraces(std::move(c)); }
  static void Ref(const Data& d) { xpdata::pref::RefTraces(d); }
  static void Unref(const Data& d) { xpdata::pref::UnrefTraces(d); }
  static bool MarkPipelineOwned(const Data& d) { return xpdata::pref::MarkPipelineOwnedTraces(d); }
};

template <>
struct SignalTraits<pmetric::Metrics> {
  using Data = pmetric::Metrics;
  using Consumer = consumer::Metrics;
  using Func = ConsumeFunc<Data>;
  static constexpr pipeline::Signal kSignal = pipeline::SignalMetrics;
  static constexpr std::string_view kName = "metrics";
  static Data New() { return pmetric::NewMetrics(); }
  static int64_t ItemCount(const Data& d) { return d.DataPointCount(); }
  static Error Consume(Consumer& c, const Context& ctx, const Data& d) { return c.ConsumeMetrics(ctx, d); }
  static Result<std::shared_ptr<Consumer>> NewConsumer(Func fn, const std::vector<Option>& opts = {}) {
    return consumer::NewMetrics(std::move(fn), opts);
  }
  static Func Bind(std::shared_ptr<Consumer> c) { return consumer::BindMetrics(std::move(c)); }
  static void Ref(const Data& d) { xpdata::pref::RefMetrics(d); }
  static void Unref(const Data& d) { xpdata::pref::UnrefMetrics(d); }
  static bool MarkPipelineOwned(const Data& d) { return xpdata::pref::MarkPipelineOwnedMetrics(d); }
};

template <>
struct SignalTraits<plog::Logs> {
  using Data = plog::Logs;
  using Consumer = consumer::Logs;
  using Func = ConsumeFunc<Data>;
  static constexpr pipeline::Signal kSignal = pipeline::SignalLogs;
  static constexpr std::string_view kName = "logs";
  static Data New() { return plog::NewLogs(); }
  static int64_t ItemCount(const Data& d) { return d.LogRecordCount(); }
  static Error Consume(Consumer& c, const Context& ctx, const Data& d) { return c.ConsumeLogs(ctx, d); }
  static Result<std::shared_ptr<Consumer>> NewConsumer(Func fn, const std::vector<Option>& opts = {}) {
    return consumer::NewLogs(std::move(fn), opts);
  }
  static Func Bind(std::shared_ptr<Consumer> c) { return consumer::BindLogs(std::move(c)); }
  static void Ref(const Data& d) { xpdata::pref::RefLogs(d); }
  static void Unref(const Data& d) { xpdata::pref::UnrefLogs(d); }
  static bool MarkPipelineOwned(const Data& d) { return xpdata::pref::MarkPipelineOwnedLogs(d); }
};

template <>
struct SignalTraits<pprofile::Profiles> {
  using Data = pprofile::Profiles;
  using Consumer = xconsumer::Profiles;
  using Func = ConsumeFunc<Data>;
  static constexpr pipeline::Signal kSignal = pipeline::SignalProfiles;
  static constexpr std::string_view kName = "profiles";
  static Data New() { return pprofile::NewProfiles(); }
  static int64_t ItemCount(const Data& d) { return d.SampleCount(); }
  static Error Consume(Consumer& c, const Context& ctx, const Data& d) { return c.ConsumeProfiles(ctx, d); }
  static Result<std::shared_ptr<Consumer>> NewConsumer(Func fn, const std::vector<Option>& opts = {}) {
    return xconsumer::NewProfiles(std::move(fn), opts);
  }
  static Func Bind(std::shared_ptr<Consumer> c) { return xconsumer::BindProfiles(std::move(c)); }
  static void Ref(const Data& d) { xpdata::pref::RefProfiles(d); }
  static void Unref(const Data& d) { xpdata::pref::UnrefProfiles(d); }
  static bool MarkPipelineOwned(const Data& d) { return xpdata::pref::MarkPipelineOwnedProfiles(d); }
};

// The consumer interface of a signal with its consume call (ConsumeTraces, ConsumeMetrics, ...)
// implemented once by calling Derived::ConsumeData(ctx, data), a non-virtual member of the
// derived class. Base is the interface to derive from: the signal's consumer, or any class that
// derives from it (a processor, an exporter). Capabilities stay for the derived class.
template <class Data, class Derived, class Base = typename SignalTraits<Data>::Consumer>
class ConsumerOf;

template <class Derived, class Base>
class ConsumerOf<ptrace::Traces, Derived, Base> : public Base {
 public:
  using Base::Base;
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) final {
    return static_cast<Derived*>(this)->ConsumeData(ctx, td);
  }
};

template <class Derived, class Base>
class ConsumerOf<pmetric::Metrics, Derived, Base> : public Base {
 public:
  using Base::Base;
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) final {
    return static_cast<Derived*>(this)->ConsumeData(ctx, md);
  }
};

template <class Derived, class Base>
class ConsumerOf<plog::Logs, Derived, Base> : public Base {
 public:
  using Base::Base;
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) final {
    return static_cast<Derived*>(this)->ConsumeData(ctx, ld);
  }
};

template <class Derived, class Base>
class ConsumerOf<pprofile::Profiles, Derived, Base> : public Base {
 public:
  using Base::Base;
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) final {
    return static_cast<Derived*>(this)->ConsumeData(ctx, pd);
  }
};

}  // namespace kes::consumer
