// Test support for the path tables of the span, span event and log contexts: a parser over the
// shared test functions plus Given() (the value the test put in place, so that values no literal
// can write, such as times and identifiers, reach the setters), and one table runner. Each row
// writes a value through a path (or only reads), then reads a path back; a failed write must leave
// the whole telemetry tree as it was.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "collection/pkg/ktl/ktl.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pathtest {

using ktl::Factory;
using ktl::Option;
using ktl::Parser;
using ktl::Value;

// set() and Given().
template <class K>
std::map<std::string, Factory<K>> Functions(std::shared_ptr<Value> given) {
  auto fs = ctxtest::Functions<K>();
  fs.emplace("Given", ktl::NewFactory<K>("Given", nullptr,
                                         [given](const ktl::FunctionContext&,
                                                 const ktl::Arguments*) -> Result<ktl::ExprFunc<K>> {
                                           return ktl::ExprFunc<K>(
                                               [given](const Context&, K&) -> Result<Value> { return *given; });
                                         }));
  return fs;
}

// A written value and what a read gives, in one comparable text: "<%T> %v".
inline std::string Show(const Result<Value>& v) {
  if (!v.ok()) return "error: " + v.error().Message();
  return "<" + ktlcommon::TypeName(*v) + "> " + ktlcommon::FormatValue(*v);
}

template <class K>
class Harness {
 public:
  using NewParserFunc = std::function<Result<Parser<K>>(
      const std::map<std::string, Factory<K>>&, const component::TelemetrySettings&, const std::vector<Option<K>>&)>;

  explicit Harness(NewParserFunc new_parser, std::vector<Option<K>> options = {})
      : given_(std::make_shared<Value>()) {
    auto p = new_parser(Functions<K>(given_), ctxtest::NopSettings(), options);
    EXPECT_OK(p);
    if (p.ok()) parser_.emplace(std::move(*p));
  }

  const Parser<K>& parser() const { return *parser_; }

  // Runs set(<path>, Given()) with v as Given's value; a parse failure is returned too.
  Error Write(K& k, std::string_view path, Value v) {
    *given_ = std::move(v);
    auto s = parser_->ParseStatement("set(" + std::string(path) + ", Given())");
    if (!s.ok()) return s.error();
    return s->Execute(Context(), k).err;
  }
  Result<Value> Read(K& k, std::string_view path) {
    auto e = parser_->ParseValueExpression(path);
    if (!e.ok()) return e.error();
    return e->Eval(Context(), k);
  }
  // The message of parsing the path, or "" when it parses.
  std::string ParseError(std::string_view path) {
    auto e = parser_->ParseValueExpression(path);
    return e.ok() ? std::string() : e.error().Message();
  }

 private:
  std::shared_ptr<Value> given_;
  std::optional<Parser<K>> parser_;
};

// One row: write `value` to `path` (skipped when path is empty), expecting `err` ("" for success);
// then read `read` and expect `want` (as Show prints it).
struct Row {
  std::string path;
  Value value;
  std::string err;
  std::string read;
  std::string want;
};

// Runs every row on fresh telemetry: make() builds it and returns the record and a snapshot
// function of the whole tree (compared around failed writes).
template <class K, class Make>
void RunRows(Harness<K>& h, const std::vector<Row>& rows, Make make) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + " / " + row.read);
    auto fixture = make();
    K& k = fixture->record();
    if (!row.path.empty()) {
      const std::string before = fixture->Snapshot();
      Error err = h.Write(k, row.path, row.value);
      EXPECT_EQ(err.Message(), row.err);
      if (err) {
        EXPECT_EQ(fixture->Snapshot(), before) << "a failed write changed the telemetry";
      }
    }
    if (!row.read.empty()) {
      EXPECT_EQ(Show(h.Read(k, row.read)), row.want);
    }
  }
}

}  // namespace kes::pathtest
