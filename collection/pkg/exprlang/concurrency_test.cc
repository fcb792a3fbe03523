// One compiled program run from 16 threads at once, each with its own environments; some runs take
// a machine from the pool per run, others keep one, and patterns computed when running fill the
// program's shared pattern cache. Built with ThreadSanitizer by tools/run-tsan.sh.
#include <string>
#include <thread>
#include <vector>

#include "collection/pkg/exprlang/exprlang.h"
#include "gtest/gtest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exprlang {
namespace {

TEST(ExprConcurrencyTest, OneProgramSixteenThreads) {
  auto p = Compile(
      "(attributes.kind matches '^web' && len(lower(name)) > 2 || name matches pattern) ? 'hit:' + upper(name) : "
      "'miss'",
      {});
  ASSERT_OK(p);
  const Program program = *p;
  constexpr int kThreads = 16;
  constexpr int kRuns = 2000;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PooledMachine kept;
      for (int i = 0; i < kRuns; ++i) {
        MapEnvironment env;
        const bool web = (i + t) % 3 == 0;
        env.vars()["attributes"] = Value::OfMap(Map{{"kind", Value::String(web ? "webserver" : "db")}});
        env.vars()["name"] = Value::String("node" + std::to_string(i % 7));
        env.vars()["pattern"] = Value::String("^node[" + std::to_string((t + i) % 5) + "]$");
        const bool by_pattern = i % 7 == (t + i) % 5;
        const std::string want = web || by_pattern ? "hit:NODE" + std::to_string(i % 7) : "miss";
        auto got = i % 2 == 0 ? program.Run(env) : program.Run(*kept, env);
        if (!got.ok() || !got->IsString() || got->AsString() != want) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kes::exprlang
