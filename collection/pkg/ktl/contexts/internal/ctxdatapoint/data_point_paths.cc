/*
 * Gives the paths of a data point getters and setters that work on whichever of the four point
 * kinds is held, or on none. A field is a small struct; GetField and SetField visit the held
 * variant and pick, at compile time, the struct's overload for that kind. RowOf wraps the two as
 * function pointers, kPaths lists the rows, and PointPaths hands the table out. Reading a field
 * the point lacks gives no value, while writing it fails with the field's Mismatch. The remaining
 * functions name, encode and inspect the held point.
 */
#include "collection/pkg/ktl/contexts/internal/ctxdatapoint/data_point_paths.h"

#include <memory>
#include <type_traits>
#include <utility>

#include "collection/pkg/ktl/contexts/internal/logging/logging.h"

namespace kes::ctxdatapoint {

namespace {

using pmetric::ExponentialHistogramDataPoint;
using pmetric::HistogramDataPoint;
using pmetric::NumberDataPoint;
using pmetric::SummaryDataPoint;

// The held point as a value (no value for none): what a kind check of ExpectType is given.
Value PointValue(const DataPoint& dp) {
  return std::visit(
      [](const auto& p) -> Value {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          return Value();
        } else {
          return ctxutil::NewObject(p);
        }
      },
      dp);
}

// How a write on a point of the wrong kind fails. Paths that several kinds have:
// "unsupported data point type: <held type>".
struct SharedField {
  static Error Mismatch(const DataPoint& dp) { return UnsupportedPointError(dp); }
};
// Paths of one kind P: as ExpectType<P> given the held point ("expects <P> but got <held type>",
// "setting a value to nil is not supported" without a point).
template <class P>
struct FieldOf {
  // Calling error() is valid because SetField comes here only when the held point is not a P, so
  // ExpectType has failed.
  static Error Mismatch(const DataPoint& dp) { return ctxutil::ExpectType<P>(PointValue(dp)).error(); }
};

// A field is a struct with Get(point) and Set(point, ...) overloads that exist only for the kinds
// of points that have the field (the trailing decltype removes them for the others), and Mismatch.
// A field with `Accepts` takes a value of exactly that type, tested before the kind of point; one
// without it tests the kind first and hands the value to its Set, which checks it.

using ctxmetric::TimestampOf;
using ctxmetric::TimeValue;

// The nanoseconds are unsigned in the point and signed in the language; the casts keep the bits,
// so a write of -1 stores 18446744073709551615 and reads back as -1.
struct StartTimeUnixNano : SharedField {
  using Accepts = int64_t;
  static auto Get(const auto& p) -> decltype(p.StartTimestamp(), Value()) {
    return Value::Int(static_cast<int64_t>(p.StartTimestamp().AsUint64()));
  }
  static auto Set(const auto& p, int64_t v) -> decltype(p.SetStartTimestamp({})) {
    p.SetStartTimestamp(pcommon::Timestamp(static_cast<uint64_t>(v)));
  }
};
struct TimeUnixNano : SharedField {
  using Accepts = int64_t;
  static auto Get(const auto& p) -> decltype(p.Timestamp(), Value()) {
    return Value::Int(static_cast<int64_t>(p.Timestamp().AsUint64()));
  }
  static auto Set(const auto& p, int64_t v) -> decltype(p.SetTimestamp({})) {
    p.SetTimestamp(pcommon::Timestamp(static_cast<uint64_t>(v)));
  }
};
// Works on the same stored timestamp as StartTimeUnixNano, so a write through either path shows in
// the other.
struct StartTime : SharedField {
  using Accepts = ktlcommon::Time;
  static auto Get(const auto& p) -> decltype(p.StartTimestamp(), Value()) { return TimeValue(p.StartTimestamp()); }
  static auto Set(const auto& p, const ktlcommon::Time& t) -> decltype(p.SetStartTimestamp({})) {
    p.SetStartTimestamp(TimestampOf(t));
  }
};
struct Time : SharedField {
  using Accepts = ktlcommon::Time;
  static auto Get(const auto& p) -> decltype(p.Timestamp(), Value()) { return TimeValue(p.Timestamp()); }
  static auto Set(const auto& p, const ktlcommon::Time& t) -> decltype(p.SetTimestamp({})) {
    p.SetTimestamp(TimestampOf(t));
  }
};
struct Flags : SharedField {
  using Accepts = int64_t;
  static auto Get(const auto& p) -> decltype(p.Flags(), Value()) {
    // Widened from unsigned 32 bits, so the result is never negative: all bits set reads as
    // 4294967295.
    return Value::Int(static_cast<uint32_t>(p.Flags()));
  }
  static auto Set(const auto& p, int64_t v) -> decltype(p.SetFlags({})) {
    // Only the low 32 bits are kept: 4294967297 is stored as 1.
    p.SetFlags(pmetric::DataPointFlags(static_cast<uint32_t>(v)));
  }
};
struct Count : SharedField {
  using Accepts = int64_t;
  // The 64 bits are passed on unchanged, so a count of 2^63 or more reads as a negative number.
  static auto Get(const auto& p) -> decltype(p.Count(), Value()) { return Value::Int(static_cast<int64_t>(p.Count())); }
  static auto Set(const auto& p, int64_t v) -> decltype(p.SetCount(0)) { p.SetCount(static_cast<uint64_t>(v)); }
};
// The stored sum, present or not; a write marks it present where the point keeps that mark.
struct Sum : SharedField {
  using Accepts = double;
  static auto Get(const auto& p) -> decltype(p.Sum(), Value()) { return Value::Float(p.Sum()); }
  static auto Set(const auto& p, double v) -> decltype(p.SetSum(0)) { p.SetSum(v); }
};
struct Exemplars : SharedField {
  static auto Get(const auto& p) -> decltype(p.Exemplars(), Value()) { return ctxutil::NewObject(p.Exemplars()); }
  // Returns Error rather than void because the value's type is checked inside SetPSliceValue;
  // SetField passes that error on.
  static auto Set(const auto& p, const Value& v) -> decltype(p.Exemplars(), Error()) {
    return ctxutil::SetPSliceValue(p.Exemplars(), &pmetric::NewExemplarSlice, v);
  }
};

struct ValueDouble : FieldOf<NumberDataPoint> {
  using Accepts = double;
  static Value Get(const NumberDataPoint& p) { return Value::Float(p.DoubleValue()); }
  static void Set(const NumberDataPoint& p, double v) { p.SetDoubleValue(v); }
};
struct ValueInt : FieldOf<NumberDataPoint> {
  using Accepts = int64_t;
  static Value Get(const NumberDataPoint& p) { return Value::Int(p.IntValue()); }
  static void Set(const NumberDataPoint& p, int64_t v) { p.SetIntValue(v); }
};

// Bucket counts are read as a copy.
Value CountsCopy(pcommon::UInt64Slice s) {
  // The counts are unsigned but travel in the signed ints list; elem set to kUint64 records how
  // the bits are meant. A count of 2^64 - 1 is held there as -1.
  auto l = std::make_shared<ktlcommon::TypedList>();
  l->elem = ktlcommon::ElemKind::kUint64;
  l->ints.reserve(static_cast<size_t>(s.Len()));
  for (int64_t i = 0; i < s.Len(); ++i) l->ints.push_back(static_cast<int64_t>(s.At(i)));
  return Value::Typed(std::move(l));
}

struct BucketCounts : FieldOf<HistogramDataPoint> {
  static Value Get(const HistogramDataPoint& p) { return CountsCopy(p.BucketCounts()); }
  static Error Set(const HistogramDataPoint& p, const Value& v) {
    return ctxutil::SetCommonIntSliceValues(p.BucketCounts(), v);
  }
};
struct ExplicitBounds : FieldOf<HistogramDataPoint> {
  static Value Get(const HistogramDataPoint& p) {
    auto l = std::make_shared<ktlcommon::TypedList>();
    l->elem = ktlcommon::ElemKind::kFloat64;
    // The bounds land in a list of their own, so later writes to the point do not show in a value
    // already read.
    l->floats = p.ExplicitBounds().AsRaw();
    return Value::Typed(std::move(l));
  }
  static Error Set(const HistogramDataPoint& p, const Value& v) {
    return ctxutil::SetCommonTypedSliceValues(p.ExplicitBounds(), v);
  }
};

struct Scale : FieldOf<ExponentialHistogramDataPoint> {
  using Accepts = int64_t;
  static Value Get(const ExponentialHistogramDataPoint& p) { return Value::Int(p.Scale()); }
  static void Set(const ExponentialHistogramDataPoint& p, int64_t v) {
    // Narrowing by way of uint32_t keeps the low 32 bits: 4294967295 becomes -1 and 2147483648
    // becomes -2147483648.
    p.SetScale(static_cast<int32_t>(static_cast<uint32_t>(v)));
  }
};
struct ZeroCount : FieldOf<ExponentialHistogramDataPoint> {
  using Accepts = int64_t;
  static Value Get(const ExponentialHistogramDataPoint& p) { return Value::Int(static_cast<int64_t>(p.ZeroCount())); }
  static void Set(const ExponentialHistogramDataPoint& p, int64_t v) { p.SetZeroCount(static_cast<uint64_t>(v)); }
};

// One bucket range of an exponential histogram point: Side is Positive or Negative.
using BucketsOf = pmetric::ExponentialHistogramDataPointBuckets (ExponentialHistogramDataPoint::*)() const;

// Side is a template argument, so each range gets its own functions, which need no state and fit
// the plain function pointers of a row.
template <BucketsOf Side>
struct Buckets : FieldOf<ExponentialHistogramDataPoint> {
  using Accepts = pmetric::ExponentialHistogramDataPointBuckets;
  static Value Get(const ExponentialHistogramDataPoint& p) { return ctxutil::NewObject((p.*Side)()); }
  static void Set(const ExponentialHistogramDataPoint& p, const pmetric::ExponentialHistogramDataPointBuckets& b) {
    b.CopyTo((p.*Side)());
  }
};
template <BucketsOf Side>
struct BucketsOffset : FieldOf<ExponentialHistogramDataPoint> {
  using Accepts = int64_t;
  static Value Get(const ExponentialHistogramDataPoint& p) { return Value::Int((p.*Side)().Offset()); }
  // Wraps like Scale: the low 32 bits are kept, so 4294967294 is stored as -2.
  static void Set(const ExponentialHistogramDataPoint& p, int64_t v) {
    (p.*Side)().SetOffset(static_cast<int32_t>(static_cast<uint32_t>(v)));
  }
};
template <BucketsOf Side>
struct BucketsCounts : FieldOf<ExponentialHistogramDataPoint> {
  static Value Get(const ExponentialHistogramDataPoint& p) { return CountsCopy((p.*Side)().BucketCounts()); }
  static Error Set(const ExponentialHistogramDataPoint& p, const Value& v) {
    return ctxutil::SetCommonIntSliceValues((p.*Side)().BucketCounts(), v);
  }
};
constexpr BucketsOf kPositive = &ExponentialHistogramDataPoint::Positive;
constexpr BucketsOf kNegative = &ExponentialHistogramDataPoint::Negative;

struct QuantileValues : FieldOf<SummaryDataPoint> {
  static Value Get(const SummaryDataPoint& p) { return ctxutil::NewObject(p.QuantileValues()); }
  static Error Set(const SummaryDataPoint& p, const Value& v) {
    return ctxutil::SetPSliceValue(p.QuantileValues(), &pmetric::NewSummaryDataPointValueAtQuantileSlice, v);
  }
};

template <class F>
Value GetField(const DataPoint& dp) {
  return std::visit(
      [](const auto& p) -> Value {
        // True only for kinds with a matching Get; for the others, and for no point, the read
        // yields no value and no error.
        if constexpr (requires { F::Get(p); }) {
          return F::Get(p);
        } else {
          return Value();
        }
      },
      dp);
}

template <class F>
Error SetField(const DataPoint& dp, const Value& v) {
  if constexpr (requires { typename F::Accepts; }) {
    // The value is checked before the point, so a string written to scale on a summary point
    // reports the wrong value type, not the wrong point kind.
    auto t = ctxutil::ExpectType<typename F::Accepts>(v);
    if (!t.ok()) return t.error();
    return std::visit(
        [&](const auto& p) -> Error {
          // The test is made per kind at compile time. Set returns void for these fields, so
          // success is the empty Error built here.
          if constexpr (requires { F::Set(p, *t); }) {
            F::Set(p, *t);
            return Error();
          } else {
            return F::Mismatch(dp);
          }
        },
        dp);
  } else {
    return std::visit(
        [&](const auto& p) -> Error {
          // Here the kind of point comes first: a bad value for bucket_counts on a summary point
          // reports the point, since Set is never reached.
          if constexpr (requires { F::Set(p, v); }) {
            return F::Set(p, v);
          } else {
            return F::Mismatch(dp);
          }
        },
        dp);
  }
}

using Row = ctxmetric::AccessorRow<const DataPoint&>;

// Naming GetField<F> and SetField<F> here makes both functions exist for F, and constexpr lets the
// whole table be built at compile time.
template <class F>
constexpr Row RowOf(std::string_view name, std::string_view sub = {},
                    ctxmetric::Replaces replaces = ctxmetric::Replaces::kNothing) {
  return Row{name, sub, {&GetField<F>, &SetField<F>}, replaces};
}

// The exemplars row is the only one marked as replacing elements, because its write can drop an
// exemplar that a record still holds; a new row whose write does the same needs the mark too. Rows
// with a second name, such as positive with offset, address one part of a bucket range.
constexpr Row kPaths[] = {
    RowOf<StartTimeUnixNano>("start_time_unix_nano"),
    RowOf<TimeUnixNano>("time_unix_nano"),
    RowOf<StartTime>("start_time"),
    RowOf<Time>("time"),
    RowOf<ValueDouble>("value_double"),
    RowOf<ValueInt>("value_int"),
    RowOf<Exemplars>("exemplars", {}, ctxmetric::Replaces::kExemplars),
    RowOf<Flags>("flags"),
    RowOf<Count>("count"),
    RowOf<Sum>("sum"),
    RowOf<BucketCounts>("bucket_counts"),
    RowOf<ExplicitBounds>("explicit_bounds"),
    RowOf<Scale>("scale"),
    RowOf<ZeroCount>("zero_count"),
    RowOf<Buckets<kPositive>>("positive"),
    RowOf<BucketsOffset<kPositive>>("positive", "offset"),
    RowOf<BucketsCounts<kPositive>>("positive", "bucket_counts"),
    RowOf<Buckets<kNegative>>("negative"),
    RowOf<BucketsOffset<kNegative>>("negative", "offset"),
    RowOf<BucketsCounts<kNegative>>("negative", "bucket_counts"),
    RowOf<QuantileValues>("quantile_values"),
};

}  // namespace

std::string_view PointTypeName(const DataPoint& dp) {
  return std::visit(
      [](const auto& p) -> std::string_view {
        using P = std::decay_t<decltype(p)>;
        // The variant may hold no point, and monostate has no type name to look up, so a fixed
        // text stands in for it in messages.
        if constexpr (std::is_same_v<P, std::monostate>) {
          return "<nil>";
        } else {
          return ctxutil::TypeNameOf<P>();
        }
      },
      dp);
}

Error PointMarshaler::MarshalLogObject(log::ObjectEncoder& enc) const {
  return std::visit(
      [&](const auto& p) -> Error {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          return Error();
        } else {
          return ktl::logging::Record<std::decay_t<decltype(p)>>(p).MarshalLogObject(enc);
        }
      },
      dp_);
}

bool PointMarshaler::IsGone() const {
  return std::visit(
      [](const auto& p) {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          // No point at all is not a lost one: it is still written, as an empty object.
          return false;
        } else {
          return p.orig() == nullptr;
        }
      },
      dp_);
}

Error UnsupportedPointError(const DataPoint& dp) {
  return NewError("unsupported data point type: " + std::string(PointTypeName(dp)));
}

std::optional<pcommon::Map> AttributesOf(const DataPoint& dp) {
  return std::visit(
      [](const auto& p) -> std::optional<pcommon::Map> {
        // Testing for the method instead of naming kinds covers each kind that has attributes;
        // nullopt means there is no map, which differs from an empty one.
        if constexpr (requires { p.Attributes(); }) {
          return p.Attributes();
        } else {
          return std::nullopt;
        }
      },
      dp);
}

// The span views a constexpr table with static storage, so callers may keep it.
std::span<const ctxmetric::AccessorRow<const DataPoint&>> PointPaths() { return kPaths; }

Result<int64_t> ParseEnum(const std::string* symbol) {
  // The lookup gets the flag symbols together with the metric symbols, so names from either table
  // are accepted.
  return ctxmetric::LookupSymbol({kFlagSymbols, ctxmetric::kMetricSymbols}, symbol);
}

}  // namespace kes::ctxdatapoint
