// Small file and path helpers of the control-group readers: line-by-line reading with a bounded
// line length, and lexical path operations on slash-separated paths.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace kes::memorylimiter::cgroups {

// The error of a read that ended before the data it needed ("unexpected EOF").
const Error& ErrUnexpectedEOF();
// The error of a line that, with its line feed, is longer than kMaxLineLength bytes.
const Error& ErrLineTooLong();

// The longest line the readers accept, line feed included.
inline constexpr size_t kMaxLineLength = 64 * 1024;

// The error of a failed open, as "open <path>: <reason>"; not_exist tells a missing file apart.
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int err_no);
  std::string Message() const override;
  int err_no() const { return errno_; }
  bool NotExist() const;

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// An open file, closed when the object goes.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : f_(o.f_), path_(std::move(o.path_)) { o.f_ = nullptr; }
  File& operator=(File&& o) noexcept;
  ~File();

  // Opens the file for reading; the error is a PathError.
  static Error Open(const std::string& path, File* out);

  // Calls f with each line (line feed and a carriage return before it removed) until f returns
  // an error, which is returned. A line longer than the limit gives ErrLineTooLong and an error
  // of the read itself is returned after the lines read so far.
  Error ForEachLine(const std::function<Error(std::string_view)>& f);
  // The first line, or the read error, or ErrUnexpectedEOF when the file holds no line at all.
  Error FirstLine(std::string* out);

 private:
  std::FILE* f_ = nullptr;
  std::string path_;
};

// Lexically cleaned path: repeated slashes collapsed, "." elements removed, ".." elements
// removed with the element before them (at the root they vanish), "." for an empty result.
std::string CleanPath(std::string_view p);
// The elements joined with "/" and cleaned; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);
// The relative path that leads lexically from base to target, both cleaned first; fails when only
// one of them is absolute or when base would need to climb out of unknown directories.
Error RelPath(std::string_view base, std::string_view target, std::string* out);

// A signed 64-bit decimal (an optional sign then digits); errors say what failed to parse.
Error ParseInt64(std::string_view s, int64_t* out);

}  // namespace kes::memorylimiter::cgroups
