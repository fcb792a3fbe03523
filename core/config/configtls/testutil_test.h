// Test helpers: a throwaway PKI made with the openssl command, handshakes between two of our own
// contexts over a socket pair, and an openssl peer process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/configtls/ssl_context.h"

extern char** environ;

namespace kes::configtls::testing {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  // Written beside and renamed, so that a reader never sees half a file.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

inline int Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A directory of keys and certificates made for one test run:
//   ca, ca2: two CAs; server, server2: server certificates of ca (localhost, 127.0.0.1; common
//   names "server" and "server-2"); rsa-server: an RSA server certificate of ca; client: a client
//   certificate of ca; client2: a client certificate of ca2. Each has <name>.crt and <name>.key.
class PKI {
 public:
  PKI() {
    // Handshakes over plain sockets write with write(2): a peer that already hung up must not end
    // the test binary.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/kes-configtls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    MakeCA("ca", "Test CA");
    MakeCA("ca2", "Other CA");
    MakeLeaf("server", "ca", "server", "ec", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth");
    MakeLeaf("server2", "ca", "server-2", "ec", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth");
    MakeLeaf("rsa-server", "ca", "rsa-server", "rsa",
             "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth");
    MakeLeaf("client", "ca", "client", "ec", "extendedKeyUsage=clientAuth");
    MakeLeaf("client2", "ca2", "client-2", "ec", "extendedKeyUsage=clientAuth");
  }
  ~PKI() { std::filesystem::remove_all(dir_); }

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& file) const { return dir_ + "/" + file; }
  std::string Crt(const std::string& name) const { return Path(name + ".crt"); }
  std::string Key(const std::string& name) const { return Path(name + ".key"); }

 private:
  static std::string KeyArgs(const std::string& type) {
    return type == "rsa" ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  }
  void MakeCA(const std::string& name, const std::string& cn) {
    ASSERT_EQ(Sh("cd " + dir_ + " && openssl req -x509 " + KeyArgs("ec") + " -nodes -keyout " + name + ".key -out " +
                 name + ".crt -subj '/CN=" + cn +
                 "' -days 2 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
                 ">/dev/null 2>&1"),
              0);
  }
  void MakeLeaf(const std::string& name, const std::string& ca, const std::string& cn, const std::string& type,
                const std::string& ext) {
    WriteText(Path(name + ".ext"), ext + "\n");
    ASSERT_EQ(Sh("cd " + dir_ + " && openssl req " + KeyArgs(type) + " -nodes -keyout " + name + ".key -out " + name +
                 ".csr -subj '/CN=" + cn + "' >/dev/null 2>&1 && openssl x509 -req -in " + name + ".csr -CA " + ca +
                 ".crt -CAkey " + ca + ".key -set_serial " + std::to_string(++serial_) + " -days 2 -out " + name +
                 ".crt -extfile " + name + ".ext >/dev/null 2>&1"),
              0);
  }

  std::string dir_;
  int serial_ = 100;
};

// What one side saw of a handshake.
struct Side {
  bool ok = false;
  std::string error;
  std::string peer_cn;
  std::string version;
  std::string cipher;
  std::string alpn;
};

inline std::string ErrorsWithData() {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char buf[512];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
    if (data != nullptr && (flags & ERR_TXT_STRING)) {
      out += " (";
      out += data;
      out += ")";
    }
  }
  return out;
}

inline std::string PeerCN(SSL* ssl) {
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return "";
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof(buf));
  X509_free(peer);
  return buf;
}

inline void Describe(SSL* ssl, Side& s) {
  s.peer_cn = PeerCN(ssl);
  s.version = SSL_get_version(ssl);
  s.cipher = SSL_get_cipher_name(ssl);
  const unsigned char* alpn = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &len);
  if (alpn != nullptr) s.alpn.assign(reinterpret_cast<const char*>(alpn), len);
}

// Runs the server side of one connection on fd: handshake, then writes "ok" and closes.
inline Side ServeOne(SSL_CTX* ctx, int fd) {
  Side s;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    s.ok = true;
    Describe(ssl, s);
    SSL_write(ssl, "ok", 2);
    SSL_shutdown(ssl);
  } else {
    s.error = ErrorsWithData();
  }
  SSL_free(ssl);
  ERR_clear_error();
  return s;
}

// The client side of one connection on fd: handshake, then reads the server's "ok" (which is
// where a TLS 1.3 client learns that the server refused its certificate).
inline Side ConnectOne(SSL_CTX* ctx, int fd, const std::string& host, const TLSConfig* cfg) {
  Side s;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (cfg != nullptr) {
    if (Error e = ConfigureClientConnection(ssl, *cfg, host)) {
      s.error = e.Message();
      SSL_free(ssl);
      return s;
    }
  }
  if (SSL_connect(ssl) == 1) {
    Describe(ssl, s);
    char buf[2];
    int n = SSL_read(ssl, buf, 2);
    s.ok = n == 2;
    if (!s.ok) s.error = "read after handshake failed: " + ErrorsWithData();
  } else {
    s.error = ErrorsWithData();
  }
  SSL_free(ssl);
  ERR_clear_error();
  return s;
}

struct Handshake {
  Side server;
  Side client;
};

// A handshake between a server and a client context over a socket pair.
inline Handshake RunHandshake(SSL_CTX* server, SSL_CTX* client, const std::string& host, const TLSConfig* client_cfg) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Handshake h;
  std::thread t([&] {
    h.server = ServeOne(server, fds[0]);
    shutdown(fds[0], SHUT_RDWR);
  });
  h.client = ConnectOne(client, fds[1], host, client_cfg);
  shutdown(fds[1], SHUT_RDWR);
  t.join();
  close(fds[0]);
  close(fds[1]);
  return h;
}

// A process with its standard output read through a pipe.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = fdopen(out[0], "r");
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait();
    }
    if (out_ != nullptr) fclose(out_);
  }

  // The next line of output (without its line feed); false at the end.
  bool ReadLine(std::string* line) {
    char buf[4096];
    if (fgets(buf, sizeof(buf), out_) == nullptr) return false;
    *line = buf;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    output_ += *line + "\n";
    return true;
  }
  // The rest of the output and the exit code.
  int Finish(std::string* all) {
    std::string line;
    while (ReadLine(&line)) {
    }
    if (all != nullptr) *all = output_;
    return Wait();
  }

 private:
  int Wait() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string output_;
};

// A listener on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // A connection, or -1 when none is waiting (the listener does not block).
  int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct PeerRun {
  Side server;
  int exit_code = -1;
  std::string output;
};

// Serves one connection of an `openssl s_client` run with our server context.
inline PeerRun RunSClient(SSL_CTX* ctx, const std::vector<std::string>& extra) {
  Listener listener;
  PeerRun run;
  std::thread server([&] {
    int fd = -1;
    // Waits for the client, but not forever.
    for (int i = 0; i < 200 && fd < 0; ++i) {
      fd = listener.Accept();
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd < 0) return;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    run.server = ServeOne(ctx, fd);
    shutdown(fd, SHUT_RDWR);
    close(fd);
  });
  std::vector<std::string> argv = {"timeout", "20", "openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(listener.port()), "-ign_eof", "-verify_return_error"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Process p(argv);
  run.exit_code = p.Finish(&run.output);
  server.join();
  return run;
}

}  // namespace kes::configtls::testing
