// Fuzzes the database probe with (mutated) database files: whatever the probe accepts must open,
// be walked, written, deleted from and compacted without a crash, and what LMDB then writes must
// pass the probe again.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "collection/extension/storage/filestorage/database_probe.h"
#include "collection/extension/storage/filestorage/file_storage_client.h"
#include "core/log/logger.h"

namespace {

using namespace kes;
using namespace kes::filestorage;

// The databases live in memory (/dev/shm) where there is one: compaction syncs its copy, and a
// sync that waits on a busy disk would count against the one-second limit of every input.
const std::string& Dir() {
  static const std::string dir = [] {
    std::string t = "/dev/shm/kes-fuzz-probe-XXXXXX";
    if (::mkdtemp(t.data()) != nullptr) return t;
    t = "/tmp/kes-fuzz-probe-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  return dir;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < size) {
    const ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return off == size;
}

Error Probe(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NewError("open");
  Error err = ProbeDatabaseFile(fd);
  ::close(fd);
  return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Dir() + "/db";
  if (!WriteFile(path, data, size)) return 0;
  if (Error err = Probe(path)) {
    // KES_FUZZ_VERBOSE=1 shows why seeds are refused.
    if (std::getenv("KES_FUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "refused: %s\n", err.Message().c_str());
    return 0;
  }
  if (std::getenv("KES_FUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "accepted\n");

  auto compaction = std::make_shared<const CompactionConfig>(CompactionConfig{.Directory = Dir()});
  const OpenOptions options{std::chrono::seconds(1), 0, false};
  log::Logger logger(log::NewNopCore());
  {
    auto client = FileStorageClient::New(logger, path, options, compaction);
    // LMDB may still refuse a file cleanly (a version it does not read, a full map).
    if (!client.ok()) return 0;
    std::string first;
    size_t bytes = 0;
    (*client)
        ->Walk(Context::Background(),
               [&](std::string_view key, std::string_view value) {
                 if (first.empty()) first = key;
                 for (char c : value) bytes += static_cast<unsigned char>(c);
                 return WalkStep{};
               })
        .IgnoreError();
    (*client)->Set(Context::Background(), "fuzz-small", "value").IgnoreError();
    (*client)->Set(Context::Background(), "fuzz-big", std::string(9000, 'x')).IgnoreError();
    if (!first.empty()) (*client)->Delete(Context::Background(), first).IgnoreError();
    (*client)->Delete(Context::Background(), "fuzz-small").IgnoreError();
    (*client)->Compact(Dir(), std::chrono::seconds(1), 0).IgnoreError();
    (*client)->Set(Context::Background(), "fuzz-after", std::to_string(bytes)).IgnoreError();
    (*client)->Close(Context::Background()).IgnoreError();
  }
  // What LMDB wrote on top of an accepted file is accepted again.
  if (Error err = Probe(path)) {
    std::fprintf(stderr, "the probe refuses a file LMDB wrote: %s\n", err.Message().c_str());
    std::abort();
  }
  return 0;
}
