/*
 * Writes the object piece by piece, reading the arguments and the resident size from /proc and the
 * heap figures from heap::Read anew on each call.
 */
#include "core/internal/expvar/expvar.h"

#include "core/base/heap.h"
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kes::expvar {

namespace {

// Arguments are separated by NUL bytes, so an empty argument keeps its place as an empty string. A
// file that cannot be read gives an empty list.
std::vector<std::string> CommandLine() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string JSONQuote(const std::string& s) {
  // Without the replace handler dump throws on invalid UTF-8, which a command line may contain.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void WriteJSON(std::ostream& out) {
  out << "{\n\"cmdline\": [";
  const auto args = CommandLine();
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out << ",";
    out << JSONQuote(args[i]);
  }
  const heap::Stats hs = heap::Read();
  const auto in_use = static_cast<unsigned long long>(hs.in_use);
  const auto heap_sys = static_cast<unsigned long long>(hs.from_os);
  const auto idle = static_cast<unsigned long long>(hs.idle);
  unsigned long long pages = 0;
  unsigned long long resident = 0;
  // The second field counts resident pages, not bytes; it stays 0 when the file cannot be read.
  std::ifstream("/proc/self/statm") >> pages >> resident;
  resident *= static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  out << "],\n\"memstats\": {\"Alloc\":" << in_use << ",\"HeapAlloc\":" << in_use << ",\"HeapIdle\":" << idle
      << ",\"HeapInuse\":" << in_use << ",\"HeapSys\":" << heap_sys << ",\"Sys\":" << resident << "}\n}\n";
}

}  // namespace kes::expvar
