/*
 * Checks the trace container from end to end: counting, both codecs, deprecated scope groups,
 * moving and copying, read-only protection and the list operations of a span slice. SixSpans
 * supplies the filled tree for most of the Traces tests. Wrappers such as Span are handles into a
 * tree, so a change made through one is visible in the tree it came from. Where a test needs
 * something the wrappers don't show, it looks at the records through orig().
 */
#include "core/pdata/ptrace/traces.h"

#include <gtest/gtest.h>

#include <string>
#include "tools/testmain/status_matchers.h"

namespace kes::ptrace {
namespace {

// Builds two resource entries: the first with scope entries of 1 and 2 spans, the second with 3.
Traces SixSpans() {
  Traces td = NewTraces();
  auto rs1 = td.ResourceSpans().AppendEmpty();
  rs1.Resource().Attributes().PutStr("service.name", "a");
  rs1.ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName("s1");
  auto ss = rs1.ScopeSpans().AppendEmpty();
  ss.Scope().SetName("lib");
  ss.Spans().AppendEmpty().SetName("s2");
  ss.Spans().AppendEmpty().SetName("s3");
  auto spans = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
  // These spans fill scalar fields, attributes, events, links and status, so a codec that loses
  // one of them fails the round trip.
  for (int i = 0; i < 3; ++i) {
    Span s = spans.AppendEmpty();
    s.SetName("x" + std::to_string(i));
    s.SetKind(SpanKindServer);
    pcommon::TraceID tid;
    // Using i + 1 gives the three spans different IDs, with first bytes 1, 2 and 3.
    tid.bytes[0] = static_cast<uint8_t>(i + 1);
    s.SetTraceID(tid);
    s.SetStartTimestamp(pcommon::Timestamp(1000 + i));
    s.Attributes().PutInt("i", i);
    s.Events().AppendEmpty().SetName("ev");
    s.Links().AppendEmpty().SetFlags(3);
    s.Status().SetCode(StatusCodeError);
  }
  return td;
}

TEST(Traces, CountsAndEnumNames) {
  Traces empty = NewTraces();
  EXPECT_EQ(empty.SpanCount(), 0);
  EXPECT_FALSE(empty.IsReadOnly());
  EXPECT_EQ(empty.ResourceSpans().Len(), 0);
  EXPECT_EQ(SixSpans().SpanCount(), 6);
  EXPECT_EQ(String(SpanKindServer), "Server");
  // 6 and 3 are the first numbers after the named kinds and codes.
  EXPECT_EQ(String(static_cast<SpanKind>(6)), "");
  EXPECT_EQ(String(static_cast<StatusCode>(3)), "");
  auto owned = NewSpan();
  owned.SetKind(static_cast<SpanKind>(7));
  // A kind without a name is stored as it is, not reset to Unspecified.
  EXPECT_EQ(owned.Kind(), 7);
}

TEST(Traces, ProtoAndJSONRoundTrips) {
  Traces td = SixSpans();
  ProtoMarshaler pm;
  auto bytes = pm.MarshalTraces(td);
  ASSERT_OK(bytes);
  // The size must match the encoded length exactly, not just estimate it.
  EXPECT_EQ(static_cast<int64_t>(bytes->size()), pm.TracesSize(td));
  auto back = ProtoUnmarshaler().UnmarshalTraces(*bytes);
  ASSERT_OK(back);
  EXPECT_EQ(back->SpanCount(), 6);
  EXPECT_EQ(*pm.MarshalTraces(*back), *bytes);

  auto js = JSONMarshaler().MarshalTraces(td);
  ASSERT_OK(js);
  auto jback = JSONUnmarshaler().UnmarshalTraces(*js);
  ASSERT_OK(jback) << jback.error().Message();
  // Comparing protobuf bytes covers the whole tree at once, so the trip through JSON must not have
  // lost or altered a field.
  EXPECT_EQ(*pm.MarshalTraces(*jback), *bytes);

  // Empty trees.
  EXPECT_EQ(*pm.MarshalTraces(NewTraces()), "");
  // Empty input is valid and gives an empty, writable tree, not an error.
  auto e = ProtoUnmarshaler().UnmarshalTraces("");
  ASSERT_OK(e);
  EXPECT_FALSE(e->IsReadOnly());
}

TEST(Traces, DecodeFailuresGiveNoTree) {
  auto bad = ProtoUnmarshaler().UnmarshalTraces(std::string("\x08\x01", 2));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "proto: wrong wireType = 0 for field ResourceSpans");
  JSONUnmarshaler strict;
  strict.DisallowUnknownFields = true;
  const char* doc = R"({"resourceSpans":[],"extra":1})";
  // The default decoder accepts the very document that the strict one refuses below, so the flag
  // alone makes the difference.
  EXPECT_OK(JSONUnmarshaler().UnmarshalTraces(doc));
  auto r = strict.UnmarshalTraces(doc);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix, which leaves the rest of the message free to change.
  EXPECT_EQ(r.error().Message().rfind("UnmarshalJSON: unknown field", 0), 0u) << r.error().Message();
}

TEST(Traces, DeprecatedScopeGroups) {
  // JSON decoding migrates; protobuf decoding of the bare tree keeps them aside.
  auto j = JSONUnmarshaler().UnmarshalTraces(
      R"({"resourceSpans":[{"deprecatedScopeSpans":[{"spans":[{"name":"old"}]}]},
          {"scopeSpans":[{"spans":[{"name":"new"}]}],"deprecated_scope_spans":[{"spans":[{}]}]}]})");
  ASSERT_OK(j) << j.error().Message();
  // One span comes from the group moved in the first entry and one from the current group of the
  // second. The second entry's deprecated group is dropped because a current one exists.
  EXPECT_EQ(j->SpanCount(), 2);
  EXPECT_EQ(j->ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).Name(), "old");
  EXPECT_TRUE(j->orig()->ResourceSpans[1]->DeprecatedScopeSpans.empty());

  // field 1000 holding one scope group with one empty span
  std::string rs = std::string("\xC2\x3E\x04\x12\x02\x7A\x00", 7);
  // A length below 128 fits in a single byte, so casting the 7 bytes of rs to one char gives a
  // valid length prefix.
  std::string req = "\x0A" + std::string(1, static_cast<char>(rs.size())) + rs;
  auto p = ProtoUnmarshaler().UnmarshalTraces(req);
  ASSERT_OK(p) << p.error().Message();
  // The span was decoded, as the next check shows, but the count skips deprecated groups.
  EXPECT_EQ(p->SpanCount(), 0);
  EXPECT_EQ(p->orig()->ResourceSpans[0]->DeprecatedScopeSpans.size(), 1u);
}

TEST(Traces, MoveAndCopy) {
  Traces a = SixSpans();
  Traces b = NewTraces();
  a.CopyTo(b);
  EXPECT_EQ(b.SpanCount(), 6);
  // The copy is deep: renaming a span in b must leave the one in a alone.
  b.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).SetName("changed");
  EXPECT_EQ(a.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).Name(), "s1");

  Traces c = NewTraces();
  a.MoveTo(c);
  EXPECT_EQ(a.SpanCount(), 0);
  EXPECT_EQ(c.SpanCount(), 6);
  // A move onto itself must not empty the tree.
  c.MoveTo(c);
  EXPECT_EQ(c.SpanCount(), 6);

  Span src = c.ResourceSpans().At(1).ScopeSpans().At(0).Spans().At(0);
  auto dst = NewSpan();
  src.MoveTo(dst);
  // src still refers to its place in c's tree; the move took the content and left an empty span
  // there.
  EXPECT_EQ(src.Name(), "");
  EXPECT_TRUE(src.TraceID().IsEmpty());
  EXPECT_EQ(src.Attributes().Len(), 0);
  EXPECT_EQ(dst.Name(), "x0");
  EXPECT_EQ(dst.Events().Len(), 1);
}

TEST(Traces, ReadOnlyTreesRefuseEveryChange) {
  Traces td = SixSpans();
  td.MarkReadOnly();
  EXPECT_TRUE(td.IsReadOnly());
  Span s = td.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0);
  EXPECT_DEATH(s.SetName("x"), "invalid access to shared data");
  EXPECT_DEATH(td.ResourceSpans().AppendEmpty(), "invalid access to shared data");
  // Refused even though a capacity of 0 would change nothing: the check depends on the call, not
  // on its effect.
  EXPECT_DEATH(s.Events().EnsureCapacity(0), "invalid access to shared data");
  EXPECT_DEATH(NewTraces().CopyTo(td), "invalid access to shared data");
  // The same holds for a move onto itself, which does nothing on a writable tree.
  EXPECT_DEATH(s.MoveTo(s), "invalid access to shared data");
  // Reading and copying out still work, and the copy is writable.
  Traces copy = NewTraces();
  td.CopyTo(copy);
  EXPECT_EQ(copy.SpanCount(), 6);
  copy.ResourceSpans().At(0).SetSchemaUrl("u");
  EXPECT_EQ(s.Name(), "s1");
}

TEST(SpanSlice, ListOperations) {
  auto ss = NewScopeSpans();
  SpanSlice spans = ss.Spans();
  // Negative and zero capacities are accepted and reserve nothing.
  spans.EnsureCapacity(-1);
  spans.EnsureCapacity(0);
  EXPECT_EQ(spans.orig()->capacity(), 0u);
  spans.EnsureCapacity(4);
  EXPECT_EQ(spans.orig()->capacity(), 4u);
  for (const char* n : {"c", "a", "b", "a"}) spans.AppendEmpty().SetName(n);
  // With 4 spans the valid indexes are 0 to 3, so both neighbours of that range must abort.
  EXPECT_DEATH(spans.At(-1), "index out of range");
  EXPECT_DEATH(spans.At(4), "index out of range");
  EXPECT_EQ(spans.At(3).Name(), "a");

  spans.Sort([](Span x, Span y) { return x.Name() < y.Name(); });
  std::string order;
  // All() pairs each span with its position after sorting, so the expected text checks the order
  // and the numbering together.
  for (auto [i, s] : spans.All()) order += std::string(s.Name()) + std::to_string(i);
  EXPECT_EQ(order, "a0a1b2c3");

  int offered = 0;
  spans.RemoveIf([&](Span s) {
    ++offered;
    return s.Name() == "a";
  });
  // The predicate runs once for each of the 4 spans, including those it removes, so one with side
  // effects is not called twice.
  EXPECT_EQ(offered, 4);
  EXPECT_EQ(spans.Len(), 2);
  EXPECT_EQ(spans.At(0).Name(), "b");

  // Moving into a list without storage hands the storage over.
  auto other = NewScopeSpans();
  spans.MoveAndAppendTo(other.Spans());
  EXPECT_EQ(spans.Len(), 0);
  // A capacity of 0 shows that the storage itself went to the other list, not just the spans.
  EXPECT_EQ(spans.orig()->capacity(), 0u);
  EXPECT_EQ(other.Spans().Len(), 2);
  // Moving into a list with storage appends.
  spans.AppendEmpty().SetName("z");
  spans.MoveAndAppendTo(other.Spans());
  // The 2 spans already there stay in front and "z" becomes the third.
  EXPECT_EQ(other.Spans().Len(), 3);
  EXPECT_EQ(other.Spans().At(2).Name(), "z");

  // Copying reuses records and shrinks.
  other.Spans().CopyTo(spans);
  EXPECT_EQ(spans.Len(), 3);
  auto one = NewScopeSpans();
  one.Spans().AppendEmpty().SetName("only");
  // The target shrinks from 3 spans to 1: a copy replaces the list, whereas MoveAndAppendTo adds
  // to it.
  one.Spans().CopyTo(spans);
  EXPECT_EQ(spans.Len(), 1);
  EXPECT_EQ(spans.At(0).Name(), "only");

  // A slice created on its own, outside any span, can be moved into one.
  auto events = NewSpanEventSlice();
  events.AppendEmpty().SetName("e");
  auto span = NewSpan();
  events.MoveAndAppendTo(span.Events());
  EXPECT_EQ(span.Events().At(0).Name(), "e");
}

}  // namespace
}  // namespace kes::ptrace
