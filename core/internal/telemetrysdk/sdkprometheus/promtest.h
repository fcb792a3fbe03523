// Test helpers around Debian's Prometheus tools: fetching a URL, running "promtool check metrics"
// on an exposition, and running a Prometheus server on loopback that scrapes one target. Tests
// name the tools they need with KES_REQUIRE_PEER_IF (tools/testmain/peer.h). Header-only; used
// by tests only (they link libcurl).
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kes::sdkprometheus::promtest {

struct HTTPResult {
  long status = 0;
  std::string content_type;
  std::string body;
  std::string error;
};

inline HTTPResult Fetch(const std::string& url, const std::string& method = "GET") {
  HTTPResult r;
  CURL* c = curl_easy_init();
  if (c == nullptr) {
    r.error = "curl_easy_init failed";
    return r;
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    r.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct != nullptr) r.content_type = ct;
  }
  curl_easy_cleanup(c);
  return r;
}

inline std::optional<std::string> FindTool(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// A fresh directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kes-prom-XXXXXX").string();
    if (char* d = ::mkdtemp(tmpl.data())) path_ = d;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ToolResult {
  int exit_code = -1;
  std::string output;
};

// Runs argv with stdin from the file at input (if any) and stdout and stderr into one text.
inline ToolResult Run(const std::vector<std::string>& argv, const std::string& input_file = "") {
  ToolResult r;
  TempDir dir;
  std::string out_path = dir.path() + "/out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!input_file.empty()) posix_spawn_file_actions_addopen(&fa, 0, input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(out_path);
  r.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

// "promtool check metrics" over the text: exit code 0 when clean, 3 for lint findings, 1 when the
// text does not parse.
inline ToolResult PromtoolCheckMetrics(const std::string& promtool, const std::string& text) {
  TempDir dir;
  std::string in = dir.path() + "/metrics.prom";
  std::ofstream(in) << text;
  return Run({promtool, "check", "metrics"}, in);
}

inline uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A Prometheus server on loopback scraping one target every second, with its storage in a
// temporary directory; stopped (SIGTERM, then SIGKILL) by the destructor.
class Server {
 public:
  Server(const std::string& prometheus, const std::string& target) {
    port_ = FreeLoopbackPort();
    std::string cfg = dir_.path() + "/prometheus.yml";
    std::ofstream(cfg) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                          "scrape_configs:\n  - job_name: kescol\n    static_configs:\n      - targets: ['"
                       << target << "']\n";
    std::vector<std::string> argv = {prometheus,
                                     "--config.file=" + cfg,
                                     "--storage.tsdb.path=" + dir_.path() + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                     "--log.level=warn"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_.path() + "/prometheus.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, prometheus.c_str(), &fa, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  std::string Log() const {
    std::ifstream in(dir_.path() + "/prometheus.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Asks the query API for expr until a result comes back (the body holding it) or the time
  // bound passes (the last body, or the error).
  std::string QueryUntilResult(const std::string& expr, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::string last;
    char* escaped = curl_easy_escape(nullptr, expr.c_str(), static_cast<int>(expr.size()));
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query?query=" + escaped;
    curl_free(escaped);
    while (std::chrono::steady_clock::now() < until) {
      HTTPResult r = Fetch(url);
      last = r.error.empty() ? r.body : r.error;
      if (r.status == 200 && r.body.find("\"result\":[{") != std::string::npos) return r.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return last;
  }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace kes::sdkprometheus::promtest
