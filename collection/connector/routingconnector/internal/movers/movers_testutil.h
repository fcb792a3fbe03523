// Test-only: containers written and read as short texts, so that tests state whole batches in
// one line. "r1[s1(a b) s2(c)] r2[s3()]" is two resource containers (resource attribute "id" =
// r1, r2); the first holds scopes s1 (items a, b) and s2 (item c), the second an empty scope s3.
// "r3[]" is a resource without scopes. Items are span names, log bodies or metric names (a
// metric is a gauge with one point whose attribute "id" is its name).
#pragma once

#include <string>
#include <string_view>

#include "collection/connector/routingconnector/internal/movers/movers.h"

namespace kes::routingconnector::movers::testutil {

template <class Data>
struct ItemLabel;
template <>
struct ItemLabel<ptrace::Traces> {
  static ptrace::Traces New() { return ptrace::NewTraces(); }
  static void Set(const ptrace::Span& s, std::string_view v) { s.SetName(v); }
  static std::string Get(const ptrace::Span& s) { return std::string(s.Name()); }
};
template <>
struct ItemLabel<plog::Logs> {
  static plog::Logs New() { return plog::NewLogs(); }
  static void Set(const plog::LogRecord& r, std::string_view v) { r.Body().SetStr(v); }
  static std::string Get(const plog::LogRecord& r) { return std::string(r.Body().Str()); }
};
template <>
struct ItemLabel<pmetric::Metrics> {
  static pmetric::Metrics New() { return pmetric::NewMetrics(); }
  static void Set(const pmetric::Metric& m, std::string_view v) {
    m.SetName(v);
    m.SetEmptyGauge().DataPoints().AppendEmpty().Attributes().PutStr("id", v);
  }
  static std::string Get(const pmetric::Metric& m) { return std::string(m.Name()); }
};

inline std::string ResourceID(const pcommon::Resource& r) {
  auto [v, ok] = r.Attributes().Get("id");
  return ok ? std::string(v.Str()) : std::string();
}

// Appends the resources written in text to d.
template <class Data>
void Append(const Data& d, std::string_view text) {
  using L = Levels<Data>;
  size_t i = 0;
  auto word = [&](std::string_view stops) {
    size_t start = i;
    while (i < text.size() && stops.find(text[i]) == std::string_view::npos) ++i;
    return text.substr(start, i - start);
  };
  auto skip_blanks = [&] {
    while (i < text.size() && text[i] == ' ') ++i;
  };
  skip_blanks();
  while (i < text.size()) {
    auto rs = L::Resources(d).AppendEmpty();
    rs.Resource().Attributes().PutStr("id", word("["));
    ++i;  // '['
    skip_blanks();
    while (i < text.size() && text[i] != ']') {
      auto ss = L::Scopes(rs).AppendEmpty();
      ss.Scope().SetName(word("("));
      ++i;  // '('
      skip_blanks();
      while (i < text.size() && text[i] != ')') {
        ItemLabel<Data>::Set(L::Items(ss).AppendEmpty(), word(" )"));
        skip_blanks();
      }
      ++i;  // ')'
      skip_blanks();
    }
    ++i;  // ']'
    skip_blanks();
  }
}

template <class Data>
Data Make(std::string_view text) {
  Data d = ItemLabel<Data>::New();
  Append(d, text);
  return d;
}

// The text form of d (the inverse of Append).
template <class Data>
std::string Show(const Data& d) {
  using L = Levels<Data>;
  std::string out;
  const auto resources = L::Resources(d);
  for (int64_t r = 0; r < resources.Len(); ++r) {
    if (!out.empty()) out += ' ';
    const auto rs = resources.At(r);
    out += ResourceID(rs.Resource()) + "[";
    const auto scopes = L::Scopes(rs);
    for (int64_t s = 0; s < scopes.Len(); ++s) {
      if (s > 0) out += ' ';
      const auto ss = scopes.At(s);
      out += std::string(ss.Scope().Name()) + "(";
      const auto items = L::Items(ss);
      for (int64_t k = 0; k < items.Len(); ++k) {
        if (k > 0) out += ' ';
        out += ItemLabel<Data>::Get(items.At(k));
      }
      out += ")";
    }
    out += "]";
  }
  return out;
}

}  // namespace kes::routingconnector::movers::testutil
