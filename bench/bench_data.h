// Data the benchmarks share: spans of one usual shape.
#pragma once

#include <cstdint>

#include "core/pdata/ptrace/traces.h"

namespace kes::benchdata {

// Span number i: trace and span ids derived from i, the route as its name, 500 µs long.
inline void FillSpan(ptrace::Span s, int i) {
  pcommon::TraceID tid;
  for (int b = 0; b < 16; ++b) tid.bytes[b] = static_cast<uint8_t>(i * 31 + b);
  s.SetTraceID(tid);
  pcommon::SpanID sid;
  for (int b = 0; b < 8; ++b) sid.bytes[b] = static_cast<uint8_t>(i * 7 + b + 1);
  s.SetSpanID(sid);
  s.SetName("GET /api/v1/items/{id}");
  s.SetStartTimestamp(pcommon::Timestamp(1700000000000000000ULL + i));
  s.SetEndTimestamp(pcommon::Timestamp(1700000000000500000ULL + i));
}

// `spans` spans of one resource (service "checkout") and scope, each with three HTTP attributes.
inline ptrace::Traces MakeTraces(int spans) {
  ptrace::Traces td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.Resource().Attributes().PutStr("service.name", "checkout");
  auto ss = rs.ScopeSpans().AppendEmpty();
  ss.Scope().SetName("io.kescol.bench");
  auto list = ss.Spans();
  list.EnsureCapacity(spans);
  for (int i = 0; i < spans; ++i) {
    ptrace::Span s = list.AppendEmpty();
    FillSpan(s, i);
    auto attrs = s.Attributes();
    attrs.PutStr("http.method", "GET");
    attrs.PutInt("http.status_code", 200);
    attrs.PutStr("net.peer.name", "10.1.2.3");
  }
  return td;
}

}  // namespace kes::benchdata
