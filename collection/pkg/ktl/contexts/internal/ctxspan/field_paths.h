// Path shapes of record fields that the span, span event and log paths share beside those of
// ctxutil (texts, counts, maps): signed 32-bit enumerations, timestamps as integers and as times,
// and identifiers as values and as hexadecimal text. Each builder takes a read and a write of the
// record over the transform context K; writes check their value before they change anything.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "collection/pkg/ktl/contexts/internal/ctxcommon/ctxcommon.h"
#include "collection/pkg/ktl/contexts/internal/ctxerror/ctxerror.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/path_builders.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/pcommon/ids.h"
#include "core/pdata/pcommon/timestamp.h"

namespace kes::ctxspan::fields {

using ktl::Value;

// A signed 32-bit field (kinds, codes, severities) read as an int64 with its sign; a written int64
// is stored as its low 32 bits, without a range check.
template <class K, class Read, class Write>
ktl::GetSetter<K> Int32Path(Read read, Write write) {
  return ktl::IntPath<K>(
      [read = std::move(read)](K& k) { return static_cast<int64_t>(static_cast<int32_t>(read(k))); },
      ctxutil::TypedSetter<int64_t, K>([write = std::move(write)](K& k, int64_t v) {
        write(k, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))));
      }));
}

// A timestamp as an int64 of nanoseconds since the Unix epoch: the stored 64 bits, so -5 written
// reads back as -5.
template <class K, class Read, class Write>
ktl::GetSetter<K> UnixNanoPath(Read read, Write write) {
  return ktl::IntPath<K>([read = std::move(read)](K& k) { return static_cast<int64_t>(read(k).AsUint64()); },
                         ctxutil::TypedSetter<int64_t, K>([write = std::move(write)](K& k, int64_t v) {
                           write(k, pcommon::Timestamp(static_cast<uint64_t>(v)));
                         }));
}

// A timestamp as a point in time in UTC.
template <class K, class Read, class Write>
ktl::GetSetter<K> TimePath(Read read, Write write) {
  return ktl::StandardGetSetter<K>{
      [read = std::move(read)](const Context&, K& k) -> Result<Value> {
        return Value::TimeOf(ktlcommon::Time{static_cast<int64_t>(read(k).AsUint64()), nullptr});
      },
      ctxutil::TypedSetter<ktlcommon::Time, K>([write = std::move(write)](K& k, ktlcommon::Time t) {
        write(k, pcommon::Timestamp(static_cast<uint64_t>(t.unix_nanos)));
      })};
}

// An identifier (pcommon::TraceID or SpanID) as a value of its own type.
template <class K, class ID, class Read, class Write>
ktl::GetSetter<K> IDPath(Read read, Write write) {
  return ktl::StandardGetSetter<K>{
      [read = std::move(read)](const Context&, K& k) -> Result<Value> { return ctxutil::NewObject<ID>(read(k)); },
      ctxutil::TypedSetter<ID, K>(std::move(write))};
}

// An identifier as lower-case hexadecimal text of every byte (an empty identifier reads as
// zeros); a written text is parsed first (ctxcommon::ParseTraceID / ParseSpanID) and a failure
// changes nothing.
template <class K, class ID, class Read, class Write>
ktl::GetSetter<K> IDTextPath(Read read, Write write) {
  return ktl::StandardGetSetter<K>{
      [read = std::move(read)](const Context&, K& k) -> Result<Value> { return Value::Str(read(k).Hex()); },
      ctxutil::TypedSetter<std::string_view, K>([write = std::move(write)](K& k, std::string_view text) -> Error {
        Result<ID> id = [&] {
          if constexpr (std::is_same_v<ID, pcommon::TraceID>) {
            return ctxcommon::ParseTraceID(text);
          } else {
            return ctxcommon::ParseSpanID(text);
          }
        }();
        if (!id.ok()) return id.error();
        write(k, *id);
        return Error();
      })};
}

// The `<id>` path of an identifier or, with the next segment `string`, its text form; any other
// next segment fails with the segment error of the context (name and path reference).
template <class K, class ID, class Read, class Write>
Result<ktl::GetSetter<K>> IdentifierPath(ktl::Path& path, std::string_view context, std::string_view reference,
                                         Read read, Write write) {
  ktl::Path* next = path.Next();
  if (next == nullptr) return IDPath<K, ID>(std::move(read), std::move(write));
  if (next->Name() != "string") return ctxerror::New(next->Name(), path.String(), context, reference);
  return IDTextPath<K, ID>(std::move(read), std::move(write));
}

}  // namespace kes::ctxspan::fields
