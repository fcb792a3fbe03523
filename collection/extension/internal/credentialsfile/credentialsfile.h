// A credential (a token, a header value) written inline in the configuration or kept in a file.
// A file is read when its owner starts and then watched: when it is rewritten, replaced or has its
// attributes changed it is read again, and the new value takes effect without a restart.
//
// Threads: Value may be called from any thread at any time; it takes a reference to one immutable
// string that a read replaces whole (snapshot::Snapshot). The change callback runs on the thread that read the file
// (the caller of Start for the first read, then the source's own watch thread), never twice at once. Start and Shutdown
// are called one after the other by the owner's lifecycle.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/log/logger.h"

namespace kes::credentialsfile {

class ValueResolver {
 public:
  virtual ~ValueResolver() = default;
  // Stops watching (the file form) and waits for the watch thread; never fails.
  virtual Error Shutdown() = 0;
  // Reads the file and starts watching it (the file form); ctx bounds the life of the watching.
  virtual Error Start(const Context& ctx) = 0;
  // The current value: the inline value, or the last good read of the file (empty before it).
  virtual std::string Value() const = 0;
};

using OnChange = std::function<void(const std::string& value)>;

struct Options {
  OnChange on_change;
};
using Option = std::function<void(Options&)>;

// Calls cb with the new value after every successful read of the file.
Option WithOnChange(OnChange cb);

// A file source when file_path is set (value is then not used), else an inline source of value
// (which never changes, so the callback is never called). Neither: "no value or file path
// provided".
Result<std::shared_ptr<ValueResolver>> NewValueResolver(std::string value, std::string file_path, log::Logger logger,
                                                        std::vector<Option> options = {});

// The longest credentials file read; a longer one fails to read.
inline constexpr size_t kMaxFileSize = 1 << 20;

// The content of path, at most kMaxFileSize bytes ("credentials file %q is larger than 1048576
// bytes" beyond), without leading and trailing white space. A read failure is the operating
// system's text.
Result<std::string> ReadTrimmed(const std::string& path);

// text without leading and trailing Unicode white space (UTF-8).
std::string_view TrimSpace(std::string_view text);

}  // namespace kes::credentialsfile
