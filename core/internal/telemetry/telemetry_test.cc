/*
 * Checks the conversion of attributes to log fields and the removal of injected attributes from
 * telemetry settings. AttrCore and DroppingMeterProvider play the parts that can drop attributes,
 * while no-op providers and a bare observer core play those that cannot. The observer records what
 * the loggers write, so the effect of a removal shows in the logged fields.
 */
#include "core/internal/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/log/logger.h"
#include "core/log/observer.h"

namespace kes::telemetry {
namespace {

TEST(ToZapFieldsTest, OneFieldPerAttributeInOrder) {
  EXPECT_TRUE(ToZapFields({}).empty());
  // Eight kinds plus two edge cases: a second "s", which must stay a separate field, and an
  // attribute with an empty value, which must come out as kAny.
  std::vector<attribute::KeyValue> attrs = {
      attribute::Bool("b", true),           attribute::Int64("i", 7),
      attribute::Float64("f", 0.5),         attribute::String("s", "x"),
      attribute::BoolSlice("bs", {true}),   attribute::Int64Slice("is", {1, 2}),
      attribute::Float64Slice("fs", {1.5}), attribute::StringSlice("ss", {"a"}),
      attribute::String("s", "again"),      attribute::KeyValue{"none", attribute::Value()},
  };
  auto fields = ToZapFields(attrs);
  ASSERT_EQ(fields.size(), attrs.size());
  const std::vector<log::FieldType> types = {
      log::FieldType::kBool,   log::FieldType::kInt64, log::FieldType::kFloat64, log::FieldType::kString,
      log::FieldType::kArray,  log::FieldType::kArray, log::FieldType::kArray,   log::FieldType::kArray,
      log::FieldType::kString, log::FieldType::kAny,
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].Key(), attrs[i].Key);
    EXPECT_EQ(fields[i].Type(), types[i]) << i;
  }
  auto as_map = log::FieldsToMap(fields);
  // Index 5 is the attribute "is"; this checks the list's elements, which the type kArray alone
  // does not show.
  EXPECT_EQ(as_map[5].second, log::Value(log::Value::List{log::Value(int64_t{1}), log::Value(int64_t{2})}));
}

// A logger core that carries attributes and can drop them, like the service's wrapper.
class AttrCore final : public log::Core, public InjectorCore {
 public:
  // with_ does the logging, with the attributes already applied. inner_ is kept without them so
  // that DropInjectedAttributes can build a new core from it with fewer attributes.
  AttrCore(std::shared_ptr<log::Core> inner, std::vector<attribute::KeyValue> attrs)
      : inner_(std::move(inner)), attrs_(std::move(attrs)) {
    auto fields = ToZapFields(attrs_);
    with_ = inner_->With(fields);
  }
  bool Enabled(log::Level l) const override { return with_->Enabled(l); }
  std::shared_ptr<log::Core> With(std::span<const log::Field> f) const override { return with_->With(f); }
  void Check(const log::Entry& e, log::CheckedEntry& ce) const override { with_->Check(e, ce); }
  Error Write(const log::Entry& e, std::span<const log::Field> f) override { return with_->Write(e, f); }
  Error Sync() override { return with_->Sync(); }
  std::shared_ptr<log::Core> DropInjectedAttributes(const std::vector<std::string>& keys) const override {
    std::vector<attribute::KeyValue> kept;
    for (const auto& kv : attrs_) {
      if (std::find(keys.begin(), keys.end(), kv.Key) == keys.end()) kept.push_back(kv);
    }
    return std::make_shared<AttrCore>(inner_, kept);
  }

 private:
  std::shared_ptr<log::Core> inner_;
  std::vector<attribute::KeyValue> attrs_;
  std::shared_ptr<log::Core> with_;
};

class DroppingMeterProvider final : public MeterProvider, public InjectorMeterProvider {
 public:
  std::shared_ptr<telemetry::Meter> Meter(std::string_view name, const std::vector<MeterOption>& opts) override {
    return NewNoopMeterProvider()->Meter(name, opts);
  }
  std::shared_ptr<MeterProvider> DropInjectedAttributes(const std::vector<std::string>& keys) const override {
    dropped = keys;
    return replacement;
  }
  // Mutable because the interface's method is const, yet the test needs to see the keys it was
  // given.
  mutable std::vector<std::string> dropped;
  std::shared_ptr<MeterProvider> replacement = NewNoopMeterProvider();
};

TEST(DropInjectedAttributesTest, ReplacesOnlyWhatOffersTheContract) {
  auto [obs, logs] = log::NewObserver(log::Level::kDebug);
  component::TelemetrySettings set;
  set.Logger = log::Logger(
      std::make_shared<AttrCore>(obs, std::vector<attribute::KeyValue>{attribute::String("kescol.component.id", "otlp"),
                                                                       attribute::String("kescol.signal", "traces")}),
      "svc");
  set.TracerProvider = NewNoopTracerProvider();
  auto mp = std::make_shared<DroppingMeterProvider>();
  set.MeterProvider = mp;

  auto out = DropInjectedAttributes(set, {"kescol.signal"});
  out.Logger.Info("hello");
  set.Logger.Info("original");
  // Both loggers end in the same observer, so entry 0 comes from the changed settings and entry 1
  // from the original ones. Dropping "kescol.signal" leaves one of the two attributes on the
  // first; the second still has both, which shows that set was not altered.
  auto all = logs->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ContextMap(), (log::Value::Map{{"kescol.component.id", log::Value("otlp")}}));
  // The name survives because only the logger's core is replaced.
  EXPECT_EQ(all[0].entry.logger_name, "svc");
  EXPECT_EQ(all[1].ContextMap().size(), 2u);
  // The no-op tracer provider offers no removal, so the very same object comes back.
  EXPECT_EQ(out.TracerProvider, set.TracerProvider);
  EXPECT_EQ(out.MeterProvider, mp->replacement);
  EXPECT_EQ(mp->dropped, (std::vector<std::string>{"kescol.signal"}));
  EXPECT_EQ(set.MeterProvider, mp);

  // Settings without wrappers come back as they were.
  component::TelemetrySettings plain;
  plain.Logger = log::Logger(obs);
  plain.MeterProvider = NewNoopMeterProvider();
  auto same = DropInjectedAttributes(plain, {"x"});
  EXPECT_EQ(same.Logger.Core(), plain.Logger.Core());
  EXPECT_EQ(same.MeterProvider, plain.MeterProvider);
  // TracerProvider was not set in plain, so this also covers a null provider.
  EXPECT_EQ(same.TracerProvider, nullptr);
}

}  // namespace
}  // namespace kes::telemetry
