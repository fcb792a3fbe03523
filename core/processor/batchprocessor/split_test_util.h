// Builders and compact descriptions of containers for the splitting tests.
//
// A layout lists, per resource entry, the item count of each of its scope entries. Resource i
// carries the attribute id=r<i> and the schema URL "https://r<i>"; its scope j is named s<i>.<j>
// with schema URL "https://s<i>.<j>"; item k of that scope is named <i>.<j>.<k>.
//
// Describe gives "r0[s0.0(0.0.0 0.0.1) s0.1()] r1[...]": each resource entry by its id with its
// scope entries by name and their items by name.
#pragma once

#include <string>
#include <vector>

#include "core/pdata/plog/logs.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::batchprocessor::testing {

using Layout = std::vector<std::vector<int>>;

inline std::string ItemName(size_t i, size_t j, int k) {
  return std::to_string(i) + "." + std::to_string(j) + "." + std::to_string(k);
}

template <typename RS>
void FillResource(const RS& rs, size_t i) {
  rs.Resource().Attributes().PutStr("id", "r" + std::to_string(i));
  rs.Resource().SetDroppedAttributesCount(static_cast<uint32_t>(i));
  rs.SetSchemaUrl("https://r" + std::to_string(i));
}

template <typename SS>
void FillScope(const SS& ss, size_t i, size_t j) {
  const std::string name = "s" + std::to_string(i) + "." + std::to_string(j);
  ss.Scope().SetName(name);
  ss.Scope().SetVersion("v1");
  ss.Scope().Attributes().PutStr("scope", name);
  ss.SetSchemaUrl("https://" + name);
}

inline ptrace::Traces BuildTraces(const Layout& layout) {
  ptrace::Traces td = ptrace::NewTraces();
  for (size_t i = 0; i < layout.size(); ++i) {
    auto rs = td.ResourceSpans().AppendEmpty();
    FillResource(rs, i);
    for (size_t j = 0; j < layout[i].size(); ++j) {
      auto ss = rs.ScopeSpans().AppendEmpty();
      FillScope(ss, i, j);
      for (int k = 0; k < layout[i][j]; ++k) {
        auto span = ss.Spans().AppendEmpty();
        span.SetName(ItemName(i, j, k));
        span.Attributes().PutInt("k", k);
      }
    }
  }
  return td;
}

inline plog::Logs BuildLogs(const Layout& layout) {
  plog::Logs ld = plog::NewLogs();
  for (size_t i = 0; i < layout.size(); ++i) {
    auto rl = ld.ResourceLogs().AppendEmpty();
    FillResource(rl, i);
    for (size_t j = 0; j < layout[i].size(); ++j) {
      auto sl = rl.ScopeLogs().AppendEmpty();
      FillScope(sl, i, j);
      for (int k = 0; k < layout[i][j]; ++k) {
        sl.LogRecords().AppendEmpty().Body().SetStr(ItemName(i, j, k));
      }
    }
  }
  return ld;
}

template <typename R>
std::string DescribeResource(const R& r) {
  auto [id, ok] = r.Attributes().Get("id");
  return ok ? std::string(id.Str()) : "?";
}

inline std::string Describe(const ptrace::Traces& td) {
  std::string out;
  for (auto [_, rs] : td.ResourceSpans().All()) {
    if (!out.empty()) out += ' ';
    out += DescribeResource(rs.Resource()) + "[";
    bool first_scope = true;
    for (auto [_, ss] : rs.ScopeSpans().All()) {
      if (!first_scope) out += ' ';
      first_scope = false;
      out += std::string(ss.Scope().Name()) + "(";
      bool first = true;
      for (auto [_, span] : ss.Spans().All()) {
        if (!first) out += ' ';
        first = false;
        out += span.Name();
      }
      out += ")";
    }
    out += "]";
  }
  return out;
}

inline std::string Describe(const plog::Logs& ld) {
  std::string out;
  for (auto [_, rl] : ld.ResourceLogs().All()) {
    if (!out.empty()) out += ' ';
    out += DescribeResource(rl.Resource()) + "[";
    bool first_scope = true;
    for (auto [_, sl] : rl.ScopeLogs().All()) {
      if (!first_scope) out += ' ';
      first_scope = false;
      out += std::string(sl.Scope().Name()) + "(";
      bool first = true;
      for (auto [_, lr] : sl.LogRecords().All()) {
        if (!first) out += ' ';
        first = false;
        out += lr.Body().Str();
      }
      out += ")";
    }
    out += "]";
  }
  return out;
}

// The item names of a description, in order.
inline std::vector<std::string> Items(const std::string& description) {
  std::vector<std::string> out;
  std::string cur;
  bool in_items = false;
  for (char c : description) {
    if (c == '(') {
      in_items = true;
    } else if (c == ')') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      in_items = false;
    } else if (in_items && c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else if (in_items) {
      cur += c;
    }
  }
  return out;
}

}  // namespace kes::batchprocessor::testing
