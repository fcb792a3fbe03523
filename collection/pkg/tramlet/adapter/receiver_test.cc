/*
 * Runs the receiver adapter end to end with small test doubles: an input operator that writes
 * numbered entries while it starts, a consumer that counts what it is handed, and a host holding a
 * plain map of extensions. Entries go from the input through the receiver and arrive at the
 * consumer as plog::Logs, so the tests start a receiver, shut it down, and then read the counters.
 * Further tests look up storage clients by component ID, provoke build, start and delivery errors,
 * and run a receiver made by the factory from YAML settings.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "collection/pkg/tramlet/adapter/receiver.h"
#include "core/pdata/plog/logs.h"
#include "collection/pkg/tramlet/operator/helper/layers.h"
#include "collection/pkg/tramlet/operator/registry.h"
#include "core/confmap/config_interface.h"
#include "core/confmap/yaml.h"
#include "core/log/logger.h"
#include "core/log/observer.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"
#include "tools/testmain/status_matchers.h"

namespace kes::tramlet::adapter {
namespace {

// An input that writes `count` entries when it starts (on the starting thread).
class CountInput final : public helper::InputOperator {
 public:
  CountInput(helper::InputOperator in, int64_t count) : InputOperator(std::move(in)), count_(count) {}
  Error Start(std::shared_ptr<operators::Persister> p) override {
    // The persister is written first, so a start whose persister refuses the write fails before an
    // entry goes out.
    if (Error err = p->Set(Context(), "started", "yes")) return err;
    for (int64_t i = 0; i < count_; ++i) {
      auto e = NewEntry(entry::Value::Int64(i));
      if (!e.ok()) return e.error();
      // Alternating values spread the entries over two resources: with a count of 5, entries 0, 2
      // and 4 are "even" and 1 and 3 are "odd".
      e.value()->AddResourceKey("r", i % 2 == 0 ? "even" : "odd");
      if (Error err = Write(Context(), e.value())) return err;
    }
    return Error();
  }

 private:
  int64_t count_;
};

class CountInputBuilder final : public operators::VisitedBuilder<CountInputBuilder> {
 public:
  helper::InputConfig cfg = helper::NewInputConfig("count_input", "count_input");
  int64_t Count = 3;
  template <class V>
  void Visit(V& v) {
    cfg.Visit(v);
    v("count", Count);
  }
  Result<std::shared_ptr<operators::Operator>> Build(const component::TelemetrySettings& set) const override {
    // The helper config builds the common input part, which is then moved into the CountInput; its
    // errors are returned unchanged.
    auto in = cfg.Build(set);
    if (!in.ok()) return in.error();
    return std::shared_ptr<operators::Operator>(std::make_shared<CountInput>(std::move(in).value(), Count));
  }
  std::string ID() const override { return cfg.ID(); }
  void SetID(std::string id) override { cfg.SetID(std::move(id)); }
  std::string Type() const override { return cfg.Type(); }
};

// Makes a new builder per call but leaves its ID at the default, so two inputs in one pipeline
// carry the same ID.
operators::Config Input(int64_t count) {
  auto b = std::make_shared<CountInputBuilder>();
  b->Count = count;
  return operators::Config(b);
}

class Collect final : public consumer::Logs {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeLogs(const Context&, const plog::Logs& ld) override {
    // Guards the counters in case deliveries come from another thread. The tests read them without
    // the lock, which relies on Shutdown having returned.
    std::lock_guard<std::mutex> lock(mu);
    records += ld.LogRecordCount();
    resources += ld.ResourceLogs().Len();
    // The counters are raised before this return, so a refused batch counts too. A default Error
    // means success.
    return fail;
  }
  std::mutex mu;
  int64_t records = 0;
  int64_t resources = 0;
  Error fail;
};

// A storage extension that records which client it was asked for.
class RecordingStorage final : public storage::Extension {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<std::shared_ptr<storage::Client>> GetClient(const Context&, component::Kind kind, const component::ID& id,
                                                     std::string_view name) override {
    asked_kind = std::string(kind.String());
    asked_id = id.String();
    // Copied into a string because the view need not outlive the call, while the test reads it
    // later.
    asked_name = std::string(name);
    return storage::NewNopClient();
  }
  std::string asked_kind, asked_id, asked_name;
};

// Is a component but not a storage::Extension, so a lookup finds it by ID and then has to reject
// it by type.
class PlainExtension final : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
};

class FakeHost final : public component::Host {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return exts; }
  std::map<component::ID, std::shared_ptr<component::Component>> exts;
};

receiver::Settings Settings(std::string_view id_text) {
  receiver::Settings set;
  // The observed logs are dropped here; a test that wants to inspect them installs a logger with
  // an observer of its own.
  auto [core, logs] = log::NewObserver(log::Level::kInfo);
  set.Logger = log::Logger(core);
  set.TracerProvider = telemetry::NewNoopTracerProvider();
  set.MeterProvider = telemetry::NewNoopMeterProvider();
  component::ID id;
  // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and so needs a void
  // function.
  EXPECT_OK(id.UnmarshalText(id_text));
  set.ID = id;
  return set;
}

TEST(Receiver, EntriesReachTheConsumerAtShutdown) {
  auto sink = std::make_shared<Collect>();
  BaseConfig base;
  base.flushInterval = std::chrono::hours(1);  // no tick: one hand-over, at shutdown
  auto r = NewReceiver(Settings("file_log/app"), base, Input(5), sink);
  ASSERT_OK(r);
  auto host = std::make_shared<FakeHost>();
  ASSERT_OK(r.value()->Start(Context(), host));
  ASSERT_OK(r.value()->Shutdown(Context()));  // the batching emitter hands over what it holds
  // Five entries under the two alternating resource values arrive as 5 records grouped into 2
  // resources, not one resource per record.
  EXPECT_EQ(sink->records, 5);
  EXPECT_EQ(sink->resources, 2);
  // A second Shutdown reports an error instead of passing silently, so callers have to stop a
  // receiver once.
  EXPECT_EQ(r.value()->Shutdown(Context()).Message(), "pipeline already stopped");
}

TEST(Receiver, StorageClients) {
  auto host = std::make_shared<FakeHost>();
  auto st = std::make_shared<RecordingStorage>();
  component::ID sid, plain;
  ASSERT_OK(sid.UnmarshalText("file_storage"));
  ASSERT_OK(plain.UnmarshalText("zpages"));
  host->exts[sid] = st;
  host->exts[plain] = std::make_shared<PlainExtension>();
  component::ID rid;
  ASSERT_OK(rid.UnmarshalText("file_log/app"));
  auto c = GetStorageClient(Context(), host, sid, rid);
  ASSERT_OK(c);
  // The storage is asked for filelog/app although the receiver's ID was read from file_log/app:
  // the type arrives without its underscore and the name part is kept.
  EXPECT_EQ(st->asked_id, "filelog/app");
  EXPECT_EQ(st->asked_kind, "Receiver");
  EXPECT_EQ(st->asked_name, "");
  component::ID missing;
  ASSERT_OK(missing.UnmarshalText("file_storage/other"));
  EXPECT_EQ(GetStorageClient(Context(), host, missing, rid).error().Message(),
            "storage extension 'file_storage/other' not found");
  EXPECT_EQ(GetStorageClient(Context(), host, plain, rid).error().Message(), "non-storage extension 'zpages' found");
  // Storage is optional: without a storage ID the lookup succeeds and the host's extensions do not
  // matter.
  EXPECT_OK(GetStorageClient(Context(), host, std::nullopt, rid));

  BaseConfig base;
  base.StorageID = missing;
  auto r = NewReceiver(Settings("file_log"), base, Input(0), std::make_shared<Collect>());
  // A storage ID that the host lacks does not fail the build. It is looked up in Start, which puts
  // "storage client: " before the lookup's own message.
  ASSERT_OK(r);
  EXPECT_EQ(r.value()->Start(Context(), host).Message(),
            "storage client: storage extension 'file_storage/other' not found");
}

TEST(Receiver, BuildErrorsAndFailedDeliveries) {
  BaseConfig base;
  base.Operators.push_back(Input(1));  // a second input named like the first
  auto bad = NewReceiver(Settings("file_log"), base, Input(1), std::make_shared<Collect>());
  ASSERT_FALSE(bad.ok());
  // Only part of the message is compared, so the text around it may change. The failure comes from
  // NewReceiver, before anything is started.
  EXPECT_NE(bad.error().Message().find("can not process entries"), std::string::npos) << bad.error().Message();

  auto sink = std::make_shared<Collect>();
  sink->fail = NewError("downstream refused");
  receiver::Settings set = Settings("file_log");
  auto [core, logs] = log::NewObserver(log::Level::kInfo);
  // Replaces the logger made by Settings so that this test keeps hold of the observer.
  set.Logger = log::Logger(core);
  auto r = NewReceiver(set, BaseConfig(), Input(2), sink);
  ASSERT_OK(r);
  ASSERT_OK(r.value()->Start(Context(), std::make_shared<FakeHost>()));
  // A consumer that refuses the data does not fail Shutdown. The error shows up as one log
  // message, and the 2 records were still handed over.
  ASSERT_OK(r.value()->Shutdown(Context()));
  EXPECT_EQ(sink->records, 2);
  EXPECT_EQ(logs->FilterMessage("ConsumeLogs() failed").size(), 1u);
}

// A receiver configuration embedding the base settings, as the file and journald receivers do.
struct TestReceiverConfig {
  BaseConfig base;
  int64_t Count = 4;
  template <class V>
  void Visit(V& v) {
    // Squash puts the base keys on the same level as count, which is why the YAML below can hold
    // retry_on_failure beside count.
    v.Squash("base", base);
    v("count", Count);
  }
};

class TestReceiverType final : public LogReceiverType {
 public:
  // The result refers into the config object, so the config has to outlive its use.
  const BaseConfig& GetBaseConfig(const component::ConfigPtr& cfg) const override {
    return confmap::ConfigAs<TestReceiverConfig>(*cfg).base;
  }
  component::ConfigPtr CreateDefaultConfig() const override { return confmap::NewConfig(TestReceiverConfig{}); }
  operators::Config InputConfig(const component::ConfigPtr& cfg) const override {
    return Input(confmap::ConfigAs<TestReceiverConfig>(*cfg).Count);
  }
  component::Type Type() const override { return component::MustNewType("test_log"); }
};

TEST(Factory, CreatesLogsReceivers) {
  auto f = NewFactory(std::make_shared<TestReceiverType>(), component::StabilityLevelBeta);
  EXPECT_EQ(f->Type().String(), "test_log");
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelBeta);
  component::ConfigPtr cfg = f->CreateDefaultConfig();
  auto v = confmap::ParseYAML("count: 6\nretry_on_failure:\n  enabled: true\n");
  ASSERT_OK(v);
  confmap::Conf conf = confmap::Conf::NewFromStringMap(v.value());
  // Read over the defaults: count goes from 4 to 6, so the 6 records at the end show that the YAML
  // value reached the input.
  ASSERT_OK(cfg->UnmarshalConfig(conf, confmap::UnmarshalOptions{}));
  ASSERT_OK(cfg->ValidateConfig());
  auto sink = std::make_shared<Collect>();
  auto r = f->CreateLogs(Context(), Settings("test_log"), cfg, sink);
  ASSERT_OK(r);
  ASSERT_OK(r.value()->Start(Context(), std::make_shared<FakeHost>()));
  ASSERT_OK(r.value()->Shutdown(Context()));
  EXPECT_EQ(sink->records, 6);
}

}  // namespace
}  // namespace kes::tramlet::adapter
