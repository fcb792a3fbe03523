// append and delete_index, parsed and run on the test context, and on target values that the test
// context's paths never yield (data-model values, typed lists) through a path of the test's own.
#include "collection/pkg/ktl/ktlfuncs/slice_editors.h"

#include <gtest/gtest.h>

#include "collection/pkg/ktl/ktlfuncs/function_test_util.h"

namespace kes::ktl::ktlfuncs {
namespace {

using dyn::Value;

// One table row: the statement runs, its result must equal want, and then the attribute named by
// key, rendered as text, must equal after. An empty want means success, "error: " marks a failure
// at run time and "parse: " one before the statement could run. Error rows fill in key and after
// too, which is how the tables check that a failed edit leaves the data alone.
struct Case {
  std::string statement;
  std::string want;  // Exec's result
  std::string key;   // the attribute to look at afterwards
  // The rendering includes the kind, so "string a" and "pcommon.Slice [a]" differ: the text was
  // left alone in the first and became a list in the second. A key that is not there renders as
  // "<absent>".
  std::string after;
};

class SliceEditorsTest : public testutil::FunctionTest {
 protected:
  void SetUp() override {
    FunctionTest::SetUp();
    Reset();
  }
  // Clearing first matters because statements write to the shared attributes. The first Append row
  // creates "nope", and a later row relies on attributes["nope"] being absent again to append
  // <nil>.
  void Reset() {
    auto a = Attributes();
    a.Clear();
    a.PutStr("s", "a");
    // The 5 is used in arithmetic as well: attributes["n"] - 4 gives start index 1 in a
    // DeleteIndex row.
    a.PutInt("n", 5);
    a.PutDouble("d", 2.5);
    a.PutEmptyBytes("b").orig()->assign("\x01\x02", 2);
    a.PutEmptyMap("m").PutInt("x", 1);
    auto list = a.PutEmptySlice("list");
    for (int64_t i : {1, 2, 3}) list.AppendEmpty().SetInt(i);
    a.PutEmptySlice("empty");
  }
  // Resets before each row, so rows do not depend on their order. The checks are EXPECTs with the
  // statement as message, so one failing row is named and the rest still run.
  void Run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      Reset();
      EXPECT_EQ(Exec(c.statement), c.want) << c.statement;
      EXPECT_EQ(Attr(c.key), c.after) << c.statement;
    }
  }
};

TEST_F(SliceEditorsTest, Append) {
  // value adds one element even when it is a list, so [7, 8] ends up nested, while values adds its
  // members one by one after value: 4 and [5, "six"] give 4 5 six. All arguments are read before
  // any is converted: with start_time and Bad() together only "bad function" is reported, whereas
  // two unconvertible values report both errors, joined by "; ".
  Run({
      {R"(append(attributes["nope"], "x"))", "", "nope", "pcommon.Slice [x]"},
      {R"(append(attributes["s"], "b"))", "", "s", "pcommon.Slice [a b]"},
      {R"(append(attributes["s"], values = []))", "", "s", "pcommon.Slice [a]"},
      {R"(append(attributes["n"], 6))", "", "n", "pcommon.Slice [5 6]"},
      {R"(append(attributes["d"], true))", "", "d", "pcommon.Slice [2.5 true]"},
      {R"(append(attributes["b"], "x"))", "", "b", "pcommon.Slice [[1 2] x]"},
      {R"(append(attributes["list"], 4))", "", "list", "pcommon.Slice [1 2 3 4]"},
      {R"(append(attributes["list"], 4, [5, "six"]))", "", "list", "pcommon.Slice [1 2 3 4 5 six]"},
      {R"(append(attributes["list"], values = [attributes["n"], attributes["s"]]))", "", "list",
       "pcommon.Slice [1 2 3 5 a]"},
      {R"(append(attributes["list"], attributes["nope"]))", "", "list", "pcommon.Slice [1 2 3 <nil>]"},
      {R"(append(attributes["list"], [7, 8]))", "", "list", "pcommon.Slice [1 2 3 [7 8]]"},
      // Appended values convert as plain values: typed lists and data-model maps (a map literal is
      // one) do not.
      {R"(append(attributes["list"], Split("x,y", ",")))", "error: <Invalid value type []string>", "list",
       "pcommon.Slice [1 2 3]"},
      {R"(append(attributes["list"], {"k": "v"}))", "error: <Invalid value type pcommon.Map>", "list",
       "pcommon.Slice [1 2 3]"},
      {R"(append(attributes["empty"], value = 1, values = [2]))", "", "empty", "pcommon.Slice [1 2]"},
      {R"(append(attributes["list"], attributes["list"]))", "error: <Invalid value type pcommon.Slice>", "list",
       "pcommon.Slice [1 2 3]"},
      {R"(append(attributes["m"], "x"))", "error: <Invalid value type pcommon.Map>", "m", "pcommon.Map {x:1}"},
      {R"(append(attributes["list"], start_time, [start_time]))",
       "error: <Invalid value type time.Time>; <Invalid value type time.Time>", "list", "pcommon.Slice [1 2 3]"},
      {R"(append(attributes["list"], Bad()))", "error: bad function", "list", "pcommon.Slice [1 2 3]"},
      {R"(append(attributes["list"], start_time, [1, Bad()]))", "error: bad function", "list",
       "pcommon.Slice [1 2 3]"},
      {R"(append(attributes["list"]))",
       "parse: couldn't create function: at least one of the optional arguments ('value' or 'values') must be "
       "provided",
       "list", "pcommon.Slice [1 2 3]"},
      {R"(append("x", 1))",
       "parse: error while parsing arguments for call to \"append\": invalid argument at position 0: must be a path",
       "list", "pcommon.Slice [1 2 3]"},
  });
}

TEST_F(SliceEditorsTest, DeleteIndex) {
  // The range is half-open: 0, 2 on [1 2 3] leaves [3], and 2, 2 removes nothing. A start equal to
  // the length is refused (3, 3 on three elements), yet 0, 0 on an empty list succeeds. With the
  // largest int64 as start, the default end of start + 1 would not fit, so the expected error is
  // the one about start. Unlike append, a missing or single-valued target is an error here, not a
  // list to begin from.
  Run({
      {R"(delete_index(attributes["list"], 1))", "", "list", "pcommon.Slice [1 3]"},
      {R"(delete_index(attributes["list"], 0, 2))", "", "list", "pcommon.Slice [3]"},
      {R"(delete_index(attributes["list"], 1, 3))", "", "list", "pcommon.Slice [1]"},
      {R"(delete_index(attributes["list"], 0, 3))", "", "list", "pcommon.Slice []"},
      {R"(delete_index(attributes["empty"], 0, 0))", "", "empty", "pcommon.Slice []"},
      {R"(delete_index(attributes["list"], 2, 2))", "", "list", "pcommon.Slice [1 2 3]"},
      {R"(delete_index(target = attributes["list"], end_index = 2, start_index = attributes["n"] - 4))", "", "list",
       "pcommon.Slice [1 3]"},
      {R"(delete_index(attributes["empty"], 0))", "error: startIndex 0 out of bounds for slice of length 0", "empty",
       "pcommon.Slice []"},
      {R"(delete_index(attributes["list"], -1))", "error: startIndex -1 out of bounds for slice of length 3", "list",
       "pcommon.Slice [1 2 3]"},
      {R"(delete_index(attributes["list"], 3, 3))", "error: startIndex 3 out of bounds for slice of length 3", "list",
       "pcommon.Slice [1 2 3]"},
      {R"(delete_index(attributes["list"], 9223372036854775807))",
       "error: startIndex 9223372036854775807 out of bounds for slice of length 3", "list", "pcommon.Slice [1 2 3]"},
      {R"(delete_index(attributes["list"], 2, 1))", "error: endIndex 1 cannot be less than startIndex 2", "list",
       "pcommon.Slice [1 2 3]"},
      {R"(delete_index(attributes["list"], 1, 5))", "error: deletion range [1:5] out of bounds for slice of length 3",
       "list", "pcommon.Slice [1 2 3]"},
      {R"(delete_index(attributes["list"], attributes["s"]))", "error: expected int64 but got string", "list",
       "pcommon.Slice [1 2 3]"},
      {R"(delete_index(attributes["list"], 0, attributes["nope"]))", "error: expected int64 but got nil", "list",
       "pcommon.Slice [1 2 3]"},
      {R"(delete_index(attributes["s"], 0))", "error: expected pcommon.Slice but got string", "s", "string a"},
      {R"(delete_index(attributes["nope"], 0))", "error: expected pcommon.Slice but got nil", "nope", "<absent>"},
  });
}

// A path over one value of the test's choice; it records what is written and may refuse it.
class ValuePath final : public dyn::GetSetter {
 public:
  explicit ValuePath(Value current, bool refuse = false) : current_(std::move(current)), refuse_(refuse) {}
  // Returns the original value even after a Set, since writes go only to written_. A test can
  // therefore compare the input with the output.
  Result<Value> Get(const Context&, dyn::TCtx) const override { return current_; }
  // The interface makes Set const, which is why written_ is mutable. A refusal returns before
  // anything is recorded.
  Error Set(const Context&, dyn::TCtx, const Value& v) const override {
    if (refuse_) return NewError("write refused");
    // Own() keeps the recorded value usable after the editor returns, when a list it built for
    // this call may be gone.
    written_ = v.Own();
    return Error();
  }
  const Value& written() const { return written_; }

 private:
  Value current_;
  bool refuse_;
  mutable Value written_;
};

// Runs a slice editor on a path with the given arguments after the target; "" or "error: ...".
std::string RunOn(const dyn::FactoryPtr& f, const std::shared_ptr<ValuePath>& path, std::vector<std::any> rest) {
  dyn::Arguments args(f->CreateDefaultArguments());
  // No parser prepares the arguments here, so slot 0 must be built in the form the factory
  // declares: either a slice-typed getter paired with the path for writing, or the path itself.
  if (args.params()[0].kind == dyn::ParamKind::kPSliceGetSetter) {
    auto typed = dyn::NewStandardTypedGetter<dyn::PSliceRef>(path, "StandardPSliceGetter", &dyn::ToPSlice);
    EXPECT_OK(typed);
    args.Set(0, std::make_shared<const dyn::PSliceGetSetter>(*typed, path));
  } else {
    args.Set(0, dyn::GetSetterPtr(path));
  }
  // Slot 0 holds the target, so rest[i] goes to slot i + 1. Slots beyond rest keep their defaults,
  // which is how a test leaves out an optional argument such as end_index.
  for (size_t i = 0; i < rest.size(); ++i) args.Set(i + 1, std::move(rest[i]));
  auto fn = f->CreateFunction(dyn::FunctionContext{}, &args);
  // Failures while creating the function get their own prefix, so they cannot be mistaken for
  // failures while running it.
  if (!fn.ok()) return "create: " + fn.error().Message();
  auto r = (*fn)(Context(), nullptr);
  if (!r.ok()) return "error: " + r.error().Message();
  // Editors yield nothing, so success is reported as the rendering of what reached the path's Set.
  return testutil::Show(path->written());
}

TEST(SliceEditorsValueTest, AppendStartsFromEveryKindOfTarget) {
  // The owners stay in locals for the whole test because the cases below hold only views into
  // them.
  auto make = [](auto fill) {
    auto v = std::make_shared<pcommon::OwnedValue>(pcommon::NewValueEmpty());
    fill(v->view());
    return v;
  };
  auto empty = make([](pcommon::Value) {});
  auto str = make([](pcommon::Value v) { v.SetStr("s"); });
  auto num = make([](pcommon::Value v) { v.SetDouble(1.5); });
  auto list = make([](pcommon::Value v) { v.SetEmptySlice().AppendEmpty().SetBool(true); });
  auto map = make([](pcommon::Value v) { v.SetEmptyMap().PutInt("k", 1); });
  auto bytes = make([](pcommon::Value v) { v.SetEmptyBytes().orig()->assign("b"); });
  // elem keeps its default here, unlike int32s below, whose kind is set because it is the kind
  // that append must refuse, although its number would fit an int64.
  auto strs = std::make_shared<ktlcommon::TypedList>();
  strs->strs = {"p", "q"};
  auto int32s = std::make_shared<ktlcommon::TypedList>();
  int32s->elem = ktlcommon::ElemKind::kInt32;
  int32s->ints = {1};
  auto plain = std::make_shared<ktlcommon::PlainList>(ktlcommon::PlainList{Value::Int(1), Value::Str("two")});

  // The form of the target decides the outcome. A map or bytes inside a data-model value is
  // refused by type name, while a plain map becomes the first element, and so does the bytes
  // attribute in the Append test. An Empty data-model value adds an element that renders as
  // nothing, not as <nil>, hence "[ x]".
  const std::pair<Value, std::string> cases[] = {
      {Value::PValue(empty->view()), "pcommon.Slice [ x]"},
      {Value::PValue(str->view()), "pcommon.Slice [s x]"},
      {Value::PValue(num->view()), "pcommon.Slice [1.5 x]"},
      {Value::PValue(list->view()), "pcommon.Slice [true x]"},
      {Value::PValue(map->view()), "error: unsupported type of target field: \"Map\""},
      {Value::PValue(bytes->view()), "error: unsupported type of target field: \"Bytes\""},
      {Value::Typed(strs), "pcommon.Slice [p q x]"},
      {Value::Typed(int32s), "error: <Invalid value type []int32>"},
      {Value::List(plain), "pcommon.Slice [1 two x]"},
      {Value::Bool(false), "pcommon.Slice [false x]"},
      {Value::Map(std::make_shared<ktlcommon::PlainMap>()), "pcommon.Slice [map[] x]"},
  };
  // Each case gets a new path, so written() cannot show a value left by an earlier case.
  for (const auto& [current, want] : cases) {
    auto path = std::make_shared<ValuePath>(current);
    EXPECT_EQ(RunOn(NewAppendFactory(), path, {dyn::NewLiteral(Value::Str("x"))}), want) << want;
  }
  // A refused write is the result; the target's list was never changed in place.
  auto path = std::make_shared<ValuePath>(Value::PValue(list->view()), true);
  EXPECT_EQ(RunOn(NewAppendFactory(), path, {dyn::NewLiteral(Value::Str("x"))}), "error: write refused");
  EXPECT_EQ(list->view().Slice().Len(), 1);
}

TEST(SliceEditorsValueTest, DeleteIndexWritesNothingWhenTheWriteFails) {
  auto list = pcommon::NewSlice();
  for (int64_t i : {1, 2, 3}) list.AppendEmpty().SetInt(i);
  auto refusing = std::make_shared<ValuePath>(Value::PSlice(list.view()), true);
  const dyn::GetterPtr one = dyn::NewLiteral(Value::Int(1));
  auto start = dyn::NewStandardTypedGetter<int64_t>(one, "StandardIntGetter", &dyn::ToInt);
  ASSERT_OK(start);
  // Only start is passed, so end_index takes its default and the range is 1 <= i < 2.
  EXPECT_EQ(RunOn(NewDeleteIndexFactory(), refusing, {*start}), "error: write refused");
  EXPECT_EQ(testutil::Show(Value::PSlice(list.view())), "pcommon.Slice [1 2 3]");
  auto accepting = std::make_shared<ValuePath>(Value::PSlice(list.view()));
  // This run reads the same list as the refused one. It gives [1 3] only because the refused run
  // left all three elements in place.
  EXPECT_EQ(RunOn(NewDeleteIndexFactory(), accepting, {*start}), "pcommon.Slice [1 3]");
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
