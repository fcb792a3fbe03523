/*
 * Pins the classifier, the fully-redacted check and the two sanitiser steps with tables of inputs
 * and expected results. The span cases build a real trace holding one span, so kind, name and
 * attributes are read as they would be from live data.
 */
#include "collection/processor/redactionprocessor/url/url.h"

#include <gtest/gtest.h>

#include <string>

#include "collection/processor/redactionprocessor/url/url_classifier.h"
#include "tools/testmain/status_matchers.h"

namespace kes::redactionprocessor::url {
namespace {

// The cases cover each reason for a star: a digit, a byte outside the accepted set such as "@",
// and length, where the token after "/t/" is exactly 32 letters. The others show what stays:
// versions, host and port, query and fragment, doubled slashes, and digits in a text that has no
// "/".
TEST(Classifier, VariableSegmentsBecomeStars) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/users/123", "/users/*"},
      {"/api/v1/users/123/orders", "/api/v1/users/*/orders"},
      {"/api/v2.1/items", "/api/v2.1/items"},
      {"/files/3f2504e0-4f89-11d3-9a0c-0305e82c3301", "/files/*"},
      {"/u/john@example.com/profile", "/u/*/profile"},
      {"/static/app.min.js", "/static/app.min.js"},
      {"/t/abcdefghijklmnopqrstuvwxyzabcdef", "/t/*"},
      {"https://example.com:8443/users/42?id=7#frag", "https://example.com:8443/users/*?id=7#frag"},
      {"GET /orders/2024-01-05 HTTP/1.1", "GET /orders/* HTTP/1.1"},
      {"/a//b/", "/a//b/"},
      {"/users/*", "/users/*"},
      {"no path here 123", "no path here 123"},
      {"https://example.com", "https://example.com"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClassifyURL(c.in), c.want);
    // "*" must be a fixed point, so that text already sanitised can pass through again.
    EXPECT_EQ(ClassifyURL(ClassifyURL(c.in)), ClassifyURL(c.in));
  }
}

TEST(Classifier, FullyRedacted) {
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {{"/*", true},   {"/*/*/", true}, {"*", true},     {"/", false},
                        {"", false},    {"/a/*", false}, {"/**", false},  {"GET /*", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WasFullyRedacted(c.path), c.want);
  }
}

// Keys match exactly: with only "http.url" listed, the same value under "url.full" keeps its
// digits.
TEST(Sanitizer, AttributeStepOnlyForListedKeys) {
  auto s = URLSanitizer::New({true, {"http.url"}, std::nullopt});
  ASSERT_OK(s);
  EXPECT_EQ((*s)->SanitizeAttributeURL("/users/12", "http.url"), "/users/*");
  EXPECT_EQ((*s)->SanitizeAttributeURL("/users/12", "url.full"), "/users/12");
  EXPECT_EQ((*s)->SanitizeAttributeURL("", "http.url"), "");
}

// An expected value of {} means an empty name with changed false, so the caller keeps its own
// name. "fetch users 12" qualifies through its attribute, yet without a "/" it has no path to
// classify and stays as it is.
TEST(Sanitizer, SpanNames) {
  auto s = URLSanitizer::New({true, {}, std::nullopt});
  ASSERT_OK(s);
  struct Case {
    std::string label;
    ptrace::SpanKind kind;
    std::string name;
    std::string attr;  // a URL attribute put on the span, or empty
    SpanNameChange want;
  };
  const Case cases[] = {
      {"server span with a slash", ptrace::SpanKindServer, "GET /users/123", "", {"GET /users/*", true}},
      {"client span with a URL attribute", ptrace::SpanKindClient, "fetch users 12", "http.method", {}},
      {"partly redacted: changed", ptrace::SpanKindServer, "/users/123", "", {"/users/*", true}},
      {"only stars: unchanged", ptrace::SpanKindServer, "/123/456", "", {}},
      {"unchanged name", ptrace::SpanKindServer, "/health", "", {}},
      {"internal spans never", ptrace::SpanKindInternal, "/users/1", "", {}},
      {"producer spans never", ptrace::SpanKindProducer, "/users/1", "", {}},
      {"consumer spans never", ptrace::SpanKindConsumer, "/users/1", "http.url", {}},
      {"no slash, no attribute", ptrace::SpanKindServer, "user 1", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto td = ptrace::NewTraces();
    auto span = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
    span.SetKind(c.kind);
    span.SetName(c.name);
    if (!c.attr.empty()) span.Attributes().PutStr(c.attr, "x");
    auto got = SanitizeSpanName(span, s->get());
    EXPECT_EQ(got.changed, c.want.changed);
    EXPECT_EQ(got.name, c.want.name);
  }
  auto td = ptrace::NewTraces();
  auto span = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  span.SetKind(ptrace::SpanKindServer);
  span.SetName("/users/1");
  EXPECT_FALSE(SanitizeSpanName(span, nullptr).changed);
}

}  // namespace
}  // namespace kes::redactionprocessor::url
