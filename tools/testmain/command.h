// Running a peer program from a test: its standard output and exit status, and temporary files
// to hand it input.
#pragma once

#include <string>
#include <string_view>

namespace kes::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when the command could not be run or did not exit normally
  std::string out;     // everything it wrote to standard output
};

// Runs `command` through /bin/sh and reads its standard output to the end. Words taken from
// outside the test must be quoted with ShellQuote.
CommandResult RunCommand(const std::string& command);

// `text` in single quotes for /bin/sh, inner single quotes escaped.
std::string ShellQuote(std::string_view text);

// A new file under $TMPDIR (or /tmp) holding `contents`, removed when the object is destroyed.
class TempFile {
 public:
  explicit TempFile(std::string_view contents);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kes::testing
