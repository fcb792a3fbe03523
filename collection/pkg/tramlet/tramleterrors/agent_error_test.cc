/*
 * Checks the message text of AgentError, the pairing and sharing of its details, and its log
 * object. The first test builds on its own earlier steps, since pairs added through one error show
 * up in another; the second sends an error through an observed logger and reads back what was
 * recorded.
 */
#include <gtest/gtest.h>

#include "collection/pkg/tramlet/tramleterrors/agent_error.h"
#include "core/log/logger.h"
#include "core/log/observer.h"

namespace kes::tramleterrors {
namespace {

TEST(AgentError, TextAndDetails) {
  Error plain = NewError("Something failed.", "Try again.");
  EXPECT_EQ(plain.Message(), "Something failed.");
  // Three texts make one pair; "odd" has no partner and is dropped.
  Error one = NewError("Something failed.", "", {"operator_id", "p1", "odd"});
  EXPECT_EQ(one.Message(), R"(Something failed.: {"operator_id":"p1"})");
  ASSERT_NE(errors::As<AgentError>(one), nullptr);
  EXPECT_EQ(errors::As<AgentError>(one)->Details->size(), 1u);

  // WithDetails on an AgentError adds to the shared map; on a wrapping error it finds the agent
  // error; a plain error becomes an AgentError.
  Error more = WithDetails(Wrap(one, "outer"), {"b", "2", "a", "1"});
  // The map sorts its keys, so a precedes b although b was passed first.
  EXPECT_EQ(more.Message(), R"(Something failed.: {"a":"1","b":"2","operator_id":"p1"})");
  // Message is rendered on each call, so the older error now shows the pairs added through its
  // wrapper.
  EXPECT_EQ(one.Message(), more.Message());
  Error boom = WithDetails(kes::NewError("boom"), {"k", "v"});
  const AgentError* ae = errors::As<AgentError>(boom);
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Description, "boom");
  EXPECT_EQ(ae->Suggestion, "");
  EXPECT_EQ(*ae->Details, (ErrorDetails{{"k", "v"}}));
}

TEST(AgentError, LogObject) {
  auto [core, logs] = log::NewObserver(log::Level::kDebug);
  log::Logger logger(core);
  Error e = NewError("desc", "sugg", {"k", "v"});
  logger.Info("x", log::Object("error", errors::As<AgentError>(e)->LogObject()));
  auto all = logs->All();
  ASSERT_EQ(all.size(), 1u);
  auto ctx = all[0].ContextMap();
  ASSERT_EQ(ctx.size(), 1u);
  EXPECT_EQ(ctx[0].first, "error");
  const log::Value::Map* obj = ctx[0].second.Get<log::Value::Map>();
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(obj->size(), 3u);
  // Checked by position: fields are recorded in the order MarshalLogObject writes them.
  EXPECT_EQ((*obj)[0].first, "description");
  EXPECT_EQ((*obj)[1].first, "suggestion");
  EXPECT_EQ((*obj)[2].first, "details");
}

}  // namespace
}  // namespace kes::tramleterrors
