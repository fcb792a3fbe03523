/*
 * Registers six observable process metrics: uptime, three allocator figures, CPU seconds and
 * resident memory. RegisterProcessMetrics applies the options, finds the process's directory and
 * hands the telemetry builder callbacks that share one ProcessMetrics object. Values are computed
 * when a callback runs: the allocator figures come from a snapshot guarded by a mutex, the CPU and
 * resident memory figures from a fresh read of the stat and statm files.
 */
#include "core/service/internal/proctelemetry/proctelemetry.h"

#include "core/base/heap.h"
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/service/internal/metadata/telemetry.h"

namespace kes::service::proctelemetry {

namespace {

using Clock = std::chrono::steady_clock;

// A snapshot of the allocator's statistics.
struct MemStats {
  int64_t heap_alloc = 0;   // bytes of allocated heap objects (in use)
  int64_t total_alloc = 0;  // cumulative bytes allocated
  int64_t sys = 0;          // bytes obtained from the operating system
};

// Reads through the stream to its end and does not ask for a size first, because files under /proc
// commonly report a size of 0.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Errorf("open {}: no such file or directory", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// State shared by the callbacks. The start time and directory are set before registration and only
// read afterwards, so they need no lock; mu guards the snapshot and the time it was taken.
struct ProcessMetrics {
  int64_t start_time_unix_nano = 0;
  // The process's directory: <proc root>/<pid>.
  std::string proc_dir;

  std::mutex mu;
  std::optional<Clock::time_point> last_ms_read;
  MemStats ms;

  // The caller must hold mu. A snapshot is reused for one second, so the three allocator callbacks
  // of one collection normally report figures from the same moment.
  void ReadMemStatsIfNeeded() {
    const auto now = Clock::now();
    // The first call finds no time stored and always reads. The steady clock keeps changes of the
    // system time from stretching or cutting the interval.
    if (last_ms_read && now - *last_ms_read < std::chrono::seconds(1)) return;
    last_ms_read = now;
    const heap::Stats hs = heap::Read();
    const int64_t in_use = static_cast<int64_t>(hs.in_use);
    // The allocator keeps no count of everything ever allocated: what is in use at the first read
    // and every later growth of it are counted, a lower bound that never decreases.
    if (in_use > ms.heap_alloc) ms.total_alloc += in_use - ms.heap_alloc;
    // Must follow the comparison above, which needs the previous reading.
    ms.heap_alloc = in_use;
    ms.sys = static_cast<int64_t>(hs.from_os);
  }

  // Seconds since RegisterProcessMetrics ran, which is not the moment the process itself started.
  Error UpdateProcessUptime(const Context&, telemetry::Float64Observer& obs) const {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    obs.Observe(static_cast<double>(now - start_time_unix_nano) / 1e9);
    return Error();
  }

  // The member pointer picks the figure to report, so one method serves all three allocator
  // metrics under the same lock.
  Error UpdateMem(telemetry::Int64Observer& obs, int64_t MemStats::*field) {
    std::lock_guard lock(mu);
    ReadMemStatsIfNeeded();
    obs.Observe(ms.*field);
    return Error();
  }

  // User, system and aggregated block-I/O delay time from the stat file, in seconds.
  Error UpdateCPUSeconds(const Context&, telemetry::Float64Observer& obs) const {
    auto stat = ReadFile(proc_dir + "/stat");
    if (!stat.ok()) return stat.error();
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) return NewError("malformed stat file");
    std::istringstream in(stat->substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is field 3 (state)
    for (std::string f; in >> f;) fields.push_back(f);
    // Field 42 lands at index 39, so 40 entries are the least that make the reads below valid.
    if (fields.size() < 40) return NewError("malformed stat file");
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double sum = 0;
    // Fields are numbered from 1 and the list starts at field 3, hence the offset: fields 14, 15
    // and 42 are entries 11, 12 and 39. With 250, 50 and 0 ticks at 100 ticks per second the
    // result is 3 seconds.
    for (size_t field : {14u, 15u, 42u}) sum += std::strtod(fields[field - 3].c_str(), nullptr);
    obs.Observe(sum / tick);
    return Error();
  }

  Error UpdateRSSMemory(const Context&, telemetry::Int64Observer& obs) const {
    auto statm = ReadFile(proc_dir + "/statm");
    if (!statm.ok()) return statm.error();
    std::istringstream in(*statm);
    int64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return NewError("malformed statm file");
    // The second number of statm counts pages: 2500 pages of 4096 bytes are 10240000 bytes.
    obs.Observe(resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE)));
    return Error();
  }
};

}  // namespace

Option WithHostProc(std::string host_proc) {
  // If the option is given twice the later path wins, and an empty path means the default /proc.
  return [p = std::move(host_proc)](RegisterOption& o) { o.host_proc = p; };
}

Error RegisterProcessMetrics(const component::TelemetrySettings& set, const std::vector<Option>& opts) {
  RegisterOption o;
  for (const auto& opt : opts) opt(o);
  auto pm = std::make_shared<ProcessMetrics>();
  pm->start_time_unix_nano =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string root = o.host_proc.empty() ? "/proc" : o.host_proc;
  pm->proc_dir = root + "/" + std::to_string(::getpid());
  struct stat st {};
  // Checked before the builder is created, so a wrong path fails here with nothing registered.
  if (::stat(pm->proc_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return NewError("process does not exist");

  auto tb_result = metadata::NewTelemetryBuilder(set);
  if (!tb_result.ok()) return tb_result.error();
  auto tb = std::move(tb_result).value();
  // All six registrations are attempted and their errors joined, so one failure does not stop the
  // others. Each callback holds its own reference to pm, which keeps the object alive after this
  // function returns.
  std::vector<Error> errs;
  errs.push_back(tb->RegisterProcessUptimeCallback(
      [pm](const Context& ctx, telemetry::Float64Observer& obs) { return pm->UpdateProcessUptime(ctx, obs); }));
  errs.push_back(tb->RegisterProcessRuntimeHeapAllocBytesCallback(
      [pm](const Context&, telemetry::Int64Observer& obs) { return pm->UpdateMem(obs, &MemStats::heap_alloc); }));
  errs.push_back(tb->RegisterProcessRuntimeTotalAllocBytesCallback(
      [pm](const Context&, telemetry::Int64Observer& obs) { return pm->UpdateMem(obs, &MemStats::total_alloc); }));
  errs.push_back(tb->RegisterProcessRuntimeTotalSysMemoryBytesCallback(
      [pm](const Context&, telemetry::Int64Observer& obs) { return pm->UpdateMem(obs, &MemStats::sys); }));
  errs.push_back(tb->RegisterProcessCPUSecondsCallback(
      [pm](const Context& ctx, telemetry::Float64Observer& obs) { return pm->UpdateCPUSeconds(ctx, obs); }));
  errs.push_back(tb->RegisterProcessMemoryRssCallback(
      [pm](const Context& ctx, telemetry::Int64Observer& obs) { return pm->UpdateRSSMemory(ctx, obs); }));
  return Join(errs, "\n");
}

}  // namespace kes::service::proctelemetry
