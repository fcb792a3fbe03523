// Fatal misuse: a programming error that stops the process with its message.
#pragma once

#include <string_view>

namespace kes {

// Writes "panic: <message>" to standard error and aborts the process.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace kes
