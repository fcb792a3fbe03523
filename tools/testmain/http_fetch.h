// One HTTP request from a test to a server it started (libcurl, no proxy, bounded in time).
#pragma once

#include <string>

namespace kes::testing {

struct HTTPReply {
  long code = 0;  // 0 when no answer came
  std::string body;
  std::string content_type;
  std::string error;  // why no answer came
};

HTTPReply HTTPFetch(const std::string& url, const char* method = "GET", long timeout_seconds = 60);

}  // namespace kes::testing
