/*
 * Reads text files line by line and works out paths from their text alone, without asking the file
 * system. File::Open fills a File that owns its stream, and both readers need one so filled;
 * ForEachLine reads it block by block through a callback, and FirstLine is the same loop stopped
 * after one line. Nothing rewinds the stream, so a second pass needs a fresh Open. CleanPath gives
 * the normal form on which JoinPath and RelPath rest.
 */
#include "core/internal/memorylimiter/cgroups/fileutil.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.h"

namespace kes::memorylimiter::cgroups {

const Error& ErrUnexpectedEOF() {
  static const Error err = NewError("unexpected EOF");
  return err;
}

const Error& ErrLineTooLong() {
  static const Error err = NewError("line too long");
  return err;
}

PathError::PathError(std::string op, std::string path, int err_no)
    : op_(std::move(op)), path_(std::move(path)), errno_(err_no) {}

std::string PathError::Message() const { return fmt::format("{} {}: {}", op_, path_, std::strerror(errno_)); }

bool PathError::NotExist() const { return errno_ == ENOENT; }

// Closes the stream held so far, then leaves o without one so that its destructor does not close
// the same stream again. The self check keeps a self-move from closing the stream it is about to
// keep.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (f_ != nullptr) std::fclose(f_);
    f_ = o.f_;
    path_ = std::move(o.path_);
    o.f_ = nullptr;
  }
  return *this;
}

File::~File() {
  if (f_ != nullptr) std::fclose(f_);
}

Error File::Open(const std::string& path, File* out) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return MakeError<PathError>("open", path, errno);
  *out = File();
  // The assignment above has closed any stream out still held; a failed open returns earlier and
  // leaves out as it was.
  out->f_ = f;
  out->path_ = path;
  return Error();
}

// `line` collects text across blocks, so a 5000-byte line is appended in two or more parts but
// handed over once. The view given to f points into `line` and holds only during that call.
Error File::ForEachLine(const std::function<Error(std::string_view)>& f) {
  std::string line;
  char buf[4096];
  bool pending = false;  // bytes of an unterminated line are in `line`
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f_);
    if (n == 0) break;
    size_t start = 0;
    while (start < n) {
      const void* nl = std::memchr(buf + start, '\n', n - start);
      size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - buf) : n;
      line.append(buf + start, end - start);
      if (nl == nullptr) {
        // Stops as soon as the unfinished line fills the limit, which bounds memory for a file
        // without line feeds.
        if (line.size() >= kMaxLineLength) return ErrLineTooLong();
        pending = true;
        break;
      }
      // The 1 counts the line feed: 65535 bytes of text pass, 65536 do not.
      if (line.size() + 1 > kMaxLineLength) return ErrLineTooLong();
      std::string_view v(line);
      if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
      if (Error err = f(v)) return err;
      line.clear();
      pending = false;
      start = end + 1;
    }
  }
  // fread gives 0 at the end of the file and on failure alike. This comes before the pending text
  // so that a line cut off by a read error is not passed on as whole.
  if (std::ferror(f_) != 0) return MakeError<PathError>("read", path_, errno != 0 ? errno : EIO);
  if (pending) {
    std::string_view v(line);
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    if (Error err = f(v)) return err;
  }
  return Error();
}

Error File::FirstLine(std::string* out) {
  static const Error kStop = NewError("stop");
  bool found = false;
  Error err = ForEachLine([&](std::string_view line) {
    out->assign(line);
    found = true;
    return kStop;
  });
  // kStop comes back as an error although the read went well, so `found` is looked at first.
  if (found) return Error();
  if (err) return err;
  return ErrUnexpectedEOF();
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Only a named element can be cancelled: "a/../../b" becomes "../b", while "/../b" becomes
      // "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s.append(b);
  return CleanPath(s);
}

namespace {

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// Drops the shared leading elements, climbs once for each one left in base, then descends: from
// "/a/b" to "/a/c/d" gives "../c/d".
Error RelPath(std::string_view base_in, std::string_view target_in, std::string* out) {
  const std::string base = CleanPath(base_in);
  const std::string target = CleanPath(target_in);
  if (base == target) {
    *out = ".";
    return Error();
  }
  const bool base_abs = base.front() == '/';
  const bool target_abs = target.front() == '/';
  if (base_abs != target_abs) {
    return Errorf("Rel: can't make {} relative to {}", target_in, base_in);
  }
  // "." counts as no elements, otherwise the way from "." to "a" would start with a needless "..".
  auto b = Elements(base == "." ? std::string_view() : std::string_view(base));
  auto t = Elements(target == "." ? std::string_view() : std::string_view(target));
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  // A ".." left in base stands for a directory whose name is unknown, so no path back down can be
  // written, as from ".." to "a".
  for (size_t k = common; k < b.size(); ++k) {
    if (b[k] == "..") return Errorf("Rel: can't make {} relative to {}", target_in, base_in);
  }
  std::string rel;
  for (size_t k = common; k < b.size(); ++k) {
    if (!rel.empty()) rel += '/';
    rel += "..";
  }
  for (size_t k = common; k < t.size(); ++k) {
    if (!rel.empty()) rel += '/';
    rel.append(t[k]);
  }
  *out = rel.empty() ? "." : rel;
  return Error();
}

Error ParseInt64(std::string_view s, int64_t* out) {
  auto v = text::ParseInt<int64_t>(s);
  if (!v.ok()) return v.error();
  *out = *v;
  return Error();
}

}  // namespace kes::memorylimiter::cgroups
