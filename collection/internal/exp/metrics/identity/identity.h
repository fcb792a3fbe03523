// Value identities of a resource, an instrumentation scope, a metric and a data-point stream.
// Each level carries the level above it; attribute maps are replaced by their content hash, so
// two identities are equal exactly when they denote the same thing wherever it sits in a batch.
// Equality is exact; the 64-bit FNV-1a hash and the printed forms ("stream/<hex>") serve routing
// and display only, since different identities may share them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "collection/pkg/pdatautil/hash.h"
#include "core/pdata/pcommon/generated_wrappers.h"
#include "core/pdata/pmetric/enums.h"
#include "core/pdata/pmetric/generated_wrappers.h"

namespace kes::exp::metrics::identity {

using AttrsHash = pdatautil::Hash;

// A running 64-bit FNV-1a hash; a copy continues independently.
class Hasher {
 public:
  void Write(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) WriteByte(b);
  }
  void Write(std::string_view s) {
    for (char c : s) WriteByte(static_cast<uint8_t>(c));
  }
  void WriteByte(uint8_t b) { state_ = (state_ ^ b) * 0x100000001b3ULL; }
  uint64_t Sum64() const { return state_; }

 private:
  uint64_t state_ = 0xcbf29ce484222325ULL;
};

class Resource {
 public:
  Resource() = default;
  explicit Resource(const AttrsHash& attrs) : attrs_(attrs) {}

  const AttrsHash& Attrs() const { return attrs_; }
  Hasher Hash() const;
  // "resource/<hex of the hash>".
  std::string String() const;

  friend bool operator==(const Resource&, const Resource&) = default;

 private:
  AttrsHash attrs_{};
};

class Scope {
 public:
  Scope() = default;
  Scope(identity::Resource resource, std::string name, std::string version, const AttrsHash& attrs)
      : resource_(resource), name_(std::move(name)), version_(std::move(version)), attrs_(attrs) {}

  const identity::Resource& Resource() const { return resource_; }
  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }
  const AttrsHash& Attrs() const { return attrs_; }
  Hasher Hash() const;
  // "scope/<hex of the hash>".
  std::string String() const;

  friend bool operator==(const Scope&, const Scope&) = default;

 private:
  identity::Resource resource_;
  std::string name_;
  std::string version_;
  AttrsHash attrs_{};
};

class Metric {
 public:
  Metric() = default;
  Metric(identity::Scope scope, std::string name, std::string unit, pmetric::MetricType ty, bool monotonic,
         pmetric::AggregationTemporality temporality)
      : scope_(std::move(scope)),
        name_(std::move(name)),
        unit_(std::move(unit)),
        ty_(ty),
        monotonic_(monotonic),
        temporality_(temporality) {}

  const identity::Scope& Scope() const { return scope_; }
  const identity::Resource& Resource() const { return scope_.Resource(); }
  const std::string& Name() const { return name_; }
  const std::string& Unit() const { return unit_; }
  pmetric::MetricType Type() const { return ty_; }
  bool Monotonic() const { return monotonic_; }
  pmetric::AggregationTemporality Temporality() const { return temporality_; }
  Hasher Hash() const;
  // "metric/<hex of the hash>".
  std::string String() const;

  friend bool operator==(const Metric&, const Metric&) = default;

 private:
  identity::Scope scope_;
  std::string name_;
  std::string unit_;
  pmetric::MetricType ty_ = pmetric::MetricTypeEmpty;
  bool monotonic_ = false;
  pmetric::AggregationTemporality temporality_ = pmetric::AggregationTemporalityUnspecified;
};

class Stream {
 public:
  Stream() = default;
  Stream(identity::Metric metric, const AttrsHash& attrs) : metric_(std::move(metric)), attrs_(attrs) {}

  const identity::Metric& Metric() const { return metric_; }
  const AttrsHash& Attrs() const { return attrs_; }
  Hasher Hash() const;
  // "stream/<hex of the hash>".
  std::string String() const;

  friend bool operator==(const Stream&, const Stream&) = default;

 private:
  identity::Metric metric_;
  AttrsHash attrs_{};
};

Resource OfResource(pcommon::Resource r);
Scope OfScope(const Resource& resource, pcommon::InstrumentationScope scope);
// Sums carry their monotonic flag and temporality, histograms of both kinds are monotonic with
// their temporality, every other kind is non-monotonic with temporality 0.
Metric OfMetric(const Scope& scope, pmetric::Metric m);
Metric OfResourceMetric(pcommon::Resource r, pcommon::InstrumentationScope scope, pmetric::Metric m);

// Anything that offers its attributes: the data points of every kind.
template <class Point>
concept HasAttributes = requires(const Point& p) {
  { p.Attributes() } -> std::convertible_to<pcommon::Map>;
};

template <HasAttributes Point>
Stream OfStream(const Metric& metric, const Point& point) {
  return Stream(metric, pdatautil::MapHash(point.Attributes()));
}

}  // namespace kes::exp::metrics::identity

// Hash-map keys: the FNV-1a sum (exact equality still decides).
template <>
struct std::hash<kes::exp::metrics::identity::Resource> {
  size_t operator()(const kes::exp::metrics::identity::Resource& v) const { return v.Hash().Sum64(); }
};
template <>
struct std::hash<kes::exp::metrics::identity::Scope> {
  size_t operator()(const kes::exp::metrics::identity::Scope& v) const { return v.Hash().Sum64(); }
};
template <>
struct std::hash<kes::exp::metrics::identity::Metric> {
  size_t operator()(const kes::exp::metrics::identity::Metric& v) const { return v.Hash().Sum64(); }
};
template <>
struct std::hash<kes::exp::metrics::identity::Stream> {
  size_t operator()(const kes::exp::metrics::identity::Stream& v) const { return v.Hash().Sum64(); }
};
