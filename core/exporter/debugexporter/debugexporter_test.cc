/*
 * Checks the debug exporter from its configuration to the text it writes. Small batches with known
 * counts go straight into a DebugExporter or through exporters made by the factory, and the
 * entries are read back from an in-memory observer or a file. Expected texts come from the
 * marshalers themselves, so the tests pin which renderer is used and not its wording. Decoding,
 * validation, sampling and flush errors on shutdown have tests of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/exporter/debugexporter/config.h"
#include "core/exporter/debugexporter/debug_exporter.h"
#include "core/exporter/debugexporter/factory.h"
#include "core/exporter/debugexporter/internal/normal/normal.h"
#include "core/exporter/debugexporter/internal/otlptext/otlptext.h"
#include "core/exporter/debugexporter/logger.h"
#include "core/log/encoder.h"
#include "core/log/observer.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::debugexporter {
namespace {

using configtelemetry::LevelBasic;
using configtelemetry::LevelDetailed;
using configtelemetry::LevelNormal;

// One resource with one scope and two spans, so the summary must report 1 and 2; swapped counts
// would show.
ptrace::Traces MakeTraces() {
  ptrace::Traces td = ptrace::NewTraces();
  auto ss = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
  ss.Spans().AppendEmpty().SetName("a");
  ss.Spans().AppendEmpty().SetName("b");
  return td;
}

// One resource, two metrics, five data points in all.
pmetric::Metrics MakeMetrics() {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto ms = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  auto g = ms.AppendEmpty();
  g.SetName("g");
  auto gauge = g.SetEmptyGauge();
  for (int i = 0; i < 2; ++i) gauge.DataPoints().AppendEmpty().SetIntValue(i);
  // A second metric of another type makes the point count add up across metrics: 2 gauge points +
  // 3 sum points = 5.
  auto s = ms.AppendEmpty();
  s.SetName("s");
  auto sum = s.SetEmptySum();
  for (int i = 0; i < 3; ++i) sum.DataPoints().AppendEmpty().SetDoubleValue(i);
  return md;
}

// The second resource holds no scope and no record, so the summary must report 2 resources but
// only 1 record.
plog::Logs MakeLogs() {
  plog::Logs ld = plog::NewLogs();
  ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty().Body().SetStr("hello");
  ld.ResourceLogs().AppendEmpty();
  return ld;
}

// Three samples with the values 0, 1 and 2 sit in a single profile. The summary counts samples, so
// it reports 3, not 1.
pprofile::Profiles MakeProfiles() {
  pprofile::Profiles pd = pprofile::NewProfiles();
  auto p = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  for (int i = 0; i < 3; ++i) p.Samples().AppendEmpty().Values().Append(i);
  return pd;
}

using Fields = std::vector<std::pair<std::string, log::Value>>;

// One row of the table that VerbosityLevels runs: how to push the batch, the summary message and
// fields it must log, and how to render the text expected at a given level. Fields is a vector of
// pairs, so the order of the fields is checked as well as their values.
struct Signal {
  std::string name;
  std::function<Error(const DebugExporter&)> push;
  std::string summary;
  Fields fields;
  std::function<std::string(configtelemetry::Level)> render;
};

// Push and render each build their own batch from the same Make function, so the comparison relies
// on equal batches rendering to equal text.
std::vector<Signal> Signals() {
  auto I = [](int64_t v) { return log::Value(v); };
  return {
      {"traces", [](const DebugExporter& e) { return e.PushTraces(Context(), MakeTraces()); }, "Traces",
       Fields{{"resource spans", I(1)}, {"spans", I(2)}},
       [](configtelemetry::Level l) {
         // The same choice the exporter has to make: the otlptext renderer for detailed, the
         // normal one otherwise. The result is dereferenced without a check, so rendering must
         // succeed here.
         return l == LevelDetailed ? *otlptext::TextTracesMarshaler().MarshalTraces(MakeTraces())
                                   : *normal::NormalTracesMarshaler().MarshalTraces(MakeTraces());
       }},
      {"metrics", [](const DebugExporter& e) { return e.PushMetrics(Context(), MakeMetrics()); }, "Metrics",
       Fields{{"resource metrics", I(1)}, {"metrics", I(2)}, {"data points", I(5)}},
       [](configtelemetry::Level l) {
         return l == LevelDetailed ? *otlptext::TextMetricsMarshaler().MarshalMetrics(MakeMetrics())
                                   : *normal::NormalMetricsMarshaler().MarshalMetrics(MakeMetrics());
       }},
      {"logs", [](const DebugExporter& e) { return e.PushLogs(Context(), MakeLogs()); }, "Logs",
       Fields{{"resource logs", I(2)}, {"log records", I(1)}},
       [](configtelemetry::Level l) {
         return l == LevelDetailed ? *otlptext::TextLogsMarshaler().MarshalLogs(MakeLogs())
                                   : *normal::NormalLogsMarshaler().MarshalLogs(MakeLogs());
       }},
      {"profiles", [](const DebugExporter& e) { return e.PushProfiles(Context(), MakeProfiles()); }, "Profiles",
       Fields{{"resource profiles", I(1)}, {"sample records", I(3)}},
       [](configtelemetry::Level l) {
         return l == LevelDetailed ? *otlptext::TextProfilesMarshaler().MarshalProfiles(MakeProfiles())
                                   : *normal::NormalProfilesMarshaler().MarshalProfiles(MakeProfiles());
       }},
  };
}

// Runs every signal at every supported level, 4 x 3 = 12 combinations, each with a fresh observer
// so that entries can't carry over.
TEST(DebugExporterTest, VerbosityLevels) {
  for (configtelemetry::Level level : {LevelBasic, LevelNormal, LevelDetailed}) {
    for (const auto& s : Signals()) {
      SCOPED_TRACE(s.name + " at " + level.String());
      // The observer records from debug upwards, so the level assertions below would also catch an
      // entry logged at the wrong level.
      auto [core, logs] = log::NewObserver(log::Level::kDebug);
      DebugExporter exp(log::Logger(core), level);
      // An Error converts to true when it holds a failure, so ASSERT_FALSE means the push
      // succeeded.
      ASSERT_FALSE(s.push(exp));
      auto entries = logs->All();
      // Basic stops after the summary; the other levels add the rendered text as a second entry.
      ASSERT_EQ(entries.size(), level == LevelBasic ? 1u : 2u);
      EXPECT_EQ(entries[0].entry.level, log::Level::kInfo);
      EXPECT_EQ(entries[0].entry.message, s.summary);
      EXPECT_EQ(entries[0].ContextMap(), s.fields);
      if (level == LevelBasic) continue;
      EXPECT_EQ(entries[1].entry.level, log::Level::kInfo);
      EXPECT_EQ(entries[1].entry.message, s.render(level));
      EXPECT_FALSE(entries[1].entry.message.empty());
      // The counts belong to the summary alone; the text entry carries no fields.
      EXPECT_TRUE(entries[1].ContextMap().empty());
    }
  }
}

// A batch without any resource isn't skipped: it logs a summary with zero counts and then an entry
// with an empty message.
TEST(DebugExporterTest, EmptyBatchAtNormal) {
  auto [core, logs] = log::NewObserver(log::Level::kDebug);
  DebugExporter exp(log::Logger(core), LevelNormal);
  ASSERT_FALSE(exp.PushLogs(Context(), plog::NewLogs()));
  auto entries = logs->All();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ContextMap(),
            (Fields{{"resource logs", log::Value(int64_t{0})}, {"log records", log::Value(int64_t{0})}}));
  EXPECT_EQ(entries[1].entry.message, "");
}

// Sampling works per message: with an initial 1 and a thereafter of 0, only the first entry with a
// given message passes in each interval. Three rounds of two pushes write 3 x 2 x 2 = 12 entries,
// of which 4 distinct ones remain.
TEST(DebugExporterTest, SamplingOfTheInternalLogger) {
  auto [core, logs] = log::NewObserver(log::Level::kDebug);
  Config cfg;
  cfg.SamplingInitial = 1;
  cfg.SamplingThereafter = 0;
  // The field is attached before CreateLogger wraps the logger, so the last check can tell whether
  // wrapping keeps it.
  auto logger = CreateLogger(cfg, log::Logger(core).With(log::String("component", "debug")));
  ASSERT_TRUE(logger.ok());
  DebugExporter exp(*logger, LevelNormal);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(exp.PushTraces(Context(), MakeTraces()));
    ASSERT_FALSE(exp.PushLogs(Context(), MakeLogs()));
  }
  // All six pushes must fall in one sampling interval (one second from the first entry).
  if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(900)) {
    // On a slow machine a later push could open a new interval and let repeated messages through,
    // so the test is skipped rather than failed. The limit of 900 ms leaves a margin below the
    // full second.
    KES_SKIP_ON_TIMING("the pushes spanned more than one sampling interval");
  }
  // The first summary and the first text of each signal; repeated texts are dropped too.
  auto entries = logs->All();
  std::vector<std::string> messages;
  for (const auto& e : entries) messages.push_back(e.entry.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Traces", normal::NormalTracesMarshaler().MarshalTraces(MakeTraces()).value(),
                                                "Logs", normal::NormalLogsMarshaler().MarshalLogs(MakeLogs()).value()}));
  // The entries keep the fields of the collector's logger.
  EXPECT_EQ(entries[0].ContextMap()[0], (std::pair<std::string, log::Value>{"component", log::Value("debug")}));
}

// Each case changes one default configuration and compares the validation message; an empty err
// means that the configuration must be accepted.
TEST(DebugExporterTest, ConfigValidation) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string err;
  };
  std::vector<Case> cases = {
      {"defaults", [](Config&) {}, ""},
      {"none", [](Config& c) { c.Verbosity = configtelemetry::LevelNone; }, "verbosity level \"None\" is not supported"},
      {"detailed", [](Config& c) { c.Verbosity = LevelDetailed; }, ""},
      {"paths with the internal logger",
       [](Config& c) { c.OutputPaths = std::vector<std::string>{}; },
       "output_paths is not supported when use_internal_logger is true"},
      {"empty paths with the own logger",
       [](Config& c) {
         c.UseInternalLogger = false;
         c.OutputPaths = std::vector<std::string>{};
       },
       "output_paths must not be empty when use_internal_logger is false"},
      {"own logger to stdout", [](Config& c) { c.UseInternalLogger = false; }, ""},
      {"own logger to a file",
       [](Config& c) {
         c.UseInternalLogger = false;
         c.OutputPaths = std::vector<std::string>{"out.log"};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy of the defaults for each case keeps one case's change from leaking into the
    // next.
    Config cfg = confmap::ConfigAs<Config>(*CreateDefaultConfig());
    c.change(cfg);
    EXPECT_EQ(cfg.Validate().Message(), c.err);
  }
}

// Follows a configuration from YAML to the struct and back, including the defaults for keys that
// are left out.
TEST(DebugExporterTest, ConfigDecodingAndPrinting) {
  auto decode = [](std::string_view yaml) -> Result<Config> {
    auto v = confmap::ParseYAML(yaml);
    if (!v.ok()) return v.error();
    auto conf = confmap::Conf::NewFromStringMap(*v);
    // Decoding starts from the factory's defaults, so keys missing from the YAML keep their
    // default values.
    Config cfg = confmap::ConfigAs<Config>(*CreateDefaultConfig());
    if (Error e = conf.Unmarshal(cfg)) return e;
    return cfg;
  };
  auto def = decode("{}");
  ASSERT_OK(def);
  EXPECT_EQ(def->Verbosity, LevelBasic);
  EXPECT_EQ(def->SamplingInitial, 2);
  EXPECT_EQ(def->SamplingThereafter, 1);
  EXPECT_TRUE(def->UseInternalLogger);
  EXPECT_FALSE(def->OutputPaths.has_value());
  // The queue has defaults prepared but stays off until the sending_queue key appears.
  EXPECT_FALSE(def->QueueConfig.HasValue());

  // Covers three decoding rules at once: level words ignore letter case, an empty list counts as
  // present, and naming sending_queue with a single key switches the queue on.
  auto c = decode("verbosity: DeTailed\nuse_internal_logger: false\noutput_paths: []\nsending_queue:\n  num_consumers: 2\n");
  ASSERT_OK(c) << c.error().Message();
  EXPECT_EQ(c->Verbosity, LevelDetailed);
  ASSERT_TRUE(c->OutputPaths.has_value());
  EXPECT_TRUE(c->OutputPaths->empty());
  ASSERT_TRUE(c->QueueConfig.HasValue());
  EXPECT_EQ(c->QueueConfig.Get()->NumConsumers, 2);
  EXPECT_EQ(c->QueueConfig.Get()->QueueSize, 1000) << "other keys keep the queue defaults";

  // The word none is a valid level and decodes; only Validate refuses it. An unknown word such as
  // loud already fails while decoding.
  auto none = decode("verbosity: none");
  ASSERT_OK(none);
  EXPECT_EQ(none->Validate().Message(), "verbosity level \"None\" is not supported");
  EXPECT_FALSE(decode("verbosity: loud").ok());

  auto printed = confmap::Encode(*def);
  ASSERT_OK(printed);
  EXPECT_EQ(printed->AsMap().count("verbosity"), 0u) << "basic is left out";
  // Once the level is no longer basic the key is printed, with the level's capitalised name and
  // not the lower-case word used in configurations.
  def->Verbosity = LevelNormal;
  printed = confmap::Encode(*def);
  ASSERT_OK(printed);
  EXPECT_EQ(printed->AsMap().at("verbosity"), confmap::Value(std::string("Normal")));
}

// A sink whose flush fails with the given error.
class FailingSync final : public log::WriteSyncer {
 public:
  explicit FailingSync(Error e) : e_(std::move(e)) {}
  // Writes succeed, so an error out of Shutdown can only come from the flush.
  Error Write(std::string_view) override { return Error(); }
  Error Sync() override { return e_; }

 private:
  Error e_;
};

// Some sinks, such as terminals and pipes, can't be flushed, and shutdown must not fail because of
// that. The four errno values expected to be ignored are ENOTTY, EINVAL, ENOTSUP and EBADF; a real
// I/O error such as EIO must still come back, and so must a bare ErrInvalidArgument that isn't
// inside a path error.
TEST(DebugExporterTest, LoggerSyncIgnoresKnownErrors) {
  struct Case {
    std::string name;
    Error sync;
    bool fails;
  };
  std::vector<Case> cases = {
      {"none", Error(), false},
      {"enotty on stdout", MakeError<PathError>("sync", "/dev/stdout", ErrnoError(ENOTTY)), false},
      {"einval on stdout", MakeError<PathError>("sync", "/dev/stdout", ErrnoError(EINVAL)), false},
      {"enotsup", MakeError<PathError>("sync", "/dev/stdout", ErrnoError(ENOTSUP)), false},
      {"ebadf", MakeError<PathError>("sync", "/dev/stdout", ErrnoError(EBADF)), false},
      {"eio", MakeError<PathError>("sync", "out.log", ErrnoError(EIO)), true},
      {"known text without a path error", ErrInvalidArgument(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = log::NewCore(log::NewConsoleEncoder(log::ProductionEncoderConfig()),
                             std::make_shared<FailingSync>(c.sync), log::MinLevel(log::Level::kInfo));
    // LoggerSync yields a component whose Shutdown flushes the logger, so this call reaches
    // FailingSync::Sync.
    Error err = LoggerSync(log::Logger(core)).Shutdown(Context());
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    if (c.fails) {
      // A reported error must equal the one the sink returned.
      EXPECT_EQ(err, c.sync);
    }
  }
  EXPECT_EQ(ErrnoError(ENOTTY).Message(), "inappropriate ioctl for device");
  EXPECT_EQ(ErrnoError(EINVAL).Message(), "invalid argument");
  // Recognition sees through a wrapped error but doesn't go by text: a new error that merely reads
  // "invalid argument" isn't known.
  EXPECT_TRUE(KnownSyncError(Wrap(ErrNotSupported(), "sync")));
  EXPECT_FALSE(KnownSyncError(NewError("invalid argument")));
}

// Creates a new, empty directory under the system's temporary directory; the caller has to remove
// it.
std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "debugexporter-XXXXXX").string();
  // mkdtemp replaces the X characters in place, which is why tmpl must be writable and why it
  // holds the final path on return.
  char* d = ::mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return tmpl;
}

// Returns the whole content of the file; a file that can't be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the factory route with the exporter's own logger: creates a traces and a logs exporter on
// one file, then checks the exact text, the file mode and that the collector's logger stays
// silent.
TEST(DebugExporterTest, FactoryWritesToOwnFileWithOwnerOnlyMode) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("debug"));
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevelAlpha);

  const std::string dir = TempDir();
  const std::string path = dir + "/debug.log";
  auto cfg = f->CreateDefaultConfig();
  // c refers to the object held by cfg, so the changes below reach the exporters created from cfg.
  Config& c = confmap::ConfigAs<Config>(*cfg);
  c.UseInternalLogger = false;
  c.OutputPaths = std::vector<std::string>{path};
  c.Verbosity = LevelNormal;

  exporter::Settings set;
  set.ID = component::MustNewID("debug");
  auto [core, observed] = log::NewObserver(log::Level::kDebug);
  // This logger is supplied only to prove that it isn't used while UseInternalLogger is false.
  set.Logger = log::Logger(core);
  auto exp = f->CreateTraces(Context(), set, cfg);
  ASSERT_OK(exp) << exp.error().Message();
  EXPECT_FALSE((*exp)->Capabilities().MutatesData);
  ASSERT_OK((*exp)->Start(Context(), nullptr));
  ASSERT_OK((*exp)->ConsumeTraces(Context(), MakeTraces()));
  ASSERT_OK((*exp)->Shutdown(Context()));

  // Each entry is its message, then a tab and the fields as JSON if there are any, then a newline.
  // No time or level is written. The rendered text has no fields, so only the newline follows it.
  EXPECT_EQ(ReadFile(path), "Traces\t{\"resource spans\":1,\"spans\":2}\n" +
                                normal::NormalTracesMarshaler().MarshalTraces(MakeTraces()).value() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 lets only the owner read and
  // write, as batches may hold private data.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(observed->All().empty()) << "nothing went to the collector's logger";

  // The other signals append to the same file.
  auto logs_exp = f->CreateLogs(Context(), set, cfg);
  ASSERT_OK(logs_exp);
  ASSERT_OK((*logs_exp)->ConsumeLogs(Context(), MakeLogs()));
  // The file is read before Shutdown, so the entry must be there as soon as ConsumeLogs returns.
  // Searching instead of comparing leaves room for the traces entries written earlier.
  EXPECT_NE(ReadFile(path).find("Logs\t{\"resource logs\":2,\"log records\":1}\n"), std::string::npos);
  ASSERT_OK((*logs_exp)->Shutdown(Context()));
  std::filesystem::remove_all(dir);
}

// With the own logger, leaving out OutputPaths is valid, unlike giving an empty list, and a logger
// can be created from it.
TEST(DebugExporterTest, OwnLoggerDefaultsToStdout) {
  Config cfg;
  cfg.UseInternalLogger = false;
  ASSERT_FALSE(cfg.Validate());
  auto logger = CreateCustomLogger(cfg);
  ASSERT_TRUE(logger.ok()) << logger.error().Message();
  // Standard output may be a terminal, a pipe or a file: flushing it never fails the shutdown.
  EXPECT_OK(LoggerSync(*logger).Shutdown(Context()));
}

// The parent directory is expected not to exist, so the file can't be opened. The failure must
// surface when the exporter is created, before any Start, and the message must name the path.
TEST(DebugExporterTest, CreateFailsForUnopenablePath) {
  auto f = NewFactory();
  auto cfg = f->CreateDefaultConfig();
  Config& c = confmap::ConfigAs<Config>(*cfg);
  c.UseInternalLogger = false;
  c.OutputPaths = std::vector<std::string>{"/nonexistent-debugexporter-dir/out.log"};
  exporter::Settings set;
  set.ID = component::MustNewID("debug");
  set.Logger = log::Logger(log::NewNopCore());
  auto exp = f->CreateMetrics(Context(), set, cfg);
  ASSERT_FALSE(exp.ok());
  EXPECT_NE(exp.error().Message().find("/nonexistent-debugexporter-dir/out.log"), std::string::npos);
}

// Uses the default configuration, so verbosity is basic and each push leaves just its summary. The
// four messages differ, so sampling drops none of them even though all exporters log to the same
// core.
TEST(DebugExporterTest, AllSignalsThroughTheInternalLogger) {
  auto f = NewFactory();
  auto cfg = f->CreateDefaultConfig();
  exporter::Settings set;
  set.ID = component::MustNewID("debug");
  auto [core, observed] = log::NewObserver(log::Level::kDebug);
  set.Logger = log::Logger(core);
  auto t = f->CreateTraces(Context(), set, cfg);
  auto m = f->CreateMetrics(Context(), set, cfg);
  auto l = f->CreateLogs(Context(), set, cfg);
  auto p = f->CreateProfiles(Context(), set, cfg);
  ASSERT_TRUE(t.ok() && m.ok() && l.ok() && p.ok());
  EXPECT_OK((*t)->ConsumeTraces(Context(), MakeTraces()));
  EXPECT_OK((*m)->ConsumeMetrics(Context(), MakeMetrics()));
  EXPECT_OK((*l)->ConsumeLogs(Context(), MakeLogs()));
  EXPECT_OK((*p)->ConsumeProfiles(Context(), MakeProfiles()));
  std::vector<std::string> messages;
  for (const auto& e : observed->All()) messages.push_back(e.entry.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Traces", "Metrics", "Logs", "Profiles"}));
  // The four exporters have different interface types, so the list names their common base,
  // component::Component, explicitly. None of them was started, and Shutdown must succeed all the
  // same.
  for (auto* c : std::initializer_list<component::Component*>{t->get(), m->get(), l->get(), p->get()}) {
    EXPECT_OK(c->Shutdown(Context()));
  }
}

}  // namespace
}  // namespace kes::debugexporter
