// Stack traces of log calls, through Boost.Stacktrace with its libbacktrace back end (function
// names, files and lines from the binary's debug information).
// The back end comes from the library linked in (boost_stacktrace_backtrace), not from headers.
#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include <string>
#include <string_view>

#include "core/log/core.h"

namespace kes::log {

namespace {

// Frames of the logger itself and of the stack walk, which come first.
bool IsOwnFrame(std::string_view name) {
  return name.find("kes::log::Logger::") != std::string_view::npos ||
         name.find("kes::log::TakeStacktrace") != std::string_view::npos ||
         name.find("boost::stacktrace::") != std::string_view::npos;
}

}  // namespace

std::string EntryCaller::TrimmedPath() const {
  if (!defined) return "undefined";
  std::string_view f = file;
  if (auto last = f.rfind('/'); last != std::string_view::npos && last > 0) {
    if (auto prev = f.rfind('/', last - 1); prev != std::string_view::npos) f = f.substr(prev + 1);
  }
  return std::string(f) + ":" + std::to_string(line);
}

std::string TakeStacktrace() {
  std::string out;
  try {
    const boost::stacktrace::stacktrace st;
    bool leading = true;
    for (const auto& frame : st) {
      std::string name = frame.name();
      if (leading && IsOwnFrame(name)) continue;
      leading = false;
      if (!out.empty()) out.push_back('\n');
      out += name.empty() ? "??" : name;
      const std::string file = frame.source_file();
      out += "\n\t";
      out += file.empty() ? "??" : file;
      out += ":" + std::to_string(frame.source_line());
    }
  } catch (const std::exception&) {
    // A stack that cannot be walked leaves the entry without one.
  }
  return out;
}

std::string FunctionNameAt(const void* address) {
  try {
    return boost::stacktrace::frame(address).name();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kes::log
