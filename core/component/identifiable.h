// Component types and identifiers: a Type is a validated type name, an ID is a type and an
// optional name, written "type" or "type/name".
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::component {

// A component type name: a letter, then up to 62 letters, digits or underscores. A non-empty Type
// always satisfies that rule; the empty Type means "no type".
class Type {
 public:
  Type() = default;

  const std::string& String() const { return name_; }
  std::string MarshalText() const { return name_; }
  bool empty() const { return name_.empty(); }

  friend bool operator==(const Type&, const Type&) = default;
  friend auto operator<=>(const Type&, const Type&) = default;

 private:
  friend Result<Type> NewType(std::string_view text);
  explicit Type(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Validates text by the type rule.
Result<Type> NewType(std::string_view text);
// NewType for built-in type names; an invalid text stops the process.
Type MustNewType(std::string_view text);

// A type name written in the code, as a template argument of StaticType.
template <size_t N>
struct TypeName {
  constexpr TypeName(const char (&s)[N]) {  // NOLINT: implicit by design
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view View() const { return {text, N - 1}; }
  char text[N];
};

// The one Type of a built-in type name, made on first use: StaticType<"batch">(). An invalid name
// stops the process (MustNewType).
template <TypeName Name>
const Type& StaticType() {
  static const Type t = MustNewType(Name.View());
  return t;
}

class ID {
 public:
  ID() = default;
  // An ID from an existing type and a name, without checks.
  explicit ID(component::Type type, std::string name = "") : type_(std::move(type)), name_(std::move(name)) {}

  const component::Type& Type() const { return type_; }
  const std::string& Name() const { return name_; }

  // "type" or "type/name".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses "type[/name]" (white space around each part is removed).
  Error UnmarshalText(std::string_view text);

  friend bool operator==(const ID&, const ID&) = default;
  friend auto operator<=>(const ID&, const ID&) = default;

 private:
  component::Type type_;
  std::string name_;
};

ID NewID(Type type);
ID NewIDWithName(Type type, std::string name);
// The type is validated as by MustNewType; the name is stored as given.
ID MustNewID(std::string_view type);
ID MustNewIDWithName(std::string_view type, std::string name);

// The rules shared with pipeline identifiers.
namespace idtext {

// The name rule: at most 1024 bytes of valid UTF-8, one or more characters none of which is a
// separator, control/format/private-use character or symbol.
Error ValidateName(std::string_view name);

// Splits "first[/name]" at the first "/", trims white space and checks both parts, in the order
// the identifiers define; validate_first checks the first part and its error is wrapped as
// "in \"<text>\" id: <cause>" with the whole text.
Result<std::pair<std::string, std::string>> Parse(std::string_view text,
                                                  const std::function<Error(std::string_view)>& validate_first);

}  // namespace idtext

}  // namespace kes::component

template <>
struct std::hash<kes::component::Type> {
  size_t operator()(const kes::component::Type& t) const noexcept { return std::hash<std::string>()(t.String()); }
};

template <>
struct std::hash<kes::component::ID> {
  size_t operator()(const kes::component::ID& id) const noexcept {
    size_t h = std::hash<std::string>()(id.Type().String());
    return h ^ (std::hash<std::string>()(id.Name()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
