#include "core/confmap/provider/fileprovider/provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include "tools/testmain/status_matchers.h"

namespace kes::fileprovider {
namespace {

TEST(FileProviderTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."}, {".", "."}, {"a//b", "a/b"}, {"/a/./b/../c/", "/a/c"}, {"../../x", "../../x"},
      {"/../x", "/x"}, {"a/..", "."}, {"a/../..", ".."},
  };
  for (const auto& tc : cases) EXPECT_EQ(CleanPath(tc.in), tc.want) << tc.in;
}

TEST(FileProviderTest, Retrieve) {
  char tmpl[] = "/tmp/kes_fileprov_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/c.yaml") << "receivers:\n  a: {}\n";
  std::ofstream(dir + "/s.txt") << "'quoted' text";
  auto p = NewFactory().Create({});
  EXPECT_EQ(p->Scheme(), "file");

  auto map = p->Retrieve(Context(), "file:" + dir + "/./sub/../c.yaml", nullptr);
  ASSERT_OK(map) << map.error().Message();
  auto conf = map->AsConf();
  ASSERT_OK(conf);
  EXPECT_TRUE(conf->IsSet("receivers::a"));

  auto text = p->Retrieve(Context(), "file:" + dir + "/s.txt", nullptr);
  ASSERT_OK(text);
  EXPECT_EQ(text->AsRaw(), confmap::Value("'quoted' text"));

  auto missing = p->Retrieve(Context(), "file:" + dir + "/none.yaml", nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "unable to read the file file:" + dir + "/none.yaml: open " + dir +
                                           "/none.yaml: no such file or directory");
  auto directory = p->Retrieve(Context(), "file:" + dir, nullptr);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().Message(), "unable to read the file file:" + dir + ": read " + dir + ": is a directory");
  auto wrong = p->Retrieve(Context(), "env:X", nullptr);
  EXPECT_EQ(wrong.error().Message(), "\"env:X\" uri is not supported by \"file\" provider");

  std::remove((dir + "/c.yaml").c_str());
  std::remove((dir + "/s.txt").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace kes::fileprovider
