/*
 * Runs the logger end to end and reads back what each side wrote: a log file for the configured
 * outputs, and standard output, redirected to a file, for the SDK's console exporter.
 * LoggerFixture turns a YAML snippet into a configuration and settings, CreateLogger builds the
 * logger from them, and the tests search the text of the two files. A capture has to start before
 * the entries of interest are logged and be stopped before its text is used. The cases cover line
 * layout, the resource field, level and sampling, configuration warnings, scope attributes and the
 * builder hook.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/service/internal/componentattribute/componentattribute.h"
#include "core/service/telemetry/kesconftelemetry/factory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::kesconftelemetry {
namespace {

namespace attribute = kes::telemetry::attribute;

// A file that cannot be opened reads as an empty string, so a test then fails on its content
// checks.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A final newline does not add an empty line: "a\nb\n" gives a and b. Empty lines in the middle
// are kept, and so is a last line without a newline.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer and not a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kes-conftel-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Captures what is written to standard output (where console exporters write) between its
// construction and Stop.
class StdoutCapture {
 public:
  explicit StdoutCapture(std::string path) : path_(std::move(path)) {
    // Text still buffered from before must go to the real standard output, or it would turn up in
    // the capture file.
    std::fflush(stdout);
    // A second descriptor for the original output, from which Stop restores descriptor 1.
    saved_ = ::dup(1);
    // Truncated on opening, so a capture starts empty. Once descriptor 1 refers to the file, this
    // extra descriptor can be closed.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  // May be called more than once: the first call restores standard output and sets saved_ to -1,
  // and later ones just read the file again. The destructor relies on this after an explicit Stop.
  std::string Stop() {
    if (saved_ >= 0) {
      // Has to come before the switch back, so that buffered text lands in the capture file.
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
    return ReadAll(path_);
  }
  // Restores standard output even when a failed ASSERT leaves the test early.
  ~StdoutCapture() { Stop(); }

 private:
  std::string path_;
  int saved_ = -1;
};

struct LoggerFixture {
  // Declared first because out_path is built from it; it is also destroyed last, so the directory
  // outlives the other members.
  TempDir dir;
  std::string out_path = dir.path + "/out.log";
  component::ConfigPtr cfg = CreateDefaultConfig();
  servicetelemetry::LoggerSettings set;

  // yaml goes under service::telemetry; logs go to a file and, with console, to the SDK.
  explicit LoggerFixture(std::string_view yaml = "{}", bool console = true) {
    auto v = confmap::ParseYAML(yaml);
    EXPECT_OK(v);
    confmap::Conf c = confmap::Conf::NewFromStringMap(*v);
    // Read on top of the defaults, so a test names just the keys it changes. A false Error means
    // success.
    EXPECT_FALSE(cfg->UnmarshalConfig(c, {}));
    auto& logs = confmap::ConfigAs<Config>(*cfg).Logs;
    // Set after the YAML is read, so the log file replaces any output paths given there.
    logs.OutputPaths = {out_path};
    // Adds a console exporter when the YAML lists no processors; a test that brings its own keeps
    // them.
    if (console && logs.Processors.empty()) {
      sdkconfig::LogRecordProcessor p;
      p.Simple.emplace().Exporter.Console.emplace();
      logs.Processors = {p};
    }
    set.BuildInfo = {"kescol", "", "1.0"};
    // Uses the build info and the configuration, so both have to be filled in by now. The
    // service.name and service.version seen in the tests come from that build info.
    auto res = CreateResource(Context(), set, *cfg);
    EXPECT_TRUE(res.ok());
    set.Resource = *res;
  }
};

TEST(LoggerTest, ConsoleLinesCarryTheResource) {
  LoggerFixture s("{}", false);
  auto lr = CreateLogger(Context(), s.set, *s.cfg);
  ASSERT_TRUE(lr.ok()) << lr.error().Message();
  // The Info call must stay on the very next line, since the caller column is compared with this
  // number; a line put between them breaks the test.
  const int line = __LINE__ + 1;
  lr->logger.Info("Everything is ready.", log::Int("n", 1));
  lr->logger.Sync().IgnoreError();
  auto lines = Lines(ReadAll(s.out_path));
  ASSERT_EQ(lines.size(), 1u);
  // time, level, caller, message, fields
  std::vector<std::string> parts;
  size_t start = 0;
  // Collects the pieces that end in a tab; the text after the last tab is added below. Four tabs
  // thus give five parts.
  for (size_t tab; (tab = lines[0].find('\t', start)) != std::string::npos; start = tab + 1) {
    parts.push_back(lines[0].substr(start, tab - start));
  }
  parts.push_back(lines[0].substr(start));
  ASSERT_EQ(parts.size(), 5u) << lines[0];
  // Ten characters of date, the T, twelve of time with milliseconds and one for the zone make 24.
  EXPECT_EQ(parts[0].size(), 24u) << "ISO 8601 with milliseconds and zone: " << parts[0];
  EXPECT_EQ(parts[0][10], 'T');
  EXPECT_EQ(parts[1], "info");
  EXPECT_EQ(parts[2], "kesconftelemetry/logger_test.cc:" + std::to_string(line)) << "the caller, on by default";
  EXPECT_EQ(parts[3], "Everything is ready.");
  // The resource was attached with With when the logger was built, so it precedes the entry's own
  // n. The instance id differs from run to run, so the check stops at its opening quote.
  EXPECT_EQ(parts[4].rfind("{\"resource\":{\"service.instance.id\":\"", 0), 0u) << parts[4];
  EXPECT_NE(parts[4].find("\"service.name\":\"kescol\",\"service.version\":\"1.0\"},\"n\":1}"), std::string::npos) << parts[4];
  EXPECT_OK(lr->shutdown.Shutdown(Context()));
}

TEST(LoggerTest, TheResourceFieldCanBeLeftOut) {
  // Two separate reasons for leaving the field out: the switch in the configuration, and a
  // resource without attributes.
  for (bool empty_resource : {false, true}) {
    LoggerFixture s("logs: {disable_zap_resource: true}", false);
    if (empty_resource) {
      // Turns the field back on, so that in this round the empty resource alone explains its
      // absence.
      confmap::ConfigAs<Config>(*s.cfg).Logs.DisableZapResource = false;
      s.set.Resource = std::make_shared<const pcommon::OwnedResource>(pcommon::NewResource());
    }
    auto lr = CreateLogger(Context(), s.set, *s.cfg);
    ASSERT_TRUE(lr.ok());
    lr->logger.Info("Plain");
    std::string out = ReadAll(s.out_path);
    EXPECT_EQ(out.find("resource"), std::string::npos) << out;
    EXPECT_NE(out.find("\tinfo\tkesconftelemetry/logger_test.cc:"), std::string::npos) << out;
    // The line ends right after the message, so no empty field object is printed either.
    EXPECT_TRUE(out.ends_with("\tPlain\n")) << out;
  }
}

TEST(LoggerTest, LevelAndSamplingApplyToBothSides) {
  LoggerFixture s("logs: {level: warn}");
  auto lr = CreateLogger(Context(), s.set, *s.cfg);
  ASSERT_TRUE(lr.ok());
  StdoutCapture cap(s.dir.path + "/stdout");
  lr->logger.Info("Below the level");
  // Of these eleven equal warnings the default sampling lets ten through. With the error that
  // makes 11 entries, and the records must show the same number as the file.
  for (int i = 0; i < 11; ++i) lr->logger.Warn("Repeated");
  lr->logger.Error("Other");
  std::string records = cap.Stop();
  // Entries only (the error entry's stack trace follows it on lines of its own).
  auto out = Lines(ReadAll(s.out_path));
  std::erase_if(out, [](const std::string& l) {
    return l.find("\twarn\t") == std::string::npos && l.find("\terror\t") == std::string::npos;
  });
  EXPECT_EQ(out.size(), 11u);
  auto sdk = Lines(records);
  EXPECT_EQ(sdk.size(), 11u) << records;
  EXPECT_EQ(records.find("Below the level"), std::string::npos);
  ASSERT_FALSE(sdk.empty());
  EXPECT_NE(sdk.back().find("\"body\":{\"stringValue\":\"Other\"}"), std::string::npos) << sdk.back();
  EXPECT_NE(sdk.back().find("\"scope\":{\"name\":\"kescol/service\""), std::string::npos) << sdk.back();
  EXPECT_EQ(sdk.back().find("\"resource\":{\"attributes\""), sdk.back().find("\"resource\":")) << "SDK records carry the SDK resource";
  EXPECT_OK(lr->shutdown.Shutdown(Context()));
}

TEST(LoggerTest, WarningsOfTheConfiguration) {
  // The old form (an exporter with headers as a map) warns on the outputs only; the legacy
  // resource form warns everywhere, naming the attributes in order.
  LoggerFixture s(R"(
logs:
  processors:
    - simple:
        exporter:
          console: {}
          otlp: {protocol: grpc, endpoint: "localhost:1", headers: {a: b}}
resource: {zone: z1, app: a1, build: b1}
)");
  auto& logs = confmap::ConfigAs<Config>(*s.cfg).Logs;
  // The headers map is what makes this the old form.
  ASSERT_TRUE(logs.MigratedFromV02);
  logs.Processors[0].Simple->Exporter.OTLP.reset();  // keep the export local
  // Started before CreateLogger, because both warnings are logged while the logger is being built.
  StdoutCapture cap(s.dir.path + "/stdout");
  auto lr = CreateLogger(Context(), s.set, *s.cfg);
  std::string records = cap.Stop();
  ASSERT_OK(lr) << lr.error().Message();
  std::string out = ReadAll(s.out_path);
  const std::string deprecated = "Telemetry logs configuration is using the deprecated v0.2.0 Declarative Configuration format";
  EXPECT_NE(out.find(deprecated), std::string::npos) << out;
  EXPECT_NE(out.find("\"url\":\""), std::string::npos);
  // The warning is written before the tee exists, so no record may carry it.
  EXPECT_EQ(records.find(deprecated), std::string::npos) << records;
  const std::string legacy = "Using legacy service.telemetry.resource inline map format";
  EXPECT_NE(out.find(legacy), std::string::npos);
  EXPECT_NE(out.find("\"legacy_resource_attributes\":[\"app\",\"build\",\"zone\"]"), std::string::npos) << out;
  EXPECT_NE(records.find(legacy), std::string::npos) << records;
}

TEST(LoggerTest, ScopeAttributesOfTheLatestComponentFieldReachTheRecords) {
  LoggerFixture s;
  auto lr = CreateLogger(Context(), s.set, *s.cfg);
  ASSERT_TRUE(lr.ok());
  // Plain and scope fields alternate on purpose. The second scope field replaces the first in the
  // records, while a, added between them, must survive the change.
  log::Logger l = componentattribute::LoggerWithAttributes(
      lr->logger, {attribute::String("kescol.component.kind", "receiver")});
  l = l.With(log::String("a", "1"));
  l = componentattribute::LoggerWithAttributes(l, {attribute::String("kescol.component.kind", "exporter"),
                                                   attribute::String("kescol.component.id", "otlp")});
  l = l.With(log::String("b", "2"));
  StdoutCapture cap(s.dir.path + "/stdout");
  l.Info("From a component", log::String("c", "3"));
  std::string record = cap.Stop();
  // The attributes appear in key order, id before kind, although they were given the other way
  // round.
  EXPECT_NE(record.find("\"scope\":{\"name\":\"kescol/service\",\"attributes\":[{\"key\":\"kescol.component.id\",\"value\":{"
                        "\"stringValue\":\"otlp\"}},{\"key\":\"kescol.component.kind\",\"value\":{\"stringValue\":\"exporter\"}}]}"),
            std::string::npos)
      << record;
  // Here a and b come from With and c from the entry itself, in the order they were added.
  EXPECT_NE(record.find("\"attributes\":[{\"key\":\"a\",\"value\":{\"stringValue\":\"1\"}},{\"key\":\"b\",\"value\":{"
                        "\"stringValue\":\"2\"}},{\"key\":\"c\",\"value\":{\"stringValue\":\"3\"}}]"),
            std::string::npos)
      << record;
  EXPECT_EQ(record.find("receiver"), std::string::npos) << "scope fields are withheld from the records";
  std::string out = ReadAll(s.out_path);
  EXPECT_NE(out.find("\"kescol.component.id\":\"otlp\""), std::string::npos) << "the console side prints them inline: " << out;
}

TEST(LoggerTest, TheBuilderAndItsOptionsAreUsed) {
  LoggerFixture s("logs: {encoding: json, initial_fields: {zone: eu}}", false);
  logcore::LoggerConfig seen;
  // Notes the configuration it receives, then hands over to the usual builder, so the logger still
  // works and its output can be checked too.
  s.set.BuildZapLogger = [&](const logcore::LoggerConfig& c, const std::vector<logcore::Option>& opts) {
    seen = c;
    return logcore::Build(c, opts);
  };
  // CreateLogger passes these options to the builder, so the field shows up in the output below.
  s.set.ZapOptions = {logcore::Fields({log::String("from", "option")})};
  auto lr = CreateLogger(Context(), s.set, *s.cfg);
  ASSERT_TRUE(lr.ok());
  EXPECT_EQ(seen.encoding, "json");
  EXPECT_EQ(seen.encoder.time_key, "ts");
  EXPECT_EQ(seen.encoder.message_key, "msg");
  EXPECT_EQ(seen.encoder.time_encoding, log::TimeEncoding::kISO8601);
  lr->logger.Info("Json");
  std::string out = ReadAll(s.out_path);
  EXPECT_NE(out.find("\"level\":\"info\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"zone\":\"eu\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"from\":\"option\""), std::string::npos) << out;

  s.set.BuildZapLogger = [](const logcore::LoggerConfig&, const std::vector<logcore::Option>&) -> Result<log::Logger> {
    return NewError("cannot build");
  };
  // The builder's error comes back unchanged, with no prefix.
  EXPECT_EQ(CreateLogger(Context(), s.set, *s.cfg).error().Message(), "cannot build");
  // The failing builder is still in place, so getting the resource message here shows that the
  // resource is checked before the builder runs.
  s.set.Resource = nullptr;
  EXPECT_EQ(CreateLogger(Context(), s.set, *s.cfg).error().Message(),
            "collector resource must be initialized before creating telemetry providers");
}

}  // namespace
}  // namespace kes::service::kesconftelemetry
