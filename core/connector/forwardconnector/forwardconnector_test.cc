/*
 * Checks the forward connector through its factory, with a recording sink as the next consumer.
 * The sink notes the address of each batch's tree and the context it came with, then returns a
 * preset error, so a test can tell a batch that was passed on from one that was copied, and a
 * result that was handed back from one that was replaced. One test goes through the pair table,
 * one runs all four signals through routers into two sinks, and one follows an error and a
 * cancelled context.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "core/connector/forwardconnector/factory.h"
#include "core/connector/router.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "tools/testmain/status_matchers.h"

namespace kes::forwardconnector {
namespace {

// A consumer of every signal that keeps the trees it was given and answers with err.
class Sink final : public consumer::Traces,
                   public consumer::Metrics,
                   public consumer::Logs,
                   public xconsumer::Profiles {
 public:
  // Left at the default, which the fan-out test relies on being read-only: it expects both sinks
  // to receive the very same tree.
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return Keep(ctx, td.orig()); }
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override { return Keep(ctx, md.orig()); }
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override { return Keep(ctx, ld.orig()); }
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override { return Keep(ctx, pd.orig()); }

  // Addresses kept only to compare identity. They do not keep a batch alive, so an entry must not
  // be dereferenced once its batch is gone.
  std::vector<const void*> got;
  std::vector<Context> contexts;
  // The default value means success. A test that wants a refusal sets it before the first consume
  // call.
  Error err;

 private:
  // Records the call before answering, so a refused batch still leaves an entry in both lists, at
  // the same index in each.
  Error Keep(const Context& ctx, const void* tree) {
    std::lock_guard lk(mu_);
    got.push_back(tree);
    contexts.push_back(ctx);
    return err;
  }
  // Guards the two lists while Keep appends; the tests read them directly after the consume calls
  // have returned.
  std::mutex mu_;
};

connector::Settings Settings() {
  connector::Settings set;
  set.ID = component::MustNewID("forward");
  return set;
}

// Pins the type, the stability of each same-signal pair and the refusal of pairs between signals.
TEST(ForwardConnectorTest, Factory) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("forward"));
  EXPECT_NE(f->CreateDefaultConfig(), nullptr);
  EXPECT_EQ(f->TracesToTracesStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->MetricsToMetricsStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->LogsToLogsStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->ProfilesToProfilesStability(), component::StabilityLevelAlpha);
  for (auto s : {f->TracesToMetricsStability(), f->TracesToLogsStability(), f->MetricsToTracesStability(),
                 f->MetricsToLogsStability(), f->LogsToTracesStability(), f->LogsToMetricsStability(),
                 f->TracesToProfilesStability(), f->ProfilesToTracesStability(), f->ProfilesToLogsStability()}) {
    // No create function was registered for these pairs, so they report the undefined level.
    EXPECT_EQ(s, component::StabilityLevelUndefined);
  }
  auto sink = std::make_shared<Sink>();
  // The settings, config and sink are the same kind that a supported pair accepts, so the failure
  // comes from the pair itself.
  EXPECT_FALSE(f->CreateTracesToMetrics(Context(), Settings(), f->CreateDefaultConfig(), sink).ok());
  EXPECT_FALSE(f->CreateLogsToTraces(Context(), Settings(), f->CreateDefaultConfig(), sink).ok());
}

TEST(ForwardConnectorTest, PassesEverySignalUnchangedAndFansOut) {
  auto f = NewFactory();
  auto cfg = f->CreateDefaultConfig();
  auto a = std::make_shared<Sink>();
  auto b = std::make_shared<Sink>();
  // These two IDs key the routers of all four signals although they name traces pipelines. The
  // router uses an ID as a map key and in error text and does not compare its signal with its own.
  const pipeline::ID pa = pipeline::NewIDWithName(pipeline::SignalTraces, "a");
  const pipeline::ID pb = pipeline::NewIDWithName(pipeline::SignalTraces, "b");

  // The router is passed as a plain consumer, so the connector's single next call reaches both
  // sinks through the router's fan-out over its whole map.
  auto t = f->CreateTracesToTraces(Context(), Settings(), cfg, connector::NewTracesRouter({{pa, a}, {pb, b}}));
  auto m = f->CreateMetricsToMetrics(Context(), Settings(), cfg, connector::NewMetricsRouter({{pa, a}, {pb, b}}));
  auto l = f->CreateLogsToLogs(Context(), Settings(), cfg, connector::NewLogsRouter({{pa, a}, {pb, b}}));
  auto p = f->CreateProfilesToProfiles(Context(), Settings(), cfg, xconnector::NewProfilesRouter({{pa, a}, {pb, b}}));
  ASSERT_TRUE(t.ok() && m.ok() && l.ok() && p.ok());
  for (component::Component* c : std::initializer_list<component::Component*>{t->get(), m->get(), l->get(), p->get()}) {
    // A null host is fine here because the instances' Start ignores its arguments.
    EXPECT_OK(c->Start(Context(), nullptr));
  }
  EXPECT_FALSE((*t)->Capabilities().MutatesData);
  EXPECT_FALSE((*m)->Capabilities().MutatesData);
  EXPECT_FALSE((*l)->Capabilities().MutatesData);
  EXPECT_FALSE((*p)->Capabilities().MutatesData);

  ptrace::Traces td = ptrace::NewTraces();
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName("s");
  pmetric::Metrics md = pmetric::NewMetrics();
  md.ResourceMetrics().AppendEmpty();
  plog::Logs ld = plog::NewLogs();
  ld.ResourceLogs().AppendEmpty();
  pprofile::Profiles pd = pprofile::NewProfiles();
  pd.ResourceProfiles().AppendEmpty();

  // The order of these four calls must match the order of the addresses in want, since each sink
  // appends to one list for all signals.
  EXPECT_OK((*t)->ConsumeTraces(Context(), td));
  EXPECT_OK((*m)->ConsumeMetrics(Context(), md));
  EXPECT_OK((*l)->ConsumeLogs(Context(), ld));
  EXPECT_OK((*p)->ConsumeProfiles(Context(), pd));
  // Read-only consumers share the very batch: nothing was copied or changed.
  const std::vector<const void*> want = {td.orig(), md.orig(), ld.orig(), pd.orig()};
  EXPECT_EQ(a->got, want);
  EXPECT_EQ(b->got, want);
  EXPECT_EQ(td.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).Name(), "s");

  for (component::Component* c : std::initializer_list<component::Component*>{t->get(), m->get(), l->get(), p->get()}) {
    EXPECT_OK(c->Shutdown(Context()));
  }
}

// Covers the two things forwarding must not alter besides the batch: the error coming back and the
// context going down.
TEST(ForwardConnectorTest, NextConsumerResultAndContextPassUnchanged) {
  auto f = NewFactory();
  auto sink = std::make_shared<Sink>();
  sink->err = consumererror::NewPermanent(NewError("refused"));
  auto t = f->CreateTracesToTraces(Context(), Settings(), f->CreateDefaultConfig(), sink);
  auto l = f->CreateLogsToLogs(Context(), Settings(), f->CreateDefaultConfig(), sink);
  ASSERT_TRUE(t.ok() && l.ok());
  auto [ctx, cancel] = WithCancel(Context());
  Error err = (*t)->ConsumeTraces(ctx, ptrace::NewTraces());
  // Compares with the sink's own error, so wrapping it on the way back would show up here; the
  // permanent mark must survive as well.
  EXPECT_EQ(err, sink->err);
  EXPECT_TRUE(consumererror::IsPermanent(err));
  EXPECT_EQ((*l)->ConsumeLogs(ctx, plog::NewLogs()), sink->err);
  // Cancelling after both calls have returned is deliberate: the context stored by the sink can
  // only report done if it shares its state with the caller's.
  cancel();
  // Two calls, traces and logs, give two entries; the assert also protects the index below.
  ASSERT_EQ(sink->contexts.size(), 2u);
  EXPECT_TRUE(sink->contexts[0].Done()) << "the caller's context itself reaches the next consumer";
}

}  // namespace
}  // namespace kes::forwardconnector
