// Fuzzes the semantic-version reader and ordering, and span naming. The first byte picks the
// mode. Versions: the input holds two versions separated by a line feed; the ordering must be
// antisymmetric and a version must read back equal from its own text. Naming: the first byte also
// picks the span kind, and each further line "key=value" is a string attribute (a value of "T"
// the boolean true, digits an integer).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collection/processor/transformprocessor/internal/traces/semconv_span_name.h"
#include "collection/processor/transformprocessor/internal/traces/semver.h"
#include "core/base/fatal.h"
#include "core/base/text.h"
#include "core/pdata/ptrace/traces.h"

namespace tr = kes::transformprocessor::traces;

namespace {

void FuzzVersions(std::string_view in) {
  const size_t nl = in.find('\n');
  auto a = tr::ParseSemVer(in.substr(0, nl));
  auto b = tr::ParseSemVer(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  if (a.ok() && b.ok()) {
    const int ab = tr::CompareSemVer(*a, *b);
    const int ba = tr::CompareSemVer(*b, *a);
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) kes::Fatal("version ordering is not antisymmetric");
  }
  if (a.ok()) {
    auto again = tr::ParseSemVer(a->String());
    if (again.ok() && tr::CompareSemVer(*a, *again) != 0) kes::Fatal("a version differs from its own text");
  }
}

void FuzzNaming(uint8_t kind, std::string_view in) {
  kes::ptrace::Traces td = kes::ptrace::NewTraces();
  kes::ptrace::Span span = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  span.SetKind(static_cast<kes::ptrace::SpanKind>(kind % 6));
  span.SetName("n");
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (value == "T") {
      span.Attributes().PutBool(key, true);
    } else if (auto i = kes::text::ParseInt<int64_t>(value); i.ok()) {
      span.Attributes().PutInt(key, *i);
    } else {
      span.Attributes().PutStr(key, value);
    }
  }
  (void)tr::SemconvSpanName(span);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] < 128) {
    FuzzVersions(in);
  } else {
    FuzzNaming(data[0], in);
  }
  return 0;
}
