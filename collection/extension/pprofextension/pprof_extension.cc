/*
 * Runs the profiling HTTP server and drives the process-wide gperftools CPU profiler, either for
 * one request or for the whole run. Start claims the one-instance flag, then StartLocked binds the
 * listener, starts the serving thread and last of all begins the optional file profile; Shutdown
 * undoes this and can be called again without effect. The handlers are free functions that share
 * state with the extension only through the atomics below. Whoever wants the profiler must first
 * turn g_cpu_busy from false to true, and must set it back on each way out.
 */
#include "collection/extension/pprofextension/pprof_extension.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base/text.h"
#include "core/component/componentstatus/componentstatus.h"
#include "core/config/confighttp/compression.h"
#include "core/config/confignet/confignet.h"
#include "core/internal/expvar/expvar.h"
#include "core/log/core.h"

namespace kes::pprofextension {

namespace {

// Claimed by compare-exchange in Start and given back by Shutdown or by a failed start, so at most
// one instance in the process holds it.
std::atomic<bool> g_running{false};
std::atomic<int> g_block_rate{0};
std::atomic<int> g_mutex_fraction{0};
// Set by the first start that asks for such sampling and never cleared, so later instances in the
// same process do not repeat the warning.
std::atomic<bool> g_unsupported_logged{false};
// The CPU profiler serves one profile at a time: the whole-run file or one HTTP request.
std::atomic<bool> g_cpu_busy{false};

constexpr int kDefaultProfileSeconds = 30;

// Reads to end of file instead of asking for the size first, since files under /proc report a size
// of 0. A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits at the NUL that ends each argument: "kes\0-v\0" gives "kes" at i = 3 and "-v" at i = 6,
// and start is then 7, the size, so nothing is left over. Empty arguments are kept as empty
// strings.
std::vector<std::string> CommandLine() {
  std::vector<std::string> args;
  std::string raw = ReadFile("/proc/self/cmdline");
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      args.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  // Keeps a last argument that has no NUL after it.
  if (start < raw.size()) args.push_back(raw.substr(start));
  return args;
}

void PlainError(confighttp::ResponseWriter& w, int code, std::string_view msg) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(std::string(msg) + "\n").IgnoreError();
}

// Answers GET and HEAD only.
confighttp::HandlerFunc GetOnly(confighttp::HandlerFunc fn) {
  return [fn = std::move(fn)](confighttp::ResponseWriter& w, confighttp::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Headers().Set("Allow", "GET, HEAD");
      PlainError(w, 405, "Method Not Allowed");
      return;
    }
    fn(w, r);
  };
}

void Index(confighttp::ResponseWriter& w, confighttp::Request& r) {
  // Only the exact path gets the page; any other path routed here gets 404. The page's links to
  // cmdline, profile and symbol are relative and resolve under /debug/pprof/ because this path
  // ends in a slash.
  if (r.path != "/debug/pprof/") {
    PlainError(w, 404, "Unknown profile");
    return;
  }
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  std::ostringstream page;
  page << "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n"
       << "<p>Set debug=1 as a query parameter to export in legacy text format</p>\n<br>\n"
       << "Types of profiles available:\n<table>\n<thead><td>Profile</td></thead>\n"
       << "<tr><td><a href='cmdline'>cmdline</a></td></tr>\n"
       << "<tr><td><a href='profile'>profile</a></td></tr>\n"
       << "<tr><td><a href='symbol'>symbol</a></td></tr>\n"
       << "</table>\n<p><a href='/debug/vars'>/debug/vars</a></p>\n"
       << "<p>block profile rate: " << g_block_rate.load() << ", mutex profile fraction: " << g_mutex_fraction.load()
       << "</p>\n</body>\n</html>\n";
  w.Write(page.str()).IgnoreError();
}

void Cmdline(confighttp::ResponseWriter& w, confighttp::Request&) {
  std::string out;
  for (const std::string& a : CommandLine()) {
    if (!out.empty()) out += '\0';
    out += a;
  }
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Write(out).IgnoreError();
}

// Profiles into a temporary file, because the profiler writes to a path, then sends that file as
// the reply. The request holds its thread for the whole sampling time.
void Profile(confighttp::ResponseWriter& w, confighttp::Request& r) {
  int seconds = kDefaultProfileSeconds;
  const confighttp::Query q = r.URLQuery();
  if (auto it = q.find("seconds"); it != q.end() && !it->second.empty()) {
    auto v = text::ParseInt<int>(it->second.front());
    // Zero, negative and non-numeric values end here, before the profiler is claimed, so a bad
    // request cannot disturb a running profile.
    if (!v.ok() || *v <= 0) {
      PlainError(w, 400, "bad seconds");
      return;
    }
    seconds = *v;
  }
  bool expected = false;
  // A request that finds the profiler taken fails at once instead of waiting its turn. From here
  // on, each return has to clear g_cpu_busy, or no later profile could start.
  if (!g_cpu_busy.compare_exchange_strong(expected, true)) {
    PlainError(w, 500, "Could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kescol-cpu-XXXXXX";
  // mkstemp replaces the X's inside path itself, so path names the created file afterwards.
  const int fd = ::mkstemp(path.data());
  // If no file was made, the short circuit keeps ProfilerStart from running. ProfilerStart returns
  // 0 on failure and opens the path on its own, so the descriptor is needed only to reserve the
  // name.
  if (fd < 0 || ProfilerStart(path.c_str()) == 0) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
    g_cpu_busy.store(false);
    PlainError(w, 500, "Could not enable CPU profiling: " + std::string(fd < 0 ? std::strerror(errno) : "start failed"));
    return;
  }
  ::close(fd);
  // Waits for the asked time or until the request's context ends; a shortened wait still goes on
  // to send the samples taken so far.
  r.ctx.WaitFor(std::chrono::seconds(seconds));
  ProfilerFlush();
  ProfilerStop();
  // The profiler can be released before the file is read: the name is unique to this request, so a
  // following profile writes elsewhere.
  g_cpu_busy.store(false);
  std::string data = ReadFile(path);
  ::unlink(path.c_str());
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Write(data).IgnoreError();
}

// Addresses come in the query ("0x1234+0x5678") or, as profile viewers send them, in a POST body
// of the same form. Larger bodies than this are refused.
constexpr size_t kMaxSymbolRequest = 1 << 20;

// "num_symbols: 1", then one line "0x<addr> <name>" per resolvable address.
void Symbol(confighttp::ResponseWriter& w, confighttp::Request& r) {
  std::string body;
  // The raw query is taken because form decoding would turn the '+' separators into spaces.
  std::string_view rest = r.raw_query;
  if (r.method == "POST") {
    auto read = confighttp::ReadAll(*r.body);
    if (!read.ok() || read->size() > kMaxSymbolRequest) {
      PlainError(w, 400, "bad symbol request");
      return;
    }
    body = std::move(*read);
    // rest is a view into body, which is why body is declared outside this block and lives until
    // the loop is done.
    rest = body;
  } else if (r.method != "GET" && r.method != "HEAD") {
    w.Headers().Set("Allow", "GET, HEAD, POST");
    PlainError(w, 405, "Method Not Allowed");
    return;
  }
  std::string out = "num_symbols: 1\n";
  while (!rest.empty()) {
    // For "0x10+0x20" the first pass finds plus = 4, takes "0x10" and leaves "0x20"; the second
    // finds no plus, takes the remainder and empties rest, which ends the loop.
    const size_t plus = rest.find('+');
    std::string_view word = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    // The prefix is optional: "0x1f" and "1f" both give 31. A word that does not parse is skipped
    // without an error, and the other addresses are still answered.
    if (word.starts_with("0x")) word.remove_prefix(2);
    auto addr = text::ParseInt<uint64_t>(word, 16);
    if (!addr.ok()) continue;
    // Exported names through the dynamic linker first (shared libraries), then the binary's own
    // symbol table and debug information.
    std::string name;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(*addr), &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      // The demangler allocates its result with malloc, so it is copied into name and then freed;
      // freeing null is harmless. Names that are not mangled, such as those of C functions, give a
      // non-zero status and are printed as they are.
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
      std::free(demangled);
    } else {
      name = log::FunctionNameAt(reinterpret_cast<const void*>(*addr));
    }
    if (name.empty()) continue;
    out += fmt::format("{:#x} {}\n", *addr, name);
  }
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Write(out).IgnoreError();
}

void Vars(confighttp::ResponseWriter& w, confighttp::Request&) {
  std::ostringstream body;
  expvar::WriteJSON(body);
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.Write(body.str()).IgnoreError();
}

// Whether the listener's address ("host:port", numeric) is on a loopback interface.
bool OnLoopback(const std::string& addr) {
  auto hp = confignet::SplitHostPort(addr);
  if (!hp.ok()) return false;
  unsigned char v4[4];
  if (::inet_pton(AF_INET, hp->host.c_str(), v4) == 1) return v4[0] == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, hp->host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The map is built by hand, so a field added to Config appears in the startup log only once it is
// added here too.
log::Value ConfigLogValue(const Config& cfg) {
  log::Value::Map m;
  m.emplace_back("endpoint", log::Value(cfg.TCPAddr.Endpoint));
  m.emplace_back("block_profile_fraction", log::Value(static_cast<int64_t>(cfg.BlockProfileFraction)));
  m.emplace_back("mutex_profile_fraction", log::Value(static_cast<int64_t>(cfg.MutexProfileFraction)));
  m.emplace_back("save_to_file", log::Value(cfg.SaveToFile));
  return log::Value(std::move(m));
}

}  // namespace

const Error& ErrAlreadyRunning() {
  static const Error err = NewError("only a single pprof extension instance can be running per process");
  return err;
}

int BlockProfileRate() { return g_block_rate.load(); }
int MutexProfileFraction() { return g_mutex_fraction.load(); }

std::shared_ptr<confighttp::ServeMux> NewProfilingMux() {
  auto mux = std::make_shared<confighttp::ServeMux>();
  mux->HandleFunc("/debug/pprof/", GetOnly(Index));
  mux->HandleFunc("/debug/pprof/cmdline", GetOnly(Cmdline));
  mux->HandleFunc("/debug/pprof/profile", GetOnly(Profile));
  // Registered without GetOnly because it also accepts POST; Symbol checks the method itself.
  mux->HandleFunc("/debug/pprof/symbol", Symbol);
  mux->HandleFunc("/debug/vars", GetOnly(Vars));
  return mux;
}

PprofExtension::PprofExtension(const Config& cfg, const component::TelemetrySettings& telemetry)
    : config_(cfg), telemetry_(telemetry) {}

// Covers an owner that never called Shutdown; after an explicit call, each step finds its state
// already cleared.
PprofExtension::~PprofExtension() { Shutdown(Context()).IgnoreError(); }

Error PprofExtension::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  bool expected = false;
  // A refused instance returns before owns_flag_ is set, so its own Shutdown cannot clear the flag
  // of the running one.
  if (!g_running.compare_exchange_strong(expected, true)) return ErrAlreadyRunning();
  owns_flag_ = true;
  Error err = StartLocked(ctx, host);
  // Only the flag is given back here. Whatever StartLocked had already opened, such as the server
  // or the file, stays with the object until Shutdown or the destructor.
  if (err) {
    owns_flag_ = false;
    g_running.store(false);
  }
  return err;
}

// Runs while this instance holds g_running; no mutex is held.
Error PprofExtension::StartLocked(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  confighttp::ServerConfig sc = confighttp::NewDefaultServerConfig();
  sc.NetAddr.Endpoint = config_.TCPAddr.Endpoint;
  // All four timeouts are emptied: a profile reply starts only after the sampling time, 30 seconds
  // by default, and a shorter write timeout could cut it off.
  sc.ReadTimeout = sc.ReadHeaderTimeout = sc.WriteTimeout = sc.IdleTimeout = {};
  // Binding comes first, so an address that cannot be used fails the start before the process-wide
  // settings change.
  auto ln = sc.ToListener(ctx);
  if (!ln.ok()) return ln.error();

  // The two settings treat negative values differently: a block fraction of -1 stores 0, while a
  // mutex fraction of -1 leaves the earlier value in place.
  g_block_rate.store(config_.BlockProfileFraction > 0 ? config_.BlockProfileFraction : 0);
  if (config_.MutexProfileFraction >= 0) g_mutex_fraction.store(config_.MutexProfileFraction);
  // The C++ runtime samples neither blocking nor lock contention: said once per process.
  if ((config_.BlockProfileFraction > 0 || config_.MutexProfileFraction > 0) && !g_unsupported_logged.exchange(true)) {
    telemetry_.Logger.Warn("Block and mutex profiles are not supported; block_profile_fraction and mutex_profile_fraction are ignored",
                           log::Int64("block_profile_fraction", config_.BlockProfileFraction),
                           log::Int64("mutex_profile_fraction", config_.MutexProfileFraction));
  }
  // Tests the address actually bound, not the configured text, which may hold a name or port 0.
  if (!OnLoopback((*ln)->Addr())) {
    telemetry_.Logger.Warn("The profiling endpoint is not on a loopback interface: whoever reaches it can read the process's command line, memory statistics and profiles",
                           log::String("endpoint", (*ln)->Addr()));
  }

  telemetry_.Logger.Info("Starting the profiling HTTP server", log::Any("config", ConfigLogValue(config_)));
  auto srv = sc.ToServer(ctx, nullptr, telemetry_, NewProfilingMux());
  if (!srv.ok()) return srv.error();
  server_ = std::move(srv).value();
  {
    std::lock_guard lock(addr_mu_);
    // Must come before the listener is moved into the serving thread below.
    addr_ = (*ln)->Addr();
  }
  // The thread uses a plain pointer to the server, so server_ must stay alive until the thread is
  // joined. The captured host keeps the status receiver alive as long.
  serving_ = std::jthread([srv = server_.get(), ln = std::move(ln).value(), host]() mutable {
    Error err = srv->Serve(std::move(ln));
    // ErrServerClosed is the expected end after Shutdown closes the server; other errors are
    // reported as fatal because Start has long returned.
    if (err && !errors::Is(err, confighttp::ErrServerClosed())) {
      componentstatus::ReportStatus(host, componentstatus::NewFatalErrorEvent(err));
    }
  });

  if (!config_.SaveToFile.empty()) {
    // Opening the file here gives an error with the system's reason, which ProfilerStart's 0 would
    // not. An existing file is emptied.
    file_ = ::open(config_.SaveToFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file_ < 0) return Errorf("open {}: {}", config_.SaveToFile, std::strerror(errno));
    bool idle = false;
    if (!g_cpu_busy.compare_exchange_strong(idle, true)) return NewError("cpu profiling already in use");
    if (ProfilerStart(config_.SaveToFile.c_str()) == 0) {
      g_cpu_busy.store(false);
      return Errorf("could not start CPU profiling into {}", config_.SaveToFile);
    }
    // Set only once the profiler runs for this file, so Shutdown never stops a profile that
    // belongs to an HTTP request.
    profiling_to_file_ = true;
  }
  return Error();
}

Error PprofExtension::Shutdown(const Context&) {
  if (profiling_to_file_) {
    ProfilerFlush();
    ProfilerStop();
    g_cpu_busy.store(false);
    profiling_to_file_ = false;
  }
  if (file_ >= 0) {
    ::close(file_);
    file_ = -1;
  }
  Error err;
  if (server_) {
    err = server_->Close();
    if (errors::Is(err, confighttp::ErrServerClosed())) err = Error();
  }
  // Closing the server makes Serve return, so the join comes after Close; it comes before the
  // reset because the thread still uses the server.
  if (serving_.joinable()) serving_.join();
  server_.reset();
  // Only the instance that set the flag clears it: a second instance whose Start was refused
  // leaves the running one's flag alone.
  if (owns_flag_) {
    owns_flag_ = false;
    g_running.store(false);
  }
  return err;
}

std::string PprofExtension::Addr() const {
  std::lock_guard lock(addr_mu_);
  return addr_;
}

}  // namespace kes::pprofextension
