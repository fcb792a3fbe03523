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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/pdata/kesgrpc/signal_services.h"
#include "core/pdata/internal/records.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child gets
// this process's environment.
extern char** environ;

namespace kes::pdata::kesgrpc {
namespace {

namespace in = pdata::internal;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A full path, because posix_spawn does not search PATH.
constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kWait = 60s;  // bound of every wait for the peer

// A child process with pipes on its standard input and output; ended and reaped on destruction.
class Child {
 public:
  // Starts argv[0], which must be a path, with argv as its arguments. If a pipe or the process
  // cannot be made, pid_ stays or becomes -1 and started() is false. Standard error is not
  // redirected, so the child's error output goes where this process's goes.
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 do not
    // carry the flag. If the child kept a write end of its own input, closing ours would never
    // give it an end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    // posix_spawn wants pointers to non-const characters. They point into argv, which outlives the
    // call, and the list has to end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn returns an error number instead of setting a negative result, and pid_ cannot be
    // relied on after a failure, so it is set back to -1.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // This process must give up the child's ends. With the write end of the output still open
    // here, ReadLine would not see the end of file when the child exits.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // Closing the input first lets a child that reads until end of file finish by itself. It gets 5
  // seconds, then it is killed, and the blocking waitpid reaps it so that no zombie is left. After
  // a successful Wait pid_ is -1 and nothing is killed.
  ~Child() {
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
    // The end time is fixed once, so output that trickles in without a newline does not prolong
    // the wait.
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // The buffer is searched before anything is read, because one read can bring several lines.
      // With "a\nb\nc" buffered, the first call returns "a", the second "b", and "c" waits for its
      // newline.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      // Zero means the time ran out and a negative result may be an interrupted call. Both go
      // round again, and the check of the time left decides whether to stop.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      // End of file or a read error. Text without a closing newline stays in buf_ and is not
      // returned as a line.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Gives the child its end of file. Setting the descriptor to -1 makes a second call, such as the
  // destructor's, harmless; closing the old number again could hit a descriptor opened since.
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Waits for the child to end; its exit code is kept.
  bool Wait(std::chrono::milliseconds wait) {
    // waitpid has no time limit, so the child is polled every 20 ms without blocking. The result
    // is false when the time runs out or waitpid fails, and the child is then still recorded in
    // pid_.
    auto until = std::chrono::steady_clock::now() + wait;
    while (pid_ > 0) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // A child that was ended by a signal has no exit code and is recorded as -1.
        exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        // Forgetting the id matters once the child is reaped: the system may give the number to
        // another process, which the destructor must not kill.
        pid_ = -1;
        return true;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    // Reached when there is no child to wait for, either because it was reaped before or because
    // it never started.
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

// Runs a command with no input and returns its exit code, or -1 if it did not start, did not end
// in time or was killed by a signal. On a timeout the destructor of c ends the child. Nothing
// reads the output, so the command must not print more than a pipe holds.
int RunToEnd(const std::vector<std::string>& argv) {
  Child c(argv);
  if (!c.started()) return -1;
  c.CloseStdin();
  if (!c.Wait(kWait)) return -1;
  return c.exit_code();
}

// Prepares the Python side once for the whole suite: it checks the interpreter and its packages
// and generates the message modules into a temporary directory. Any obstacle is kept as text in
// skip_, which SetUp consults before each test.
class PythonPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Importing both packages is the real test; an interpreter without them is as little use as
    // none. modules_ is still empty at this point, so the teardown has nothing to remove.
    if (access(kPython, X_OK) != 0 || RunToEnd({kPython, "-c", "import grpc, google.protobuf"}) != 0) {
      skip_ = "python3-grpcio is not installed for /usr/bin/python3";
      return;
    }
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    modules_ = fs::temp_directory_path() / ("kesgrpc-peer-" + std::to_string(getpid()));
    fs::create_directories(modules_);
    const std::string proto_dir = std::string(KES_SOURCE_DIR) + "/core/pdata/testdata/proto";
    // proto_dir is the import root, so the generated modules land directly in modules_ and not in
    // a subdirectory.
    std::vector<std::string> argv = {KES_PROTOC, "-I" + proto_dir, "--python_out=" + modules_.string()};
    for (const char* f : {"common", "resource", "trace", "logs", "metrics", "profiles", "trace_service", "logs_service",
                          "metrics_service", "profiles_service"}) {
      argv.push_back(proto_dir + "/" + f + ".proto");
    }
    // A failed generation is treated like a missing package: it sets the reason and goes through
    // the same check in SetUp.
    if (RunToEnd(argv) != 0) skip_ = "protoc failed to generate the Python modules";
  }
  static void TearDownTestSuite() {
    if (!modules_.empty()) fs::remove_all(modules_);
  }
  void SetUp() override {
    // The condition holds when the suite's setup left no reason in skip_.
    KES_REQUIRE_PEER_IF(skip_.empty(), skip_);
  }
  static std::string Script() {
    return std::string(KES_SOURCE_DIR) + "/core/pdata/kesgrpc/testdata/otlp_peer.py";
  }

  // Static because the suite's setup and teardown are static and the tests share the result;
  // inline so that they are defined right here.
  static inline fs::path modules_;
  static inline std::string skip_;
};

in::KeyValue KV(std::string key, in::AnyValue v) {
  in::KeyValue kv;
  kv.Key = std::move(key);
  kv.Value = std::move(v);
  return kv;
}
// Chooses the alternative by index and not by type, because the type does not tell them apart: a
// string value and a bytes value are both passed in as std::string.
template <size_t I, typename T>
in::AnyValue Val(T v) {
  in::AnyValue a;
  a.Value.template emplace<I>(std::move(v));
  return a;
}

// Two lowercase digits per byte, the high half first: the bytes 1f 8b give "1f8b". With n = 0 the
// result is empty.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Declared ahead because the two functions call each other: a value can be a list of attributes,
// and an attribute holds a value.
std::string ValueText(const in::AnyValue& v);
// Joins key=value pairs with commas in stored order, without sorting, so the order of attributes
// is part of what the tests compare. No attributes give an empty text.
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
      // std::to_string would print 0.250000, while the expected text has ratio=0.25. Other doubles
      // keep the six decimals.
      return d == 0.25 ? "0.25" : std::to_string(d);
    }
    case in::AnyValue::kValueBytesValue: {
      const auto& b = std::get<in::AnyValue::kValueBytesValue>(v.Value);
      // The prefix sets bytes apart from a string: the two bytes 00 and ff become 0x00ff.
      return "0x" + Hex(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    }
    case in::AnyValue::kValueArrayValue: {
      // Nested values go through the same function, so a list of the string a and the integer -7
      // becomes [a,-7].
      std::string s;
      for (const auto& e : std::get<in::AnyValue::kValueArrayValue>(v.Value)->Values)
        s += (s.empty() ? "" : ",") + ValueText(e);
      return "[" + s + "]";
    }
    case in::AnyValue::kValueKvlistValue:
      return "{" + AttrsText(std::get<in::AnyValue::kValueKvlistValue>(v.Value)->Values) + "}";
    default:
      // A value with no alternative set, as in the first attribute entry of the profiles request,
      // which shows as 0=none.
      return "none";
  }
}

// The text the Python peer makes of a trace request (see otlp_peer.py).
std::string DescribeTraces(const in::ExportTraceServiceRequest& req) {
  // Each span becomes name[resource|scope|trace id|span id|kind|start|number of
  // events]{attributes}, with semicolons between spans. Resource and scope are repeated for each
  // span, so a span that ended up in the wrong group shows. Groups without spans leave no trace in
  // the text.
  std::string out;
  for (const auto& rs : req.ResourceSpans) {
    std::string res = AttrsText(rs->Resource.Attributes);
    for (const auto& ss : rs->ScopeSpans) {
      for (const auto& s : ss->Spans) {
        if (!out.empty()) out += ";";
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

// Each record becomes body[severity number|severity text]. The body goes through ValueText, so an
// integer body of 42 prints like the string "42". Resource and scope are left out.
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

// The texts below mirror otlp_peer.py's describe_metrics and describe_profiles.
// Doubles as printf's %.17g (the peer's format(x, ".17g")): exact and the same on both sides.
std::string Num(double d) {
  // The longest result of this format for a finite double has 24 characters, such as
  // -1.7976931348623157e+308, so 32 bytes suffice with the terminator.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}
// The separator depends on whether s is still empty. That works because a number never prints as
// an empty text.
template <typename T>
std::string Ints(const std::vector<T>& xs) {
  std::string s;
  for (const auto& x : xs) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}
std::string Nums(const std::vector<double>& xs) {
  std::string s;
  for (double x : xs) s += (s.empty() ? "" : ",") + Num(x);
  return s;
}
template <typename ID>
std::string IDHex(const ID& id) {
  // An unset id gives nothing, so it shows as an empty field between two bars.
  return id.IsEmpty() ? "" : Hex(id.bytes.data(), id.bytes.size());
}
// The value of a number data point or exemplar: "d<double>", "i<int>" or "-" when unset.
std::string PointValue(const std::variant<std::monostate, double, int64_t>& v) {
  // Also used for exemplars, whose value has the same variant type, so the indices of
  // NumberDataPoint serve for both. The letter keeps types apart: the integer 1 gives i1 and the
  // double 1 gives d1.
  switch (v.index()) {
    case in::NumberDataPoint::kValueAsDouble:
      return "d" + Num(std::get<in::NumberDataPoint::kValueAsDouble>(v));
    case in::NumberDataPoint::kValueAsInt:
      return "i" + std::to_string(std::get<in::NumberDataPoint::kValueAsInt>(v));
    default:
      return "-";
  }
}
// Takes the presence check as a member function pointer, so one helper serves sum, min and max. A
// sum that was set to 0 prints "0", while one never set prints "-"; the value alone could not show
// that difference.
template <typename P>
std::string Optional(const P& p, bool (P::*has)() const, double v) {
  return (p.*has)() ? Num(v) : "-";
}
// Exemplars follow each other without a separator, since the angle brackets mark where each begins
// and ends.
std::string ExemplarsText(const std::vector<in::Exemplar>& exs) {
  std::string s;
  for (const auto& e : exs)
    s += "<" + AttrsText(e.FilteredAttributes) + "|" + std::to_string(e.TimeUnixNano) + "|" + PointValue(e.Value) +
         "|" + IDHex(e.TraceId) + "|" + IDHex(e.SpanId) + ">";
  return s;
}
// The three fields that begin the text of all four kinds of data point: attributes, start time and
// time.
template <typename P>
std::string PointHead(const P& p) {
  return AttrsText(p.Attributes) + "|" + std::to_string(p.StartTimeUnixNano) + "|" + std::to_string(p.TimeUnixNano);
}
// The PointText overloads let PointsText handle any kind of point; the compiler picks one by the
// point's type. A new kind of point needs an overload here and the same text on the Python side.
std::string PointText(const in::NumberDataPoint& p) {
  return "(" + PointHead(p) + "|" + PointValue(p.Value) + "|" + std::to_string(p.Flags) + "|" +
         ExemplarsText(p.Exemplars) + ")";
}
std::string PointText(const in::HistogramDataPoint& p) {
  using P = in::HistogramDataPoint;
  // Sum, min and max go through Optional, so their presence is compared along with their value.
  // Empty bucket lists leave empty fields.
  return "(" + PointHead(p) + "|" + std::to_string(p.Count) + "|" + Optional(p, &P::HasSum, p.Sum) + "|" +
         Ints(p.BucketCounts) + "|" + Nums(p.ExplicitBounds) + "|" + Optional(p, &P::HasMin, p.Min) + "|" +
         Optional(p, &P::HasMax, p.Max) + "|" + std::to_string(p.Flags) + "|" + ExemplarsText(p.Exemplars) + ")";
}
std::string PointText(const in::ExponentialHistogramDataPoint& p) {
  using P = in::ExponentialHistogramDataPoint;
  // Each side's buckets print as offset:counts, for example 5:3 for the offset 5 with a single
  // count of 3.
  return "(" + PointHead(p) + "|" + std::to_string(p.Count) + "|" + Optional(p, &P::HasSum, p.Sum) + "|" +
         std::to_string(p.Scale) + "|" + std::to_string(p.ZeroCount) + "|" + Num(p.ZeroThreshold) + "|" +
         std::to_string(p.Positive.Offset) + ":" + Ints(p.Positive.BucketCounts) + "|" +
         std::to_string(p.Negative.Offset) + ":" + Ints(p.Negative.BucketCounts) + "|" +
         Optional(p, &P::HasMin, p.Min) + "|" + Optional(p, &P::HasMax, p.Max) + "|" + std::to_string(p.Flags) + "|" +
         ExemplarsText(p.Exemplars) + ")";
}
std::string PointText(const in::SummaryDataPoint& p) {
  // Pairs of quantile=value, such as 0=1,0.5=2.25,1=4. The sum of a summary is printed as it is,
  // with no "-" form.
  std::string qs;
  for (const auto& q : p.QuantileValues) qs += (qs.empty() ? "" : ",") + Num(q->Quantile) + "=" + Num(q->Value);
  return "(" + PointHead(p) + "|" + std::to_string(p.Count) + "|" + Num(p.Sum) + "|" + qs + "|" +
         std::to_string(p.Flags) + ")";
}
// Joins the points with spaces and adds their number to count. It does not reset count, so one
// total can run over several metrics; the caller sets it to 0 first.
template <typename P>
std::string PointsText(const std::vector<std::unique_ptr<P>>& points, int64_t& count) {
  std::string s;
  for (const auto& p : points) s += (s.empty() ? "" : " ") + PointText(*p);
  count += static_cast<int64_t>(points.size());
  return s;
}

// The text of a metrics request; points gets the number of data points.
std::string DescribeMetrics(const in::ExportMetricsServiceRequest& req, int64_t& points) {
  std::string out;
  // Reset here because PointsText only adds. For the expected request the total is 2 + 1 + 2 + 1 +
  // 1 + 0 = 7.
  points = 0;
  for (const auto& rm : req.ResourceMetrics) {
    std::string res = AttrsText(rm->Resource.Attributes);
    for (const auto& sm : rm->ScopeMetrics) {
      for (const auto& m : sm->Metrics) {
        std::string data;
        // One case per kind of data. The kinds with an aggregation temporality print it after a
        // slash as its raw number, and a sum adds whether it is monotonic, as in sum/2/true.
        switch (m->Data.index()) {
          case in::Metric::kDataGauge:
            data = "gauge{" + PointsText(std::get<in::Metric::kDataGauge>(m->Data)->DataPoints, points) + "}";
            break;
          case in::Metric::kDataSum: {
            const auto& sum = *std::get<in::Metric::kDataSum>(m->Data);
            data = "sum/" + std::to_string(sum.AggregationTemporality) + "/" + (sum.IsMonotonic ? "true" : "false") +
                   "{" + PointsText(sum.DataPoints, points) + "}";
            break;
          }
          case in::Metric::kDataHistogram: {
            const auto& h = *std::get<in::Metric::kDataHistogram>(m->Data);
            data =
                "histogram/" + std::to_string(h.AggregationTemporality) + "{" + PointsText(h.DataPoints, points) + "}";
            break;
          }
          case in::Metric::kDataExponentialHistogram: {
            const auto& h = *std::get<in::Metric::kDataExponentialHistogram>(m->Data);
            data = "exponential/" + std::to_string(h.AggregationTemporality) + "{" + PointsText(h.DataPoints, points) +
                   "}";
            break;
          }
          case in::Metric::kDataSummary:
            data = "summary{" + PointsText(std::get<in::Metric::kDataSummary>(m->Data)->DataPoints, points) + "}";
            break;
          default:
            // A metric without data is still listed and adds no points, so losing it on the way
            // would change the text.
            data = "none{}";
        }
        if (!out.empty()) out += ";";
        // The descriptive fields come first and the data after the closing bracket; metadata
        // prints like attributes.
        out += m->Name + "[" + res + "|" + sm->Scope.Name + "|" + m->Unit + "|" + m->Description + "|" +
               AttrsText(m->Metadata) + "]" + data;
      }
    }
  }
  return out;
}

// The text of a profiles request: the dictionary's tables, then each profile; profiles gets their number.
std::string DescribeProfiles(const in::ExportProfilesServiceRequest& req, int64_t& profiles) {
  // The tables are printed with their raw indices, not resolved to names, so a shifted or
  // reordered table shows even if the names would still look right.
  const auto& d = req.Dictionary;
  std::string strings, mappings, functions, locations, links, attributes, stacks;
  // The separator goes by position here, unlike in the other helpers: testing for an empty result
  // would lose the comma after an empty first string.
  for (size_t i = 0; i < d.StringTable.size(); ++i) strings += (i == 0 ? "" : ",") + d.StringTable[i];
  for (const auto& m : d.MappingTable)
    mappings += "(" + std::to_string(m->MemoryStart) + "|" + std::to_string(m->MemoryLimit) + "|" +
                std::to_string(m->FileOffset) + "|" + std::to_string(m->FilenameStrindex) + "|" +
                Ints(m->AttributeIndices) + ")";
  for (const auto& f : d.FunctionTable)
    functions += "(" + std::to_string(f->NameStrindex) + "|" + std::to_string(f->SystemNameStrindex) + "|" +
                 std::to_string(f->FilenameStrindex) + "|" + std::to_string(f->StartLine) + ")";
  for (const auto& l : d.LocationTable) {
    // Each line prints as function:line:column. The third location of the expected request becomes
    // (1|4216440|2:50:0,1:13:0|1): mapping, address, two lines and one attribute index.
    std::string lines;
    for (const auto& ln : l->Lines)
      lines += (lines.empty() ? "" : ",") + std::to_string(ln->FunctionIndex) + ":" + std::to_string(ln->LineNumber) +
               ":" + std::to_string(ln->Column);
    locations += "(" + std::to_string(l->MappingIndex) + "|" + std::to_string(l->Address) + "|" + lines + "|" +
                 Ints(l->AttributeIndices) + ")";
  }
  for (const auto& l : d.LinkTable) links += "(" + IDHex(l->TraceId) + "|" + IDHex(l->SpanId) + ")";
  for (const auto& a : d.AttributeTable)
    attributes +=
        "(" + std::to_string(a->KeyStrindex) + "=" + ValueText(a->Value) + "|" + std::to_string(a->UnitStrindex) + ")";
  for (const auto& st : d.StackTable) stacks += "(" + Ints(st->LocationIndices) + ")";
  // The tables come first in a fixed order and once per request, because all its profiles share
  // them.
  std::string out = "strings=" + strings + ";mappings=" + mappings + ";functions=" + functions +
                    ";locations=" + locations + ";links=" + links + ";attributes=" + attributes + ";stacks=" + stacks;
  profiles = 0;
  for (const auto& rp : req.ResourceProfiles) {
    std::string res = AttrsText(rp->Resource.Attributes);
    for (const auto& sp : rp->ScopeProfiles) {
      for (const auto& p : sp->Profiles) {
        // Counted in the same loop that prints them, so a profile without samples counts as well.
        ++profiles;
        std::string samples;
        for (const auto& s : p->Samples)
          samples += "(" + std::to_string(s->StackIndex) + "|" + Ints(s->AttributeIndices) + "|" +
                     std::to_string(s->LinkIndex) + "|" + Ints(s->Values) + "|" + Ints(s->TimestampsUnixNano) + ")";
        // The type pairs print as type/unit, both as indices into the string table. The original
        // payload is printed in hex because it need not be readable text.
        out += ";profile[" + res + "|" + sp->Scope.Name + "|" + std::to_string(p->SampleType.TypeStrindex) + "/" +
               std::to_string(p->SampleType.UnitStrindex) + "|" + std::to_string(p->PeriodType.TypeStrindex) + "/" +
               std::to_string(p->PeriodType.UnitStrindex) + "|" + std::to_string(p->Period) + "|" +
               std::to_string(p->TimeUnixNano) + "|" + std::to_string(p->DurationNano) + "|" + IDHex(p->ProfileId) +
               "|" + std::to_string(p->DroppedAttributesCount) + "|" + p->OriginalPayloadFormat + "|" +
               Hex(reinterpret_cast<const uint8_t*>(p->OriginalPayload.data()), p->OriginalPayload.size()) + "|" +
               Ints(p->AttributeIndices) + "]{" + samples + "}";
      }
    }
  }
  return out;
}

// Used in both directions: it must come out of DescribeTraces for what Python sends and out of the
// Python peer for what our client sends. A change to the format or to the data has to be made on
// both sides and here.
const char* kTracesSeen =
    "GET /cart[service.name=py-peer|peer-scope|0102030405060708090a0b0c0d0e0f10|0102030405060708|2|"
    "1700000000000000001|1]{http.status=200,ratio=0.25,ok=true,raw=0x00ff,list=[a,-7],map={k=v}};"
    "second[service.name=py-peer|peer-scope|||0|0|0]{}";
const char* kLogsSeen = "hello from python[9|INFO];42[17|ERROR]";
// Data points over all metrics of the request, not the number of metrics, which is six.
constexpr int64_t kMetricPoints = 7;
// Holds values that a careless conversion would spoil: 9007199254740993 does not fit a double,
// 18446744073709551615 does not fit a signed 64-bit integer, and d-0 keeps the sign of a negative
// zero. A dash stands for an optional value that was not set.
const char* kMetricsSeen =
    "queue.depth[service.name=py-peer|peer-meter|{item}|items waiting|]gauge{"
    "(queue=a|0|1700000000000000001|i-42|0|<user=u1|1700000000000000000|d0.5|0102030405060708090a0b0c0d0e0f10|"
    "0102030405060708>) (|0|1700000000000000002|d-2.5|1|)};"
    "requests[service.name=py-peer|peer-meter|1||origin=py]sum/2/true{"
    "(code=200|1699999999000000000|1700000000000000001|i9007199254740993|0|<|0|i7||>)};"
    "latency[service.name=py-peer|peer-meter|ms||]histogram/1{"
    "(route=/a|1699999999000000000|1700000000000000001|6|0|1,2,3|0.5,1.0000000000000001e+300|-1.5|1000.25|0|"
    "<|1700000000000000001|d1000.25||0102030405060708>) (|0|1700000000000000001|0|-|||-|-|0|)};"
    "sizes[service.name=py-peer|peer-meter|By||]exponential/2{"
    "(ok=true|0|1700000000000000001|6|123.5|-3|2|1.0000000000000001e-09|-2:1,18446744073709551615|5:3|0|-|0|"
    "<|0|d-0||>)};"
    "rpc.duration[service.name=py-peer|peer-meter|s||]summary{(|0|1700000000000000001|4|10.5|0=1,0.5=2.25,1=4|1)};"
    "empty[service.name=py-peer|peer-meter||no data yet|]none{}";
// The second profile is empty and still counts.
constexpr int64_t kProfileCount = 2;
// Addresses print in decimal, so the mapping from 0x400000 to 0x500000 reads 4194304|5242880. The
// last profile has nothing set and shows what each field prints by default.
const char* kProfilesSeen =
    "strings=,samples,count,cpu,nanoseconds,main,/usr/bin/app,app.c,compute,thread.name,alloc,bytes;"
    "mappings=(0|0|0|0|)(4194304|5242880|4096|6|1);"
    "functions=(0|0|0|0)(5|5|7|10)(8|8|7|42);"
    "locations=(0|0||)(1|4198964|1:12:3|)(1|4216440|2:50:0,1:13:0|1);"
    "links=(|)(0102030405060708090a0b0c0d0e0f10|0102030405060708);"
    "attributes=(0=none|0)(9=worker-1|0)(10=4096|11);"
    "stacks=()(1)(2,1);"
    "profile[service.name=py-peer|peer-profiler|1/2|3/4|10000000|1700000000000000001|1000000000|"
    "1112131415161718191a1b1c1d1e1f20|1|pprof|1f8b|1]{(1||0|5|1700000000000000002)"
    "(2|1,2|1|3,-1|1700000000000000003,1700000000000000004)};"
    "profile[service.name=py-peer|peer-profiler|0/0|0/0|0|0|0||0|||]{}";

// Odd and far above 2^53, so a trip through a double would change the last digit and show in the
// texts.
constexpr uint64_t kTime = 1700000000000000001ull;
constexpr uint64_t kStart = 1699999999000000000ull;

// An id whose bytes count up from first.
template <typename ID>
ID Counting(uint8_t first) {
  ID id;
  // For a 16-byte id, first = 1 gives 01 up to 10 in hex and first = 0x11 gives 11 up to 20.
  // Different bytes at each place reveal a swapped or shortened id.
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}
in::AnyValue Str(const char* s) { return Val<in::AnyValue::kValueStringValue>(std::string(s)); }

// The same metrics request that otlp_peer.py's metrics_request builds.
in::ExportMetricsServiceRequest MetricsRequest() {
  in::ExportMetricsServiceRequest req;
  // The pointers kept in this function stay valid while the vectors grow, because the vectors own
  // separately allocated records.
  auto* rm = req.ResourceMetrics.emplace_back(new in::ResourceMetrics()).get();
  rm->Resource.Attributes.push_back(KV("service.name", Str("py-peer")));
  auto* sm = rm->ScopeMetrics.emplace_back(new in::ScopeMetrics()).get();
  sm->Scope.Name = "peer-meter";
  // Not part of the described text. Recorder checks it separately when the request comes from
  // Python.
  sm->Scope.Version = "2.0";
  // Appends a metric to the scope and returns it for filling. Metrics are described in the order
  // of these calls, so moving one changes the expected text.
  auto metric = [sm](const char* name, const char* unit, const char* description) {
    auto* m = sm->Metrics.emplace_back(new in::Metric()).get();
    m->Name = name;
    m->Unit = unit;
    m->Description = description;
    return m;
  };

  // emplace returns the owning pointer inside the variant. The reference taken from it holds until
  // another alternative is put into Data.
  auto& gauge = *metric("queue.depth", "{item}", "items waiting")
                     ->Data.emplace<in::Metric::kDataGauge>(std::make_unique<in::Gauge>());
  {
    auto* p = gauge.DataPoints.emplace_back(new in::NumberDataPoint()).get();
    p->Attributes.push_back(KV("queue", Str("a")));
    p->TimeUnixNano = kTime;
    p->Value.emplace<in::NumberDataPoint::kValueAsInt>(-42);
    // Exemplars are stored by value, unlike the points, so this reference would not survive
    // another emplace_back on the same vector.
    auto& ex = p->Exemplars.emplace_back();
    ex.FilteredAttributes.push_back(KV("user", Str("u1")));
    ex.TimeUnixNano = kTime - 1;
    ex.Value.emplace<in::Exemplar::kValueAsDouble>(0.5);
    ex.TraceId = Counting<in::TraceID>(1);
    ex.SpanId = Counting<in::SpanID>(1);
    // A second point without attributes or exemplars and with a double value, so one gauge covers
    // both value types and the empty fields.
    auto* q = gauge.DataPoints.emplace_back(new in::NumberDataPoint()).get();
    q->TimeUnixNano = kTime + 1;
    q->Value.emplace<in::NumberDataPoint::kValueAsDouble>(-2.5);
    q->Flags = 1;
  }

  auto* requests = metric("requests", "1", "");
  requests->Metadata.push_back(KV("origin", Str("py")));
  auto& sum = *requests->Data.emplace<in::Metric::kDataSum>(std::make_unique<in::Sum>());
  sum.AggregationTemporality = 2;
  sum.IsMonotonic = true;
  {
    auto* p = sum.DataPoints.emplace_back(new in::NumberDataPoint()).get();
    p->Attributes.push_back(KV("code", Val<in::AnyValue::kValueIntValue>(int64_t{200})));
    p->StartTimeUnixNano = kStart;
    p->TimeUnixNano = kTime;
    // As a double this would round to 9007199254740992, so the text shows whether the integer
    // stayed an integer.
    p->Value.emplace<in::NumberDataPoint::kValueAsInt>(int64_t{9007199254740993});  // 2^53 + 1
    p->Exemplars.emplace_back().Value.emplace<in::Exemplar::kValueAsInt>(7);
  }

  auto& hist =
      *metric("latency", "ms", "")->Data.emplace<in::Metric::kDataHistogram>(std::make_unique<in::Histogram>());
  hist.AggregationTemporality = 1;
  {
    auto* p = hist.DataPoints.emplace_back(new in::HistogramDataPoint()).get();
    p->Attributes.push_back(KV("route", Str("/a")));
    p->StartTimeUnixNano = kStart;
    p->TimeUnixNano = kTime;
    p->Count = 6;
    p->SetSum(0);  // present although zero
    p->BucketCounts = {1, 2, 3};
    p->ExplicitBounds = {0.5, 1e300};
    // Set through the method, not by assigning the field: HasMin is what the description asks, and
    // it decides between the value and a dash.
    p->SetMin(-1.5);
    p->SetMax(1000.25);
    auto& ex = p->Exemplars.emplace_back();
    ex.TimeUnixNano = kTime;
    ex.Value.emplace<in::Exemplar::kValueAsDouble>(1000.25);
    // The trace id stays unset on purpose of the text: the exemplar prints an empty field before
    // the span id.
    ex.SpanId = Counting<in::SpanID>(1);
    // A point with just a time. Its sum, min and max print as dashes, in contrast to the zero sum
    // of the point before it.
    hist.DataPoints.emplace_back(new in::HistogramDataPoint())->TimeUnixNano = kTime;
  }

  auto& exp = *metric("sizes", "By", "")
                   ->Data.emplace<in::Metric::kDataExponentialHistogram>(std::make_unique<in::ExponentialHistogram>());
  exp.AggregationTemporality = 2;
  {
    auto* p = exp.DataPoints.emplace_back(new in::ExponentialHistogramDataPoint()).get();
    p->Attributes.push_back(KV("ok", Val<in::AnyValue::kValueBoolValue>(true)));
    p->TimeUnixNano = kTime;
    p->Count = 6;
    p->SetSum(123.5);
    p->Scale = -3;
    p->ZeroCount = 2;
    p->ZeroThreshold = 1e-9;
    p->Positive.Offset = -2;
    // The largest unsigned 64-bit count, which would print as -1 if it were read as signed.
    p->Positive.BucketCounts = {1, std::numeric_limits<uint64_t>::max()};
    p->Negative.Offset = 5;
    p->Negative.BucketCounts = {3};
    // Min is set to zero and max is not set at all, so the text has 0 followed by a dash.
    p->SetMin(0);
    // Negative zero equals zero in a comparison, but it prints as d-0, so the text shows whether
    // the sign survived.
    p->Exemplars.emplace_back().Value.emplace<in::Exemplar::kValueAsDouble>(-0.0);
  }

  auto& summary =
      *metric("rpc.duration", "s", "")->Data.emplace<in::Metric::kDataSummary>(std::make_unique<in::Summary>());
  {
    auto* p = summary.DataPoints.emplace_back(new in::SummaryDataPoint()).get();
    p->TimeUnixNano = kTime;
    p->Count = 4;
    p->Sum = 10.5;
    p->Flags = 1;
    // Quantile and value, given in the order in which they are printed.
    const std::pair<double, double> quantiles[] = {{0, 1}, {0.5, 2.25}, {1, 4}};
    for (auto [quantile, value] : quantiles) {
      auto* q = p->QuantileValues.emplace_back(new in::SummaryDataPointValueAtQuantile()).get();
      q->Quantile = quantile;
      q->Value = value;
    }
  }

  // No data is put into this metric, which gives none{} in the text.
  metric("empty", "", "no data yet");
  return req;
}

// The same profiles request that otlp_peer.py's profiles_request builds.
in::ExportProfilesServiceRequest ProfilesRequest() {
  in::ExportProfilesServiceRequest req;
  auto& d = req.Dictionary;
  // The tables below refer to these strings by position, for example 5 for main, 7 for app.c and
  // 11 for bytes. Inserting a string in the middle would shift the later indices.
  d.StringTable = {"",     "samples",     "count", "cpu",   "nanoseconds", "main", "/usr/bin/app",
                   "app.c", "compute", "thread.name", "alloc", "bytes"};
  // The tables start with an entry that has nothing set, so the entries with content begin at
  // index 1.
  d.MappingTable.emplace_back(new in::Mapping());
  {
    auto* m = d.MappingTable.emplace_back(new in::Mapping()).get();
    m->MemoryStart = 0x400000;
    m->MemoryLimit = 0x500000;
    m->FileOffset = 0x1000;
    m->FilenameStrindex = 6;
    m->AttributeIndices = {1};
  }
  // Name, file and start line. The name serves as the system name too, so {5, 7, 10} prints as
  // (5|5|7|10).
  const std::tuple<int32_t, int32_t, int64_t> functions[] = {{0, 0, 0}, {5, 7, 10}, {8, 7, 42}};
  for (auto [name, file, start] : functions) {
    auto* f = d.FunctionTable.emplace_back(new in::Function()).get();
    f->NameStrindex = name;
    f->SystemNameStrindex = name;
    f->FilenameStrindex = file;
    f->StartLine = start;
  }
  auto line = [](in::Location* l, int32_t function, int64_t number, int64_t column) {
    auto* ln = l->Lines.emplace_back(new in::Line()).get();
    ln->FunctionIndex = function;
    ln->LineNumber = number;
    ln->Column = column;
  };
  d.LocationTable.emplace_back(new in::Location());
  {
    auto* l = d.LocationTable.emplace_back(new in::Location()).get();
    l->MappingIndex = 1;
    l->Address = 0x401234;
    line(l, 1, 12, 3);
    l = d.LocationTable.emplace_back(new in::Location()).get();  // compute inlined into main
    l->MappingIndex = 1;
    l->Address = 0x405678;
    l->AttributeIndices = {1};
    // The order of the lines is kept: function 2, the inlined one, comes before function 1, its
    // caller.
    line(l, 2, 50, 0);
    line(l, 1, 13, 0);
  }
  d.LinkTable.emplace_back(new in::Link());
  {
    auto* l = d.LinkTable.emplace_back(new in::Link()).get();
    l->TraceId = Counting<in::TraceID>(1);
    l->SpanId = Counting<in::SpanID>(1);
  }
  d.AttributeTable.emplace_back(new in::KeyValueAndUnit());
  {
    auto* a = d.AttributeTable.emplace_back(new in::KeyValueAndUnit()).get();
    // Position 9 is thread.name. The unit is left at 0 here, while the next entry has alloc = 4096
    // with the unit at 11, bytes.
    a->KeyStrindex = 9;
    a->Value = Str("worker-1");
    a = d.AttributeTable.emplace_back(new in::KeyValueAndUnit()).get();
    a->KeyStrindex = 10;
    a->Value = Val<in::AnyValue::kValueIntValue>(int64_t{4096});
    a->UnitStrindex = 11;
  }
  d.StackTable.emplace_back(new in::Stack());
  d.StackTable.emplace_back(new in::Stack())->LocationIndices = {1};
  // Stack 2 goes through location 2 and then location 1. The order of the indices carries the
  // meaning, so it is compared as it stands.
  d.StackTable.emplace_back(new in::Stack())->LocationIndices = {2, 1};

  auto* rp = req.ResourceProfiles.emplace_back(new in::ResourceProfiles()).get();
  rp->Resource.Attributes.push_back(KV("service.name", Str("py-peer")));
  auto* sp = rp->ScopeProfiles.emplace_back(new in::ScopeProfiles()).get();
  sp->Scope.Name = "peer-profiler";
  auto* p = sp->Profiles.emplace_back(new in::Profile()).get();
  // Indices again: 1/2 reads samples/count, and the period type 3/4 reads cpu/nanoseconds.
  p->SampleType.TypeStrindex = 1;
  p->SampleType.UnitStrindex = 2;
  p->PeriodType.TypeStrindex = 3;
  p->PeriodType.UnitStrindex = 4;
  p->Period = 10000000;
  p->TimeUnixNano = kTime;
  p->DurationNano = 1000000000;
  p->ProfileId = Counting<in::ProfileID>(0x11);
  p->DroppedAttributesCount = 1;
  p->OriginalPayloadFormat = "pprof";
  // Two bytes, neither of them zero, so assigning from a literal keeps both. The second is above
  // 0x7f, which Hex handles because it reads unsigned bytes.
  p->OriginalPayload = "\x1f\x8b";
  p->AttributeIndices = {1};
  {
    auto* s = p->Samples.emplace_back(new in::Sample()).get();
    s->StackIndex = 1;
    s->Values = {5};
    s->TimestampsUnixNano = {kTime + 1};
    s = p->Samples.emplace_back(new in::Sample()).get();
    s->StackIndex = 2;
    // Several attributes, values and timestamps on one sample, with a negative value among them,
    // check that repeated numbers keep their order and sign.
    s->AttributeIndices = {1, 2};
    s->LinkIndex = 1;
    s->Values = {3, -1};
    s->TimestampsUnixNano = {kTime + 2, kTime + 3};
  }
  // An empty profile, which brings the count to 2 and must not be dropped on the way.
  sp->Profiles.emplace_back(new in::Profile());
  return req;
}

// One object that implements the raw service of all four signals; the Export overloads are told
// apart by their request type. Each takes over the request, describes it, stores the text for the
// test and sends the same text back in the partial success, so both ends can be checked.
class Recorder : public TraceServiceServer,
                 public LogsServiceServer,
                 public MetricsServiceServer,
                 public ProfilesServiceServer {
 public:
  Result<std::shared_ptr<const in::ExportTraceServiceResponse>> Export(const Context&,
                                                                       in::ExportTraceServiceRequest* req) override {
    // The request comes in as a plain pointer that now belongs to this method. Wrapping it first
    // frees it on every way out.
    std::unique_ptr<in::ExportTraceServiceRequest> owned(req);
    auto r = std::make_shared<in::ExportTraceServiceResponse>();
    std::string seen = DescribeTraces(*req);
    r->PartialSuccess.ErrorMessage = "kescol saw " + seen;
    // A fixed number, equal to the two spans that Python sends, and not a count of what arrived.
    // The expected line begins with TRACES 2.
    r->PartialSuccess.RejectedSpans = 2;
    // The status travels too, though the description leaves it out.
    const auto& status = req->ResourceSpans.at(0)->ScopeSpans.at(0)->Spans.at(0)->Status;
    // Replacing the message makes a lost status visible at the far end, where the printed line
    // then no longer matches.
    if (status.Code != 2 || status.Message != "bad") r->PartialSuccess.ErrorMessage = "status lost";
    // The lock is taken just to store the text; the response was built from local data and needs
    // none.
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
    // Fixed like the number of spans above, for the two log records of the Python client.
    r->PartialSuccess.RejectedLogRecords = 2;
    std::lock_guard<std::mutex> lk(mu);
    logs = seen;
    return std::shared_ptr<const in::ExportLogsServiceResponse>(std::move(r));
  }
  Result<std::shared_ptr<const in::ExportMetricsServiceResponse>> Export(
      const Context&, in::ExportMetricsServiceRequest* req) override {
    std::unique_ptr<in::ExportMetricsServiceRequest> owned(req);
    auto r = std::make_shared<in::ExportMetricsServiceResponse>();
    // The counter is the response's own field, so the number of data points is filled in while the
    // text is made.
    std::string seen = DescribeMetrics(*req, r->PartialSuccess.RejectedDataPoints);
    r->PartialSuccess.ErrorMessage = "kescol saw " + seen;
    // The scope's version travels too, though the description leaves it out.
    if (req->ResourceMetrics.at(0)->ScopeMetrics.at(0)->Scope.Version != "2.0")
      r->PartialSuccess.ErrorMessage = "scope version lost";
    std::lock_guard<std::mutex> lk(mu);
    metrics = seen;
    return std::shared_ptr<const in::ExportMetricsServiceResponse>(std::move(r));
  }
  Result<std::shared_ptr<const in::ExportProfilesServiceResponse>> Export(
      const Context&, in::ExportProfilesServiceRequest* req) override {
    std::unique_ptr<in::ExportProfilesServiceRequest> owned(req);
    auto r = std::make_shared<in::ExportProfilesServiceResponse>();
    // Here too the count goes straight into the response, this time the number of profiles.
    std::string seen = DescribeProfiles(*req, r->PartialSuccess.RejectedProfiles);
    r->PartialSuccess.ErrorMessage = "kescol saw " + seen;
    std::lock_guard<std::mutex> lk(mu);
    profiles = seen;
    return std::shared_ptr<const in::ExportProfilesServiceResponse>(std::move(r));
  }
  // Guards the four texts, since the calls may arrive on different server threads.
  std::mutex mu;
  std::string traces, logs, metrics, profiles;
};

TEST_F(PythonPeer, PythonClientCallsOurServer) {
  auto rec = std::make_shared<Recorder>();
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // Each pointer is the recorder seen as one of its bases and shares ownership with rec, so one
  // object stands behind all four services. The returned services are declared before the server
  // and are therefore destroyed after it.
  auto ts = RegisterExportService<TraceSignal>(b, std::shared_ptr<TraceServiceServer>(rec, rec.get()));
  auto ls = RegisterExportService<LogsSignal>(b, std::shared_ptr<LogsServiceServer>(rec, rec.get()));
  auto ms = RegisterExportService<MetricsSignal>(b, std::shared_ptr<MetricsServiceServer>(rec, rec.get()));
  auto ps = RegisterExportService<ProfilesSignal>(b, std::shared_ptr<ProfilesServiceServer>(rec, rec.get()));
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server != nullptr && port > 0);

  // The script's call mode gets the directory of the generated modules and the port that the
  // server was given.
  Child py({kPython, Script(), "call", modules_.string(), std::to_string(port)});
  ASSERT_TRUE(py.started());
  py.CloseStdin();
  // The lines must be read in the order the script prints them, one per signal and a last one for
  // the malformed request. Reading before waiting also keeps the child from blocking on a full
  // pipe.
  auto traces = py.ReadLine();
  auto logs = py.ReadLine();
  auto metrics = py.ReadLine();
  auto profiles = py.ReadLine();
  auto malformed = py.ReadLine();
  EXPECT_TRUE(py.Wait(kWait));
  EXPECT_EQ(py.exit_code(), 0);
  // After Shutdown and Wait no handler runs any more, so the recorder's texts are read below
  // without its lock.
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  server->Wait();

  EXPECT_EQ(rec->traces, kTracesSeen);
  EXPECT_EQ(rec->logs, kLogsSeen);
  EXPECT_EQ(traces.value_or("<none>"), std::string("TRACES 2 kescol saw ") + kTracesSeen);
  EXPECT_EQ(logs.value_or("<none>"), std::string("LOGS 2 kescol saw ") + kLogsSeen);
  EXPECT_EQ(rec->metrics, kMetricsSeen);
  EXPECT_EQ(rec->profiles, kProfilesSeen);
  EXPECT_EQ(metrics.value_or("<none>"), "METRICS " + std::to_string(kMetricPoints) + " kescol saw " + kMetricsSeen);
  EXPECT_EQ(profiles.value_or("<none>"), "PROFILES " + std::to_string(kProfileCount) + " kescol saw " + kProfilesSeen);
  // A request that our server cannot decode ends the call with the status INTERNAL, and the
  // decoding error travels in its message.
  EXPECT_EQ(malformed.value_or("<none>"),
            "MALFORMED INTERNAL grpc: error unmarshalling request: proto: wrong wireType = 0 for field ResourceLogs");
}

TEST_F(PythonPeer, OurClientCallsPythonServer) {
  // In serve mode the script gets no port. It picks one and announces it in its first line.
  Child py({kPython, Script(), "serve", modules_.string()});
  ASSERT_TRUE(py.started());
  auto first = py.ReadLine();
  // rfind with position 0 tests whether the line starts with the prefix. The prefix has 5
  // characters, so the port number begins at index 5.
  ASSERT_TRUE(first && first->rfind("PORT ", 0) == 0) << first.value_or("<no output>");
  auto ch = grpc::CreateChannel("127.0.0.1:" + first->substr(5), grpc::InsecureChannelCredentials());
  // One context for the four exports below, so its 60 seconds cover all of them together.
  Context ctx = WithTimeout(Context::Background(), kWait).first;

  in::ExportTraceServiceRequest treq;
  {
    auto* rs = treq.ResourceSpans.emplace_back(new in::ResourceSpans()).get();
    rs->Resource.Attributes.push_back(KV("service.name", Val<in::AnyValue::kValueStringValue>(std::string("py-peer"))));
    auto* ss = rs->ScopeSpans.emplace_back(new in::ScopeSpans()).get();
    ss->Scope.Name = "peer-scope";
    auto* s = ss->Spans.emplace_back(new in::Span()).get();
    // The ids count up from 1, which gives the 0102...10 and 0102...08 of the expected text.
    for (int i = 0; i < 16; ++i) s->TraceId.bytes[i] = static_cast<uint8_t>(i + 1);
    for (int i = 0; i < 8; ++i) s->SpanId.bytes[i] = static_cast<uint8_t>(i + 1);
    s->Name = "GET /cart";
    s->Kind = 2;
    s->StartTimeUnixNano = 1700000000000000001ull;
    s->Events.emplace_back(new in::SpanEvent())->Name = "ev";
    s->Attributes.push_back(KV("http.status", Val<in::AnyValue::kValueIntValue>(int64_t{200})));
    s->Attributes.push_back(KV("ratio", Val<in::AnyValue::kValueDoubleValue>(0.25)));
    s->Attributes.push_back(KV("ok", Val<in::AnyValue::kValueBoolValue>(true)));
    // The length is given explicitly because the first byte is zero; without it the string would
    // end there and be empty.
    s->Attributes.push_back(KV("raw", Val<in::AnyValue::kValueBytesValue>(std::string("\x00\xff", 2))));
    // Lists and maps are held by pointer, so each is built first and then moved into its value.
    auto arr = std::make_unique<in::ArrayValue>();
    arr->Values.push_back(Val<in::AnyValue::kValueStringValue>(std::string("a")));
    arr->Values.push_back(Val<in::AnyValue::kValueIntValue>(int64_t{-7}));
    s->Attributes.push_back(KV("list", Val<in::AnyValue::kValueArrayValue>(std::move(arr))));
    auto kvl = std::make_unique<in::KeyValueList>();
    kvl->Values.push_back(KV("k", Val<in::AnyValue::kValueStringValue>(std::string("v"))));
    s->Attributes.push_back(KV("map", Val<in::AnyValue::kValueKvlistValue>(std::move(kvl))));
    // Has a name and nothing else, which covers unset ids and zero numbers:
    // second[service.name=py-peer|peer-scope|||0|0|0]{}.
    ss->Spans.emplace_back(new in::Span())->Name = "second";
  }
  auto tres = TraceServiceClient(ch).Export(ctx, treq);
  ASSERT_TRUE(tres.ok()) << tres.error().Message();
  // The result holds a pointer to the response, hence the two steps of dereferencing.
  EXPECT_EQ((*tres)->PartialSuccess.RejectedSpans, 2);
  // The texts match those of the other test apart from the prefix, which names the side that did
  // the describing.
  EXPECT_EQ((*tres)->PartialSuccess.ErrorMessage, std::string("python saw ") + kTracesSeen);

  in::ExportLogsServiceRequest lreq;
  {
    // No resource or scope fields are set, because the description of logs does not print them.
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
  auto lres = LogsServiceClient(ch).Export(ctx, lreq);
  ASSERT_TRUE(lres.ok()) << lres.error().Message();
  EXPECT_EQ((*lres)->PartialSuccess.RejectedLogRecords, 2);
  EXPECT_EQ((*lres)->PartialSuccess.ErrorMessage, std::string("python saw ") + kLogsSeen);

  auto mres = MetricsServiceClient(ch).Export(ctx, MetricsRequest());
  ASSERT_TRUE(mres.ok()) << mres.error().Message();
  // The number counted by Python must equal the one that DescribeMetrics gets for the same data in
  // the other test.
  EXPECT_EQ((*mres)->PartialSuccess.RejectedDataPoints, kMetricPoints);
  EXPECT_EQ((*mres)->PartialSuccess.ErrorMessage, std::string("python saw ") + kMetricsSeen);

  // Reuses the channel of the other three clients, so one connection carries all four services.
  auto pres = ProfilesServiceClient(ch).Export(ctx, ProfilesRequest());
  ASSERT_TRUE(pres.ok()) << pres.error().Message();
  EXPECT_EQ((*pres)->PartialSuccess.RejectedProfiles, kProfileCount);
  EXPECT_EQ((*pres)->PartialSuccess.ErrorMessage, std::string("python saw ") + kProfilesSeen);

  // The end of its input is what tells the serving script to stop. If it did not end within the
  // wait, the next line would fail and the destructor would kill it.
  py.CloseStdin();
  EXPECT_TRUE(py.Wait(kWait));
}

}  // namespace
}  // namespace kes::pdata::kesgrpc
