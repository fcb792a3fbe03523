/*
 * Builds the edited list apart from the target and hands it to the target's setter as the last
 * step, so an error in reading, converting or bounds checking returns before anything is written.
 * Appending first turns whatever the target holds into a list, then adds the new values behind it.
 * Deleting checks the requested range against the current length and copies the elements outside
 * it. Both read the target anew on each call and return an empty value on success.
 */
#include "collection/pkg/ktl/ktlfuncs/slice_editors.h"

#include <fmt/format.h>

#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "core/base/text.h"

namespace kes::ktl::ktlfuncs {

namespace {

using ktlcommon::ElemKind;

// Starts the new list out with the target's current value: nothing for nil, the elements of a
// list, or the one value. Data-model content is copied into out; plain values go through add (the
// plain-value conversion), like the appended ones. A data-model value holding a map or bytes is
// refused.
template <class Add>
Error StartList(const Value& current, pcommon::Slice out, Add&& add) {
  // Errors returned here stop the append at once. Those met inside add are not returned; the
  // caller's callback collects them, so an element that can't be converted doesn't stop the ones
  // after it.
  switch (current.kind()) {
    case Kind::kNil: return Error();
    case Kind::kPSlice: current.AsPSlice().CopyTo(out); return Error();
    case Kind::kPValue: {
      const pcommon::Value pv = current.AsPValue();
      switch (pv.Type()) {
        // Unlike nil, an empty data-model value counts as one element, an empty text: appending
        // "a" gives ["", "a"] here, but ["a"] for nil.
        case pcommon::ValueType::Empty: out.AppendEmpty().SetStr(""); return Error();
        case pcommon::ValueType::Slice: pv.Slice().CopyTo(out); return Error();
        case pcommon::ValueType::Map:
        case pcommon::ValueType::Bytes:
          return NewError("unsupported type of target field: " + text::Quote(pcommon::String(pv.Type())));
        default: pv.CopyTo(out.AppendEmpty()); return Error();
      }
    }
    case Kind::kList:
      // A null list pointer is taken as an empty list.
      if (current.AsList() != nullptr) {
        for (const Value& e : *current.AsList()) add(e);
      }
      return Error();
    case Kind::kTypedList: {
      // Lists of texts, 64-bit integers, doubles and bools give their elements; any other typed
      // list is one value (which the conversion refuses).
      const Value elements = ktlcommon::NormalizeValue(current);
      if (elements.kind() != Kind::kList) {
        add(current);
        return Error();
      }
      for (const Value& e : *elements.AsList()) add(e);
      return Error();
    }
    default: add(current); return Error();
  }
}

// Takes ownership of the list and moves it into the value passed to the setter, so the caller must
// not use it afterwards.
Error Write(const dyn::Setter& target, const Context& ctx, TCtx t, pcommon::OwnedSlice list) {
  return target.Set(ctx, t, Value::OwnedPSlice(std::move(list)));
}

}  // namespace

// The result keeps a fixed order: the target's elements, then value, then values. A target of "a"
// with value "b" and values ["c", "d"] gives ["a", "b", "c", "d"].
dyn::FactoryPtr NewAppendFactory() {
  return NewStandardFactory(
      "append",
      {Param{"Target", ParamKind::kGetSetter}, Param{"Value", ParamKind::kGetter, true},
       Param{"Values", ParamKind::kGetterList, true}},
      "AppendFactory args must be of type *Appendrguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        // Checked while the function is being built, so a call with neither argument fails before
        // any evaluation.
        if (!args.Has(1) && !args.Has(2)) {
          return NewError("at least one of the optional arguments ('value' or 'values') must be provided");
        }
        // Null stands for an argument that was not given; the closure tests for it before reading.
        GetterPtr value = args.Has(1) ? args.Get<GetterPtr>(1) : nullptr;
        std::vector<GetterPtr> values = args.Has(2) ? args.Get<std::vector<GetterPtr>>(2) : std::vector<GetterPtr>{};
        return ExprFunc([target = args.Get<dyn::GetSetterPtr>(0), value = std::move(value),
                         values = std::move(values)](const Context& ctx, TCtx t) -> Result<Value> {
          auto current = target->Get(ctx, t);
          if (!current.ok()) return current.error();
          auto out = pcommon::NewSlice();
          // Conversion failures are reported once every value was read.
          std::vector<Error> failures;
          auto add = [&](const Value& v) {
            // The slot is appended before the conversion runs, so a failed value leaves its slot
            // behind. That does no harm, because a list with any failure is dropped before the
            // write.
            if (Error err = ktlcommon::FromRawValue(v, out.AppendEmpty())) failures.push_back(std::move(err));
          };
          // The view and the callback fill the same list, which keeps copied and converted
          // elements in order.
          if (Error err = StartList(*current, out.view(), add)) return err;
          if (value != nullptr) {
            auto v = value->Get(ctx, t);
            if (!v.ok()) return v.error();
            add(*v);
          }
          for (const auto& g : values) {
            auto v = g->Get(ctx, t);
            if (!v.ok()) return v.error();
            add(*v);
          }
          // With no failures recorded the joined error is empty and the write goes ahead;
          // otherwise the messages are reported together.
          if (Error err = Join(failures, "; ")) return err;
          if (Error err = Write(*target, ctx, t, std::move(out))) return err;
          return Value();
        });
      });
}

// The range is half-open: on [a, b, c, d], start 1 and end 3 leave [a, d], while start 1 alone
// removes only b.
dyn::FactoryPtr NewDeleteIndexFactory() {
  return NewStandardFactory(
      "delete_index",
      {Param{"Target", ParamKind::kPSliceGetSetter}, Param{"StartIndex", ParamKind::kIntGetter},
       Param{"EndIndex", ParamKind::kIntGetter, true}},
      "DeleteIndexFactory args must be of type *DeleteIndexArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        using IntGetterPtr = dyn::TypedGetterPtr<int64_t>;
        IntGetterPtr end_index = args.Has(2) ? args.Get<IntGetterPtr>(2) : nullptr;
        return ExprFunc([target = args.Get<std::shared_ptr<const dyn::PSliceGetSetter>>(0),
                         start_index = args.Get<IntGetterPtr>(1),
                         end_index = std::move(end_index)](const Context& ctx, TCtx t) -> Result<Value> {
          auto list = target->Get(ctx, t);
          if (!list.ok()) return list.error();
          auto start = start_index->Get(ctx, t);
          if (!start.ok()) return start.error();
          const pcommon::Slice src = list->Slice();
          const int64_t len = src.Len();
          // Without an end index one element goes (the largest start is out of bounds anyway).
          int64_t end = *start < INT64_MAX ? *start + 1 : *start;
          if (end_index != nullptr) {
            auto e = end_index->Get(ctx, t);
            if (!e.ok()) return e.error();
            end = *e;
          }
          // Must come before the bounds checks: on an empty list, start 0 with end 0 is accepted
          // here, whereas the next check would refuse it because 0 is not below the length.
          if (*start == 0 && end == len) {
            if (Error err = Write(*target, ctx, t, pcommon::NewSlice())) return err;
            return Value();
          }
          // Once this and the next two checks pass, 0 <= start <= end <= len holds, which the
          // capacity and the copy loop rely on. With length 3, start 1 and end 4 fail the last of
          // them.
          if (*start < 0 || *start >= len) {
            return NewError(fmt::format("startIndex {} out of bounds for slice of length {}", *start, len));
          }
          if (end < *start) return NewError(fmt::format("endIndex {} cannot be less than startIndex {}", end, *start));
          if (end > len) {
            return NewError(fmt::format("deletion range [{}:{}] out of bounds for slice of length {}", *start, end, len));
          }
          // An empty range removes nothing, but the value is still set back, so a failing setter
          // is reported here as well.
          if (end == *start) {
            if (Error err = target->Set(ctx, t, list->value)) return err;
            return Value();
          }
          // A new list without the range, so that a failing write leaves the target as it was.
          auto out = pcommon::NewSlice();
          // For length 5, start 1 and end 3, room is made for 5 - 2 = 3 elements.
          out.EnsureCapacity(len - (end - *start));
          for (int64_t i = 0; i < len; ++i) {
            if (i < *start || i >= end) src.At(i).CopyTo(out.AppendEmpty());
          }
          if (Error err = Write(*target, ctx, t, std::move(out))) return err;
          return Value();
        });
      });
}

std::vector<dyn::FactoryPtr> SliceConverters() { return {NewAppendFactory(), NewDeleteIndexFactory()}; }

}  // namespace kes::ktl::ktlfuncs
