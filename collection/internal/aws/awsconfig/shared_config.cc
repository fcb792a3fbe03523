/*
 * Reads one profile's settings out of the two shared INI files. Each file is loaded whole under a
 * size limit, parsed into sections, and searched for the profile's section name, which differs
 * between the two files. Matching keys are merged in file order, so the later file wins key by
 * key. A profile in neither file is no error here: the result then has found unset and no values.
 */
#include "collection/internal/aws/awsconfig/shared_config.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace kes::aws {
namespace {

constexpr size_t kMaxFileSize = 1 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The file's text; empty when it does not exist.
Result<std::string> ReadOptional(const std::string& path) {
  if (path.empty()) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  // One byte more than the limit, so that a file of exactly 1048576 bytes passes and a longer one
  // is noticed without reading the rest.
  std::string text(kMaxFileSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail bits, which is normal; only the bad bit
  // means a read error.
  if (in.bad()) return Errorf("failed to read {}", path);
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxFileSize) return Errorf("{} is larger than {} bytes", path, kMaxFileSize);
  return text;
}

}  // namespace

Result<IniSections> ParseIni(std::string_view text) {
  IniSections out;
  std::map<std::string, std::string>* section = nullptr;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // The last line may lack its newline; the rest then becomes empty and the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Taken from the raw line, since trimming has removed the indentation.
    const bool indented = raw.front() == ' ' || raw.front() == '\t';
    if (line.front() == '[') {
      // A lone "[" fails here as well, so the line has at least two characters and size() - 2
      // below cannot wrap.
      if (line.back() != ']') return Errorf("line {}: section without closing bracket", line_no);
      // A section that appears twice is continued, with later keys replacing earlier ones. The
      // pointer stays valid because std::map does not move its elements.
      section = &out[std::string(Trim(line.substr(1, line.size() - 2)))];
      continue;
    }
    if (indented && section != nullptr) continue;  // a nested setting of the key before
    // Splits at the first "=" only, so a value may itself contain "=".
    size_t eq = line.find('=');
    if (section == nullptr || eq == std::string_view::npos) {
      return Errorf("line {}: want a section or a key = value", line_no);
    }
    std::string_view value = Trim(line.substr(eq + 1));
    // "key = value ; comment" keeps its value only when the comment follows white space.
    for (size_t i = 1; i < value.size(); ++i) {
      // For "us-east-1 # home" the match is at index 10 and the value becomes "us-east-1", while
      // "a#b" stays whole.
      if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
        value = Trim(value.substr(0, i));
        break;
      }
    }
    (*section)[Lower(Trim(line.substr(0, eq)))] = std::string(value);
  }
  return out;
}

std::string SharedProfile::Get(std::string_view key) const {
  auto it = values.find(std::string(key));
  // A missing key and a key with an empty value look the same to the caller.
  return it == values.end() ? std::string() : it->second;
}

Result<SharedProfile> LoadSharedProfile(const std::string& config_file, const std::string& credentials_file,
                                        const std::string& profile) {
  SharedProfile out;
  struct File {
    const std::string& path;
    std::string section;
  };
  const File files[] = {
      {config_file, profile == "default" ? std::string("default") : "profile " + profile},
      {credentials_file, profile},
  };
  for (const File& f : files) {
    auto text = ReadOptional(f.path);
    if (!text.ok()) return text.error();
    auto ini = ParseIni(*text);
    if (!ini.ok()) return Wrap(ini.error(), fmt::format("failed to parse {}", f.path));
    auto it = ini->find(f.section);
    // The configuration file also takes "[default]" written as "[profile default]".
    if (it == ini->end() && &f == &files[0] && profile == "default") it = ini->find("profile default");
    // The section may be in one file only; found is set when either has it, even if it is empty.
    if (it == ini->end()) continue;
    out.found = true;
    for (const auto& [k, v] : it->second) out.values[k] = v;
  }
  return out;
}

}  // namespace kes::aws
