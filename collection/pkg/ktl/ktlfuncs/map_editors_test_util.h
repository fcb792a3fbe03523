// Test-only: the fixture of the map editors' and collection converters' tests. Attributes are
// filled from a map literal (through set), a statement runs, and the whole attribute map is
// compared afterwards (entries in their stored order); debug entries can be observed.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "collection/pkg/ktl/ktlfuncs/function_test_util.h"
#include "core/log/observer.h"

namespace kes::ktl::ktlfuncs::testutil {

struct MapCase {
  std::string init;       // a map literal: the attributes before the statement
  std::string statement;  // run with Exec
  std::string want;       // Exec's result
  std::string after;      // Snapshot of the attributes afterwards
};

class MapFunctionTest : public FunctionTest {
 protected:
  void Init(const std::string& map_literal) {
    Attributes().Clear();
    ASSERT_EQ(Exec("set(attributes, " + map_literal + ")"), "") << map_literal;
  }

  void Run(const std::vector<MapCase>& cases) {
    for (const auto& c : cases) {
      Init(c.init);
      EXPECT_EQ(Exec(c.statement), c.want) << c.statement << " on " << c.init;
      EXPECT_EQ(Snapshot(Attributes()), c.after) << c.statement << " on " << c.init;
    }
  }

  // From now on statements are parsed with a logger that records entries from level on.
  std::shared_ptr<log::ObservedLogs> ObserveLogs(log::Level level) {
    auto [core, logs] = log::NewObserver(level);
    component::TelemetrySettings settings = ktltest::NopSettings();
    settings.Logger = log::Logger(core);
    auto p = ktltest::Parser::New(Functions(), &ktltest::ParsePath, settings,
                                  {WithEnumParser<K>(&ktltest::ParseEnum)});
    EXPECT_OK(p);
    if (p.ok()) parser_.emplace(std::move(*p));
    return logs;
  }

  // "<level> <message> keys=[k ...]" of the recorded entries whose message starts with prefix
  // (the statements' own debug entries refer to transform contexts that are gone by now).
  static std::vector<std::string> Entries(const log::ObservedLogs& logs, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : logs.All()) {
      if (!e.entry.message.starts_with(prefix)) continue;
      std::string line = std::string(log::LevelString(e.entry.level)) + " " + e.entry.message;
      for (const auto& [k, v] : e.ContextMap()) {
        line += " " + k + "=[";
        if (const auto* list = v.Get<log::Value::List>()) {
          for (size_t i = 0; i < list->size(); ++i) line += (i ? " " : "") + *(*list)[i].Get<std::string>();
        }
        line += "]";
      }
      out.push_back(std::move(line));
    }
    return out;
  }
};

// Creates the function from a record of the factory's parameters holding values (the first one,
// the target, left null): for the checks that no statement can reach.
inline Error CreateWith(const dyn::FactoryPtr& f, std::vector<std::any> values) {
  dyn::Arguments args(f->CreateDefaultArguments());
  args.Set(0, std::shared_ptr<const dyn::PMapGetSetter>());
  for (size_t i = 0; i < values.size(); ++i) args.Set(i + 1, std::move(values[i]));
  auto fn = f->CreateFunction(dyn::FunctionContext{}, &args);
  return fn.ok() ? Error() : fn.error();
}

}  // namespace kes::ktl::ktlfuncs::testutil
