/*
 * Checks the provider through its factory with one URI for each outcome: a map, a list, text that
 * is not valid YAML, and another scheme.
 */
#include "core/confmap/provider/yamlprovider/provider.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::yamlprovider {
namespace {

TEST(YAMLProviderTest, Retrieve) {
  auto p = NewFactory().Create({});
  EXPECT_EQ(p->Scheme(), "yaml");
  auto m = p->Retrieve(Context(), "yaml:key: value", nullptr);
  ASSERT_OK(m);
  EXPECT_EQ(m->AsConf()->Get("key"), confmap::Value("value"));
  auto list = p->Retrieve(Context(), "yaml:[1, 2]", nullptr);
  ASSERT_OK(list);
  EXPECT_TRUE(list->AsRaw().IsList());
  EXPECT_FALSE(list->AsConf().ok());
  // The unclosed list is not an error at retrieval: the text comes back as a string, and the parse
  // error shows up only when AsConf is asked for a tree.
  auto bad = p->Retrieve(Context(), "yaml:a: [1", nullptr);
  ASSERT_OK(bad);
  EXPECT_EQ(bad->AsRaw(), confmap::Value("a: [1"));
  auto conf = bad->AsConf();
  ASSERT_FALSE(conf.ok());
  EXPECT_TRUE(conf.error().Message().starts_with(
      "retrieved value (type=string) cannot be used as a Conf: assuming string type since contents are not valid "
      "YAML: "));
  EXPECT_EQ(p->Retrieve(Context(), "file:x", nullptr).error().Message(),
            "\"file:x\" uri is not supported by \"yaml\" provider");
}

}  // namespace
}  // namespace kes::yamlprovider
