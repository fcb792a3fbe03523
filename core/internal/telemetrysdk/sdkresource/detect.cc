// The resource detectors: what the process can learn about itself, its host and its container
// from the system.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/internal/telemetrysdk/sdkresource/resource.h"

namespace kes::sdkresource {

namespace attribute = telemetry::attribute;

namespace {

// Gives an empty string for a file that can't be opened, so callers treat missing and empty alike.
// Streaming to the end needs no file size, which /proc reports as zero.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  // readlink writes no terminator, so the length has to come from its return value.
  return std::string(buf, static_cast<size_t>(n));
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Upper-case digits are refused.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The container id from the last segment of a control-group path: 64 hexadecimal digits, possibly
// behind a runtime prefix ("docker-", "cri-containerd-", "crio-", "libpod-") and before ".scope".
std::string ContainerIDFromCgroupLine(std::string_view line) {
  // For "0::/system.slice/docker-<id>.scope" the segment is "docker-<id>.scope"; dropping the
  // suffix and everything through the last dash leaves the id. A line with no slash, or a
  // remainder that isn't 64 hex digits, gives an empty string.
  size_t slash = line.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view seg = line.substr(slash + 1);
  while (!seg.empty() && (seg.back() == '\n' || seg.back() == ' ')) seg.remove_suffix(1);
  if (seg.size() > 6 && seg.substr(seg.size() - 6) == ".scope") seg.remove_suffix(6);
  size_t dash = seg.rfind('-');
  if (dash != std::string_view::npos) seg = seg.substr(dash + 1);
  // Handles colon-separated segments: "pod1.slice:cri-containerd:<id>" is "containerd:<id>" after
  // the dash step and the bare id after this one.
  size_t colon = seg.rfind(':');
  if (colon != std::string_view::npos) seg = seg.substr(colon + 1);
  return IsHex64(seg) ? std::string(seg) : "";
}

// Adds at most one container.id. The first cgroup line with an id wins, and the mount table is
// read only when no line has one.
void DetectContainer(std::vector<attribute::KeyValue>& out) {
  std::istringstream in(ReadFile("/proc/self/cgroup"));
  std::string line;
  while (std::getline(in, line)) {
    std::string id = ContainerIDFromCgroupLine(line);
    if (!id.empty()) {
      out.push_back(attribute::String("container.id", id));
      return;
    }
  }
  // Control groups v2 hide the path; the container's own mounts still name it.
  std::istringstream mounts(ReadFile("/proc/self/mountinfo"));
  while (std::getline(mounts, line)) {
    // Within a line "/containers/" is tried first, but an earlier line with a "/sandboxes/" id
    // still beats a later "/containers/" one. Only the first occurrence of each marker in a line
    // is examined.
    for (std::string_view marker : {"/containers/", "/sandboxes/"}) {
      size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      std::string_view rest = std::string_view(line).substr(at + marker.size());
      if (rest.size() >= 64 && IsHex64(rest.substr(0, 64))) {
        out.push_back(attribute::String("container.id", std::string(rest.substr(0, 64))));
        return;
      }
    }
  }
}

std::string OSReleasePrettyName() {
  std::istringstream in(ReadFile("/etc/os-release"));
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, making this a prefix test; 12
    // below is the length of "PRETTY_NAME=".
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    // Strips one matching pair of quotes; the size check keeps a lone quote from counting as both
    // ends. Backslash escapes inside the value stay as written.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

void DetectHost(std::vector<attribute::KeyValue>& out) {
  char host[256] = {};
  // Passing one byte less than the zeroed buffer guarantees a terminator even if the name is cut.
  if (::gethostname(host, sizeof(host) - 1) == 0) out.push_back(attribute::String("host.name", host));
  out.push_back(attribute::String("os.type", "linux"));
  struct utsname u {};
  std::string kernel;
  if (::uname(&u) == 0) kernel = std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
  std::string pretty = OSReleasePrettyName();
  // With both parts known the form is "pretty (kernel)"; with one, that part alone; with neither,
  // the attribute is left out.
  std::string desc = pretty.empty() ? kernel : (kernel.empty() ? pretty : pretty + " (" + kernel + ")");
  if (!desc.empty()) out.push_back(attribute::String("os.description", desc));
}

void DetectProcess(std::vector<attribute::KeyValue>& out) {
  out.push_back(attribute::Int64("process.pid", static_cast<int64_t>(::getpid())));
  std::string exe = ExecutablePath();
  if (!exe.empty()) {
    out.push_back(attribute::String("process.executable.name", BaseName(exe)));
    out.push_back(attribute::String("process.executable.path", exe));
  }
  std::string cmdline = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  // Arguments in cmdline each end in a NUL. "a\0\0b\0" yields "a", "" and "b": empty arguments are
  // kept, and the final NUL adds no extra entry because start then equals the size. A missing
  // final NUL is covered by taking the size as the end.
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) out.push_back(attribute::StringSlice("process.command_args", std::move(args)));
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 with a null result when the user id has no entry, so both are tested;
  // without an entry process.owner is omitted.
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof(buf), &found) == 0 && found != nullptr) {
    out.push_back(attribute::String("process.owner", found->pw_name));
  }
  out.push_back(attribute::String("process.runtime.name", "gcc"));
  // __VERSION__ is fixed when the binary is built, not looked up at run time.
  out.push_back(attribute::String("process.runtime.version", __VERSION__));
  out.push_back(attribute::String("process.runtime.description", std::string("GNU C++ ") + __VERSION__));
}

Error DetectService(std::vector<attribute::KeyValue>& out) {
  // Generated before anything is added, so a failure leaves out untouched. Each call makes a new
  // id, so two detections in one process differ in service.instance.id.
  auto id = NewUUIDv4();
  if (!id.ok()) return id.error();
  out.push_back(attribute::String("service.instance.id", *id));
  out.push_back(attribute::String("service.name", "unknown_service:" + BaseName(ExecutablePath())));
  return Error();
}

}  // namespace

// Keep these names in step with the branches in Detect.
bool KnownDetector(std::string_view name) {
  return name == "container" || name == "host" || name == "process" || name == "service";
}

Result<Resource> Detect(const Context&, const std::vector<std::string>& detectors) {
  std::vector<attribute::KeyValue> kvs;
  // Attributes pile up in list order, which decides who wins a shared key. The first error
  // discards everything gathered so far.
  for (const auto& d : detectors) {
    if (d == "container") {
      DetectContainer(kvs);
    } else if (d == "host") {
      DetectHost(kvs);
    } else if (d == "process") {
      DetectProcess(kvs);
    } else if (d == "service") {
      if (Error e = DetectService(kvs)) return e;
    } else {
      return Errorf("unknown resource detector: {}", d);
    }
  }
  // NewSet keeps the last value of a key: a later detector wins.
  return Resource(attribute::NewSet(std::move(kvs)));
}

}  // namespace kes::sdkresource
