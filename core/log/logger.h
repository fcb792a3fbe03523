// Logger: the structured logger every component writes through. A cheap value over a Core; With
// and Named return new loggers and never change the one they are called on.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "core/log/core.h"
#include "core/log/field.h"

namespace kes::log {

// The text of a log call with the place of the call: made implicitly from any text, so that
// logger.Info("Starting") records the caller's file, line and function. The place comes from
// std::source_location; a standard library without it (clang 14 over libstdc++ 12, the fuzz
// build) gives the same three values through the compiler's builtins.
class Message {
 public:
#if defined(__cpp_lib_source_location)
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Message(const S& text, std::source_location where = std::source_location::current())  // NOLINT: implicit
      : text_(text), file_(where.file_name()), function_(where.function_name()), line_(where.line()) {}
#else
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Message(const S& text, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),  // NOLINT: implicit
          const char* function = __builtin_FUNCTION())
      : text_(text), file_(file), function_(function), line_(line) {}
#endif
  std::string_view text() const { return text_; }
  const char* file() const { return file_; }
  const char* function() const { return function_; }
  unsigned line() const { return line_; }

 private:
  std::string_view text_;
  const char* file_;
  const char* function_;
  unsigned line_;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  explicit Logger(std::shared_ptr<log::Core> core, std::string name = "");

  const std::shared_ptr<log::Core>& Core() const { return core_; }
  const std::string& Name() const { return name_; }

  // The same logger (name and options) over another core.
  Logger WithCore(std::shared_ptr<log::Core> core) const;
  // A logger whose entries carry the fields in front of their own.
  Logger With(std::span<const Field> fields) const;
  template <class... F>
    requires(sizeof...(F) > 0 && (std::is_convertible_v<F, Field> && ...))
  Logger With(F&&... fields) const {
    std::array<Field, sizeof...(F)> arr{Field(std::forward<F>(fields))...};
    return With(std::span<const Field>(arr.data(), arr.size()));
  }
  // A logger whose name is this one's joined with "." and the given segment.
  Logger Named(std::string_view name) const;
  // Entries carry the caller: file, line and function of the log call.
  Logger WithCaller(bool on) const;
  // Entries at the given level and above carry the stack trace of the log call (none: nullopt).
  Logger WithStacktrace(std::optional<Level> from) const;
  // Development mode: an entry at dpanic level stops the process once it is written.
  Logger WithDevelopment(bool on) const;

  bool Enabled(Level l) const { return core_->Enabled(l); }
  // The checked entry when the level is written, to which the caller then passes its fields.
  std::optional<CheckedEntry> Check(Level l, Message msg) const;

  void Log(Level l, Message msg, std::span<const Field> fields) const;

  template <class... F>
  void Debug(Message msg, F&&... fields) const {
    Emit(Level::kDebug, msg, std::forward<F>(fields)...);
  }
  template <class... F>
  void Info(Message msg, F&&... fields) const {
    Emit(Level::kInfo, msg, std::forward<F>(fields)...);
  }
  template <class... F>
  void Warn(Message msg, F&&... fields) const {
    Emit(Level::kWarn, msg, std::forward<F>(fields)...);
  }
  template <class... F>
  void Error(Message msg, F&&... fields) const {
    Emit(Level::kError, msg, std::forward<F>(fields)...);
  }

  kes::Error Sync() const { return core_->Sync(); }

 private:
  template <class... F>
  void Emit(Level l, const Message& msg, F&&... fields) const {
    if (!core_->Enabled(l)) return;
    std::array<Field, sizeof...(F)> arr{Field(std::forward<F>(fields))...};
    Log(l, msg, std::span<const Field>(arr.data(), arr.size()));
  }

  struct Options {
    bool add_caller = false;
    std::optional<Level> stack_from;
    bool development = false;
  };
  Logger(std::shared_ptr<log::Core> core, std::string name, Options options)
      : core_(std::move(core)), name_(std::move(name)), options_(options) {}

  std::shared_ptr<log::Core> core_;
  std::string name_;
  Options options_;
};

// A logger that writes nothing.
Logger NewNop();

}  // namespace kes::log
