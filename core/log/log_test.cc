/*
 * Tests the logging library from level parsing and the encoders up to Logger, the observer and the
 * tee. The encoder tests pass a fixed entry and a list of fields to EncodeEntry and compare the
 * whole output line, so key order, escaping and the closing newline all count. The logger tests
 * write through a BufferSyncer or an observer and then read back what arrived there. Pair, Nested
 * and WithBytes supply the nested values, and FixedEntry supplies the constant time that exact
 * comparison needs.
 */
#include <gtest/gtest.h>

#include "core/log/encoder.h"
#include "core/log/logger.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::log {
namespace {

using std::chrono::system_clock;

// Uses a constant time in place of the clock, because the expected strings spell the time out
// digit by digit. The duration_cast is needed where system_clock ticks more coarsely than a
// nanosecond, as that conversion is not implicit.
Entry FixedEntry(Level l, std::string msg, std::string name = "") {
  // 2023-11-14T22:13:20.123456789Z
  system_clock::time_point t{std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(1700000000123456789))};
  return Entry{l, t, std::move(name), std::move(msg)};
}

// Serves both as Object, where a and b sit under the field's own key, and as Inline, where they
// land directly in the enclosing object.
class Pair final : public ObjectMarshaler {
 public:
  Error MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddString("a", "x");
    enc.AddInt64("b", 2);
    return Error();
  }
};

TEST(LevelTest, NamesAndParsing) {
  EXPECT_EQ(LevelString(Level::kDebug), "debug");
  EXPECT_EQ(LevelString(Level::kError), "error");
  EXPECT_EQ(LevelCapitalString(Level::kWarn), "WARN");
  EXPECT_EQ(ParseLevel("warn").value(), Level::kWarn);
  EXPECT_EQ(ParseLevel("INFO").value(), Level::kInfo);
  EXPECT_EQ(ParseLevel("loud").error().Message(), "unrecognized level: \"loud\"");
  // The threshold is changed in place: the same object that refuses info at warn lets debug
  // through after Set.
  AtomicLevel lvl(Level::kWarn);
  EXPECT_FALSE(lvl.Enabled(Level::kInfo));
  EXPECT_TRUE(lvl.Enabled(Level::kError));
  lvl.Set(Level::kDebug);
  EXPECT_TRUE(lvl.Enabled(Level::kDebug));
}

TEST(JSONEncoderTest, EntryAndEveryFieldKind) {
  EncoderConfig cfg;
  cfg.time_encoding = TimeEncoding::kISO8601;
  auto enc = NewJSONEncoder(cfg);
  // The expected line keeps the order of this list. NaN comes out as a quoted string because JSON
  // has no such number, 1500 ms becomes "1.5s", and Err(Error()) leaves no key at all, so "error"
  // appears once.
  std::vector<Field> fields = {
      Bool("b", true),
      Int64("i", -3),
      Uint64("u", 7),
      Float64("f", 1.5),
      Float64("nan", std::nan("")),
      String("s", "q\"\n\x01"),
      Duration("d", std::chrono::milliseconds(1500)),
      Err(NewError("boom")),
      Err(Error()),
      Bools("bs", {true, false}),
      Int64s("is", {1, 2}),
      Float64s("fs", {0.5}),
      Strings("ss", {"x", "y"}),
      Any("any", Value(Value::Map{{"k", Value(Value::List{Value(1), Value(nullptr)})}})),
      Object("obj", std::make_shared<Pair>()),
      Inline(std::make_shared<Pair>()),
  };
  std::string out = enc->EncodeEntry(FixedEntry(Level::kInfo, "Hello", "svc"), fields);
  EXPECT_EQ(out,
            "{\"level\":\"info\",\"ts\":\"2023-11-14T22:13:20.123Z\",\"logger\":\"svc\",\"msg\":\"Hello\","
            "\"b\":true,\"i\":-3,\"u\":7,\"f\":1.5,\"nan\":\"NaN\",\"s\":\"q\\\"\\n\\u0001\",\"d\":\"1.5s\","
            "\"error\":\"boom\",\"bs\":[true,false],\"is\":[1,2],\"fs\":[0.5],\"ss\":[\"x\",\"y\"],"
            "\"any\":{\"k\":[1,null]},\"obj\":{\"a\":\"x\",\"b\":2},\"a\":\"x\",\"b\":2}\n");
}

// Lists inside lists, byte strings in objects and lists, and the nested error handed up.
class Nested final : public ArrayMarshaler {
 public:
  explicit Nested(int depth) : depth_(depth) {}
  Error MarshalLogArray(ArrayEncoder& enc) const override {
    // The explicit length 3 keeps the trailing zero byte, which a view built from the bare literal
    // would drop.
    enc.AppendByteString(std::string_view("b\xff\0", 3));
    // The bytes are appended before the error is returned, so the innermost list still shows its
    // element in the expected output.
    if (depth_ == 0) return NewError("innermost");
    // Nested(2) holds its bytes and Nested(1), which holds its bytes and Nested(0): three lists
    // deep, with the innermost error passed up through each return.
    return enc.AppendArray(Nested(depth_ - 1));
  }

 private:
  int depth_;
};
class WithBytes final : public ObjectMarshaler {
 public:
  Error MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddByteString("raw", "\x01ok");
    return enc.AddArray("lists", Nested(2));
  }
};

TEST(EncoderTest, NestedArraysAndByteStrings) {
  // Leaves little around the fields, so the expected line is mostly the nested value itself.
  auto enc = NewJSONEncoder(EncoderConfig{.message_key = "msg", .level_key = "", .time_key = ""});
  const std::vector<Field> fields = {Object("o", std::make_shared<WithBytes>())};
  EXPECT_EQ(enc->EncodeEntry(FixedEntry(Level::kInfo, "m"), fields),
            "{\"msg\":\"m\",\"o\":{\"raw\":\"\\u0001ok\",\"lists\":[\"b\\ufffd\\u0000\",[\"b\\ufffd\\u0000\","
            "[\"b\\ufffd\\u0000\"]]]},\"oError\":\"innermost\"}\n");

  // The same marshaler called directly returns the error to its caller, and the map keeps the raw
  // bytes instead of JSON escapes.
  MapObjectEncoder m;
  Error err = WithBytes().MarshalLogObject(m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "innermost");
  const std::string b("b\xff\0", 3);
  EXPECT_EQ(Value(m.Fields()),
            Value(Value::Map{{"raw", "\x01ok"}, {"lists", Value::List{b, Value::List{b, Value::List{b}}}}}));
}

TEST(JSONEncoderTest, ProductionTimesAndContextFields) {
  auto base = NewJSONEncoder(ProductionEncoderConfig());
  base->AddString("component", "otlp");
  // The clone starts with the base's context and then goes its own way: n shows up in the clone's
  // line and not in the base's. Context fields come after the message and before the entry's own
  // fields.
  auto clone = base->Clone();
  clone->AddInt64("n", 1);
  std::vector<Field> fields = {String("k", "v")};
  // The time is written as seconds in a double, which near 1.7e9 cannot hold all nine decimals, so
  // .123456789 is expected as .1234567.
  EXPECT_EQ(base->EncodeEntry(FixedEntry(Level::kWarn, "m"), fields),
            "{\"level\":\"warn\",\"ts\":1700000000.1234567,\"msg\":\"m\",\"component\":\"otlp\",\"k\":\"v\"}\n");
  EXPECT_EQ(clone->EncodeEntry(FixedEntry(Level::kWarn, "m"), {}),
            "{\"level\":\"warn\",\"ts\":1700000000.1234567,\"msg\":\"m\",\"component\":\"otlp\",\"n\":1}\n");
}

TEST(ConsoleEncoderTest, TabSeparatedWithFieldsObject) {
  EncoderConfig cfg;
  cfg.time_encoding = TimeEncoding::kRFC3339Nano;
  cfg.level_encoding = LevelEncoding::kCapital;
  auto enc = NewConsoleEncoder(cfg);
  std::vector<Field> fields = {String("kind", "receiver"), Inline(std::make_shared<Pair>())};
  EXPECT_EQ(enc->EncodeEntry(FixedEntry(Level::kError, "Failed", "n"), fields),
            "2023-11-14T22:13:20.123456789Z\tERROR\tn\tFailed\t{\"kind\":\"receiver\",\"a\":\"x\",\"b\":2}\n");
  // Without a logger name and without fields, both columns vanish along with their tabs, rather
  // than staying empty.
  EXPECT_EQ(enc->EncodeEntry(FixedEntry(Level::kInfo, "Plain"), {}), "2023-11-14T22:13:20.123456789Z\tINFO\tPlain\n");
}

TEST(LoggerTest, LevelsWithAndNamed) {
  auto sink = std::make_shared<BufferSyncer>();
  EncoderConfig cfg;
  cfg.time_key = "";
  Logger root(NewCore(NewJSONEncoder(cfg), sink, MinLevel(Level::kInfo)));
  std::vector<Field> ctx = {String("id", "a")};
  // With and Named leave root as it was, which the last expected line shows: "root again" has
  // neither the id field nor a logger name.
  Logger child = root.With(ctx).Named("x").Named("y");
  root.Debug("hidden");
  root.Info("root", Int("n", 1));
  child.Warn("child", Bool("ok", false));
  root.Error("root again");
  // Three lines for four calls, as debug lies below the sink's minimum of info.
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                               "{\"level\":\"info\",\"msg\":\"root\",\"n\":1}",
                               "{\"level\":\"warn\",\"logger\":\"x.y\",\"msg\":\"child\",\"id\":\"a\",\"ok\":false}",
                               "{\"level\":\"error\",\"msg\":\"root again\"}",
                           }));
  EXPECT_FALSE(root.Check(Level::kDebug, "no").has_value());
  auto ce = root.Check(Level::kInfo, "checked");
  ASSERT_TRUE(ce.has_value());
  // Fields can be supplied after Check, so a caller may build them only once it knows the entry
  // will be written.
  std::vector<Field> f = {String("late", "1")};
  EXPECT_FALSE(ce->Write(f));
  EXPECT_EQ(sink->Lines().back(), "{\"level\":\"info\",\"msg\":\"checked\",\"late\":\"1\"}");
  EXPECT_OK(root.Sync());
  // The count of one comes from the explicit Sync above; the earlier writes, one of them at error
  // level, added none.
  EXPECT_EQ(sink->Syncs(), 1);
}

TEST(LoggerTest, ReplacedCoreKeepsName) {
  auto [core, logs] = NewObserver(Level::kDebug);
  // The name belongs to the logger and not to the core, so it survives the switch from the no-op
  // core to the observer.
  Logger l = NewNop().Named("svc").WithCore(core);
  l.Debug("d", String("k", "v"));
  // ASSERT rather than EXPECT, because the next line indexes the first entry and must not run on
  // an empty list.
  ASSERT_EQ(logs->Len(), 1u);
  EXPECT_EQ(logs->All()[0].entry.logger_name, "svc");
  EXPECT_FALSE(NewNop().Enabled(Level::kError));
}

TEST(ObserverTest, ContextFieldsAndFilters) {
  auto [core, logs] = NewObserver(Level::kInfo);
  Logger l(core);
  // Two siblings from one parent: each carries its own context field, while both record into the
  // same logs.
  Logger a = l.With(String("a", "1"));
  Logger b = l.With(String("b", "2"));
  a.Info("one", Int("n", 1));
  b.Warn("two");
  l.Debug("dropped");
  auto all = logs->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ContextMap(), (Value::Map{{"a", Value("1")}, {"n", Value(1)}}));
  EXPECT_EQ(all[1].ContextMap(), (Value::Map{{"b", Value("2")}}));
  EXPECT_EQ(logs->FilterMessage("two").size(), 1u);
  EXPECT_EQ(logs->FilterLevelExact(Level::kInfo).size(), 1u);
  // Returns both entries and empties the store, hence the length of zero that follows.
  EXPECT_EQ(logs->TakeAll().size(), 2u);
  EXPECT_EQ(logs->Len(), 0u);
}

TEST(TeeTest, WritesToEveryEnabledCore) {
  auto [c1, l1] = NewObserver(Level::kDebug);
  auto [c2, l2] = NewObserver(Level::kWarn);
  Logger l(NewTee({c1, c2}));
  // The context has to reach both cores behind the tee; the check on l2 at the end confirms it for
  // the second one.
  l = l.With(String("ctx", "x"));
  // Info passes only the debug observer while warn passes both, which gives the counts 2 and 1.
  l.Info("info");
  l.Warn("warn");
  EXPECT_EQ(l1->Len(), 2u);
  ASSERT_EQ(l2->Len(), 1u);
  EXPECT_EQ(l2->All()[0].ContextMap(), (Value::Map{{"ctx", Value("x")}}));
}

}  // namespace
}  // namespace kes::log
