// The profiling extension: serves the process's CPU profiles (gperftools' sampling profiler,
// libprofiler) and a few process pages over plain HTTP, and can record a CPU profile of the whole
// run into a file. One instance may run per process (the profiler is process-wide).
//
// Pages (GET and HEAD only): /debug/pprof/ (index), /debug/pprof/cmdline, /debug/pprof/profile
// (?seconds=N, default 30; the profiler's own binary format, read by the pprof tool together with
// the binary), /debug/pprof/symbol (address lookup by the dynamic symbol table), /debug/vars
// (command line and memory statistics as JSON, the writer zPages' /debug/expvarz uses). Every other
// path answers 404. Block and mutex profiles do not exist here: their fractions are kept (and shown
// on the index) but sample nothing, which a warning says once per process. An endpoint off the
// loopback interfaces is served with a warning.
//
// Threads: one serving thread owned by the extension, started in Start and joined in Shutdown;
// a profile request blocks its HTTP server thread for its duration (ended early by Shutdown).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "collection/extension/pprofextension/config.h"
#include "core/component/telemetry.h"
#include "core/config/confighttp/server.h"
#include "core/extension/extension.h"

namespace kes::pprofextension {

// "only a single pprof extension instance can be running per process"
const Error& ErrAlreadyRunning();

// The block and mutex sampling settings last applied by a starting extension (the process keeps
// them after shutdown). The C++ runtime has no blocking or lock-contention sampler, so nothing
// reads them beyond the index page.
int BlockProfileRate();
int MutexProfileFraction();

class PprofExtension final : public extension::Extension {
 public:
  PprofExtension(const Config& cfg, const component::TelemetrySettings& telemetry);
  ~PprofExtension() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Completes and closes the profile file, closes the server and clears the running flag.
  Error Shutdown(const Context& ctx) override;

  // The address listened on; empty before Start.
  std::string Addr() const;

 private:
  Error StartLocked(const Context& ctx, const std::shared_ptr<component::Host>& host);

  Config config_;
  component::TelemetrySettings telemetry_;
  int file_ = -1;
  bool profiling_to_file_ = false;
  std::unique_ptr<confighttp::Server> server_;
  mutable std::mutex addr_mu_;
  std::string addr_;
  std::jthread serving_;
  bool owns_flag_ = false;
};

// The mux with every page (exposed for tests).
std::shared_ptr<confighttp::ServeMux> NewProfilingMux();

}  // namespace kes::pprofextension
