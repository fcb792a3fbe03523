#include "core/confmap/provider/fileprovider/provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace kes::fileprovider {
namespace {

std::string SysError(int err) {
  std::string m = std::strerror(err);
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) m[0] += 'a' - 'A';
  return m;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, SysError(errno));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Errorf("read {}: {}", path, SysError(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class Provider final : public confmap::Provider {
 public:
  Result<confmap::Retrieved> Retrieve(const Context&, std::string_view uri, const confmap::WatcherFunc&) override {
    if (!uri.starts_with("file:")) return confmap::UnsupportedURIError(uri, kSchemeName);
    auto content = ReadFile(CleanPath(uri.substr(5)));
    if (!content.ok()) {
      return WithCause(fmt::format("unable to read the file {}: {}", uri, content.error().Message()), content.error());
    }
    return confmap::NewRetrievedFromYAML(*content);
  }
  std::string Scheme() const override { return std::string(kSchemeName); }
  Error Shutdown(const Context&) override { return Error(); }
};

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

confmap::ProviderFactory NewFactory() {
  return confmap::NewProviderFactory([](const confmap::ProviderSettings&) { return std::make_unique<Provider>(); });
}

}  // namespace kes::fileprovider
