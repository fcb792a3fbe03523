// libFuzzer target: the URL-path classifier over arbitrary text. The classifier keeps every "/",
// leaves the empty text empty and a second pass changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collection/processor/redactionprocessor/url/url.h"
#include "collection/processor/redactionprocessor/url/url_classifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace url = kes::redactionprocessor::url;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string once = url::ClassifyURL(in);
  if (in.empty() && !once.empty()) __builtin_trap();
  if (std::count(in.begin(), in.end(), '/') != std::count(once.begin(), once.end(), '/')) __builtin_trap();
  if (url::ClassifyURL(once) != once) __builtin_trap();
  (void)url::WasFullyRedacted(once);
  return 0;
}
