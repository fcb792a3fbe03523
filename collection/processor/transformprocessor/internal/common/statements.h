// The nine statement records: one parsed group bound to one KTL context. A record holds the
// group's statement sequence and its where-condition (the group's conditions joined by "or", or
// the always-true matcher), walks the items of its context in a batch and, for each item whose
// condition is true, runs the statements.
//
// Walks are depth-first in storage order. A walk visits the items a list holds when the walk
// enters that list: items that a statement appends (copy_metric, extract_*) are left to the groups
// that follow, so a group cannot feed on its own output. Every item gets a transform context from
// its context's pool, closed again on every way out. The first error (only a group whose error
// mode is "propagate" returns one) ends the walk and is returned unchanged.
#pragma once

#include <utility>

#include "collection/internal/filter/expr/expr.h"
#include "collection/pkg/ktl/contexts/ktldatapoint/ktldatapoint.h"
#include "collection/pkg/ktl/contexts/ktlexemplar/ktlexemplar.h"
#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"
#include "collection/pkg/ktl/contexts/ktlprofile/ktlprofile.h"
#include "collection/pkg/ktl/contexts/ktlresource/ktlresource.h"
#include "collection/pkg/ktl/contexts/ktlscope/ktlscope.h"
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "collection/pkg/ktl/contexts/ktlspanevent/ktlspanevent.h"
#include "collection/pkg/ktl/ktl.h"
#include "collection/processor/transformprocessor/internal/common/consumers.h"

namespace kes::transformprocessor::common {

// The two members every record has, and what it does to one item.
template <class K>
class Group {
 public:
  Group(ktl::StatementSequence<K> statements, filter::expr::BoolExprPtr<K> condition)
      : statements_(std::move(statements)),
        condition_(std::move(condition)),
        always_(condition_ == filter::expr::AlwaysTrue<K>()) {}

  // The where-condition on one item.
  Result<bool> Eval(const kes::Context& ctx, K& tctx) const { return condition_->Eval(ctx, tctx); }
  // The statements on one item.
  Error Execute(const kes::Context& ctx, K& tctx) const { return statements_.Execute(ctx, tctx); }

  const ktl::StatementSequence<K>& statement_sequence() const { return statements_; }

 protected:
  // What a walk over one batch reads once: the call's context and whether the statements write
  // debug entries (the logger's level, which may change between batches).
  struct Walk {
    const kes::Context& ctx;
    bool debug;
  };
  Walk BeginWalk(const kes::Context& ctx) const { return Walk{ctx, statements_.DebugEnabled()}; }

  // Evaluates the condition on the item of `tctx`, runs the statements when it is true, and closes
  // `tctx` whatever happened.
  Error Apply(const Walk& w, K* tctx) const {
    Error err;
    if (always_) {
      err = statements_.Execute(w.ctx, *tctx, w.debug);
    } else if (auto match = condition_->Eval(w.ctx, *tctx); !match.ok()) {
      err = match.error();
    } else if (*match) {
      err = statements_.Execute(w.ctx, *tctx, w.debug);
    }
    tctx->Close();
    return err;
  }

 private:
  ktl::StatementSequence<K> statements_;
  filter::expr::BoolExprPtr<K> condition_;
  // A group without conditions: nothing to evaluate per item.
  bool always_;
};

class ResourceStatements final : public Group<ktlresource::TransformContext>,
                                 public TracesConsumer,
                                 public MetricsConsumer,
                                 public LogsConsumer,
                                 public ProfilesConsumer {
 public:
  using Group::Group;
  ContextID Context() const override { return ContextID::Resource(); }
  Error ConsumeTraces(const kes::Context& ctx, const ptrace::Traces& td) const override;
  Error ConsumeMetrics(const kes::Context& ctx, const pmetric::Metrics& md) const override;
  Error ConsumeLogs(const kes::Context& ctx, const plog::Logs& ld) const override;
  Error ConsumeProfiles(const kes::Context& ctx, const pprofile::Profiles& pd) const override;
};

class ScopeStatements final : public Group<ktlscope::TransformContext>,
                              public TracesConsumer,
                              public MetricsConsumer,
                              public LogsConsumer,
                              public ProfilesConsumer {
 public:
  using Group::Group;
  ContextID Context() const override { return ContextID::Scope(); }
  Error ConsumeTraces(const kes::Context& ctx, const ptrace::Traces& td) const override;
  Error ConsumeMetrics(const kes::Context& ctx, const pmetric::Metrics& md) const override;
  Error ConsumeLogs(const kes::Context& ctx, const plog::Logs& ld) const override;
  Error ConsumeProfiles(const kes::Context& ctx, const pprofile::Profiles& pd) const override;
};

// The span context's record.
class TraceStatements final : public Group<ktlspan::TransformContext>, public TracesConsumer {
 public:
  using Group::Group;
  ContextID Context() const override { return ContextID::Span(); }
  Error ConsumeTraces(const kes::Context& ctx, const ptrace::Traces& td) const override;
};

class SpanEventStatements final : public Group<ktlspanevent::TransformContext>, public TracesConsumer {
 public:
  using Group::Group;
  ContextID Context() const override { return ContextID::SpanEvent(); }
  Error ConsumeTraces(const kes::Context& ctx, const ptrace::Traces& td) const override;
};

class MetricStatements final : public Group<ktlmetric::TransformContext>, public MetricsConsumer {
 public:
  using Group::Group;
  ContextID Context() const override { return ContextID::Metric(); }
  Error ConsumeMetrics(const kes::Context& ctx, const pmetric::Metrics& md) const override;
};

// Visits the number points of gauges and sums and the points of the three other kinds; a metric
// without data is skipped.
class DataPointStatements final : public Group<ktldatapoint::TransformContext>, public MetricsConsumer {
 public:
  using Group::Group;
  ContextID Context() const override { return ContextID::DataPoint(); }
  Error ConsumeMetrics(const kes::Context& ctx, const pmetric::Metrics& md) const override;
};

// Visits the exemplars of every point that carries them (summary points carry none).
class ExemplarStatements final : public Group<ktlexemplar::TransformContext>, public MetricsConsumer {
 public:
  using Group::Group;
  ContextID Context() const override { return ContextID::Exemplar(); }
  Error ConsumeMetrics(const kes::Context& ctx, const pmetric::Metrics& md) const override;
};

class LogStatements final : public Group<ktllog::TransformContext>, public LogsConsumer {
 public:
  using Group::Group;
  ContextID Context() const override { return ContextID::Log(); }
  Error ConsumeLogs(const kes::Context& ctx, const plog::Logs& ld) const override;
};

class ProfileStatements final : public Group<ktlprofile::TransformContext>, public ProfilesConsumer {
 public:
  using Group::Group;
  ContextID Context() const override { return ContextID::Profile(); }
  Error ConsumeProfiles(const kes::Context& ctx, const pprofile::Profiles& pd) const override;
};

}  // namespace kes::transformprocessor::common
