// Test helpers: telemetry trees of a given shape whose items name their place, and the flat list
// of those names, to check that merging and splitting keep every item in order.
#pragma once

#include <string>
#include <vector>

#include "core/pdata/plog/logs.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::exporterhelper::queuebatch::testutil {

// shape[r][s] = body lengths of the records of scope s of resource r. Each body starts with
// "<tag>.r.s.i:" and is padded with 'x' to its length.
inline plog::Logs MakeLogs(const std::vector<std::vector<std::vector<int>>>& shape, const std::string& tag = "L") {
  plog::Logs ld = plog::NewLogs();
  for (size_t r = 0; r < shape.size(); ++r) {
    auto rl = ld.ResourceLogs().AppendEmpty();
    rl.Resource().Attributes().PutStr("res", tag + std::to_string(r));
    for (size_t s = 0; s < shape[r].size(); ++s) {
      auto sl = rl.ScopeLogs().AppendEmpty();
      sl.Scope().SetName("scope" + std::to_string(s));
      for (size_t i = 0; i < shape[r][s].size(); ++i) {
        std::string body = tag + "." + std::to_string(r) + "." + std::to_string(s) + "." + std::to_string(i) + ":";
        if (static_cast<int>(body.size()) < shape[r][s][i]) body.resize(static_cast<size_t>(shape[r][s][i]), 'x');
        sl.LogRecords().AppendEmpty().Body().SetStr(body);
      }
    }
  }
  return ld;
}

// n records of the given body length under one resource and one scope.
inline plog::Logs MakeFlatLogs(int n, int len = 10, const std::string& tag = "L") {
  return MakeLogs({{std::vector<int>(static_cast<size_t>(n), len)}}, tag);
}

// The item names in data order, each prefixed by its resource attribute and scope name.
inline std::vector<std::string> Flatten(const plog::Logs& ld) {
  std::vector<std::string> out;
  for (int64_t r = 0; r < ld.ResourceLogs().Len(); ++r) {
    auto rl = ld.ResourceLogs().At(r);
    auto [res, found] = rl.Resource().Attributes().Get("res");
    std::string rn = found ? std::string(res.Str()) : "";
    for (int64_t s = 0; s < rl.ScopeLogs().Len(); ++s) {
      auto sl = rl.ScopeLogs().At(s);
      for (int64_t i = 0; i < sl.LogRecords().Len(); ++i) {
        std::string body(sl.LogRecords().At(i).Body().Str());
        out.push_back(rn + "/" + std::string(sl.Scope().Name()) + "/" + body.substr(0, body.find(':')));
      }
    }
  }
  return out;
}

inline ptrace::Traces MakeTraces(const std::vector<std::vector<std::vector<int>>>& shape,
                                 const std::string& tag = "T") {
  ptrace::Traces td = ptrace::NewTraces();
  for (size_t r = 0; r < shape.size(); ++r) {
    auto rs = td.ResourceSpans().AppendEmpty();
    rs.Resource().Attributes().PutStr("res", tag + std::to_string(r));
    for (size_t s = 0; s < shape[r].size(); ++s) {
      auto ss = rs.ScopeSpans().AppendEmpty();
      ss.Scope().SetName("scope" + std::to_string(s));
      for (size_t i = 0; i < shape[r][s].size(); ++i) {
        std::string name = tag + "." + std::to_string(r) + "." + std::to_string(s) + "." + std::to_string(i) + ":";
        if (static_cast<int>(name.size()) < shape[r][s][i]) name.resize(static_cast<size_t>(shape[r][s][i]), 'x');
        ss.Spans().AppendEmpty().SetName(name);
      }
    }
  }
  return td;
}

inline ptrace::Traces MakeFlatTraces(int n, int len = 10, const std::string& tag = "T") {
  return MakeTraces({{std::vector<int>(static_cast<size_t>(n), len)}}, tag);
}

inline std::vector<std::string> Flatten(const ptrace::Traces& td) {
  std::vector<std::string> out;
  for (int64_t r = 0; r < td.ResourceSpans().Len(); ++r) {
    auto rs = td.ResourceSpans().At(r);
    auto [res, found] = rs.Resource().Attributes().Get("res");
    std::string rn = found ? std::string(res.Str()) : "";
    for (int64_t s = 0; s < rs.ScopeSpans().Len(); ++s) {
      auto ss = rs.ScopeSpans().At(s);
      for (int64_t i = 0; i < ss.Spans().Len(); ++i) {
        std::string name(ss.Spans().At(i).Name());
        out.push_back(rn + "/" + std::string(ss.Scope().Name()) + "/" + name.substr(0, name.find(':')));
      }
    }
  }
  return out;
}

}  // namespace kes::exporterhelper::queuebatch::testutil
