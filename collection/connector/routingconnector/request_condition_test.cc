/*
 * Table-driven checks of how a request condition is parsed and how it is then tested against
 * metadata. Each case parses its text first and inspects the result, or calls Matches on it with a
 * context built by WithMetadata. The contexts are given client metadata only. The matching cases
 * fix the rules for letter case, for several values under one name, and for absent as opposed to
 * empty values.
 */
#include "collection/connector/routingconnector/request_condition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client/client.h"
#include "tools/testmain/status_matchers.h"

namespace kes::routingconnector {
namespace {

TEST(RequestConditionTest, Parse) {
  struct Case {
    std::string text;
    std::string name;
    std::string value;
    bool equal;
    std::string error;
  };
  // The two messages differ only in the quotes around <value>: kLeft goes with a bad left side,
  // kRight with a value that is not quoted.
  const std::string kLeft = "condition must have format 'request[\"<name>\"] <comparator> <value>'";
  const std::string kRight = "condition must have format 'request[\"<name>\"] <comparator> \"<value>\"'";
  // Only the outer pair of quotes delimits the value, so "b"" yields b" with the inner quote kept.
  // Repeating one comparator is rejected just like mixing == and !=.
  const std::vector<Case> cases = {
      {"request[\"X-Tenant\"] == \"blue\"", "X-Tenant", "blue", true, ""},
      {"  request[\"a\"]!=\"b c\"  ", "a", "b c", false, ""},
      {"request[\"a\"] == \"\"", "a", "", true, ""},
      {"request[\"a\"] == \"b\"\"", "a", "b\"", true, ""},
      {"", "", "", true, "condition is empty"},
      {"request[\"a\"] = \"b\"", "", "", true, "condition does not contain a valid comparator"},
      {"request[\"a\"] == \"b\" != \"c\"", "", "", true, "condition contains multiple comparators"},
      {"request[\"a\"] == \"b\" == \"c\"", "", "", true, "condition contains multiple comparators"},
      {"request[\"a\"] == b", "", "", true, kRight},
      {"req[\"a\"] == \"b\"", "", "", true, kLeft},
      {"request[a] == \"b\"", "", "", true, kLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseRequestCondition(c.text);
    // An empty error marks a case that must parse. A failed parse has no condition to inspect,
    // hence the jump to the next case.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().Message(), c.error);
      continue;
    }
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->attribute_name(), c.name);
    EXPECT_EQ(parsed->value(), c.value);
    EXPECT_EQ(parsed->equal(), c.equal);
  }
}

Context WithMetadata(client::MetadataMap md) {
  client::Info info;
  info.Metadata = client::NewMetadata(std::move(md));
  return client::NewContext(Context(), std::move(info));
}

TEST(RequestConditionTest, MatchesClientMetadata) {
  struct Case {
    std::string condition;
    client::MetadataMap metadata;
    bool match;
  };
  // Each value is compared on its own and one hit is enough: for != "blue" with the values blue
  // and red, blue fails, red passes, and the condition holds. Names ignore letter case, values do
  // not.
  const std::vector<Case> cases = {
      {"request[\"X-Tenant\"] == \"blue\"", {{"x-tenant", {"blue"}}}, true},
      {"request[\"x-tenant\"] == \"blue\"", {{"X-Tenant", {"blue"}}}, true},
      {"request[\"X-Tenant\"] == \"blue\"", {{"x-tenant", {"Blue"}}}, false},
      {"request[\"X-Tenant\"] == \"blue\"", {{"x-tenant", {"red", "blue"}}}, true},
      {"request[\"X-Tenant\"] != \"blue\"", {{"x-tenant", {"blue", "red"}}}, true},
      {"request[\"X-Tenant\"] != \"blue\"", {{"x-tenant", {"blue"}}}, false},
      // An absent name matches neither comparator; an empty value only when present.
      {"request[\"a\"] != \"b\"", {}, false},
      {"request[\"a\"] == \"\"", {}, false},
      {"request[\"a\"] == \"\"", {{"a", {""}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    auto parsed = ParseRequestCondition(c.condition);
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->Matches(WithMetadata(c.metadata)), c.match);
  }
  // A context without any client info behaves like an absent name, so even != gives false.
  auto parsed = ParseRequestCondition("request[\"a\"] != \"b\"");
  ASSERT_OK(parsed);
  EXPECT_FALSE(parsed->Matches(Context()));
}

}  // namespace
}  // namespace kes::routingconnector
