/*
 * Checks the operator layers through a small concrete transformer that is wired to fake outputs.
 * Most tests build a configuration, move the built layer into an operator, give it output ids,
 * resolve those ids against a list of operators, and then send entries through Process or
 * ProcessBatch. What the outputs received, the error that came back and the observed log records
 * together show which path an entry took. The cases run from build errors and output lookup
 * through fan-out and the on_error modes to the `if` expression and entry creation.
 */
#include <gtest/gtest.h>

#include "collection/pkg/tramlet/entry/field.h"
#include "collection/pkg/tramlet/operator/helper/layers.h"
#include "collection/pkg/tramlet/operator/helper/testing_operators.h"
#include "collection/pkg/tramlet/tramleterrors/agent_error.h"
#include "tools/testmain/status_matchers.h"

namespace kes::tramlet::helper {
namespace {

using testing::FakeOutput;
using testing::NewObservedSettings;

// A transformer that sets attributes.done, or fails for bodies that say "fail".
class MarkTransformer final : public TransformerOperator {
 public:
  // The built layer is moved into the base, so the operator starts with the settings, error mode
  // and compiled `if` that Build produced.
  explicit MarkTransformer(TransformerOperator t) : TransformerOperator(std::move(t)) {}
  // The failing branch returns before the attribute is added, so a failed entry reaches the error
  // handling unchanged.
  static Error Mark(entry::Entry* e) {
    if (e->Body.IsString() && e->Body.AsString() == "fail") return NewError("transform failed");
    e->AddAttribute("done", "yes");
    return Error();
  }
  // Mark runs only if Skip lets the entry through. A failure goes to HandleEntryError and the
  // normal Write is not reached.
  Error Process(const Context& ctx, entry::Entry* e) override { return ProcessWith(ctx, e, Mark); }
  Error ProcessBatch(const Context& ctx, std::vector<entry::Entry*> entries) override {
    return ProcessBatchWithTransform(ctx, std::move(entries), Mark);
  }
};

// The operator keeps raw pointers to its outputs, so the shared pointers here must live as long as
// the operator is used.
struct Wired {
  std::shared_ptr<MarkTransformer> op;
  std::vector<std::shared_ptr<FakeOutput>> outs;
};

// Makes one fake output for each element of out_errors, with ids out0, out1 and so on, and hands
// it that element as its error. The order matters: the last element belongs to the output that
// gets the original entry and decides the result of a write.
Result<Wired> Wire(TransformerConfig cfg, const component::TelemetrySettings& set, std::vector<Error> out_errors) {
  auto t = cfg.Build(set);
  if (!t.ok()) return t.error();
  Wired w;
  w.op = std::make_shared<MarkTransformer>(std::move(t).value());
  std::vector<std::shared_ptr<Operator>> all{w.op};
  std::vector<std::string> ids;
  for (size_t i = 0; i < out_errors.size(); ++i) {
    auto o = std::make_shared<FakeOutput>("out" + std::to_string(i), out_errors[i]);
    w.outs.push_back(o);
    all.push_back(o);
    ids.push_back(o->ID());
  }
  // The ids have to be in place first, because SetOutputs looks them up among the given operators
  // and stores the pointers that Write uses.
  w.op->SetOutputIDs(ids);
  if (Error err = w.op->SetOutputs(all)) return err;
  return w;
}

entry::Entry* NewBody(std::string body) {
  entry::Entry* e = entry::New();
  e->Body = entry::Value::String(std::move(body));
  return e;
}

TEST(Layers, BuildErrors) {
  auto obs = NewObservedSettings();
  TransformerConfig no_type;
  auto r = no_type.Build(obs.set);
  ASSERT_FALSE(r.ok());
  // The typed error is taken out so that its description and details can be compared apart from
  // the message text.
  const auto* ae = errors::As<tramleterrors::AgentError>(r.error());
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Description, "missing required `type` field.");
  // An empty mode is refused as well: the default "send" comes from the configuration's
  // initialiser, not from Build. "Send" shows that case matters.
  for (const char* bad : {"", "Send", "drop_loud"}) {
    TransformerConfig c = NewTransformerConfig("t", "mark");
    c.OnError = bad;
    auto b = c.Build(obs.set);
    ASSERT_FALSE(b.ok()) << bad;
    const auto* e = errors::As<tramleterrors::AgentError>(b.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Description, "operator config has an invalid `on_error` field.");
    EXPECT_EQ(e->Details->at("on_error"), bad);
  }
  TransformerConfig c = NewTransformerConfig("t", "mark");
  c.IfExpr = "body ==";
  auto b = c.Build(obs.set);
  ASSERT_FALSE(b.ok());
  // rfind with position 0 tests for a prefix, so the expression compiler's own wording after the
  // colon is not pinned down.
  EXPECT_EQ(b.error().Message().rfind("failed to compile expression 'body ==': ", 0), 0u) << b.error().Message();
  // Without an id the operator carries its type as id, also in its log fields.
  TransformerConfig anon = NewTransformerConfig("", "mark");
  auto built = anon.Build(obs.set);
  ASSERT_OK(built);
  EXPECT_EQ(built.value().ID(), "mark");
  built.value().Logger().Info("hello");
  auto logged = obs.logs->All();
  ASSERT_EQ(logged.size(), 1u);
  auto ctx = logged[0].ContextMap();
  ASSERT_EQ(ctx.size(), 2u);
  EXPECT_EQ(ctx[0].first, "operator_id");
  EXPECT_EQ(*ctx[0].second.Get<std::string>(), "mark");
}

TEST(Layers, OutputsResolution) {
  auto obs = NewObservedSettings();
  auto t = NewTransformerConfig("t", "mark").Build(obs.set);
  ASSERT_OK(t);
  auto op = std::make_shared<MarkTransformer>(std::move(t).value());
  auto out = std::make_shared<FakeOutput>("out");
  // An input exists in the operator list but cannot process entries, which separates that error
  // from the one for an unknown id.
  InputConfig ic = NewInputConfig("in", "fake_input");
  auto in = ic.Build(obs.set);
  ASSERT_OK(in);
  auto input = std::make_shared<InputOperator>(std::move(in).value());
  std::vector<std::shared_ptr<Operator>> all{op, out, input};
  op->SetOutputIDs({"out"});
  ASSERT_OK(op->SetOutputs(all));
  op->SetOutputIDs({"in"});
  EXPECT_EQ(op->SetOutputs(all).Message(), "operator 'in' can not process entries");
  op->SetOutputIDs({"nope"});
  EXPECT_EQ(op->SetOutputs(all).Message(), "operator 'nope' does not exist");
  ASSERT_EQ(op->Outputs().size(), 1u);  // the earlier outputs stay
  EXPECT_EQ(op->Outputs()[0], out.get());
  EXPECT_EQ(out->SetOutputs(all).Message(), "Operator can not output, but is attempting to set an output.");
  // Inputs refuse entries.
  EXPECT_EQ(input->Process(Context(), entry::New()).Message(), "Operator can not process logs.");
  // The only record comes from the refused entry; the failed SetOutputs calls above logged nothing
  // that was observed.
  auto logged = obs.logs->TakeAll();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.message, "Operator received an entry, but can not process");
}

TEST(Layers, WriteFansOutCopies) {
  auto obs = NewObservedSettings();
  // Process succeeds although the first output fails, because only the last output's result is
  // returned.
  auto w = Wire(NewTransformerConfig("t", "mark"), obs.set, {NewError("first failed"), Error()});
  ASSERT_OK(w);
  entry::Entry* e = NewBody("m");
  ASSERT_OK(w.value().op->Process(Context(), e));
  ASSERT_EQ(w.value().outs[0]->received.size(), 1u);
  ASSERT_EQ(w.value().outs[1]->received.size(), 1u);
  EXPECT_NE(w.value().outs[0]->received[0], e);  // a copy
  EXPECT_EQ(w.value().outs[1]->received[0], e);  // the entry itself
  EXPECT_EQ(obs.logs->All().size(), 1u);         // the first output's failure, logged
  // With the errors swapped, the failure sits in the last output and so becomes the result of
  // Process.
  auto failing_last = Wire(NewTransformerConfig("t", "mark"), obs.set, {Error(), NewError("last failed")});
  ASSERT_OK(failing_last);
  EXPECT_EQ(failing_last.value().op->Process(Context(), NewBody("m")).Message(), "last failed");
}

// Runs each mode once with a single entry and once with a batch. The table shows that "send" both
// forwards the failed entry and returns the error, so a returned error does not mean that the
// entry was lost.
TEST(Layers, OnErrorModes) {
  struct Case {
    std::string mode;
    bool written;
    bool error_returned;
    bool logged_at_info;
  };
  const std::vector<Case> cases = {
      {"send", true, true, true},
      {"send_quiet", true, false, false},
      {"drop", false, true, true},
      {"drop_quiet", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Records below info are not observed, so an empty log in a quiet mode means nothing at info
    // or above, not that nothing was logged.
    auto obs = NewObservedSettings(log::Level::kInfo);
    TransformerConfig cfg = NewTransformerConfig("t", "mark");
    cfg.OnError = c.mode;
    auto w = Wire(cfg, obs.set, {Error()});
    ASSERT_OK(w);
    entry::Entry* e = NewBody("fail");
    e->AddAttribute("attr", "v");
    Error err = w.value().op->Process(Context(), e);
    EXPECT_EQ(static_cast<bool>(err), c.error_returned);
    if (err) {
      EXPECT_EQ(err.Message(), "transform failed");
    }
    EXPECT_EQ(w.value().outs[0]->received.size(), c.written ? 1u : 0u);
    auto logged = obs.logs->TakeAll();
    EXPECT_EQ(logged.size(), c.logged_at_info ? 1u : 0u);
    if (!logged.empty()) {
      EXPECT_EQ(logged[0].entry.message, "Failed to process entry");
      std::vector<std::string> keys;
      for (const auto& [k, v] : logged[0].ContextMap()) keys.push_back(k);
      // The entry's own attributes follow the fixed keys, which is why `attr` comes last.
      EXPECT_EQ(keys, (std::vector<std::string>{"operator_id", "operator_type", "error", "action",
                                                "entry.timestamp", "attr"}));
    }
    // The batch form: three entries, the second fails.
    std::vector<entry::Entry*> batch{NewBody("a"), NewBody("fail"), NewBody("c")};
    // The quiet modes also show that joining only empty errors gives no error: the handler's
    // result and that of WriteBatch are both added to the list.
    Error berr = w.value().op->ProcessBatch(Context(), batch);
    EXPECT_EQ(static_cast<bool>(berr), c.error_returned);
    ASSERT_FALSE(w.value().outs[0]->batches.empty());
    // The recorded numbers are batch sizes. In a send mode the failed entry joins the other two,
    // giving 3; in a drop mode only "a" and "c" remain, giving 2.
    EXPECT_EQ(w.value().outs[0]->batches.back(), c.written ? 3u : 2u);
  }
}

// In the default send mode the failed entry is still written. When that write fails too, the send
// error is returned in place of "transform failed".
TEST(Layers, SendFailureAfterError) {
  auto obs = NewObservedSettings();
  auto w = Wire(NewTransformerConfig("t", "mark"), obs.set, {NewError("sink down")});
  ASSERT_OK(w);
  EXPECT_EQ(w.value().op->Process(Context(), NewBody("fail")).Message(), "failed to send entry after error: sink down");
}

// Skipping bypasses the transform, not the output: both entries arrive, and only "go" carries the
// attribute that Mark adds.
TEST(Layers, IfSkipsTheTransform) {
  auto obs = NewObservedSettings();
  TransformerConfig cfg = NewTransformerConfig("t", "mark");
  cfg.IfExpr = "body == 'go'";
  auto w = Wire(cfg, obs.set, {Error()});
  ASSERT_OK(w);
  ASSERT_OK(w.value().op->Process(Context(), NewBody("stay")));
  ASSERT_OK(w.value().op->Process(Context(), NewBody("go")));
  ASSERT_EQ(w.value().outs[0]->received.size(), 2u);
  EXPECT_FALSE(w.value().outs[0]->received[0]->Attributes.has_value());
  EXPECT_TRUE(w.value().outs[0]->received[1]->Attributes.has_value());
}

TEST(Layers, NewEntryAndNoOutputs) {
  auto obs = NewObservedSettings();
  InputConfig ic = NewInputConfig("in", "fake_input");
  // The expression reads the body of the entry being created, so the body must be set before the
  // attributes are evaluated. Body "b" gives a = "b", while the integer 1 is refused because an
  // attribute expression must yield a string.
  ic.attributer.Attributes["a"] = ExprStringConfig{"EXPR(body)"};
  auto in = ic.Build(obs.set);
  ASSERT_OK(in);
  auto e = in.value().NewEntry(entry::Value::String("b"));
  ASSERT_OK(e);
  EXPECT_EQ(e.value()->Attributes->at("a"), entry::Value::String("b"));
  auto bad = in.value().NewEntry(entry::Value::Int64(1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "add attributes to entry: embedded expression returned non-string 1");
  ASSERT_OK(in.value().Write(Context(), e.value()));  // no outputs: dropped
}

}  // namespace
}  // namespace kes::tramlet::helper
