// libFuzzer target: YAML text to a configuration tree and back through Conf.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/confmap/conf.h"
#include "core/confmap/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = kes::confmap::ParseYAML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.ok() || !v->IsMap()) return 0;
  kes::confmap::Conf c = kes::confmap::Conf::NewFromStringMap(*v);
  for (const auto& k : c.AllKeys()) {
    (void)c.Get(k);
    (void)c.Sub(k);
  }
  kes::confmap::Conf other = c;
  (void)c.Merge(other);
  return 0;
}
