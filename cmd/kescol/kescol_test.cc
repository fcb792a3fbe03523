// Black-box tests of the built kescol binary: subcommands, exit codes, signals and the
// collector's own metrics endpoint.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The system headers need not declare environ, so the program does. It is handed to posix_spawn to
// give the child this process's environment.
extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Reads the file from its start at every call, so a caller polling a growing log sees everything
// written so far. A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A free TCP port on 127.0.0.1.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to pick an unused port; getsockname below reads back which one it
  // chose.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port has to be released before the collector can bind it.
  close(fd);
  // The address holds the port in network byte order. Port 8080 is stored as the bytes 1F 90,
  // which a little-endian machine would read as 36895 without ntohs.
  return ntohs(addr.sin_port);
}

// One child run of the binary. The constructor starts it with its output going to two files in
// dir, Wait or WaitForErr collects its exit status, and the destructor kills it if it is still
// running. The file names are fixed, so a second Process in the same directory overwrites the
// output of the first.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::filesystem::path& dir) : out_(dir / "out"), err_(dir / "err") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions run in the child, on descriptors 1 and 2, so the test's own output is
    // untouched. O_TRUNC makes every run start with empty files, which matters because one test
    // runs many commands in one directory.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {KESCOL_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only once all is complete: growing the vector afterwards could move
    // the strings and leave argv dangling. all must also outlive the posix_spawn call.
    for (auto& a : all) argv.push_back(a.data());
    // The argument array has no length, so a null pointer must end it.
    argv.push_back(nullptr);
    // The child starts with the default signal mask and dispositions.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The empty mask set above takes effect only with this flag; without it the child would
    // inherit the mask of the calling thread, and signals blocked there would stay blocked.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    EXPECT_EQ(posix_spawn(&pid_, KESCOL_BINARY, &fa, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  // A failed ASSERT returns from the test body with the collector still running. Ending it here,
  // before TearDown, means nothing is still writing when the directory is removed, and Wait leaves
  // no zombie behind.
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait(10s);
    }
  }

  // The exit code, or -1 on a timeout (the process is then killed), or 128+signal.
  int Wait(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs and its pid once it has ended. The
      // status can be collected only once, so exited_ records that this has happened.
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // Without WUNTRACED only ended children are reported, so a child that did not exit
        // normally was ended by a signal. SIGKILL, number 9, gives 137.
        return 128 + WTERMSIG(status);
      }
      // The deadline is tested after the status, so a child that has already ended still returns
      // its real code even if the time has just run out.
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        // This wait may block because SIGKILL cannot be caught or ignored, so the child is certain
        // to end.
        waitpid(pid_, &status, 0);
        exited_ = true;
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits until standard error holds text (false on timeout or exit).
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The whole log is searched, not just what is new, so a text that was logged earlier matches
      // at once. A test that needs a second occurrence has to count them itself.
      if (Err().find(text) != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // The child may have written its last lines between the search above and its exit, so the
        // file is read once more now that it is complete.
        return Err().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void Signal(int sig) { kill(pid_, sig); }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::filesystem::path out_, err_;
  // The starting value and the pid_ > 0 test in the destructor belong together: kill with -1 would
  // signal every process the user is allowed to signal.
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Gives each test a directory of its own for configurations and captured output, and two ways to
// use the binary: Run for commands that end by themselves, and a Process in the test body for a
// collector that must be signalled while it runs.
class KescolBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of the test binary apart, and the test name keeps the
    // tests within one run apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("kescol_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // child can read the full content. An existing file of that name is replaced, which the
    // hang-up test uses to swap a running collector's configuration.
    std::ofstream(p) << content;
    return p.string();
  }

  struct Result {
    int code;
    std::string out, err;
  };
  // Reads the output only after the child has ended, so both texts are complete. A command that
  // hangs gives code -1 after the default timeout of Wait.
  Result Run(const std::vector<std::string>& args) {
    Process p(args, dir_);
    int code = p.Wait();
    return {code, p.Out(), p.Err()};
  }

  // A running configuration: OTLP over gRPC on a free loopback port into the debug exporter, the
  // collector's own metrics served for scraping on another.
  std::string RunningConfig(int metrics_port, const std::string& extra_receiver = "") {
    return "receivers:\n"
           "  otlp:\n"
           "    protocols:\n"
           "      grpc:\n"
           "        endpoint: 127.0.0.1:" + std::to_string(FreePort()) + "\n" + extra_receiver +
           "exporters:\n"
           "  debug: {}\n"
           "service:\n"
           "  telemetry:\n"
           "    metrics:\n"
           "      level: normal\n"
           "      readers:\n"
           "        - pull:\n"
           "            exporter:\n"
           "              prometheus:\n"
           "                host: 127.0.0.1\n"
           "                port: " + std::to_string(metrics_port) + "\n"
           "  pipelines:\n"
           "    traces:\n"
           "      receivers: [otlp]\n"
           "      exporters: [debug]\n";
  }

  std::filesystem::path dir_;
};

// Port 0 is enough here because these configurations are validated or printed, not run. The text
// ends inside pipelines, so tests extend it by indentation alone: lines indented by four spaces
// add another pipeline, and lines indented by two add a key to service, as telemetry does below.
constexpr char kGood[] = R"(
receivers:
  otlp:
    protocols:
      grpc:
        endpoint: 127.0.0.1:0
exporters:
  debug: {}
service:
  pipelines:
    traces:
      receivers: [otlp]
      exporters: [debug]
)";

TEST_F(KescolBinaryTest, ValidateGoodAndBadConfigs) {
  auto good = Run({"validate", "--config=" + Write("good.yaml", kGood)});
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(good.err, "");

  struct Case {
    std::string name, yaml, want;
  };
  // The first and third configurations also lack exporters and a service section, yet the error
  // about the type or the key is the one that must be reported. The second extends the good
  // configuration, so its missing exporter is the only thing wrong with it.
  const std::vector<Case> cases = {
      {"unknown type", "receivers:\n  nope: {}\n", "unknown type: \"nope\" for id: \"nope\""},
      {"undefined pipeline component", std::string(kGood) + "\n    metrics:\n      receivers: [otlp]\n      exporters: [debug/2]\n",
       "service::pipelines::metrics: references exporter \"debug/2\" which is not configured"},
      {"unknown key", "receivers:\n  otlp:\n    bogus: 1\n", "error reading configuration for \"otlp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run({"validate", "--config", Write("bad.yaml", c.yaml)});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: "));
    EXPECT_THAT(r.err, HasSubstr(c.want));
  }
  auto none = Run({"validate"});
  EXPECT_EQ(none.code, 1);
  // The whole text is compared, so no usage help may follow the error.
  EXPECT_EQ(none.err, "Error: at least one config flag must be provided\n");
}

TEST_F(KescolBinaryTest, CommandLineErrorsAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Both streams are compared in full: errors go to standard error alone and the version to
  // standard output alone. The file x.yaml is never written, so the last case also shows that a
  // bad mode is rejected before the configuration is read.
  const std::vector<Case> cases = {
      {{}, 1, "", "Error: at least one config flag must be provided\n"},
      {{"--version"}, 0, "kescol version 0.158.0\n", ""},
      {{"components", "extra"}, 1, "", "Error: accepts 0 arg(s), received 1\n"},
      {{"featuregate", "a", "b"}, 1, "", "Error: accepts at most 1 arg(s), received 2\n"},
      {{"featuregate", "no.such.gate"}, 1, "", "Error: feature \"no.such.gate\" not found\n"},
      {{"nonsense"}, 1, "", "Error: unknown command \"nonsense\" for \"kescol\"\n"},
      {{"--bogus"}, 1, "", "Error: unknown flag: --bogus\n"},
      {{"--set=a"}, 1, "", "Error: invalid argument \"a\" for \"--set\" flag: missing equal sign\n"},
      {{"print-config", "--config=x.yaml", "--mode=full"}, 1, "",
       "Error: invalid mode \"full\": modes are: redacted, unredacted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(KescolBinaryTest, FeatureGateDescribesOneGate) {
  auto r = Run({"featuregate", "service.partialReload"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("Feature: service.partialReload\nEnabled: false\nStage: Alpha\n"));
  // For this gate the line must be left out altogether, not printed with an empty value.
  EXPECT_THAT(r.out, Not(HasSubstr("To Version")));
  // Without an argument the same command lists the gates as a table, whose header starts with ID.
  auto all = Run({"featuregate"});
  ASSERT_EQ(all.code, 0);
  EXPECT_THAT(all.out, ::testing::StartsWith("ID"));
  EXPECT_THAT(all.out, HasSubstr("service.partialReload"));
}

TEST_F(KescolBinaryTest, ComponentsListsTheCompiledComponents) {
  auto r = Run({"components"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("buildinfo:\n  command: kescol\n  description: Corvane build of Kestrion\n"));
  EXPECT_THAT(r.out, HasSubstr("- name: otlp\n"));
  EXPECT_THAT(r.out, HasSubstr("- name: debug\n"));
  // The env scheme must come directly after the heading, so the order of the list matters.
  // ProviderModules returns a std::map, which keeps the schemes sorted.
  EXPECT_THAT(r.out, HasSubstr("providers:\n  - scheme: env\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("converters")));
}

TEST_F(KescolBinaryTest, PrintConfigRedactsSecretsIncludingHeadersList) {
  // The added lines are indented to sit under service, next to pipelines. The secret is only part
  // of a longer header text.
  const std::string cfg = Write("p.yaml", std::string(kGood) + R"(
  telemetry:
    metrics:
      level: none
      readers:
        - periodic:
            exporter:
              otlp:
                protocol: http/protobuf
                endpoint: http://127.0.0.1:4318
                headers_list: "authorization=Bearer s3cret"
)");
  auto red = Run({"print-config", "--config", cfg});
  ASSERT_EQ(red.code, 0) << red.err;
  // The entire value is replaced, including the header name, not just the token inside it.
  EXPECT_THAT(red.out, HasSubstr("headers_list: \"[REDACTED]\""));
  EXPECT_THAT(red.out, Not(HasSubstr("s3cret")));
  EXPECT_THAT(red.out, HasSubstr("receivers:\n  otlp:\n"));

  // Covers three things at once: the command that prints the initial configuration, a mode given
  // in capitals, and JSON output, where the key is quoted too.
  auto clear = Run({"print-initial-config", "--config", cfg, "--mode=UNREDACTED", "--format=json"});
  ASSERT_EQ(clear.code, 0) << clear.err;
  EXPECT_THAT(clear.out, HasSubstr("\"headers_list\": \"authorization=Bearer s3cret\""));

  auto bad_format = Run({"print-config", "--config", cfg, "--format=toml"});
  EXPECT_EQ(bad_format.code, 1);
  EXPECT_EQ(bad_format.err, "Error: unrecognized print format: toml\n");

  // This configuration can be decoded but does not pass validation, so the two runs below differ
  // only in whether validation takes place: it fails by default and prints with the check switched
  // off.
  const std::string invalid = Write("i.yaml", "receivers:\n  otlp: {}\n");
  EXPECT_EQ(Run({"print-config", "--config", invalid}).code, 1);
  auto unchecked = Run({"print-config", "--config", invalid, "--validate=false"});
  EXPECT_EQ(unchecked.code, 0) << unchecked.err;
}

// Unredacted means unredacted at every level, switched-on optional sections (TLS) included.
TEST_F(KescolBinaryTest, PrintConfigUnredactedShowsSecretsInsideOptionalSections) {
  // The two PEM values are marker words, not real key material, so both runs switch validation off
  // and test printing alone. They share the ending s3cret, so one search finds a leak of either.
  const std::string cfg = Write("tls.yaml", R"(
receivers:
  otlp:
    protocols:
      grpc:
        endpoint: 127.0.0.1:0
        tls:
          cert_pem: "cert-s3cret"
          key_pem: "key-s3cret"
exporters:
  debug: {}
service:
  pipelines:
    traces:
      receivers: [otlp]
      exporters: [debug]
)");
  auto red = Run({"print-config", "--config", cfg, "--validate=false"});
  ASSERT_EQ(red.code, 0) << red.err;
  EXPECT_THAT(red.out, HasSubstr("key_pem: \"[REDACTED]\""));
  EXPECT_THAT(red.out, Not(HasSubstr("s3cret")));
  auto clear = Run({"print-config", "--config", cfg, "--validate=false", "--mode=unredacted"});
  ASSERT_EQ(clear.code, 0) << clear.err;
  EXPECT_THAT(clear.out, HasSubstr("cert_pem: cert-s3cret"));
  EXPECT_THAT(clear.out, HasSubstr("key_pem: key-s3cret"));
  // The two checks above cover the known fields; this one catches any other field that is still
  // masked.
  EXPECT_THAT(clear.out, Not(HasSubstr("[REDACTED]")));
}

// The steps depend on one another: metrics can be scraped only after the ready line, the hang-up
// needs a running service, and SIGTERM is sent only after the second start, so that the clean
// shutdown is that of the reloaded service.
TEST_F(KescolBinaryTest, RunsServesItsMetricsReloadsOnHangupAndExitsCleanlyOnTerm) {
  const int metrics_port = FreePort();
  const std::string cfg = Write("run.yaml", RunningConfig(metrics_port));
  Process p({"--config", cfg}, dir_);
  ASSERT_TRUE(p.WaitForErr("Everything is ready.")) << p.Err();

  const std::string scrape = (dir_ / "scrape").string();
  const std::string curl = "curl -s --max-time 10 -o " + scrape + " http://127.0.0.1:" + std::to_string(metrics_port) +
                           "/metrics";
  // Without an option to fail on HTTP errors, curl also exits with 0 for an error page, so this
  // shows only that something answered. The search for the metric name below checks the content.
  ASSERT_EQ(std::system(curl.c_str()), 0);
  EXPECT_THAT(ReadFile(scrape), HasSubstr("kescol_process_uptime"));

  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForErr("Config updated, restart service")) << p.Err();
  ASSERT_TRUE(p.WaitForErr("hangup")) << p.Err();
  // The new service starts and serves again.
  const auto ready_count = [&] {
    // The log still holds the ready line of the first start, so WaitForErr would return at once.
    // Counting the lines tells the second start from the first.
    const std::string e = p.Err();
    size_t n = 0;
    for (size_t pos = e.find("Everything is ready."); pos != std::string::npos; pos = e.find("Everything is ready.", pos + 1)) ++n;
    return n;
  };
  // At most 500 rounds of 20 ms, so about 10 seconds plus the time to read the log.
  for (int i = 0; i < 500 && ready_count() < 2; ++i) std::this_thread::sleep_for(20ms);
  // Exactly two, so an unexpected additional restart fails the test as well.
  EXPECT_EQ(ready_count(), 2u) << p.Err();

  p.Signal(SIGTERM);
  // A process ended by the signal itself would give 128 + 15 = 143; 0 means the collector handled
  // SIGTERM and shut down by itself.
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_THAT(p.Err(), HasSubstr("terminated"));
  EXPECT_THAT(p.Err(), HasSubstr("Shutdown complete."));
}

TEST_F(KescolBinaryTest, HangupWithAnInvalidConfigurationEndsWithCodeOne) {
  const std::string cfg = Write("run.yaml", RunningConfig(FreePort()));
  Process p({"--config", cfg}, dir_);
  ASSERT_TRUE(p.WaitForErr("Everything is ready.")) << p.Err();
  // Overwrites the very file the running collector was started with. It is read again on the
  // hang-up, so the write has to come before the signal.
  Write("run.yaml", "receivers:\n  otlp: {}\n");
  p.Signal(SIGHUP);
  // A reload that fails ends the process with an error code; the collector does not carry on with
  // its earlier configuration.
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.Err(), HasSubstr("Error: failed to setup configuration components: invalid configuration: "));
}

// Signals that arrive while the collector starts wait for the run loop: a burst of hang-ups right
// after the start neither kills the process nor gets lost.
TEST_F(KescolBinaryTest, SignalsDuringStartupAreNotFatal) {
  const std::string cfg = Write("run.yaml", RunningConfig(FreePort()));
  Process p({"--config", cfg}, dir_);
  // Once the first line is logged, main has blocked the signals.
  ASSERT_TRUE(p.WaitForErr("Z\t") || p.WaitForErr("\t")) << p.Err();
  p.Signal(SIGHUP);
  p.Signal(SIGTERM);
  // Had either signal met its default action, the code would be 129 for SIGHUP or 143 for SIGTERM.
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_THAT(p.Err(), HasSubstr("terminated"));
}

}  // namespace
