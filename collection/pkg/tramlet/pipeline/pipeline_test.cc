/*
 * Builds pipelines from short YAML lists and checks the ids, graph order, build errors and start
 * and stop order they give. The YAML goes through Ops into operator configs, Config::Build turns
 * those into operators, and Noop operators pass entries on and log their lifecycle calls through
 * g_events. That pointer is shared by all tests, so a test points it at a local vector and must
 * clear it before the vector goes away. The "noop" type has to be registered before Ops unmarshals
 * anything.
 */
#include <gtest/gtest.h>

#include "collection/pkg/tramlet/operator/helper/layers.h"
#include "collection/pkg/tramlet/operator/helper/testing_operators.h"
#include "collection/pkg/tramlet/operator/registry.h"
#include "collection/pkg/tramlet/pipeline/directed_pipeline.h"
#include "collection/pkg/tramlet/tramleterrors/agent_error.h"
#include "core/confmap/decode.h"
#include "core/confmap/yaml.h"
#include "tools/testmain/status_matchers.h"

namespace kes::tramlet::pipeline {
namespace {

using helper::testing::FakeOutput;
using helper::testing::NewObservedSettings;

// Records start and stop order into a shared log; fails to start when told.
std::vector<std::string>* g_events = nullptr;

class Noop final : public helper::TransformerOperator {
 public:
  Noop(helper::TransformerOperator t, bool fail_start) : TransformerOperator(std::move(t)), fail_start_(fail_start) {}
  Error Process(const Context& ctx, entry::Entry* e) override { return Write(ctx, e); }
  Error ProcessBatch(const Context& ctx, std::vector<entry::Entry*> es) override { return WriteBatch(ctx, std::move(es)); }
  // Logs before the failure check, so an operator that fails to start still shows in the event
  // list. The write of "k" exposes the key the persister really receives, which is how the scoping
  // by operator id is checked.
  Error Start(std::shared_ptr<operators::Persister> p) override {
    if (g_events != nullptr) g_events->push_back("start " + ID());
    if (fail_start_) return NewError("start failed " + ID());
    return p->Set(Context(), "k", "v");
  }
  // The id itself selects the failure: an operator named "bad_stop" logs its stop like the others
  // and then returns an error.
  Error Stop() override {
    if (g_events != nullptr) g_events->push_back("stop " + ID());
    return ID() == "bad_stop" ? NewError("stop failed") : Error();
  }

 private:
  bool fail_start_;
};

class NoopBuilder final : public operators::VisitedBuilder<NoopBuilder> {
 public:
  helper::TransformerConfig cfg = helper::NewTransformerConfig("noop", "noop");
  bool FailStart = false;
  template <class V>
  void Visit(V& v) {
    cfg.Visit(v);
    v("fail_start", FailStart);
  }
  Result<std::shared_ptr<operators::Operator>> Build(const component::TelemetrySettings& set) const override {
    auto t = cfg.Build(set);
    if (!t.ok()) return t.error();
    return std::shared_ptr<operators::Operator>(std::make_shared<Noop>(std::move(t).value(), FailStart));
  }
  std::string ID() const override { return cfg.ID(); }
  void SetID(std::string id) override { cfg.SetID(std::move(id)); }
  std::string Type() const override { return cfg.Type(); }
};

// Runs while namespace-scope variables are initialised, ahead of the tests, so the type is known
// by the time the first YAML is parsed.
const bool kRegistered = [] {
  operators::Register("noop", [] { return std::make_unique<NoopBuilder>(); });
  return true;
}();

// Ids come back as configured: three entries of {type: noop} all have the id "noop" until
// DeduplicateIDs runs.
std::vector<operators::Config> Ops(std::string_view yaml) {
  auto v = confmap::ParseYAML(yaml);
  EXPECT_OK(v);
  std::vector<operators::Config> out;
  for (const auto& e : v.value().AsList()) {
    confmap::Conf c = confmap::Conf::NewFromStringMap(e);
    operators::Config cfg;
    EXPECT_OK(cfg.Unmarshal(c));
    out.push_back(std::move(cfg));
  }
  return out;
}

// Keeps the keys of Set in call order and drops the values, since the tests look only at which
// names were written. Get reports success with nothing stored.
class MemoryPersister final : public operators::Persister {
 public:
  Error Batch(const Context&, std::span<storage::Operation>) override { return Error(); }
  Error Delete(const Context&, std::string_view) override { return Error(); }
  Result<std::optional<storage::Bytes>> Get(const Context&, std::string_view) override {
    return std::optional<storage::Bytes>();
  }
  Error Set(const Context&, std::string_view key, storage::Bytes) override {
    keys.emplace_back(key);
    return Error();
  }
  std::vector<std::string> keys;
};

TEST(PipelineBuild, ChecksAndIDs) {
  auto obs = NewObservedSettings();
  Config none;
  EXPECT_EQ(none.Build(obs.set).error().Message(), "operators must be specified");
  Config empty;
  // An optional that holds an empty list differs from an unset one and has its own error.
  empty.Operators.emplace();
  EXPECT_EQ(empty.Build(obs.set).error().Message(), "empty pipeline not allowed");

  std::vector<operators::Config> three = Ops("[{type: noop}, {type: noop}, {type: noop}]");
  DeduplicateIDs(three);
  EXPECT_EQ(three[0].ID(), "noop");
  EXPECT_EQ(three[1].ID(), "noop1");
  EXPECT_EQ(three[2].ID(), "noop2");
  // Copies are independent: de-duplicating a copied list leaves the original ids alone.
  std::vector<operators::Config> original = Ops("[{type: noop}, {type: noop}]");
  std::vector<operators::Config> copied = original;
  DeduplicateIDs(copied);
  EXPECT_EQ(copied[1].ID(), "noop1");
  EXPECT_EQ(original[1].ID(), "noop");
  // The taken id comes last in the list yet still counts: the second operator skips noop1 and gets
  // noop2, the third gets noop3.
  std::vector<operators::Config> taken = Ops("[{type: noop}, {type: noop}, {type: noop}, {type: noop, id: noop1}]");
  DeduplicateIDs(taken);
  EXPECT_EQ(taken[0].ID(), "noop");
  EXPECT_EQ(taken[1].ID(), "noop2");
  EXPECT_EQ(taken[2].ID(), "noop3");
  EXPECT_EQ(taken[3].ID(), "noop1");
}

TEST(PipelineBuild, ImplicitOutputsAndOrder) {
  auto obs = NewObservedSettings();
  auto sink = std::make_shared<FakeOutput>("sink");
  Config c;
  // No operator names an output, so each one feeds the next in the list and the last feeds
  // DefaultOutput, which joins the graph as a fourth node.
  c.Operators = Ops("[{type: noop, id: a}, {type: noop, id: b}, {type: noop, id: c}]");
  c.DefaultOutput = sink;
  auto p = c.Build(obs.set);
  ASSERT_OK(p);
  std::vector<std::string> ids;
  for (const auto& op : p.value()->Operators()) ids.push_back(op->ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "sink"}));
  auto dot = p.value()->Render();
  ASSERT_OK(dot);
  EXPECT_NE(dot.value().find(" \"a\" -> \"b\";\n"), std::string::npos) << dot.value();
  EXPECT_EQ(dot.value().rfind("digraph G {\n", 0), 0u);

  // Entries flow a -> b -> c -> sink.
  ASSERT_OK(p.value()->Operators()[0]->Process(Context(), entry::New()));
  EXPECT_EQ(sink->received.size(), 1u);

  std::vector<std::string> events;
  g_events = &events;
  auto mem = std::make_shared<MemoryPersister>();
  ASSERT_OK(p.value()->Start(mem));
  EXPECT_EQ(p.value()->Start(mem).Message(), "pipeline already started");
  ASSERT_OK(p.value()->Stop());
  EXPECT_EQ(p.value()->Stop().Message(), "pipeline already stopped");
  g_events = nullptr;
  // The sink is missing from the events because it is not a Noop and does not write to g_events.
  EXPECT_EQ(events, (std::vector<std::string>{"start c", "start b", "start a", "stop a", "stop b", "stop c"}));
  EXPECT_EQ(mem->keys, (std::vector<std::string>{"c.k", "b.k", "a.k"}));  // scoped per operator
}

TEST(PipelineBuild, GraphErrors) {
  auto obs = NewObservedSettings();
  struct Case {
    std::string yaml;
    std::string description;
    std::map<std::string, std::string> details;
  };
  // The third case holds two separate loops, and both must be listed. In the last case the detail
  // names the operator that has the bad output, not the missing one.
  const std::vector<Case> cases = {
      {"[{type: noop, id: a}, {type: noop, id: a}]", "operator with id 'a' already exists in pipeline", {}},
      {"[{type: noop, id: x, output: [x]}]", "pipeline has a circular dependency", {{"cycles", "(x -> x)"}}},
      {"[{type: noop, id: a, output: [b]}, {type: noop, id: b, output: [c]}, {type: noop, id: c, output: [a]},"
       " {type: noop, id: d, output: [e]}, {type: noop, id: e, output: [d]}]",
       "pipeline has a circular dependency",
       {{"cycles", "(a -> b -> c -> a),(d -> e -> d)"}}},
      {"[{type: noop, id: a, output: [zz]}]", "operator 'zz' does not exist", {{"operator_id", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg;
    cfg.Operators = Ops(c.yaml);
    auto p = cfg.Build(obs.set);
    ASSERT_FALSE(p.ok());
    const auto* ae = errors::As<tramleterrors::AgentError>(p.error());
    ASSERT_NE(ae, nullptr) << p.error().Message();
    EXPECT_EQ(ae->Description, c.description);
    for (const auto& [k, v] : c.details) EXPECT_EQ(ae->Details->at(k), v) << k;
  }
}

TEST(PipelineLifecycle, FailedStartAndJoinedStopErrors) {
  auto obs = NewObservedSettings();
  Config c;
  // bad_stop ends the chain, with no default output behind it, so it starts first. Start then goes
  // on to d and gives up at c, leaving b and a unstarted.
  c.Operators = Ops("[{type: noop, id: a}, {type: noop, id: b}, {type: noop, id: c, fail_start: true},"
                    " {type: noop, id: d}, {type: noop, id: bad_stop}]");
  auto p = c.Build(obs.set);
  ASSERT_OK(p);
  std::vector<std::string> events;
  g_events = &events;
  EXPECT_EQ(p.value()->Start(std::make_shared<MemoryPersister>()).Message(), "start failed c");
  EXPECT_EQ(events, (std::vector<std::string>{"start bad_stop", "start d", "start c"}));
  events.clear();
  EXPECT_EQ(p.value()->Stop().Message(), "stop failed");
  // Five events mean that Stop reached a and b too, though they never started. Just one operator
  // fails, so the joined error reads as that one message.
  EXPECT_EQ(events.size(), 5u);  // every operator stopped
  g_events = nullptr;
}

}  // namespace
}  // namespace kes::tramlet::pipeline
