// The factories of the receiver, processor and exporter kinds and their extended forms, through
// each kind's public names.
#include "core/internal/componentalias/kind_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "core/confmap/config_interface.h"
#include "core/consumer/consumertest/nop.h"
#include "core/exporter/exporter.h"
#include "core/exporter/xexporter.h"
#include "core/pipeline/pipeline.h"
#include "core/processor/processor.h"
#include "core/processor/xprocessor.h"
#include "core/receiver/receiver.h"
#include "core/receiver/xreceiver.h"
#include "tools/testmain/status_matchers.h"

namespace kes::componentalias {
namespace {

// The public names of one kind and its extended form.
template <class F, class XF, auto& New, auto& WithT, auto& WithM, auto& WithL, auto& XNew, auto& XWithT, auto& XWithP,
          auto& XWithAlias>
struct KindNames;

// Takes the two factory types apart to recover the settings and instance types. It matches only
// when the extended factory is built on exactly the given base factory; any other pair falls to
// the primary template, which has no definition, and does not compile.
template <class S, class T, class M, class L, template <class> class... N, class P, auto& New, auto& WithT, auto& WithM,
          auto& WithL, auto& XNew, auto& XWithT, auto& XWithP, auto& XWithAlias>
struct KindNames<KindFactory<S, T, M, L, N...>, XKindFactory<KindFactory<S, T, M, L, N...>, P>, New, WithT, WithM,
                 WithL, XNew, XWithT, XWithP, XWithAlias> {
  using Settings = S;
  using Traces = T;
  using Metrics = M;
  using Logs = L;
  using Profiles = P;
  using Factory = KindFactory<S, T, M, L, N...>;
  using XFactory = XKindFactory<Factory, P>;
  // References to the kind's public functions, so that a typed test calls K::NewFactory and the
  // others under the same name for every kind.
  static constexpr auto& NewFactory = New;
  static constexpr auto& WithTraces = WithT;
  static constexpr auto& WithMetrics = WithM;
  static constexpr auto& WithLogs = WithL;
  static constexpr auto& XNewFactory = XNew;
  static constexpr auto& XWithTraces = XWithT;
  static constexpr auto& XWithProfiles = XWithP;
  static constexpr auto& XWithDeprecatedTypeAlias = XWithAlias;
};

struct ProcessorKind
    : KindNames<processor::Factory, xprocessor::Factory, processor::NewFactory, processor::WithTraces,
                processor::WithMetrics, processor::WithLogs, xprocessor::NewFactory, xprocessor::WithTraces,
                xprocessor::WithProfiles, xprocessor::WithDeprecatedTypeAlias> {
  // Returned by KindName::GetName, so it becomes part of the test's name.
  static constexpr const char* kName = "Processor";
};
struct ReceiverKind : KindNames<receiver::Factory, xreceiver::Factory, receiver::NewFactory, receiver::WithTraces,
                                receiver::WithMetrics, receiver::WithLogs, xreceiver::NewFactory, xreceiver::WithTraces,
                                xreceiver::WithProfiles, xreceiver::WithDeprecatedTypeAlias> {
  static constexpr const char* kName = "Receiver";
};
struct ExporterKind : KindNames<exporter::Factory, xexporter::Factory, exporter::NewFactory, exporter::WithTraces,
                                exporter::WithMetrics, exporter::WithLogs, xexporter::NewFactory, xexporter::WithTraces,
                                xexporter::WithProfiles, xexporter::WithDeprecatedTypeAlias> {
  static constexpr const char* kName = "Exporter";
};

// A configuration type of the tests' own, by which they recognise that a factory's default
// configuration came from DefaultConfig.
struct TestConfig {
  std::string endpoint = "localhost:1";
  template <class V>
  void Visit(V& v) {
    v("endpoint", endpoint);
  }
};

component::ConfigPtr DefaultConfig() { return confmap::NewConfig(TestConfig{}); }

// An instance of any signal of any kind; the consumer methods implement the kinds whose instances
// are consumers.
template <class Base>
class TestInstance final : public Base {
 public:
  // The tag tells which create function made the instance.
  explicit TestInstance(int tag) : tag(tag) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  // These methods carry no override because not every Base declares them. Where Base has a virtual
  // method of the same signature, they override it all the same; elsewhere they are plain extra
  // methods.
  consumer::Capabilities Capabilities() const { return {}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces&) { return Error(); }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics&) { return Error(); }
  Error ConsumeLogs(const Context&, const plog::Logs&) { return Error(); }
  Error ConsumeProfiles(const Context&, const pprofile::Profiles&) { return Error(); }
  int tag;
};

// A create function of the kind that makes a TestInstance with the tag (any next consumer is
// ignored).
template <class Inst>
auto Creator(int tag) {
  // The generic settings parameter and the trailing pack let one lambda serve all kinds: the pack
  // is empty for exporters and holds the next consumer for processors and receivers.
  return [tag](const Context&, const auto&, const component::ConfigPtr&, auto&&...) -> Result<std::shared_ptr<Inst>> {
    // The pointer is converted to the Inst type by hand, which leaves only the step into Result to
    // the return statement.
    return std::shared_ptr<Inst>(std::make_shared<TestInstance<Inst>>(tag));
  };
}

// Calls a create method with the next consumer where the kind's creates take one.
template <class F, class M, class Settings>
auto Create(const F& f, M method, const Settings& set, const component::ConfigPtr& cfg) {
  // The create method's own signature picks the branch: if it can be called with a fourth
  // argument, a no-op consumer is passed. With if constexpr the other call is discarded for that
  // type; a plain if would have to compile both, and one of them has the wrong number of
  // arguments.
  if constexpr (std::is_invocable_v<M, const F&, Context, const Settings&, const component::ConfigPtr&,
                                    std::shared_ptr<consumertest::Nop>>) {
    return (f.*method)(Context(), set, cfg, consumertest::NewNop());
  } else {
    return (f.*method)(Context(), set, cfg);
  }
}

template <class K>
class KindFactoryTest : public ::testing::Test {
 protected:
  static typename K::Settings SettingsFor(std::string_view id) {
    typename K::Settings set;
    component::ID parsed;
    // UnmarshalText returns an Error, which tests true on failure, so EXPECT_FALSE means that the
    // ID was parsed.
    EXPECT_FALSE(parsed.UnmarshalText(id));
    set.ID = parsed;
    return set;
  }
};

// Passed to TYPED_TEST_SUITE so that the suites are named after the kind and not by an index.
struct KindName {
  template <class K>
  static std::string GetName(int) {
    return K::kName;
  }
};

using Kinds = ::testing::Types<ProcessorKind, ReceiverKind, ExporterKind>;
TYPED_TEST_SUITE(KindFactoryTest, Kinds, KindName);

// Covers the plain factory: options applied in order, levels per signal, and the two refusals a
// create can give before it reaches the create function.
TYPED_TEST(KindFactoryTest, SignalsStabilityAndTypeCheck) {
  using K = TypeParam;
  using F = typename K::Factory;
  // Traces is set twice and metrics not at all. An option writes both the function and the level
  // of its slot, so the second one must leave tag 2 together with Beta, never a mix with the
  // first.
  auto f = K::NewFactory(component::MustNewType("test"), DefaultConfig,
                         {K::WithTraces(Creator<typename K::Traces>(1), component::StabilityLevelAlpha),
                          K::WithTraces(Creator<typename K::Traces>(2), component::StabilityLevelBeta),
                          K::WithLogs(Creator<typename K::Logs>(3), component::StabilityLevelStable)});
  EXPECT_EQ(f->Type().String(), "test");
  EXPECT_TRUE(f->DeprecatedAlias().empty());
  auto cfg = f->CreateDefaultConfig();
  ASSERT_NE(confmap::TryConfigAs<TestConfig>(*cfg), nullptr);
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelUndefined);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelStable);

  // The later option for a signal wins.
  auto traces = Create(*f, &F::CreateTraces, this->SettingsFor("test/a"), cfg);
  // ASSERT and not EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(traces.ok());
  // The first star unwraps the Result and the second the shared pointer. The downcast holds
  // because Creator makes exactly this type.
  EXPECT_EQ(static_cast<TestInstance<typename K::Traces>&>(**traces).tag, 2);
  auto logs = Create(*f, &F::CreateLogs, this->SettingsFor("test"), cfg);
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(static_cast<TestInstance<typename K::Logs>&>(**logs).tag, 3);

  // An unsupported signal wins over a foreign type, and is the one shared error value.
  auto metrics = Create(*f, &F::CreateMetrics, this->SettingsFor("other"), cfg);
  ASSERT_FALSE(metrics.ok());
  EXPECT_EQ(metrics.error(), pipeline::ErrSignalNotSupported());
  EXPECT_EQ(metrics.error().Message(), "telemetry type is not supported");

  // Traces has a create function, so this call gets as far as the type check and fails there.
  auto foreign = Create(*f, &F::CreateTraces, this->SettingsFor("other/x"), cfg);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Message(), "component type mismatch: component ID \"other/x\" does not have type \"test\"");
}

// An error from the create function itself must come back as the same value, not wrapped or
// reworded.
TYPED_TEST(KindFactoryTest, CreateErrorPassesThrough) {
  using K = TypeParam;
  Error boom = NewError("cannot create");
  // The lambda captures boom by reference, so boom has to be declared before the factory and
  // outlive the create call.
  auto f =
      K::NewFactory(component::MustNewType("test"), DefaultConfig,
                    {K::WithMetrics([&](const Context&, const auto&, const component::ConfigPtr&,
                                        auto&&...) -> Result<std::shared_ptr<typename K::Metrics>> { return boom; },
                                    component::StabilityLevelDevelopment)});
  // The ID's type matches and metrics has a create function, so both earlier checks pass and the
  // error can only come from the lambda.
  auto r = Create(*f, &K::Factory::CreateMetrics, this->SettingsFor("test"), DefaultConfig());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), boom);
}

// Covers what the extended factory adds: the profiles slot, the deprecated alias, and the base
// options lifted to the extended type.
TYPED_TEST(KindFactoryTest, ExtendedFactoryProfilesAndAlias) {
  using K = TypeParam;
  using XF = typename K::XFactory;
  // Neither profiles nor an alias is set here, so both must show their initial state.
  auto plain = K::XNewFactory(component::MustNewType("test"), DefaultConfig,
                              {K::XWithTraces(Creator<typename K::Traces>(1), component::StabilityLevelAlpha)});
  EXPECT_TRUE(plain->DeprecatedAlias().empty());
  EXPECT_EQ(plain->ProfilesStability(), component::StabilityLevelUndefined);
  auto none = Create(*plain, &XF::CreateProfiles, this->SettingsFor("test"), DefaultConfig());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), pipeline::ErrSignalNotSupported());
  // The traces option was made for the base factory and lifted, yet it must reach the slot in the
  // base part of this object.
  EXPECT_EQ(plain->TracesStability(), component::StabilityLevelAlpha);

  auto f = K::XNewFactory(component::MustNewType("test_new"), DefaultConfig,
                          {K::XWithTraces(Creator<typename K::Traces>(1), component::StabilityLevelAlpha),
                           K::XWithProfiles(Creator<typename K::Profiles>(4), component::StabilityLevelDevelopment),
                           K::XWithDeprecatedTypeAlias(component::MustNewType("test"))});
  EXPECT_EQ(f->Type().String(), "test_new");
  EXPECT_EQ(f->DeprecatedAlias().String(), "test");
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevelDevelopment);
  // The alias is accepted by every create operation, the base signals included.
  EXPECT_TRUE(Create(*f, &XF::CreateTraces, this->SettingsFor("test/legacy"), DefaultConfig()).ok());
  EXPECT_TRUE(Create(*f, &XF::CreateProfiles, this->SettingsFor("test/legacy"), DefaultConfig()).ok());
  // Setting an alias does not replace the factory's own type, which is still accepted.
  EXPECT_TRUE(Create(*f, &XF::CreateProfiles, this->SettingsFor("test_new"), DefaultConfig()).ok());
  auto bad = Create(*f, &XF::CreateProfiles, this->SettingsFor("zipkin"), DefaultConfig());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "component type mismatch: component ID \"zipkin\" does not have type \"test_new\" or deprecated alias type "
            "\"test\"");
  // The ID matches the alias, so this refusal comes from the missing metrics function and not from
  // the type.
  EXPECT_EQ(Create(*f, &XF::CreateMetrics, this->SettingsFor("test"), DefaultConfig()).error(),
            pipeline::ErrSignalNotSupported());

  // An extended factory is a base factory of the kind.
  std::shared_ptr<typename K::Factory> as_base = f;
  EXPECT_EQ(as_base->TracesStability(), component::StabilityLevelAlpha);
  // The cast back from the base pointer is how code that holds a plain factory finds out whether
  // it offers profiles.
  EXPECT_NE(std::dynamic_pointer_cast<XF>(as_base), nullptr);
}

}  // namespace
}  // namespace kes::componentalias
