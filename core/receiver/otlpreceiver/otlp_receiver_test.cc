// The receiver against real peers on 127.0.0.1: Python's grpcio (with modules that protoc
// generates from core/pdata/testdata/proto) over gRPC, and curl over HTTP.
#include "core/receiver/otlpreceiver/otlp_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/component/componentstatus/componentstatus.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/extension/extensionauth/extensionauth.h"
#include "core/log/observer.h"
#include "core/pdata/kesgrpc/status.h"
#include "core/receiver/otlpreceiver/factory.h"
#include "core/receiver/otlpreceiver/internal/statusutil/statusutil.h"
#include "core/receiver/otlpreceiver/otlphttp.h"
#include "core/receiver/otlpreceiver/testutil_test.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

// posix_spawn takes the child's environment as an argument; passing this one gives the peers the
// test's own.
extern char** environ;

namespace kes::otlpreceiver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Sink;
using testutil::Telemetry;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kCurl = "/usr/bin/curl";

struct RunResult {
  // Stays -1 when the peer could not be started or was ended by a signal.
  int exit_code = -1;
  std::string out;
};

// Runs argv to its end (every peer bounds its own time) and returns its standard output.
RunResult RunPeer(const std::vector<std::string>& argv) {
  RunResult res;
  int out[2];
  // Several threads run peers at once. Without close-on-exec one peer could inherit another's
  // write end, and the reader would wait for both to exit.
  if (pipe2(out, O_CLOEXEC) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on descriptor 1 does not carry the close-on-exec flag, so it survives into the
  // child as its standard output.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlives the spawn; posix_spawn expects the
  // array to end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The program is not looked up in PATH, so args[0] has to be a full path.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end, or the read loop below would never see the end of the
  // output.
  close(out[1]);
  char buf[4096];
  ssize_t n;
  while (pid > 0 && (n = read(out[0], buf, sizeof buf)) > 0) res.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (pid > 0) {
    int st = 0;
    // Waiting comes after the output is drained; a peer blocked on a full pipe would otherwise
    // never exit.
    waitpid(pid, &st, 0);
    res.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  while (!res.out.empty() && res.out.back() == '\n') res.out.pop_back();
  return res;
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Whether something accepts connections on 127.0.0.1:port.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection for a listening socket, so true does not depend on the
  // server having called accept.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// A listening socket on an ephemeral port, to make a port busy.
class BusyPort {
 public:
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel chooses a free port; getsockname below reads back
    // which one.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~BusyPort() { close(fd_); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Produces the gzip form of in with a single deflate call.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format, matching "Content-Encoding: gzip".
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest possible output size, so one call with Z_FINISH is enough; the
  // string is cut to the real size afterwards.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps bytes from 0x80 up from becoming negative indexes. The byte
  // 0x2f gives d[2] and d[15], so "2f".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A host that records the status events reported to it.
class TestHost final : public component::Host, public componentstatus::Reporter {
 public:
  // The receiver asks for the extensions while it starts, so a test has to fill the map before
  // StartReceiver.
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return extensions; }
  std::map<component::ID, std::shared_ptr<component::Component>> extensions;
  void Report(const componentstatus::EventPtr& event) override {
    // Events can come from the receiver's HTTP serving thread while the test thread reads them.
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<componentstatus::EventPtr> Events() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can go through it without holding the lock.
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<componentstatus::EventPtr> events_;
};

// An authenticator that refuses every request with "invalid token".
class RefusingAuth final : public component::Component, public extensionauth::Server {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<Context> Authenticate(const Context&, const extensionauth::Headers&) override {
    return NewError("invalid token");
  }
};

// A configuration of both transports on ephemeral loopback ports.
Config LoopbackConfig() {
  Config cfg = confmap::ConfigAs<Config>(*CreateDefaultConfig());
  // Port 0 lets the system choose, so tests do not collide; the real port is read from the started
  // receiver. Tests that change the configuration rely on both sections being present after this.
  cfg.Protocols.GRPC.GetOrInsertDefault()->NetAddr.Endpoint = "127.0.0.1:0";
  cfg.Protocols.HTTP.GetOrInsertDefault()->ServerConfig.NetAddr.Endpoint = "127.0.0.1:0";
  return cfg;
}

struct HTTPAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Runs a real receiver against external clients. The sink stands behind every signal and the
// telemetry collects the counters, so a test can compare what the client saw with what was
// delivered and counted. The generated Python modules are shared by the whole suite, while the
// receiver, sink and host are new for each test.
class OTLPPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("otlpreceiver-peer-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // A missing client is noted as a reason to skip, not as a failure. The directory exists by
    // then, so the tests that only need curl still have a place for their files.
    if (access(kPython, X_OK) != 0 || RunPeer({kPython, "-c", "import grpc, google.protobuf"}).exit_code != 0) {
      python_skip_ = "python3-grpcio is not installed for /usr/bin/python3";
      return;
    }
    const std::string proto_dir = std::string(KES_SOURCE_DIR) + "/core/pdata/testdata/proto";
    // The generated modules go to dir_, which GRPCExport later passes to the client script.
    std::vector<std::string> argv = {KES_PROTOC, "-I" + proto_dir, "--python_out=" + dir_.string()};
    for (const char* f : {"common", "resource", "trace", "logs", "metrics", "profiles", "trace_service", "logs_service",
                          "metrics_service", "profiles_service"}) {
      argv.push_back(proto_dir + "/" + f + ".proto");
    }
    if (RunPeer(argv).exit_code != 0) python_skip_ = "protoc failed to generate the Python modules";
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void TearDown() override {
    // Null when the test made its own receiver or has already shut this one down and released it.
    if (recv_) {
      EXPECT_OK(recv_->Shutdown(Context()));
    }
  }

  // Builds and starts a receiver over cfg with the sink as the consumer of the given signals.
  void StartReceiver(Config cfg, const std::vector<std::string>& signals = {"traces", "metrics", "logs", "profiles"}) {
    // Uses ASSERT inside a helper, which ends only this function; the calling test goes on after a
    // failure here.
    auto r = OtlpReceiver::NewOtlpReceiver(confmap::NewConfig(std::move(cfg)), tel_.Settings());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    recv_ = *r;
    // Consumers are attached before Start, which builds services and routes only for those it
    // finds. A name not listed here is ignored.
    for (const auto& s : signals) {
      if (s == "traces") recv_->RegisterTraceConsumer(sink_);
      if (s == "metrics") recv_->RegisterMetricsConsumer(sink_);
      if (s == "logs") recv_->RegisterLogsConsumer(sink_);
      if (s == "profiles") recv_->RegisterProfilesConsumer(sink_);
    }
    Error err = recv_->Start(Context(), host_);
    ASSERT_OK(err) << err.Message();
  }

  // Returns what the client printed: "OK", or the status name, message and hex-coded details
  // separated by "|". The exit code is not looked at.
  std::string GRPCExport(const std::string& signal, int items, std::vector<std::string> flags = {}) {
    if (!python_skip_.empty()) return "skipped";
    std::vector<std::string> argv = {kPython, std::string(KES_SOURCE_DIR) + "/core/receiver/otlpreceiver/testdata/otlp_client.py",
                                     dir_.string(), std::to_string(PortOf(recv_->GRPCAddr())), signal, std::to_string(items)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return RunPeer(argv).out;
  }

  HTTPAnswer Post(const std::string& path, const std::string& content_type, const std::string& body,
                  std::vector<std::string> extra = {}, const std::string& method = "POST") {
    // Posts run from several threads in one test, so each takes its own number and with it its own
    // input, output and header files.
    static std::atomic<int> seq{0};
    const std::string base = (dir_ / ("req" + std::to_string(++seq))).string();
    // The temporary stream is closed at the end of this statement, so the whole body is on disk
    // before curl reads it.
    std::ofstream(base + ".in", std::ios::binary) << body;
    // The body goes to one file and the headers to another, leaving only the status code on
    // standard output. --data-binary sends the bytes unchanged, and -X sets the method even though
    // data is attached.
    std::vector<std::string> argv = {kCurl, "-s", "-S", "--max-time", "20", "-o", base + ".out", "-D", base + ".hdr",
                                     "-w", "%{http_code}", "-X", method, "--data-binary", "@" + base + ".in"};
    argv.push_back("-H");
    argv.push_back("Content-Type: " + content_type);
    for (const auto& h : extra) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    argv.push_back("http://" + recv_->HTTPAddr() + path);
    RunResult rr = RunPeer(argv);
    HTTPAnswer a;
    // No output leaves 0, and curl prints 000 when no response came, so 0 means that there was no
    // answer.
    a.status = rr.out.empty() ? 0 : std::stoi(rr.out);
    std::ifstream hdr(base + ".hdr");
    for (std::string line; std::getline(hdr, line);) {
      auto colon = line.find(':');
      // Skips the status line, such as "HTTP/1.1 200 OK", and the blank line that ends the
      // headers.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      // A header that occurs more than once keeps its last value.
      a.headers[name] = value;
    }
    std::ifstream in(base + ".out", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    a.body = ss.str();
    return a;
  }

  // The Python gRPC client with its generated modules.
  static kes::testing::PeerCheck Python() { return kes::testing::CheckPeer(python_skip_.empty(), python_skip_); }

  static inline fs::path dir_;
  static inline std::string python_skip_;
  Telemetry tel_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
  std::shared_ptr<OtlpReceiver> recv_;
};

TEST_F(OTLPPeerTest, GRPCExportsOfEverySignal) {
  KES_REQUIRE_PEER_CHECK(Python());
  StartReceiver(LoopbackConfig());
  EXPECT_EQ(GRPCExport("traces", 3), "OK");
  EXPECT_EQ(GRPCExport("metrics", 4), "OK");
  EXPECT_EQ(GRPCExport("logs", 5), "OK");
  EXPECT_EQ(GRPCExport("profiles", 6), "OK");
  // An export without items succeeds but never reaches the sink, so it adds nothing to the totals
  // below.
  EXPECT_EQ(GRPCExport("traces", 0), "OK");
  // 3 + 4 + 5 + 6 items, delivered in four calls.
  EXPECT_EQ(sink_->items(), 18);
  EXPECT_EQ(sink_->calls(), 4);
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_spans", "grpc"), 3);
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_metric_points", "grpc"), 4);
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_log_records", "grpc"), 5);
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_profile_samples", "grpc"), 6);
}

TEST_F(OTLPPeerTest, GRPCConsumerErrorsBecomeStatuses) {
  KES_REQUIRE_PEER_CHECK(Python());
  StartReceiver(LoopbackConfig());
  auto details = statusutil::MarshalProto(
      statusutil::Status{8, "slow down", {statusutil::NewRetryInfoDetail(statusutil::RetryInfo{2700ms})}});
  ASSERT_OK(details);
  struct Case {
    Error err;
    std::string want;
  };
  // A permanent error becomes INTERNAL and other plain errors UNAVAILABLE, which clients may
  // retry. An error that already carries a gRPC status goes through with its code, message and
  // details unchanged.
  const Case cases[] = {
      {consumererror::NewPermanent(NewError("boom")), "INTERNAL|Permanent error: boom|"},
      {NewError("busy"), "UNAVAILABLE|busy|"},
      {consumererror::NewDownstream(NewError("later")), "UNAVAILABLE|later|"},
      {pdata::kesgrpc::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down", *details),
       "RESOURCE_EXHAUSTED|slow down|" + Hex(*details)},
  };
  for (const auto& c : cases) {
    sink_->SetError(c.err);
    EXPECT_EQ(GRPCExport("logs", 1), c.want);
  }
  // Each export above failed in the consumer, so none of the records counts as accepted.
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_log_records", "grpc"), 0);
}

TEST_F(OTLPPeerTest, OnlyTheSignalsWithAConsumerAreServed) {
  KES_REQUIRE_PEER_CHECK(Python());
  KES_REQUIRE_PEER(kCurl);
  // Only traces get a consumer; the configuration itself still has both transports enabled.
  StartReceiver(LoopbackConfig(), {"traces"});
  EXPECT_EQ(GRPCExport("traces", 1), "OK");
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // message text open.
  EXPECT_EQ(GRPCExport("metrics", 1).rfind("UNIMPLEMENTED|", 0), 0u);
  // An empty JSON object is a valid request without spans, so 200 shows that the route exists.
  EXPECT_EQ(Post("/v1/traces", "application/json", "{}").status, 200);
  HTTPAnswer a = Post("/v1/metrics", "application/json", "{}");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
}

TEST_F(OTLPPeerTest, GRPCReceiveLimitAppliesAfterDecompression) {
  KES_REQUIRE_PEER_CHECK(Python());
  Config cfg = LoopbackConfig();
  // Sets the limit to 1048576 bytes. The first export is padded to twice that and refused, the
  // second to half of it and accepted.
  cfg.Protocols.GRPC.Get()->MaxRecvMsgSizeMiB = 1;
  StartReceiver(cfg);
  // 2 MiB of one letter compresses to a few KiB; the decompressed size counts.
  std::string out = GRPCExport("traces", 1, {"gzip", "pad=2097152"});
  EXPECT_EQ(out.rfind("RESOURCE_EXHAUSTED|", 0), 0u) << out;
  EXPECT_EQ(GRPCExport("traces", 1, {"gzip", "pad=524288"}), "OK");
  // The refused export never reached the consumer; the one call is the accepted one.
  EXPECT_EQ(sink_->calls(), 1);
}

TEST_F(OTLPPeerTest, HTTPExportsInBothEncodings) {
  KES_REQUIRE_PEER(kCurl);
  StartReceiver(LoopbackConfig());
  struct Case {
    std::string path;
    std::string proto;
    std::string json;
  };
  const Case cases[] = {
      {"/v1/traces", *ptraceotlp::NewExportRequestFromTraces(testutil::Spans(2)).MarshalProto(),
       *ptraceotlp::NewExportRequestFromTraces(testutil::Spans(2)).MarshalJSON()},
      {"/v1/metrics", *pmetricotlp::NewExportRequestFromMetrics(testutil::Points(2)).MarshalProto(),
       *pmetricotlp::NewExportRequestFromMetrics(testutil::Points(2)).MarshalJSON()},
      {"/v1/logs", *plogotlp::NewExportRequestFromLogs(testutil::Records(2)).MarshalProto(),
       *plogotlp::NewExportRequestFromLogs(testutil::Records(2)).MarshalJSON()},
      {"/v1development/profiles", *pprofileotlp::NewExportRequestFromProfiles(testutil::Samples(2)).MarshalProto(),
       *pprofileotlp::NewExportRequestFromProfiles(testutil::Samples(2)).MarshalJSON()},
  };
  for (const auto& c : cases) {
    HTTPAnswer a = Post(c.path, "application/x-protobuf", c.proto);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.headers["content-type"], "application/x-protobuf");
    // The charset parameter is ignored when the encoding is chosen, and the answer carries the
    // bare media type.
    a = Post(c.path, "application/json; charset=utf-8", c.json);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.headers["content-type"], "application/json");
    EXPECT_EQ(a.body, R"({"partialSuccess":{}})");
    // Compressed bodies are decoded by the server.
    a = Post(c.path, "application/x-protobuf", Gzip(c.proto), {"Content-Encoding: gzip"});
    EXPECT_EQ(a.status, 200) << c.path;
  }
  // Four signals, three posts each and two items per post make 24; the spans are a quarter of
  // that, all counted under "http".
  EXPECT_EQ(sink_->items(), 24);
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_spans", "http"), 6);
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_spans", "grpc"), 0);
}

// A request the authenticator refuses is answered 401 in every media type (a 500 would have the
// client retry it as a server fault): in the request's encoding, in JSON for any other type.
TEST_F(OTLPPeerTest, RefusedAuthenticationIsA401ForAnyMediaType) {
  KES_REQUIRE_PEER(kCurl);
  component::ID id;
  ASSERT_OK(id.UnmarshalText("refuse"));
  // Registered under the same ID that the HTTP section's Auth names below, before the receiver
  // starts and looks at the extensions.
  host_->extensions[id] = std::make_shared<RefusingAuth>();
  Config cfg = LoopbackConfig();
  confighttp::AuthConfig auth;
  auth.Config.AuthenticatorID = id;
  cfg.Protocols.HTTP.Get()->ServerConfig.Auth = configoptional::Some(auth);
  StartReceiver(cfg);
  // Two of these types would get 415 from the trace handler's media type check shown in
  // HTTPFailures; a 401 here means authentication decides first.
  for (const char* content_type : {"text/plain", "application/json", "application/octet-stream"}) {
    HTTPAnswer a = Post("/v1/logs", content_type, "{}");
    EXPECT_EQ(a.status, 401) << content_type;
    EXPECT_EQ(a.headers["content-type"], "application/json") << content_type;
    // Code 16 is gRPC's UNAUTHENTICATED. Only the start of the body is fixed, and the message is
    // searched separately.
    EXPECT_EQ(a.body.rfind(R"({"code":16,"message":")", 0), 0u) << content_type << ": " << a.body;
    EXPECT_NE(a.body.find("invalid token"), std::string::npos) << a.body;
  }
  HTTPAnswer pb = Post("/v1/logs", "application/x-protobuf", "");
  EXPECT_EQ(pb.status, 401);
  EXPECT_EQ(pb.headers["content-type"], "application/x-protobuf");
  EXPECT_EQ(sink_->items(), 0);
}

TEST_F(OTLPPeerTest, HTTPFailures) {
  KES_REQUIRE_PEER(kCurl);
  Config cfg = LoopbackConfig();
  // Small enough for the test to exceed, while the valid requests below stay under it.
  cfg.Protocols.HTTP.Get()->ServerConfig.MaxRequestBodySize = 4096;
  StartReceiver(cfg);
  const std::string traces = *ptraceotlp::NewExportRequestFromTraces(testutil::Spans(1)).MarshalProto();

  // The body is valid protobuf, so the refusal rests on the media type alone.
  HTTPAnswer a = Post("/v1/traces", "text/plain", traces);
  EXPECT_EQ(a.status, 415);
  EXPECT_EQ(a.body, "415 unsupported media type, supported: [application/json, application/x-protobuf]");

  a = Post("/v1/traces", "application/json", "", {}, "GET");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "405 method not allowed, supported: [POST]");

  // The JSON is cut off before its closing brace. Decoding errors are the client's fault, hence
  // 400 with code 3, INVALID_ARGUMENT.
  a = Post("/v1/traces", "application/json", "{\"resourceSpans\": 7");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.headers["content-type"], "application/json");
  EXPECT_NE(a.body.find("\"code\":3"), std::string::npos) << a.body;

  // Paths match exactly; the trailing slash makes this a different, unrouted path.
  a = Post("/v1/traces/", "application/json", "{}");
  EXPECT_EQ(a.status, 404);

  // The body limit holds for the decoded body too: 1 MiB of zeros is 1 KiB of gzip.
  a = Post("/v1/traces", "application/x-protobuf", Gzip(std::string(1 << 20, '\0')), {"Content-Encoding: gzip"});
  // The compressed body fits into 4096 bytes but the 1048576 decoded ones do not. The answer is
  // still a status in the request's own encoding.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.headers["content-type"], "application/x-protobuf");
  auto st = statusutil::UnmarshalProto(a.body);
  ASSERT_OK(st);
  EXPECT_EQ(st->Code, 3);

  a = Post("/v1/traces", "application/json", "{}", {"Content-Encoding: br"});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"code":3,"message":"unsupported Content-Encoding: br"})");
  // A refusal of the server layer keeps its status whatever the request's media type.
  a = Post("/v1/traces", "text/plain", "{}", {"Content-Encoding: br"});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.headers["content-type"], "application/json");
  EXPECT_EQ(a.body, R"({"code":3,"message":"unsupported Content-Encoding: br"})");

  // From here on the requests are valid and the consumer fails. A permanent error gives 500 with
  // code 13, INTERNAL.
  sink_->SetError(consumererror::NewPermanent(NewError("bad data")));
  a = Post("/v1/traces", "application/json", *ptraceotlp::NewExportRequestFromTraces(testutil::Spans(1)).MarshalJSON());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"code":13,"message":"Permanent error: bad data"})");

  // An ordinary error can be retried, so it gives 503 with code 14, UNAVAILABLE, and no
  // Retry-After because the error names no delay.
  sink_->SetError(NewError("busy"));
  a = Post("/v1/traces", "application/x-protobuf", traces);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers.count("retry-after"), 0u);
  st = statusutil::UnmarshalProto(a.body);
  ASSERT_OK(st);
  EXPECT_EQ(st->Code, 14);
  EXPECT_EQ(st->Message, "busy");

  auto details = statusutil::MarshalProto(
      statusutil::Status{8, "slow down", {statusutil::NewRetryInfoDetail(statusutil::RetryInfo{2700ms})}});
  sink_->SetError(pdata::kesgrpc::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down", *details));
  // Code 8, RESOURCE_EXHAUSTED, becomes 429. The delay of 2700 ms is sent in whole seconds, cut
  // down to 2.
  a = Post("/v1/traces", "application/x-protobuf", traces);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.headers["retry-after"], "2");
}

TEST_F(OTLPPeerTest, ConcurrentExportsOverBothTransports) {
  KES_REQUIRE_PEER_CHECK(Python());
  KES_REQUIRE_PEER(kCurl);
  StartReceiver(LoopbackConfig());
  const std::string body = *ptraceotlp::NewExportRequestFromTraces(testutil::Spans(5)).MarshalProto();
  std::atomic<int> ok{0};
  {
    // The jthreads join when this block ends, so the totals below are read only after every export
    // has finished.
    std::vector<std::jthread> peers;
    for (int i = 0; i < 4; ++i) {
      peers.emplace_back([&] {
        // The comparison adds 1 or 0, and the atomic counter lets the four threads add at the same
        // time.
        ok += GRPCExport("traces", 5) == "OK";
        for (int k = 0; k < 2; ++k) ok += Post("/v1/traces", "application/x-protobuf", body).status == 200;
      });
    }
  }
  // Each of the four threads makes one gRPC and two HTTP exports, so 12 succeed. With 5 spans each
  // that is 60: 20 over gRPC and 40 over HTTP.
  EXPECT_EQ(ok.load(), 12);
  EXPECT_EQ(sink_->items(), 60);
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_spans", "grpc"), 20);
  EXPECT_EQ(tel_.Sum("kescol_receiver_accepted_spans", "http"), 40);
}

TEST_F(OTLPPeerTest, ShutdownStopsBothServers) {
  StartReceiver(LoopbackConfig());
  // The ports are saved now because the receiver is released before they are tried again.
  const int grpc_port = PortOf(recv_->GRPCAddr());
  const int http_port = PortOf(recv_->HTTPAddr());
  EXPECT_TRUE(Accepts(grpc_port));
  EXPECT_TRUE(Accepts(http_port));
  EXPECT_OK(recv_->Shutdown(Context()));
  // Leaves recv_ null, so TearDown does not call Shutdown a second time.
  recv_.reset();
  EXPECT_FALSE(Accepts(grpc_port));
  EXPECT_FALSE(Accepts(http_port));
}

TEST_F(OTLPPeerTest, PortsInUse) {
  BusyPort busy;
  {
    // The gRPC port: Start fails before the HTTP side is touched.
    Config cfg = LoopbackConfig();
    cfg.Protocols.GRPC.Get()->NetAddr.Endpoint = busy.Endpoint();
    // The observer records log messages, which lets the test see that the HTTP server was never
    // announced.
    auto [core, logs] = log::NewObserver();
    receiver::Settings set = tel_.Settings();
    set.Logger = log::Logger(core);
    auto r = OtlpReceiver::NewOtlpReceiver(confmap::NewConfig(cfg), set);
    ASSERT_TRUE(r.ok());
    (*r)->RegisterTraceConsumer(sink_);
    // An Error converts to true when it is set, so this expects Start to fail.
    EXPECT_TRUE((*r)->Start(Context(), host_));
    EXPECT_TRUE(logs->FilterMessage("Starting HTTP server").empty());
    EXPECT_TRUE((*r)->HTTPAddr().empty());
    // Shutdown is accepted after a failed Start: there is no HTTP server and no thread, so it has
    // nothing to report.
    EXPECT_OK((*r)->Shutdown(Context()));
  }
  {
    // The HTTP port: the gRPC server already serving is stopped again.
    Config cfg = LoopbackConfig();
    cfg.Protocols.HTTP.Get()->ServerConfig.NetAddr.Endpoint = busy.Endpoint();
    auto r = OtlpReceiver::NewOtlpReceiver(confmap::NewConfig(cfg), tel_.Settings());
    ASSERT_TRUE(r.ok());
    (*r)->RegisterTraceConsumer(sink_);
    // Start shuts the receiver down itself on this path, so the test makes no Shutdown call of its
    // own.
    EXPECT_TRUE((*r)->Start(Context(), host_));
    const std::string grpc_addr = (*r)->GRPCAddr();
    // The server object is kept after it stops and still gives its address, which is used to check
    // that nothing listens there.
    ASSERT_FALSE(grpc_addr.empty());
    EXPECT_FALSE(Accepts(PortOf(grpc_addr)));
  }
}

TEST_F(OTLPPeerTest, DuplicatePathsFailStart) {
  Config cfg = LoopbackConfig();
  // Logs are moved onto the default traces path. Both signals need a consumer below, because a
  // signal without one adds no route and could not clash.
  cfg.Protocols.HTTP.Get()->LogsURLPath = SanitizedURLPath("/v1/traces");
  auto r = OtlpReceiver::NewOtlpReceiver(confmap::NewConfig(cfg), tel_.Settings());
  ASSERT_TRUE(r.ok());
  (*r)->RegisterTraceConsumer(sink_);
  (*r)->RegisterLogsConsumer(sink_);
  Error err = (*r)->Start(Context(), host_);
  ASSERT_TRUE(err);
  // The error has to name the path in conflict, so that the user can find it in the configuration.
  EXPECT_NE(err.Message().find("/v1/traces"), std::string::npos);
}

// Through the factory: one instance per configuration object, whatever the number of signals.
TEST_F(OTLPPeerTest, OneInstancePerConfiguration) {
  auto factory = NewFactory();
  EXPECT_EQ(factory->Type().String(), "otlp");
  EXPECT_EQ(factory->TracesStability(), component::StabilityLevelStable);
  EXPECT_EQ(factory->MetricsStability(), component::StabilityLevelStable);
  EXPECT_EQ(factory->LogsStability(), component::StabilityLevelStable);
  EXPECT_EQ(factory->ProfilesStability(), component::StabilityLevelAlpha);

  auto [core, logs] = log::NewObserver();
  receiver::Settings set = tel_.Settings();
  // The logger is observed because the number of "Starting" messages tells how many servers really
  // came up.
  set.Logger = log::Logger(core);
  component::ConfigPtr cfg1 = confmap::NewConfig(LoopbackConfig());
  component::ConfigPtr cfg2 = confmap::NewConfig(LoopbackConfig());

  std::vector<std::shared_ptr<component::Component>> comps;
  // Three signals share the cfg1 object. cfg2 has equal contents but is a separate object, so it
  // gets an instance of its own.
  auto t = factory->CreateTraces(Context(), set, cfg1, sink_);
  auto m = factory->CreateMetrics(Context(), set, cfg1, sink_);
  auto l = factory->CreateLogs(Context(), set, cfg1, sink_);
  auto t2 = factory->CreateTraces(Context(), set, cfg2, sink_);
  ASSERT_TRUE(t.ok() && m.ok() && l.ok() && t2.ok());
  comps = {*t, *m, *l, *t2};
  // The instance behind cfg1 is started three times here, yet its servers must start only once.
  for (const auto& c : comps) EXPECT_OK(c->Start(Context(), host_));

  auto grpc_starts = logs->FilterMessage("Starting GRPC server");
  ASSERT_EQ(grpc_starts.size(), 2u);  // cfg1 once for three signals, cfg2 once
  EXPECT_EQ(logs->FilterMessage("Starting HTTP server").size(), 2u);
  std::vector<int> ports;
  for (const auto& e : grpc_starts) {
    for (const auto& [k, v] : e.ContextMap()) {
      // The logged endpoint is the bound address, so this gives the ports the system chose.
      if (k == "endpoint") ports.push_back(PortOf(*v.Get<std::string>()));
    }
  }
  ASSERT_EQ(ports.size(), 2u);
  // Different ports show that the two starts belong to two separate instances.
  EXPECT_NE(ports[0], ports[1]);

  // Each component is shut down as often as it was started; afterwards neither gRPC port may
  // accept connections.
  for (const auto& c : comps) EXPECT_OK(c->Shutdown(Context()));
  for (int p : ports) EXPECT_FALSE(Accepts(p));
  // The shared instances report to every host that started them (here one host three times for
  // cfg1): they stopped, and nothing failed.
  int stopped = 0;
  for (const auto& e : host_->Events()) {
    stopped += e->Status() == componentstatus::StatusStopped;
    EXPECT_NE(e->Status(), componentstatus::StatusPermanentError);
    EXPECT_NE(e->Status(), componentstatus::StatusFatalError);
  }
  // Three events for cfg1, one for each start, and one for cfg2.
  EXPECT_EQ(stopped, 4);
}

}  // namespace
}  // namespace kes::otlpreceiver
