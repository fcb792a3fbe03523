// File-system change notification on Linux inotify. A Watcher watches files and directories by
// path and reports what happened to them as events: the path concerned and the operations
// (creation, write, removal, rename, attribute change).
//
// A file watched by its own path reports its writes (Write), attribute changes (Chmod, which
// includes a change of link count when the file is replaced by a rename), its removal (Remove)
// and its renaming (Rename); after removal the kernel drops the watch. A watched directory reports
// the same for every entry in it, with the entry's path, plus Create for entries created in or
// moved into it.
//
// Threads: Read is called by one thread at a time; Add, Remove and Wake may be called from any
// thread at any time; Close must not overlap a Read (the reading thread usually closes).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::fsnotify {

enum Op : uint32_t {
  kCreate = 1,
  kWrite = 2,
  kRemove = 4,
  kRename = 8,
  kChmod = 16,
};

struct Event {
  std::string name;  // the watched path, or the watched directory's path, "/" and the entry
  uint32_t op = 0;   // Op bits
  bool Has(Op o) const { return (op & o) != 0; }
};

// What one Read gives: the events in the order the kernel reported them, and a failure the
// kernel reported beside them (the event queue overflowed and events were lost).
struct Batch {
  std::vector<Event> events;
  Error error;
};

// "can't remove non-existent watch": Remove of a path that is not (or no longer) watched.
const Error& ErrNonExistentWatch();
// "watcher already closed".
const Error& ErrClosed();

class Watcher {
 public:
  static Result<std::unique_ptr<Watcher>> New();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches path (a file or a directory). The operating system's failure is returned as its text
  // ("no such file or directory").
  Error Add(const std::string& path);
  // Stops watching path.
  Error Remove(const std::string& path);
  // Waits up to timeout for events. Returns an empty batch on timeout or after Wake; fails with
  // ErrClosed after Close.
  Result<Batch> Read(std::chrono::milliseconds timeout);
  // Makes a waiting (or the next) Read return at once.
  void Wake();
  // Releases the watches; later calls fail with ErrClosed.
  void Close();

 private:
  Watcher(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  std::mutex mu_;
  int fd_;
  int wake_fd_;
  std::map<int, std::string> paths_;  // watch descriptor -> path
  std::map<std::string, int> wds_;    // path -> watch descriptor
};

}  // namespace kes::fsnotify
