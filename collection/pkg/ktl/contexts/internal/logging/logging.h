// Structured-log views of telemetry records: each encoder views one data-model record or list
// (made from the data-model wrapper of the same name by conversion, copying nothing) and writes its
// fields into a log object or array, nesting the encoders of its children depth-first. The
// transform contexts use them for their debug entries.
//
// Forms: identifiers as lower-case hex of every byte (also when all zero), times as unsigned
// nanoseconds as stored, span kinds, status codes, temporalities and metric types by their names
// (empty text outside the table). Entries come in a fixed order per record (see logging.cc).
//
// Errors: the encoders fail on nothing of their own; every encoder joins the errors that the
// logger returns for its nested objects and arrays, in the order it added them, and writes every
// later entry anyway.
//
// Depth: attribute maps and lists nested deeper than kMaxDepth levels are not followed; the value
// at the cut is written as the text kDepthMarker.
//
// Every encoder answers ktl::PDataView::IsGone (it views no record), so a debug entry writes a
// view that a statement emptied as "<deleted>". Encoders only read; use them on the thread that
// holds the telemetry and drop them after the call.
#pragma once

#include <cstdint>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/debug_encoding.h"
#include "core/base/error.h"
#include "core/log/field.h"
#include "core/pdata/pcommon/generated_wrappers.h"
#include "core/pdata/pcommon/value.h"
#include "core/pdata/pmetric/generated_wrappers.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ktl::logging {

// Levels of nested attribute maps and lists written (the data model's decoders refuse deeper ones).
inline constexpr int kMaxDepth = 128;
// Written in place of a map or list value below kMaxDepth levels.
inline constexpr std::string_view kDepthMarker = "<max depth exceeded>";

// Collects the errors of nested additions in order; Take joins them ("\n"), success when none.
class JoinedErrors {
 public:
  void Add(Error err) {
    if (err) errs_.push_back(std::move(err));
  }
  Error Take() { return Join(errs_); }

 private:
  std::vector<Error> errs_;
};

// An attribute map as an object: one entry per map entry, in stored order; empty values are left
// out. depth is the nesting level of this map (1 for a record's own attributes).
class Map final : public log::ObjectMarshaler, public PDataView {
 public:
  Map(pcommon::Map m, int depth = 1) : m_(m), depth_(depth) {}  // NOLINT: converts by design
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;
  bool IsGone() const override { return m_.orig() == nullptr; }

 private:
  pcommon::Map m_;
  int depth_;
};

// A list of attribute values as an array: one element per value, in order; empty values are left
// out.
class Slice final : public log::ArrayMarshaler, public PDataView {
 public:
  Slice(pcommon::Slice s, int depth = 1) : s_(s), depth_(depth) {}  // NOLINT: converts by design
  Error MarshalLogArray(log::ArrayEncoder& enc) const override;
  bool IsGone() const override { return s_.orig() == nullptr; }

 private:
  pcommon::Slice s_;
  int depth_;
};

// The object encoder of one record kind W; MarshalLogObject is defined per kind below.
template <class W>
class Record final : public log::ObjectMarshaler, public PDataView {
 public:
  Record(W w) : w_(w) {}  // NOLINT: converts by design
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;
  bool IsGone() const override { return w_.orig() == nullptr; }

 private:
  W w_;
};

using Resource = Record<pcommon::Resource>;
using InstrumentationScope = Record<pcommon::InstrumentationScope>;
using Span = Record<ptrace::Span>;
using SpanEvent = Record<ptrace::SpanEvent>;
using SpanLink = Record<ptrace::SpanLink>;
using Metric = Record<pmetric::Metric>;
using NumberDataPoint = Record<pmetric::NumberDataPoint>;
using HistogramDataPoint = Record<pmetric::HistogramDataPoint>;
using ExponentialHistogramDataPoint = Record<pmetric::ExponentialHistogramDataPoint>;
using ExponentialHistogramDataPointBuckets = Record<pmetric::ExponentialHistogramDataPointBuckets>;
using SummaryDataPoint = Record<pmetric::SummaryDataPoint>;
using SummaryDataPointValueAtQuantile = Record<pmetric::SummaryDataPointValueAtQuantile>;
using Exemplar = Record<pmetric::Exemplar>;

template <>
Error Resource::MarshalLogObject(log::ObjectEncoder& enc) const;
template <>
Error InstrumentationScope::MarshalLogObject(log::ObjectEncoder& enc) const;
template <>
Error Span::MarshalLogObject(log::ObjectEncoder& enc) const;
template <>
Error SpanEvent::MarshalLogObject(log::ObjectEncoder& enc) const;
template <>
Error SpanLink::MarshalLogObject(log::ObjectEncoder& enc) const;
template <>
Error Metric::MarshalLogObject(log::ObjectEncoder& enc) const;
template <>
Error NumberDataPoint::MarshalLogObject(log::ObjectEncoder& enc) const;
template <>
Error HistogramDataPoint::MarshalLogObject(log::ObjectEncoder& enc) const;
template <>
Error ExponentialHistogramDataPoint::MarshalLogObject(log::ObjectEncoder& enc) const;
template <>
Error ExponentialHistogramDataPointBuckets::MarshalLogObject(log::ObjectEncoder& enc) const;
template <>
Error SummaryDataPoint::MarshalLogObject(log::ObjectEncoder& enc) const;
template <>
Error SummaryDataPointValueAtQuantile::MarshalLogObject(log::ObjectEncoder& enc) const;
template <>
Error Exemplar::MarshalLogObject(log::ObjectEncoder& enc) const;

// A list of records as an array of objects, each written by Elem, in list order; joins their errors.
template <class L, class Elem>
class RecordSlice final : public log::ArrayMarshaler, public PDataView {
 public:
  RecordSlice(L l) : l_(l) {}  // NOLINT: converts by design
  Error MarshalLogArray(log::ArrayEncoder& enc) const override {
    JoinedErrors errs;
    for (int64_t i = 0, n = l_.Len(); i < n; ++i) errs.Add(enc.AppendObject(Elem(l_.At(i))));
    return errs.Take();
  }
  bool IsGone() const override { return l_.orig() == nullptr; }

 private:
  L l_;
};

using SpanEventSlice = RecordSlice<ptrace::SpanEventSlice, SpanEvent>;
using SpanLinkSlice = RecordSlice<ptrace::SpanLinkSlice, SpanLink>;
using NumberDataPointSlice = RecordSlice<pmetric::NumberDataPointSlice, NumberDataPoint>;
using HistogramDataPointSlice = RecordSlice<pmetric::HistogramDataPointSlice, HistogramDataPoint>;
using ExponentialHistogramDataPointSlice =
    RecordSlice<pmetric::ExponentialHistogramDataPointSlice, ExponentialHistogramDataPoint>;
using SummaryDataPointSlice = RecordSlice<pmetric::SummaryDataPointSlice, SummaryDataPoint>;
using SummaryDataPointValueAtQuantileSlice =
    RecordSlice<pmetric::SummaryDataPointValueAtQuantileSlice, SummaryDataPointValueAtQuantile>;
using ExemplarSlice = RecordSlice<pmetric::ExemplarSlice, Exemplar>;

// A list of numbers as an array of unsigned 64-bit integers or 64-bit floats, in list order.
template <class L>
class NumberSlice final : public log::ArrayMarshaler, public PDataView {
 public:
  NumberSlice(L l) : l_(l) {}  // NOLINT: converts by design
  Error MarshalLogArray(log::ArrayEncoder& enc) const override {
    for (auto v : *l_.orig()) {
      if constexpr (std::is_floating_point_v<decltype(v)>) {
        enc.AppendFloat64(v);
      } else {
        enc.AppendUint64(v);
      }
    }
    return Error();
  }
  bool IsGone() const override { return l_.orig() == nullptr; }

 private:
  L l_;
};

using UInt64Slice = NumberSlice<pcommon::UInt64Slice>;
using Float64Slice = NumberSlice<pcommon::Float64Slice>;

}  // namespace kes::ktl::logging
