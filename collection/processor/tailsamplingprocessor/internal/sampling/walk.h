// Walks over the spans of a trace in order (resource groups, scope groups, spans) that stop at the
// first span that settles the result.
#pragma once

#include "collection/processor/tailsamplingprocessor/pkg/samplingpolicy/samplingpolicy.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::tailsampling::sampling {

// Calls f(resource spans, scope spans, span) for every span until f returns false.
template <class F>
void ForEachSpan(const ptrace::Traces& td, F&& f) {
  const auto rss = td.ResourceSpans();
  for (int64_t i = 0; i < rss.Len(); ++i) {
    const auto rs = rss.At(i);
    const auto sss = rs.ScopeSpans();
    for (int64_t j = 0; j < sss.Len(); ++j) {
      const auto ss = sss.At(j);
      const auto spans = ss.Spans();
      for (int64_t k = 0; k < spans.Len(); ++k) {
        if (!f(rs, ss, spans.At(k))) return;
      }
    }
  }
}

// The span loop of the walks below: without invert, true at the first span that passes; with it,
// false at the first span that fails; otherwise invert.
template <class SpanTest>
bool HasInstrumentationLibrarySpanWithCondition(const ptrace::ScopeSpansSlice& sss, SpanTest&& test, bool invert) {
  for (int64_t j = 0; j < sss.Len(); ++j) {
    const auto spans = sss.At(j).Spans();
    for (int64_t k = 0; k < spans.Len(); ++k) {
      const bool passed = test(spans.At(k));
      if (!invert && passed) return true;
      if (invert && !passed) return false;
    }
  }
  return invert;
}

template <class SpanTest>
samplingpolicy::Decision HasSpanWithCondition(const ptrace::Traces& td, SpanTest&& test) {
  const auto rss = td.ResourceSpans();
  for (int64_t i = 0; i < rss.Len(); ++i) {
    if (HasInstrumentationLibrarySpanWithCondition(rss.At(i).ScopeSpans(), test, false)) {
      return samplingpolicy::Decision::Sampled;
    }
  }
  return samplingpolicy::Decision::NotSampled;
}

template <class ResourceTest, class SpanTest>
samplingpolicy::Decision HasResourceOrSpanWithCondition(const ptrace::Traces& td, ResourceTest&& resource_test,
                                                        SpanTest&& span_test) {
  const auto rss = td.ResourceSpans();
  for (int64_t i = 0; i < rss.Len(); ++i) {
    const auto rs = rss.At(i);
    if (resource_test(rs.Resource())) return samplingpolicy::Decision::Sampled;
    if (HasInstrumentationLibrarySpanWithCondition(rs.ScopeSpans(), span_test, false)) {
      return samplingpolicy::Decision::Sampled;
    }
  }
  return samplingpolicy::Decision::NotSampled;
}

// NotSampled as soon as a resource or a span fails its test; Sampled when all passed.
template <class ResourceTest, class SpanTest>
samplingpolicy::Decision InvertHasResourceOrSpanWithCondition(const ptrace::Traces& td, ResourceTest&& resource_test,
                                                              SpanTest&& span_test) {
  const auto rss = td.ResourceSpans();
  for (int64_t i = 0; i < rss.Len(); ++i) {
    const auto rs = rss.At(i);
    if (!resource_test(rs.Resource())) return samplingpolicy::Decision::NotSampled;
    if (!HasInstrumentationLibrarySpanWithCondition(rs.ScopeSpans(), span_test, true)) {
      return samplingpolicy::Decision::NotSampled;
    }
  }
  return samplingpolicy::Decision::Sampled;
}

}  // namespace kes::tailsampling::sampling
