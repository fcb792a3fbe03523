// The routing connector of one signal: walks the router's rows on every batch, evaluates each row
// in its context, takes (move) or copies what the row matches, and delivers, per destination
// consumer, one container with everything routed to it; what no row moved away goes to the
// default pipelines (or is dropped when there are none).
//
// A row of another signal's context (span on logs, ...) matches nothing. A row whose statement
// fails for some items leaves those items where they are; with error_mode "propagate" the call
// then returns that row's errors at once and delivers nothing, otherwise the errors are dropped.
// Each consumer is called at most once per batch, never with an empty container, on the calling
// thread; delivery errors are joined, and every group is delivered even after a failure.
//
// The connector mutates the data it is given; each call works on its own batch and containers
// and only reads the router, so calls may run on any number of threads at once.
#pragma once

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "collection/connector/routingconnector/internal/movers/plogutil.h"
#include "collection/connector/routingconnector/internal/movers/pmetricutil.h"
#include "collection/connector/routingconnector/internal/movers/ptraceutil.h"
#include "collection/connector/routingconnector/router.h"
#include "core/connector/connector.h"
#include "core/connector/router.h"
#include "core/consumer/signal.h"

namespace kes::routingconnector {

template <class Data>
struct SignalKind;
template <>
struct SignalKind<ptrace::Traces> {
  using Instance = connector::Traces;
  using RouterAndConsumer = connector::TracesRouterAndConsumer;
};
template <>
struct SignalKind<pmetric::Metrics> {
  using Instance = connector::Metrics;
  using RouterAndConsumer = connector::MetricsRouterAndConsumer;
};
template <>
struct SignalKind<plog::Logs> {
  using Instance = connector::Logs;
  using RouterAndConsumer = connector::LogsRouterAndConsumer;
};

static_assert(std::is_same_v<movers::pmetricutil::DataPoint, ktldatapoint::DataPoint>);

namespace internal {

// Runs a row's statement on one transform context, closes the context and answers whether the
// where clause held; a failure is recorded and counts as no match.
template <class K>
bool Matches(const Context& ctx, const ktl::Statement<K>& statement, K* tctx, std::vector<Error>& errs) {
  ktl::ExecuteResult r = statement.Execute(ctx, *tctx);
  tctx->Close();
  if (r.err) {
    errs.push_back(std::move(r.err));
    return false;
  }
  return r.condition_matched;
}

template <class Data>
void TakeWhole(bool copy, const Data& from, const Data& to) {
  if (copy) {
    from.CopyTo(to);
  } else {
    from.MoveTo(to);
  }
}

// Evaluates one row on the batch, putting what it matches into `matched`.
template <class Data>
void Evaluate(const Context& ctx, const ParsedRoute& route, bool copy, const Data& data, const Data& matched,
              std::vector<Error>& errs) {
  if (route.request_condition) {
    if (route.request_condition->Matches(ctx)) TakeWhole(copy, data, matched);
    return;
  }
  std::visit(
      [&](const auto& statement) {
        using S = std::decay_t<decltype(statement)>;
        if constexpr (std::is_same_v<S, ktl::Statement<ktlkescol::TransformContext>>) {
          if (Matches(ctx, statement, ktlkescol::NewTransformContextPtr(), errs)) TakeWhole(copy, data, matched);
        } else if constexpr (std::is_same_v<S, ktl::Statement<ktlresource::TransformContext>>) {
          auto pred = [&](const auto& rs) {
            return Matches(ctx, statement, ktlresource::NewTransformContextPtr(rs.Resource(), rs), errs);
          };
          if constexpr (std::is_same_v<Data, ptrace::Traces>) {
            copy ? movers::ptraceutil::CopyResourcesIf(data, matched, pred)
                 : movers::ptraceutil::MoveResourcesIf(data, matched, pred);
          } else if constexpr (std::is_same_v<Data, plog::Logs>) {
            copy ? movers::plogutil::CopyResourcesIf(data, matched, pred)
                 : movers::plogutil::MoveResourcesIf(data, matched, pred);
          } else {
            copy ? movers::pmetricutil::CopyResourcesIf(data, matched, pred)
                 : movers::pmetricutil::MoveResourcesIf(data, matched, pred);
          }
        } else if constexpr (std::is_same_v<S, ktl::Statement<ktlspan::TransformContext>>) {
          if constexpr (std::is_same_v<Data, ptrace::Traces>) {
            auto pred = [&](const auto& rs, const auto& ss, const auto& span) {
              return Matches(ctx, statement, ktlspan::NewTransformContextPtr(rs, ss, span), errs);
            };
            copy ? movers::ptraceutil::CopySpansWithContextIf(data, matched, pred)
                 : movers::ptraceutil::MoveSpansWithContextIf(data, matched, pred);
          }
        } else if constexpr (std::is_same_v<S, ktl::Statement<ktllog::TransformContext>>) {
          if constexpr (std::is_same_v<Data, plog::Logs>) {
            auto pred = [&](const auto& rl, const auto& sl, const auto& record) {
              return Matches(ctx, statement, ktllog::NewTransformContextPtr(rl, sl, record), errs);
            };
            copy ? movers::plogutil::CopyRecordsWithContextIf(data, matched, pred)
                 : movers::plogutil::MoveRecordsWithContextIf(data, matched, pred);
          }
        } else if constexpr (std::is_same_v<S, ktl::Statement<ktlmetric::TransformContext>>) {
          if constexpr (std::is_same_v<Data, pmetric::Metrics>) {
            auto pred = [&](const auto& rm, const auto& sm, const auto& metric) {
              return Matches(ctx, statement, ktlmetric::NewTransformContextPtr(rm, sm, metric), errs);
            };
            copy ? movers::pmetricutil::CopyMetricsWithContextIf(data, matched, pred)
                 : movers::pmetricutil::MoveMetricsWithContextIf(data, matched, pred);
          }
        } else if constexpr (std::is_same_v<S, ktl::Statement<ktldatapoint::TransformContext>>) {
          if constexpr (std::is_same_v<Data, pmetric::Metrics>) {
            auto pred = [&](const auto& rm, const auto& sm, const auto& metric, const auto& dp) {
              return Matches(ctx, statement, ktldatapoint::NewTransformContextPtr(rm, sm, metric, dp), errs);
            };
            copy ? movers::pmetricutil::CopyDataPointsWithContextIf(data, matched, pred)
                 : movers::pmetricutil::MoveDataPointsWithContextIf(data, matched, pred);
          }
        }
      },
      route.statement);
}

}  // namespace internal

template <class Data>
class RoutingConnector final
    : public consumer::ConsumerOf<Data, RoutingConnector<Data>, typename SignalKind<Data>::Instance> {
 public:
  using Traits = consumer::SignalTraits<Data>;
  using Consumer = typename Traits::Consumer;

  RoutingConnector(ktl::ErrorMode error_mode, std::shared_ptr<const Router<Consumer>> router)
      : propagate_(error_mode == ktl::ErrorMode::Propagate()), router_(std::move(router)) {}

  consumer::Capabilities Capabilities() const override { return consumer::Capabilities{.MutatesData = true}; }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }

  Error ConsumeData(const Context& ctx, const Data& data) const {
    std::vector<Group> groups;
    const Data matched = Traits::New();
    std::vector<Error> row_errors;
    for (const auto& item : router_->routes()) {
      if (Resources(data).Len() == 0) break;
      row_errors.clear();
      internal::Evaluate(ctx, item.route, item.action.IsCopy(), data, matched, row_errors);
      if (!row_errors.empty() && propagate_) return Join(row_errors);
      Add(groups, item.consumer, matched);
    }
    Add(groups, router_->default_consumer(), data);
    std::vector<Error> errs;
    for (const auto& g : groups) errs.push_back(Traits::Consume(*g.consumer, ctx, g.data));
    return Join(errs);
  }

 private:
  struct Group {
    std::shared_ptr<Consumer> consumer;
    Data data;
  };

  static auto Resources(const Data& d) { return movers::Levels<Data>::Resources(d); }

  // Moves the resource containers of `from` to the end of the consumer's group.
  static void Add(std::vector<Group>& groups, const std::shared_ptr<Consumer>& c, const Data& from) {
    if (c == nullptr || Resources(from).Len() == 0) return;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.consumer == c; });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{c, Traits::New()});
    Resources(from).MoveAndAppendTo(Resources(it->data));
  }

  const bool propagate_;
  const std::shared_ptr<const Router<Consumer>> router_;
};

using TracesConnector = RoutingConnector<ptrace::Traces>;
using MetricsConnector = RoutingConnector<pmetric::Metrics>;
using LogsConnector = RoutingConnector<plog::Logs>;

// The connector of one signal: next must be the connector router of the signal ("expected consumer
// to be a connector router"); the router's error otherwise.
template <class Data>
Result<std::shared_ptr<typename SignalKind<Data>::Instance>> NewConnector(
    const connector::Settings& set, const Config& cfg,
    std::shared_ptr<typename consumer::SignalTraits<Data>::Consumer> next) {
  using C = typename consumer::SignalTraits<Data>::Consumer;
  auto router_and_consumer = std::dynamic_pointer_cast<typename SignalKind<Data>::RouterAndConsumer>(next);
  if (router_and_consumer == nullptr) return NewError("expected consumer to be a connector router");
  auto router = Router<C>::New(
      cfg.Table, cfg.DefaultPipelines,
      [&](const std::vector<pipeline::ID>& ids) { return router_and_consumer->Consumer(ids); }, set);
  if (!router.ok()) return router.error();
  return std::shared_ptr<typename SignalKind<Data>::Instance>(
      std::make_shared<RoutingConnector<Data>>(cfg.ErrorMode.mode(), std::move(*router)));
}

}  // namespace kes::routingconnector
