// Test-only: an nginx on loopback that writes a real access log in the combined format. Start it
// in a fresh directory, send requests, Stop it, then read Lines(). Tests call
// KES_REQUIRE_PEER("nginx") first.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/testmain/peer.h"

namespace kes::testing {

class NginxLog {
 public:
  ~NginxLog() { Stop(); }

  void Start(const std::filesystem::path& dir) {
    dir_ = dir;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    close(s);
    std::ofstream(dir / "nginx.conf") << "daemon off; master_process off; worker_processes 1;\n"
                                      << "pid " << (dir / "nginx.pid").string() << ";\n"
                                      << "error_log " << (dir / "error.log").string() << ";\n"
                                      << "events { worker_connections 16; }\n"
                                      << "http {\n  access_log " << (dir / "access.log").string() << " combined;\n"
                                      << "  client_body_temp_path " << (dir / "body").string() << ";\n"
                                      << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
                                      << "    location / { return 200 \"ok\\n\"; }\n"
                                      << "    location /missing { return 404; }\n  }\n}\n";
    const std::string program = FindProgram("nginx");
    pid_ = fork();
    if (pid_ == 0) {
      execl(program.c_str(), "nginx", "-p", dir.c_str(), "-e", (dir / "error.log").c_str(), "-c",
            (dir / "nginx.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    for (int i = 0; i < 100; ++i) {
      if (Send("GET /ready HTTP/1.0\r\n\r\n").find("200") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "nginx did not answer on port " << port_;
  }

  // Sends one request and returns the reply (empty when nothing answered).
  std::string Send(const std::string& request) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = read(s, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
    close(s);
    return reply;
  }

  // Waits, at most 10 s, until the access log holds n lines: nginx writes a request's line when the
  // request ends, which for a refused request (lingering close) can come after the client has read
  // the whole answer, and a stop in between would lose it.
  void WaitForLines(size_t n) {
    for (int i = 0; i < 200 && Lines().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  std::vector<std::string> Lines() {
    std::ifstream in(dir_ / "access.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kes::testing
