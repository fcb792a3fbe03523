// The export services against an independent gRPC implementation: Python's grpcio with modules
// that protoc generates from the .proto files of core/pdata/testdata/proto. A Python client calls
// our server, and our client calls a Python server, both on 127.0.0.1.
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/pdata/internal/kesgrpc/logs_service.h"
#include "core/pdata/internal/kesgrpc/trace_service.h"
#include "core/pdata/internal/records.h"

// Runs a Python script as a child process and talks to it in lines over pipes, once as the client
// and once as the server. Both sides turn a decoded request into the same one-line text, so a
// whole message is checked by comparing strings with kTracesSeen and kLogsSeen. The suite set-up
// generates the Python modules first, and if it cannot, it leaves a reason in skip_ that skips the
// tests. The environment declared here is handed on to the child.
extern char** environ;

namespace kes::pdata::kesgrpc {
namespace {

namespace in = pdata::internal;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A full path is needed because posix_spawn does not search PATH.
constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kWait = 60s;  // bound of every wait for the peer

// A child process with pipes on its standard input and output; ended and reaped on destruction.
class Child {
 public:
  // When the pipes or the spawn fail, pid_ stays -1, so callers must check started() before using
  // the child.
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own input, it would never see that input end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1 stay
    // open in the child.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn returns the error number itself and may leave the pid undefined on failure,
    // hence the explicit -1.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. While it held the write end of the output pipe,
    // ReadLine() would not see end of file after the child's exit.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    // End of input comes first, as the polite request to stop; a child that is still running after
    // five seconds is killed and then reaped, so no zombie stays behind.
    CloseStdin();
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0 && !Wait(5s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // The next line of output, or nothing when the child ends or stays silent for the whole wait.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait = kWait) {
    // The deadline is fixed once, so output that trickles in without a newline cannot extend the
    // wait.
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // One read may bring several lines: with "a\nb\n" buffered, this call returns "a" and the
      // next returns "b" without touching the pipe.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above decides
      // whether to stop.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    // The -1 makes a second call harmless, which the destructor relies on after a test has closed
    // the input itself.
    stdin_ = -1;
  }

  // Waits for the child to end; its exit code is kept.
  bool Wait(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (pid_ > 0) {
      int st = 0;
      // WNOHANG makes this a poll, because waitpid has no timeout of its own; the loop sleeps 20
      // ms between tries.
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // A child ended by a signal has no exit code and is reported as -1.
        exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        // Once reaped, the number may be given to another process, so it is forgotten here and the
        // destructor cannot kill a stranger.
        pid_ = -1;
        return true;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  int exit_code() const { return exit_code_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int exit_code_ = -1;
  std::string buf_;
};

// Gives -1 when the program does not start, is ended by a signal or outlasts kWait; in the last
// case the destructor of c kills it.
int RunToEnd(const std::vector<std::string>& argv) {
  Child c(argv);
  if (!c.started()) return -1;
  c.CloseStdin();
  if (!c.Wait(kWait)) return -1;
  return c.exit_code();
}

class PythonPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Importing the modules in a real interpreter shows that they load, which the presence of the
    // binary alone does not.
    if (access(kPython, X_OK) != 0 || RunToEnd({kPython, "-c", "import grpc, google.protobuf"}) != 0) {
      skip_ = "python3-grpcio is not installed for /usr/bin/python3";
      return;
    }
    // The process id keeps test runs that go on at the same time out of each other's directory.
    modules_ = fs::temp_directory_path() / ("kesgrpc-peer-" + std::to_string(getpid()));
    fs::create_directories(modules_);
    const std::string proto_dir = std::string(KES_SOURCE_DIR) + "/core/pdata/testdata/proto";
    std::vector<std::string> argv = {KES_PROTOC, "-I" + proto_dir, "--python_out=" + modules_.string()};
    for (const char* f : {"common", "resource", "trace", "logs", "trace_service", "logs_service"}) {
      argv.push_back(proto_dir + "/" + f + ".proto");
    }
    if (RunToEnd(argv) != 0) skip_ = "protoc failed to generate the Python modules";
  }
  static void TearDownTestSuite() {
    // The path is still empty when set-up stopped at the interpreter check, and then there is
    // nothing to remove.
    if (!modules_.empty()) fs::remove_all(modules_);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  static std::string Script() {
    return std::string(KES_SOURCE_DIR) + "/core/pdata/internal/kesgrpc/testdata/otlp_peer.py";
  }

  static inline fs::path modules_;
  static inline std::string skip_;
};

in::KeyValue KV(std::string key, in::AnyValue v) {
  in::KeyValue kv;
  kv.Key = std::move(key);
  kv.Value = std::move(v);
  return kv;
}
// The alternative is chosen by index, not by type, since text and bytes are both built from a
// std::string.
template <size_t I, typename T>
in::AnyValue Val(T v) {
  in::AnyValue a;
  a.Value.template emplace<I>(std::move(v));
  return a;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Declared ahead because the two functions call each other: a key-value list holds values, and a
// value may be such a list.
std::string ValueText(const in::AnyValue& v);
std::string AttrsText(const std::vector<in::KeyValue>& kvs) {
  std::string s;
  for (const auto& kv : kvs) s += (s.empty() ? "" : ",") + kv.Key + "=" + ValueText(kv.Value);
  return s;
}
// The same text the Python peer makes of a value.
std::string ValueText(const in::AnyValue& v) {
  switch (v.Value.index()) {
    case in::AnyValue::kValueStringValue:
      return std::get<in::AnyValue::kValueStringValue>(v.Value);
    case in::AnyValue::kValueBoolValue:
      return std::get<in::AnyValue::kValueBoolValue>(v.Value) ? "true" : "false";
    case in::AnyValue::kValueIntValue:
      return std::to_string(std::get<in::AnyValue::kValueIntValue>(v.Value));
    case in::AnyValue::kValueDoubleValue: {
      double d = std::get<in::AnyValue::kValueDoubleValue>(v.Value);
      // std::to_string(0.25) gives "0.250000", so the one double used in these tests is spelled
      // out to match the expected text.
      return d == 0.25 ? "0.25" : std::to_string(d);
    }
    case in::AnyValue::kValueBytesValue: {
      const auto& b = std::get<in::AnyValue::kValueBytesValue>(v.Value);
      return "0x" + Hex(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    }
    case in::AnyValue::kValueArrayValue: {
      std::string s;
      for (const auto& e : std::get<in::AnyValue::kValueArrayValue>(v.Value)->Values)
        s += (s.empty() ? "" : ",") + ValueText(e);
      return "[" + s + "]";
    }
    case in::AnyValue::kValueKvlistValue:
      return "{" + AttrsText(std::get<in::AnyValue::kValueKvlistValue>(v.Value)->Values) + "}";
    default:
      return "none";
  }
}

// The text the Python peer makes of a trace request (see otlp_peer.py).
std::string DescribeTraces(const in::ExportTraceServiceRequest& req) {
  std::string out;
  for (const auto& rs : req.ResourceSpans) {
    std::string res = AttrsText(rs->Resource.Attributes);
    for (const auto& ss : rs->ScopeSpans) {
      for (const auto& s : ss->Spans) {
        if (!out.empty()) out += ";";
        // Unset ids become empty text instead of zeros, which is why the second span reads
        // "peer-scope|||0|0|0". The resource text is repeated for each span below it.
        out += s->Name + "[" + res + "|" + ss->Scope.Name + "|" +
               (s->TraceId.IsEmpty() ? "" : Hex(s->TraceId.bytes.data(), 16)) + "|" +
               (s->SpanId.IsEmpty() ? "" : Hex(s->SpanId.bytes.data(), 8)) + "|" + std::to_string(s->Kind) + "|" +
               std::to_string(s->StartTimeUnixNano) + "|" + std::to_string(s->Events.size()) + "]{" +
               AttrsText(s->Attributes) + "}";
      }
    }
  }
  return out;
}

// Only the body and severity of each record enter the text; resource and scope are left out.
std::string DescribeLogs(const in::ExportLogsServiceRequest& req) {
  std::string out;
  for (const auto& rl : req.ResourceLogs)
    for (const auto& sl : rl->ScopeLogs)
      for (const auto& lr : sl->LogRecords) {
        if (!out.empty()) out += ";";
        out += ValueText(lr->Body) + "[" + std::to_string(lr->SeverityNumber) + "|" + lr->SeverityText + "]";
      }
  return out;
}

// Expected in both directions, so the request built in OurClientCallsPythonServer must stay in
// step with this text. The trace id is the bytes 1 to 16 in hex, ending in 0f10.
const char* kTracesSeen =
    "GET /cart[service.name=py-peer|peer-scope|0102030405060708090a0b0c0d0e0f10|0102030405060708|2|"
    "1700000000000000001|1]{http.status=200,ratio=0.25,ok=true,raw=0x00ff,list=[a,-7],map={k=v}};"
    "second[service.name=py-peer|peer-scope|||0|0|0]{}";
const char* kLogsSeen = "hello from python[9|INFO];42[17|ERROR]";

// Serves both export services from one object; the request type selects the overload. Each call
// stores the description for the test and also returns it in the response, so one call checks
// decoding and encoding.
class Recorder : public TraceServiceServer, public LogsServiceServer {
 public:
  Result<std::shared_ptr<const in::ExportTraceServiceResponse>> Export(const Context&,
                                                                       in::ExportTraceServiceRequest* req) override {
    // The handler owns the raw request; holding it here frees it on every way out, including an
    // exception from at() below.
    std::unique_ptr<in::ExportTraceServiceRequest> owned(req);
    auto r = std::make_shared<in::ExportTraceServiceResponse>();
    std::string seen = DescribeTraces(*req);
    r->PartialSuccess.ErrorMessage = "kescol saw " + seen;
    r->PartialSuccess.RejectedSpans = 2;
    // The status travels too, though the description leaves it out.
    const auto& status = req->ResourceSpans.at(0)->ScopeSpans.at(0)->Spans.at(0)->Status;
    // A lost status replaces the whole message, so it shows up as a mismatch in the text the
    // client prints.
    if (status.Code != 2 || status.Message != "bad") r->PartialSuccess.ErrorMessage = "status lost";
    std::lock_guard<std::mutex> lk(mu);
    traces = seen;
    return std::shared_ptr<const in::ExportTraceServiceResponse>(std::move(r));
  }
  Result<std::shared_ptr<const in::ExportLogsServiceResponse>> Export(const Context&,
                                                                      in::ExportLogsServiceRequest* req) override {
    std::unique_ptr<in::ExportLogsServiceRequest> owned(req);
    auto r = std::make_shared<in::ExportLogsServiceResponse>();
    std::string seen = DescribeLogs(*req);
    r->PartialSuccess.ErrorMessage = "kescol saw " + seen;
    r->PartialSuccess.RejectedLogRecords = 2;
    std::lock_guard<std::mutex> lk(mu);
    logs = seen;
    return std::shared_ptr<const in::ExportLogsServiceResponse>(std::move(r));
  }
  // Guards traces and logs, which are written on the server's threads.
  std::mutex mu;
  std::string traces, logs;
};

TEST_F(PythonPeer, PythonClientCallsOurServer) {
  auto rec = std::make_shared<Recorder>();
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system choose a free one. The number is stored in port by BuildAndStart(), so
  // the client can be started only after that.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // The pointer shares ownership of rec but points at one of its two bases. The results ts and ls
  // are declared before server, so they are destroyed after it.
  auto ts = RegisterTraceServiceServer(b, std::shared_ptr<TraceServiceServer>(rec, rec.get()));
  auto ls = RegisterLogsServiceServer(b, std::shared_ptr<LogsServiceServer>(rec, rec.get()));
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server != nullptr && port > 0);

  Child py({kPython, Script(), "call", modules_.string(), std::to_string(port)});
  ASSERT_TRUE(py.started());
  py.CloseStdin();
  // The lines are read in the order expected from the script: traces, logs, then the malformed
  // request.
  auto traces = py.ReadLine();
  auto logs = py.ReadLine();
  auto malformed = py.ReadLine();
  EXPECT_TRUE(py.Wait(kWait));
  EXPECT_EQ(py.exit_code(), 0);
  // Calls still running get five seconds. After Wait() no handler runs, so the recorder's fields
  // can be read below without the lock.
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  server->Wait();

  EXPECT_EQ(rec->traces, kTracesSeen);
  EXPECT_EQ(rec->logs, kLogsSeen);
  EXPECT_EQ(traces.value_or("<none>"), std::string("TRACES 2 kescol saw ") + kTracesSeen);
  EXPECT_EQ(logs.value_or("<none>"), std::string("LOGS 2 kescol saw ") + kLogsSeen);
  // The bad request fails while being decoded and does not reach the recorder, so rec->logs still
  // holds the earlier valid one.
  EXPECT_EQ(malformed.value_or("<none>"),
            "MALFORMED INTERNAL grpc: error unmarshalling request: proto: wrong wireType = 0 for field ResourceLogs");
}

TEST_F(PythonPeer, OurClientCallsPythonServer) {
  Child py({kPython, Script(), "serve", modules_.string()});
  ASSERT_TRUE(py.started());
  // The peer picks its own port and announces it, so this line has to arrive before the channel
  // can be made. "PORT 50051" leaves "50051" after the first five characters are cut.
  auto first = py.ReadLine();
  ASSERT_TRUE(first && first->rfind("PORT ", 0) == 0) << first.value_or("<no output>");
  auto ch = grpc::CreateChannel("127.0.0.1:" + first->substr(5), grpc::InsecureChannelCredentials());
  // Both exports below share this context, and so a single 60-second limit.
  Context ctx = WithTimeout(Context::Background(), kWait).first;

  in::ExportTraceServiceRequest treq;
  {
    // The raw pointers stay valid while the lists grow, because the lists hold the records by
    // pointer.
    auto* rs = treq.ResourceSpans.emplace_back(new in::ResourceSpans()).get();
    rs->Resource.Attributes.push_back(KV("service.name", Val<in::AnyValue::kValueStringValue>(std::string("py-peer"))));
    auto* ss = rs->ScopeSpans.emplace_back(new in::ScopeSpans()).get();
    ss->Scope.Name = "peer-scope";
    auto* s = ss->Spans.emplace_back(new in::Span()).get();
    for (int i = 0; i < 16; ++i) s->TraceId.bytes[i] = static_cast<uint8_t>(i + 1);
    for (int i = 0; i < 8; ++i) s->SpanId.bytes[i] = static_cast<uint8_t>(i + 1);
    s->Name = "GET /cart";
    s->Kind = 2;
    s->StartTimeUnixNano = 1700000000000000001ull;
    s->Events.emplace_back(new in::SpanEvent())->Name = "ev";
    s->Attributes.push_back(KV("http.status", Val<in::AnyValue::kValueIntValue>(int64_t{200})));
    s->Attributes.push_back(KV("ratio", Val<in::AnyValue::kValueDoubleValue>(0.25)));
    s->Attributes.push_back(KV("ok", Val<in::AnyValue::kValueBoolValue>(true)));
    // The length of 2 is needed, since the first byte is zero and would end a C string.
    s->Attributes.push_back(KV("raw", Val<in::AnyValue::kValueBytesValue>(std::string("\x00\xff", 2))));
    auto arr = std::make_unique<in::ArrayValue>();
    arr->Values.push_back(Val<in::AnyValue::kValueStringValue>(std::string("a")));
    arr->Values.push_back(Val<in::AnyValue::kValueIntValue>(int64_t{-7}));
    s->Attributes.push_back(KV("list", Val<in::AnyValue::kValueArrayValue>(std::move(arr))));
    auto kvl = std::make_unique<in::KeyValueList>();
    kvl->Values.push_back(KV("k", Val<in::AnyValue::kValueStringValue>(std::string("v"))));
    s->Attributes.push_back(KV("map", Val<in::AnyValue::kValueKvlistValue>(std::move(kvl))));
    // Only the name is set, so this span tests how absent ids, times and attributes travel.
    ss->Spans.emplace_back(new in::Span())->Name = "second";
  }
  auto tres = NewTraceServiceClient(ch).Export(ctx, treq);
  ASSERT_TRUE(tres.ok()) << tres.error().Message();
  EXPECT_EQ((*tres)->PartialSuccess.RejectedSpans, 2);
  EXPECT_EQ((*tres)->PartialSuccess.ErrorMessage, std::string("python saw ") + kTracesSeen);

  in::ExportLogsServiceRequest lreq;
  {
    auto* sl =
        lreq.ResourceLogs.emplace_back(new in::ResourceLogs())->ScopeLogs.emplace_back(new in::ScopeLogs()).get();
    auto* a = sl->LogRecords.emplace_back(new in::LogRecord()).get();
    a->Body = Val<in::AnyValue::kValueStringValue>(std::string("hello from python"));
    a->SeverityNumber = 9;
    a->SeverityText = "INFO";
    auto* b = sl->LogRecords.emplace_back(new in::LogRecord()).get();
    b->Body = Val<in::AnyValue::kValueIntValue>(int64_t{42});
    b->SeverityNumber = 17;
    b->SeverityText = "ERROR";
  }
  auto lres = NewLogsServiceClient(ch).Export(ctx, lreq);
  ASSERT_TRUE(lres.ok()) << lres.error().Message();
  EXPECT_EQ((*lres)->PartialSuccess.RejectedLogRecords, 2);
  EXPECT_EQ((*lres)->PartialSuccess.ErrorMessage, std::string("python saw ") + kLogsSeen);

  // End of input is the only stop signal the test sends; a peer that ignores it makes Wait()
  // return false.
  py.CloseStdin();
  EXPECT_TRUE(py.Wait(kWait));
}

}  // namespace
}  // namespace kes::pdata::kesgrpc
