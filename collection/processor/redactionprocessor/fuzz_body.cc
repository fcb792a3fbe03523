// libFuzzer target: redaction of nested log bodies. The input is a small program that builds a
// body of maps, lists and leaves (keys from a fixed set, some allowed, some ignored, some blocked);
// after redaction every map key is allowed or ignored, no leaf outside an ignored entry still
// holds four digits in a row, and the summaries are counts that match.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "collection/processor/redactionprocessor/redaction.h"

namespace {

namespace rp = kes::redactionprocessor;
namespace pc = kes::pcommon;

constexpr std::string_view kKeys[] = {"user", "card", "tags", "id", "raw", "secret", "token", "x"};

const rp::Redaction& TheRedaction() {
  static const auto r = [] {
    rp::Config c;
    c.AllowedKeys = {"user", "card", "tags", "id", "token"};
    c.IgnoredKeys = {"raw"};
    c.BlockedKeyPatterns = {"^token$"};
    c.BlockedValues = {"\\d{4}"};
    c.Summary = "info";
    return rp::Redaction::New(kes::Context(), c, kes::log::Logger()).value();
  }();
  return *r;
}

// Builds a value from the bytes at pos, at most depth levels deep.
void Build(pc::Value v, std::string_view in, size_t& pos, int depth) {
  if (pos >= in.size()) {
    v.SetStr("");
    return;
  }
  const auto op = static_cast<uint8_t>(in[pos++]);
  switch (depth > 80 ? 0 : op % 6) {
    case 0: {
      const size_t n = pos < in.size() ? static_cast<uint8_t>(in[pos++]) % 24 : 0;
      const size_t take = std::min(n, in.size() - pos);
      v.SetStr(in.substr(pos, take));
      pos += take;
      break;
    }
    case 1:
      v.SetInt(static_cast<int64_t>(op) * 1000003);
      break;
    case 2:
      v.SetDouble(static_cast<double>(op) * 12345.678);
      break;
    case 3: {
      auto m = v.SetEmptyMap();
      const int n = pos < in.size() ? static_cast<uint8_t>(in[pos++]) % 5 : 0;
      for (int i = 0; i < n && pos < in.size(); ++i) {
        const auto key = kKeys[static_cast<uint8_t>(in[pos++]) % std::size(kKeys)];
        Build(m.PutEmpty(key), in, pos, depth + 1);
      }
      break;
    }
    case 4: {
      auto s = v.SetEmptySlice();
      const int n = pos < in.size() ? static_cast<uint8_t>(in[pos++]) % 5 : 0;
      for (int i = 0; i < n; ++i) Build(s.AppendEmpty(), in, pos, depth + 1);
      break;
    }
    default:
      v.SetBool(op & 1);
      break;
  }
}

// The invariants of a redacted value (ignored entries are left as they came).
void Check(pc::Value v) {
  static const RE2 digits("\\d{4}");
  switch (v.Type()) {
    case pc::ValueType::Map:
      for (auto [k, child] : v.Map().All()) {
        if (k == "raw") continue;
        if (k != "user" && k != "card" && k != "tags" && k != "id" && k != "token") __builtin_trap();
        Check(child);
      }
      break;
    case pc::ValueType::Slice:
      for (int64_t i = 0; i < v.Slice().Len(); ++i) Check(v.Slice().At(i));
      break;
    default:
      if (RE2::PartialMatch(v.AsString(), digits)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto body = pc::NewValueEmpty();
  size_t pos = 0;
  Build(body, in, pos, 0);
  auto attrs = pc::NewMap();
  TheRedaction().ProcessLogBody(body, attrs);
  Check(body);
  for (auto [k, v] : attrs.All()) {
    if (v.Type() != pc::ValueType::Int || v.Int() <= 0) __builtin_trap();
  }
  return 0;
}
