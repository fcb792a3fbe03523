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

#include "core/log/core.h"
#include "core/log/field.h"

namespace kes::log {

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

  bool Enabled(Level l) const { return core_->Enabled(l); }
  // The checked entry when the level is written, to which the caller then passes its fields.
  std::optional<CheckedEntry> Check(Level l, std::string_view msg) const;

  void Log(Level l, std::string_view msg, std::span<const Field> fields) const;

  template <class... F>
  void Debug(std::string_view msg, F&&... fields) const {
    Emit(Level::kDebug, msg, std::forward<F>(fields)...);
  }
  template <class... F>
  void Info(std::string_view msg, F&&... fields) const {
    Emit(Level::kInfo, msg, std::forward<F>(fields)...);
  }
  template <class... F>
  void Warn(std::string_view msg, F&&... fields) const {
    Emit(Level::kWarn, msg, std::forward<F>(fields)...);
  }
  template <class... F>
  void Error(std::string_view msg, F&&... fields) const {
    Emit(Level::kError, msg, std::forward<F>(fields)...);
  }

  kes::Error Sync() const { return core_->Sync(); }

 private:
  template <class... F>
  void Emit(Level l, std::string_view msg, F&&... fields) const {
    if (!core_->Enabled(l)) return;
    std::array<Field, sizeof...(F)> arr{Field(std::forward<F>(fields))...};
    Log(l, msg, std::span<const Field>(arr.data(), arr.size()));
  }

  std::shared_ptr<log::Core> core_;
  std::string name_;
};

// A logger that writes nothing.
Logger NewNop();

}  // namespace kes::log
