// Conf: the in-memory form of configuration, a tree of maps with text keys addressed by paths
// whose segments are joined by "::" (service::pipelines::traces::receivers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/confmap/value.h"

namespace kes::featuregate {
class Gate;
}

namespace kes::confmap {

// The path delimiter.
inline constexpr std::string_view kKeyDelimiter = "::";

struct UnmarshalOption;
struct MarshalOption;

// OpaqueUnredacted: text types with a text form of their own are written as their underlying text.
struct MarshalOptions {
  bool OpaqueUnredacted = false;
};

// The feature gate "confmap.enableMergeAppendOption" (alpha): while on, Merge combines the
// service's extension list and every receiver and exporter list under "service" instead of
// replacing them. Registered in the global registry on first call; the collector calls this at
// start-up, before the command line's gate settings are applied.
const featuregate::Gate& EnableMergeAppendOption();

// Every operation that hands a value out hands out a copy, and every operation that takes a map in
// copies it: callers never share structure with the tree. Not safe for concurrent writes.
class Conf {
 public:
  // An empty tree (not null).
  Conf() = default;
  static Conf New() { return Conf(); }
  // A tree loaded from a map: top-level keys holding "::" are split into nested levels (keys
  // below the top level are not split). A null value gives an empty tree that stands for an absent
  // section (IsNil). Any other value that is not a map is a programming error.
  static Conf NewFromStringMap(const Value& map);
  static Conf NewFromStringMap(Map map);
  // An empty tree standing for an absent or null section.
  static Conf Nil();

  // The value at path (the whole tree as a map for the empty path), with every expanded value
  // replaced by its typed value. Null when the path is absent.
  Value Get(std::string_view path) const;
  // As Get, but expanded values are returned as they are (for the resolver).
  Value UnsanitizedGet(std::string_view path) const;
  // Whether path is a leaf path or a prefix of one. A leaf holding null counts as set.
  bool IsSet(std::string_view path) const;
  // The sub-tree at path: a null tree for an absent or null value, or for an expanded value
  // holding null; a tree of the map for a map (or an expanded map); an error otherwise.
  Result<Conf> Sub(std::string_view path) const;
  // Merges other into this tree, other's values winning (merge-append while the gate is on).
  Error Merge(const Conf& other);
  // Removes path (a leaf or a sub-tree), then every map the removal left empty. Returns whether the
  // path was set. The empty path empties the whole tree.
  bool Delete(std::string_view path);
  // Every leaf path, in ascending byte order. Leaves are scalars, null, lists and empty maps.
  std::vector<std::string> AllKeys() const;
  // The nested map (expanded values replaced by their typed values), or null for a null tree.
  Value ToStringMap() const;
  // As ToStringMap, but expanded values are kept. This is what Unmarshal decodes.
  Value ToStringMapWithExpand() const;

  // Decodes the tree into target (core/confmap/decode.h).
  template <class T, class... Opts>
  Error Unmarshal(T& target, Opts&&... opts);
  // Encodes v and merges the result into this tree (core/confmap/encode.h), with this tree's
  // encoder options and then opts.
  template <class T, class... Opts>
  Error Marshal(const T& v, Opts&&... opts);
  // The options of the encoding that handed this tree to a type's own Marshal, so that what the
  // type encodes inside it is encoded alike (print-config's unredacted mode reaches every level).
  const MarshalOptions& EncoderOptions() const { return encoder_options_; }
  void SetEncoderOptions(const MarshalOptions& o) { encoder_options_ = o; }

  bool IsNil() const { return is_nil_; }
  // Set on trees that decoding hands to a type's own Unmarshal: decoding such a tree into that
  // very value then does not call the value's Unmarshal again.
  bool SkipTopLevelUnmarshaler() const { return skip_top_level_unmarshaler_; }
  void SetSkipTopLevelUnmarshaler(bool skip) { skip_top_level_unmarshaler_ = skip; }

  // The raw nested map, for package-internal use (expanded values kept).
  const Map& raw() const { return root_; }

 private:
  void MergeMap(Map incoming);

  Map root_;
  MarshalOptions encoder_options_;
  bool skip_top_level_unmarshaler_ = false;
  bool is_nil_ = false;
};

// Splits a path at every "::".
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace kes::confmap
