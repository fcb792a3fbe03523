// Field selectors: paths into the body, the attributes or the resource of an entry, written in
// configurations as body.a.b, attributes['a.b'] or resource['x']['y'].z.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/tramlet/entry/entry.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::tramlet::entry {

// Splits a field text into its names ("splitting" failures carry the bare reason).
Result<std::vector<std::string>> SplitFieldText(std::string_view text);

// The contract of every selector.
class FieldInterface {
 public:
  virtual ~FieldInterface() = default;
  virtual bool Delete(Entry& e, Value* removed) const = 0;
  virtual bool Get(const Entry& e, Value* out) const = 0;
  virtual Error Set(Entry& e, Value v) const = 0;
  virtual std::string String() const = 0;
};

enum class Root : uint8_t { kBody, kAttributes, kResource };

// One selector kind per root; each holds only its Keys (empty: the root itself).
class PathField : public FieldInterface {
 public:
  PathField(Root root, std::vector<std::string> keys) : root_(root), Keys(std::move(keys)) {}
  bool Delete(Entry& e, Value* removed) const override;
  bool Get(const Entry& e, Value* out) const override;
  Error Set(Entry& e, Value v) const override;
  std::string String() const override;
  // Copies every pair of m into the map at the path, sharing the values.
  void Merge(Entry& e, const Map& m) const;
  Root root() const { return root_; }

 private:
  Root root_;

 public:
  std::vector<std::string> Keys;
};

template <Root R>
class TypedField : public PathField {
 public:
  TypedField() : PathField(R, {}) {}
  explicit TypedField(std::vector<std::string> keys) : PathField(R, std::move(keys)) {}
  TypedField Parent() const {
    std::vector<std::string> k = Keys;
    if (!k.empty()) k.pop_back();
    return TypedField(std::move(k));
  }
  TypedField Child(std::string key) const {
    std::vector<std::string> k = Keys;
    k.push_back(std::move(key));
    return TypedField(std::move(k));
  }
  // The configuration text: must start with the root word ("must start with 'body': <text>").
  Error UnmarshalText(std::string_view text);
  Error UnmarshalJSON(std::string_view json);
  Error UnmarshalYAML(std::string_view yaml);
};
using BodyField = TypedField<Root::kBody>;
using AttributeField = TypedField<Root::kAttributes>;
using ResourceField = TypedField<Root::kResource>;

// What configurations hold: one selector, or none (IsEmpty).
class Field {
 public:
  Field() = default;
  explicit Field(std::shared_ptr<const PathField> f) : f_(std::move(f)) {}
  bool IsEmpty() const { return f_ == nullptr; }
  bool Get(const Entry& e, Value* out) const { return f_ != nullptr && f_->Get(e, out); }
  Error Set(Entry& e, Value v) const;
  bool Delete(Entry& e, Value* removed = nullptr) const { return f_ != nullptr && f_->Delete(e, removed); }
  std::string String() const { return f_ == nullptr ? std::string() : f_->String(); }
  const PathField* selector() const { return f_.get(); }

  Error UnmarshalText(std::string_view text);
  Error UnmarshalJSON(std::string_view json);
  Error UnmarshalYAML(std::string_view yaml);
  std::string MarshalText() const { return String(); }
  bool IsZero() const { return IsEmpty(); }

  friend bool operator==(const Field& a, const Field& b) { return a.String() == b.String(); }

 private:
  std::shared_ptr<const PathField> f_;
};

// A Field that also accepts the bare roots "attributes" and "resource".
class RootableField {
 public:
  RootableField() = default;
  explicit RootableField(Field f) : field(std::move(f)) {}
  Error UnmarshalText(std::string_view text);
  Error UnmarshalJSON(std::string_view json);
  Error UnmarshalYAML(std::string_view yaml);
  std::string MarshalText() const { return field.String(); }
  bool IsZero() const { return field.IsEmpty(); }
  std::string String() const { return field.String(); }

  Field field;
};

Field NewBodyField(std::vector<std::string> keys = {});
Field NewAttributeField(std::vector<std::string> keys = {});
Field NewResourceField(std::vector<std::string> keys = {});
// Parses a field text ("splitting field: ...", "unrecognized prefix", "attributes cannot be
// referenced without subfield", "resource cannot be referenced without subfield").
Result<Field> NewField(std::string_view text);
Result<Field> NewRootableField(std::string_view text);

}  // namespace kes::tramlet::entry
