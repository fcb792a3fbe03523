/*
 * Exercises NewFactory and the no-op providers through the public interface. One test builds a
 * factory with no creators and follows its config through every create call. Another installs the
 * same creator twice to see which one runs. The last gives the no-op providers shutdown functions
 * that fail, so the returned error shows that they ran.
 */
#include "core/service/telemetry/factory.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::service::servicetelemetry {
namespace {

struct Cfg {
  int X = 1;
  template <class V>
  void Visit(V& v) {
    v("x", X);
  }
};

component::ConfigPtr DefaultConfig() { return confmap::NewConfig(Cfg{}); }

TEST(FactoryTest, WithoutCreatorsEverythingRecordsNothing) {
  auto f = NewFactory(DefaultConfig);
  auto cfg = f->CreateDefaultConfig();
  EXPECT_EQ(confmap::ConfigAs<Cfg>(*cfg).X, 1);
  auto res = f->CreateResource(Context(), Settings{}, *cfg);
  ASSERT_OK(res);
  EXPECT_EQ((*res)->Attributes().Len(), 0);
  auto logger = f->CreateLogger(Context(), LoggerSettings{}, *cfg);
  ASSERT_OK(logger);
  // Fatal is the most severe level, so a logger that refuses it refuses the lower ones too.
  EXPECT_FALSE(logger->logger.Enabled(log::Level::kFatal));
  EXPECT_FALSE(logger->shutdown);
  auto mp = f->CreateMeterProvider(Context(), MeterSettings{}, *cfg);
  ASSERT_OK(mp);
  EXPECT_FALSE((*(*mp)->Meter("m")->Int64Counter("c"))->Enabled(Context()));
  EXPECT_OK((*mp)->Shutdown(Context()));
  auto tp = f->CreateTracerProvider(Context(), TracerSettings{}, *cfg);
  ASSERT_OK(tp);
  EXPECT_FALSE((*tp)->Tracer("t")->Start(Context(), "s").second->IsRecording());
  EXPECT_OK((*tp)->Shutdown(Context()));
}

TEST(FactoryTest, TheLastOptionForACreatorWins) {
  std::vector<std::string> called;
  // The creators hold called by reference, so the vector is declared before the factory that
  // stores them.
  auto f = NewFactory(DefaultConfig, {
      WithCreateResource([&](const Context&, const Settings&, const component::Config&) -> Result<ResourcePtr> {
        called.push_back("first");
        return NewError("first");
      }),
      WithCreateResource([&](const Context&, const Settings& s, const component::Config&) -> Result<ResourcePtr> {
        called.push_back("second " + s.BuildInfo.Command);
        return NewError("second");
      }),
  });
  auto r = f->CreateResource(Context(), Settings{{"kescol", "", "1.0"}, nullptr}, *f->CreateDefaultConfig());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "second");
  // The replaced creator is not tried first or used as a fallback, hence one entry, and that entry
  // shows that the settings reach the creator.
  EXPECT_EQ(called, std::vector<std::string>{"second kescol"});
}

TEST(FactoryTest, NoopProvidersRunTheirShutdownFunction) {
  auto mp = NewNoopMeterProvider([](const Context&) { return NewError("meter down"); });
  EXPECT_EQ(mp->Shutdown(Context()).Message(), "meter down");
  auto tp = NewNoopTracerProvider([](const Context&) { return NewError("tracer down"); });
  EXPECT_EQ(tp->Shutdown(Context()).Message(), "tracer down");
}

}  // namespace
}  // namespace kes::service::servicetelemetry
