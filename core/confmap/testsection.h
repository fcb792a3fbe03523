// A configuration record holding one value under one key, for tests of a section type on its own
// (decoded, encoded and validated as a component's configuration would hold it):
//   TestSection<configoptional::Optional<configtls::ServerConfig>, "tls"> r;
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kes::confmap {

// A key given as a template argument.
template <size_t N>
struct SectionKey {
  constexpr SectionKey(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit on purpose
  constexpr std::string_view View() const { return {text, N - 1}; }
  char text[N];
};

template <class T, SectionKey Key>
struct TestSection {
  T Value{};
  template <class V>
  void Visit(V& v) {
    v(Key.View(), Value);
  }
};

}  // namespace kes::confmap
