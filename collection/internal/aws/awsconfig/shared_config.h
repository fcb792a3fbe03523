// The shared configuration and credentials files (INI): sections "[default]" and "[name]" in the
// credentials file, "[default]" and "[profile name]" in the configuration file.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace kes::aws {

// Section name -> key -> value. Keys are lower case; indented lines continue the key before them
// (nested settings) and are kept out.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// Parses INI text; a line that is neither a comment, a section, a key with "=" nor an indented
// continuation is an error naming its line number.
Result<IniSections> ParseIni(std::string_view text);

// The settings of one profile from both files: the configuration file's keys first, the
// credentials file's over them.
struct SharedProfile {
  bool found = false;
  std::map<std::string, std::string> values;
  std::string Get(std::string_view key) const;
};

// Reads the files (a missing file counts as empty; at most 1 MiB each).
Result<SharedProfile> LoadSharedProfile(const std::string& config_file, const std::string& credentials_file,
                                        const std::string& profile);

}  // namespace kes::aws
