/*
 * Turns the kernel's inotify records into events that carry paths. Two maps kept in step link each
 * watched path with its watch descriptor: Add and Remove change them, and Read uses them to name
 * an event and tidies them when the kernel drops a watch. Read waits on the inotify descriptor and
 * on an eventfd that Wake writes to. The mutex guards descriptors and maps but is not held during
 * the wait, so Add, Remove and Wake can proceed meanwhile.
 */
#include "collection/internal/fsnotify/fsnotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kes::fsnotify {

namespace {

constexpr uint32_t kMask =
    IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

Error SysError(int err) { return NewError(std::strerror(err)); }

// Several kernel bits fold into one operation: an entry moved into a directory counts as kCreate,
// one moved out as kRename. Bits without a counterpart give 0, which Read skips.
uint32_t OpsOf(uint32_t mask) {
  uint32_t op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= kCreate;
  if (mask & IN_MODIFY) op |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op |= kRename;
  if (mask & IN_ATTRIB) op |= kChmod;
  return op;
}

}  // namespace

const Error& ErrNonExistentWatch() {
  static const Error e = NewError("can't remove non-existent watch");
  return e;
}

const Error& ErrClosed() {
  static const Error e = NewError("watcher already closed");
  return e;
}

Result<std::unique_ptr<Watcher>> Watcher::New() {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return SysError(errno);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // close may overwrite errno, so the cause is saved first.
    int err = errno;
    close(fd);
    return SysError(err);
  }
  return std::unique_ptr<Watcher>(new Watcher(fd, wake));
}

Watcher::~Watcher() { Close(); }

Error Watcher::Add(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return ErrClosed();
  int wd = inotify_add_watch(fd_, path.c_str(), kMask);
  if (wd < 0) return SysError(errno);
  // A path whose file was replaced gets a new descriptor. Forgetting the old one makes Read ignore
  // events still arriving for it.
  if (auto old = wds_.find(path); old != wds_.end() && old->second != wd) paths_.erase(old->second);
  paths_[wd] = path;
  wds_[path] = wd;
  return Error();
}

Error Watcher::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return ErrClosed();
  auto it = wds_.find(path);
  if (it == wds_.end()) return ErrNonExistentWatch();
  int wd = it->second;
  // Both entries go before the kernel call, so the path is forgotten even if that call fails.
  wds_.erase(it);
  paths_.erase(wd);
  if (inotify_rm_watch(fd_, wd) < 0) {
    // The kernel has dropped the watch already (the file was removed).
    if (errno == EINVAL) return ErrNonExistentWatch();
    return SysError(errno);
  }
  return Error();
}

Result<Batch> Watcher::Read(std::chrono::milliseconds timeout) {
  int fd, wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return ErrClosed();
    fd = fd_;
    wake = wake_fd_;
  }
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  int n = poll(fds, 2, static_cast<int>(timeout.count()));
  Batch batch;
  if (n < 0) {
    if (errno == EINTR) return batch;
    return SysError(errno);
  }
  // Reading resets the eventfd counter; left set, it would end every later poll at once. Several
  // Wakes before this point count as one.
  if (fds[1].revents & POLLIN) {
    uint64_t v;
    (void)!read(wake, &v, sizeof(v));
  }
  if ((fds[0].revents & POLLIN) == 0) return batch;
  alignas(inotify_event) char buf[64 * 1024];
  ssize_t len = read(fd, buf, sizeof(buf));
  if (len < 0) {
    if (errno == EAGAIN || errno == EINTR) return batch;
    return SysError(errno);
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    // Advances before the checks below, as their continue would otherwise revisit the same record
    // forever.
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    // An overflow record has descriptor -1 and belongs to no path, so it is handled before the
    // lookup matters.
    if (ev->mask & IN_Q_OVERFLOW) {
      batch.error = NewError("queue or buffer overflow");
      continue;
    }
    auto it = paths_.find(ev->wd);
    if (ev->mask & IN_IGNORED) {
      // The kernel dropped the watch (its file is gone).
      if (it != paths_.end()) {
        if (auto w = wds_.find(it->second); w != wds_.end() && w->second == ev->wd) wds_.erase(w);
        paths_.erase(it);
      }
      continue;
    }
    // Events queued before a Remove can still arrive after it.
    if (it == paths_.end()) continue;
    uint32_t op = OpsOf(ev->mask);
    if (op == 0) continue;
    std::string name = it->second;
    if (ev->len > 0 && ev->name[0] != '\0') name += "/" + std::string(ev->name);
    batch.events.push_back(Event{std::move(name), op});
  }
  return batch;
}

void Watcher::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
}

// Setting both descriptors to -1 makes a second call harmless, as when the destructor follows an
// explicit Close.
void Watcher::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  fd_ = wake_fd_ = -1;
  paths_.clear();
  wds_.clear();
}

}  // namespace kes::fsnotify
