#include "collection/internal/common/sanitize/sanitize.h"

#include <gtest/gtest.h>

namespace kes::sanitize {
namespace {

TEST(URLTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://host:10250/stats/summary", "https://host:10250/stats/summary"},
      {"http://h/p?a=1\n&b=2\r", "http://h/p?a=1&b=2"},
      {"http://h/p\nq?x=1", "http://h/p%0Aq?x=1"},
      {"http://h/a b/%41?q", "http://h/a%20b/%41?q"},
      {"http://h/p#frag\r\nment", "http://h/p#frag%0D%0Ament"},
      {"/relative/path?x", "/relative/path?x"},
      {"http://h/100%", "http://h/100%25"},
      // Only a well-formed scheme is one; otherwise the ":" is part of the path.
      {std::string_view("\n://\x00\x06", 6), "%0A://%00%06"},
      {"1http://h/ x", "1http://h/%20x"},
      {"svn+ssh://h/ x", "svn+ssh://h/%20x"},
      // Control characters of the authority are encoded; its line breaks are removed.
      {std::string_view("http://h\x00\x1B[2J/p", 15), "http://h%00%1B[2J/p"},
      {"http://a\nb/p", "http://ab/p"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(URL(in), want) << in;
    EXPECT_EQ(URL(URL(in)), URL(in)) << in;  // sanitising twice changes nothing
  }
}

}  // namespace
}  // namespace kes::sanitize
