/*
 * Checks that a secret shows only its mask when printed, formatted or encoded, and that the real
 * text comes out through value() or an encoder told to reveal it. The list of pairs is then tested
 * in both its map and list forms, and through its lookup, update and iteration methods.
 */
#include "core/config/configopaque/opaque.h"

#include <gtest/gtest.h>

#include <sstream>
#include "tools/testmain/status_matchers.h"

namespace kes::configopaque {
namespace {

confmap::Conf C(std::string_view text) {
  auto v = confmap::ParseYAML(text);
  EXPECT_OK(v);
  return confmap::Conf::NewFromStringMap(*v);
}

struct Client {
  String Token;
  MapList Headers;
  template <class V>
  void Visit(V& v) {
    v("token", Token);
    v("headers", Headers);
  }
};

TEST(OpaqueTest, StringIsRedactedEverywhere) {
  String s("hunter2");
  EXPECT_EQ(s.ToString(), "[REDACTED]");
  EXPECT_EQ(s.GoString(), "\"[REDACTED]\"");
  EXPECT_EQ(s.MarshalText(), "[REDACTED]");
  EXPECT_EQ(s.MarshalBinary(), "[REDACTED]");
  EXPECT_EQ(fmt::format("{}", s), "[REDACTED]");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[REDACTED]");
  EXPECT_EQ(s.value(), "hunter2");
}

TEST(OpaqueTest, DecodeAndEncode) {
  Client c;
  // Unmarshal returns an Error that is true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(C("token: hunter2\nheaders: {b: '2', a: '1'}").Unmarshal(c));
  EXPECT_EQ(c.Token.value(), "hunter2");
  EXPECT_EQ(c.Headers, (MapList{{"a", "1"}, {"b", "2"}}));
  auto red = confmap::Encode(c);
  ASSERT_OK(red);
  EXPECT_EQ(red->AsMap().at("token"), confmap::Value("[REDACTED]"));
  // Headers read from a map are encoded as a list of name and value records, so the first pair by
  // name is element 0.
  EXPECT_EQ(red->AsMap().at("headers").AsList()[0].AsMap().at("value"), confmap::Value("[REDACTED]"));
  auto clear = confmap::Encode(c, {.OpaqueUnredacted = true});
  ASSERT_OK(clear);
  EXPECT_EQ(clear->AsMap().at("token"), confmap::Value("hunter2"));

  Client list_style;
  ASSERT_FALSE(C("headers: [{name: b, value: '2'}, {name: a, value: '1'}, {name: b, value: '3'}]").Unmarshal(list_style));
  // The list form keeps the written order and both b entries; the repeat is reported only by
  // Validate, which names b once.
  EXPECT_EQ(list_style.Headers, (MapList{{"b", "2"}, {"a", "1"}, {"b", "3"}}));
  Error err = confmap::Validate(list_style);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "headers: duplicate keys in map-style list: [b]");

  Client empty;
  // Filled beforehand to show that decoding an empty map clears the old pairs rather than merging
  // with them.
  empty.Headers = {{"x", "y"}};
  ASSERT_FALSE(C("headers: {}").Unmarshal(empty));
  EXPECT_TRUE(empty.Headers.empty());
  Client bad;
  EXPECT_TRUE(C("headers: {a: [1]}").Unmarshal(bad));
}

TEST(OpaqueTest, MapListOperations) {
  MapList l{{"n", "1"}, {"n", "2"}};
  EXPECT_EQ(l.Get("n")->value(), "1");
  EXPECT_FALSE(l.Get("N").has_value());
  MapList copy = l;
  // Only the first "n" changes; the second keeps "2", and the earlier copy is unaffected.
  l.Set("n", "3");
  EXPECT_EQ(l[0].Value.value(), "3");
  EXPECT_EQ(l[1].Value.value(), "2");
  EXPECT_EQ(copy[0].Value.value(), "1");
  l.Set("m", "4");
  EXPECT_EQ(l.size(), 3u);
  int calls = 0;
  // The visitor returns true on the first call and false on the second, so the third pair is not
  // visited.
  l.Iter([&](std::string_view, const String&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  MapList none;
  none.Iter([&](std::string_view, const String&) {
    ADD_FAILURE();
    return true;
  });
}

}  // namespace
}  // namespace kes::configopaque
