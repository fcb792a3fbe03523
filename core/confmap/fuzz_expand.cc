// libFuzzer target: reference expansion of one configuration value, with inline YAML as the only
// provider (so every reference resolves to fuzzer-chosen text).
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/confmap/provider/yamlprovider/provider.h"
#include "core/confmap/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kes::confmap::ResolverSettings s;
  std::string value(reinterpret_cast<const char*>(data), size);
  std::string doc = "yaml:v: ";
  // Quote the value so that it reaches expansion as text.
  doc += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') doc += '\\';
    if (c == '\n') {
      doc += "\\n";
      continue;
    }
    doc += c;
  }
  doc += '"';
  s.URIs = {doc};
  s.ProviderFactories = {kes::yamlprovider::NewFactory()};
  s.DefaultScheme = "yaml";
  auto r = kes::confmap::NewResolver(s);
  if (!r.ok()) return 0;
  (void)(*r)->Resolve(kes::Context());
  (*r)->Shutdown(kes::Context()).IgnoreError();
  return 0;
}
