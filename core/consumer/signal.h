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
//   NewConsumer(fn, opts)       consumer::NewTraces / ... / xconsumer::NewProfiles (a Result of
//                               the consumer)
//   Bind(c)                     the consumer's consume call as a Func
//   Ref(d), Unref(d), MarkPipelineOwned(d)   xpdata::pref on the whole tree
template <class Data>
struct SignalTraits;

// The members that read the same for every signal.
template <class D, class C>
struct SignalTraitsBase {
  using Data = D;
  using Consumer = C;
  using Func = ConsumeFunc<D>;
  static Func Bind(std::shared_ptr<C> c) {
    return Func([c = std::move(c)](const Context& ctx, const D& d) { return SignalTraits<D>::Consume(*c, ctx, d); });
  }
};

template <>
struct SignalTraits<ptrace::Traces> : SignalTraitsBase<ptrace::Traces, consumer::Traces> {
  static constexpr pipeline::Signal kSignal = pipeline::SignalTraces;
  static constexpr std::string_view kName = "traces";
  // The tree: resource spans, scope spans, spans.
  using Resource = ptrace::ResourceSpans;
  using Scope = ptrace::ScopeSpans;
  using Item = ptrace::Span;
  static auto Resources(const Data& d) { return d.ResourceSpans(); }
  static auto Scopes(const Resource& r) { return r.ScopeSpans(); }
  static auto Items(const Scope& s) { return s.Spans(); }
  static Data New() { return ptrace::NewTraces(); }
  static int64_t ItemCount(const Data& d) { return d.SpanCount(); }
  static Error Consume(Consumer& c, const Context& ctx, const Data& d) { return c.ConsumeTraces(ctx, d); }
  static auto NewConsumer(Func fn, const std::vector<Option>& o = {}) { return consumer::NewTraces(std::move(fn), o); }
  static void Ref(const Data& d) { xpdata::pref::RefTraces(d); }
  static void Unref(const Data& d) { xpdata::pref::UnrefTraces(d); }
  static bool MarkPipelineOwned(const Data& d) { return xpdata::pref::MarkPipelineOwnedTraces(d); }
};

template <>
struct SignalTraits<pmetric::Metrics> : SignalTraitsBase<pmetric::Metrics, consumer::Metrics> {
  static constexpr pipeline::Signal kSignal = pipeline::SignalMetrics;
  static constexpr std::string_view kName = "metrics";
  static Data New() { return pmetric::NewMetrics(); }
  static int64_t ItemCount(const Data& d) { return d.DataPointCount(); }
  static Error Consume(Consumer& c, const Context& ctx, const Data& d) { return c.ConsumeMetrics(ctx, d); }
  static auto NewConsumer(Func fn, const std::vector<Option>& o = {}) { return consumer::NewMetrics(std::move(fn), o); }
  static void Ref(const Data& d) { xpdata::pref::RefMetrics(d); }
  static void Unref(const Data& d) { xpdata::pref::UnrefMetrics(d); }
  static bool MarkPipelineOwned(const Data& d) { return xpdata::pref::MarkPipelineOwnedMetrics(d); }
};

template <>
struct SignalTraits<plog::Logs> : SignalTraitsBase<plog::Logs, consumer::Logs> {
  static constexpr pipeline::Signal kSignal = pipeline::SignalLogs;
  static constexpr std::string_view kName = "logs";
  // The tree: resource logs, scope logs, log records.
  using Resource = plog::ResourceLogs;
  using Scope = plog::ScopeLogs;
  using Item = plog::LogRecord;
  static auto Resources(const Data& d) { return d.ResourceLogs(); }
  static auto Scopes(const Resource& r) { return r.ScopeLogs(); }
  static auto Items(const Scope& s) { return s.LogRecords(); }
  static Data New() { return plog::NewLogs(); }
  static int64_t ItemCount(const Data& d) { return d.LogRecordCount(); }
  static Error Consume(Consumer& c, const Context& ctx, const Data& d) { return c.ConsumeLogs(ctx, d); }
  static auto NewConsumer(Func fn, const std::vector<Option>& o = {}) { return consumer::NewLogs(std::move(fn), o); }
  static void Ref(const Data& d) { xpdata::pref::RefLogs(d); }
  static void Unref(const Data& d) { xpdata::pref::UnrefLogs(d); }
  static bool MarkPipelineOwned(const Data& d) { return xpdata::pref::MarkPipelineOwnedLogs(d); }
};

template <>
struct SignalTraits<pprofile::Profiles> : SignalTraitsBase<pprofile::Profiles, xconsumer::Profiles> {
  static constexpr pipeline::Signal kSignal = pipeline::SignalProfiles;
  static constexpr std::string_view kName = "profiles";
  static Data New() { return pprofile::NewProfiles(); }
  static int64_t ItemCount(const Data& d) { return d.SampleCount(); }
  static Error Consume(Consumer& c, const Context& ctx, const Data& d) { return c.ConsumeProfiles(ctx, d); }
  static auto NewConsumer(Func fn, const std::vector<Option>& o = {}) {
    return xconsumer::NewProfiles(std::move(fn), o);
  }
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
