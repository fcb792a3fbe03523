// A small transform context over one span and a few test functions, for the tests and benchmarks
// of the language core (test-only).
//
// Paths: name, kind, attributes, attributes[<key>]..., status.code, status.message, start_time
// (a time), start_time_unix_nano (an int). Enums: SPAN_KIND_* and STATUS_CODE_*. name, kind,
// status.code, status.message, start_time_unix_nano and attributes[<written key>] are shaped paths
// (ktl::IntPath, ktl::StringPath, ktl::MapEntryPath).
// Functions: set(target, value), delete_key(target, key), Bad(), Str(), Split(text, sep),
// Apply(value, (x) => ...), Fold(list, init, (acc, x) => ...), Len(value), Values(a, b?), Noop().
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/ktl.h"
#include "core/component/telemetry.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ktltest {

class TransformContext final : public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktltest.TransformContext";

  explicit TransformContext(ptrace::Span span) : span_(span) {}
  ptrace::Span span() const { return span_; }
  // Forgets the span, as a statement that removed it would; debug entries then show "<deleted>".
  void Release() { span_ = ptrace::Span(); }

  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

 private:
  ptrace::Span span_;
};

using Parser = ktl::Parser<TransformContext>;

// The context's path parser and enumeration parser.
Result<ktl::GetSetter<TransformContext>> ParsePath(ktl::Path& path);
Result<int64_t> ParseEnum(const std::string* symbol);

// The test functions above.
std::map<std::string, ktl::Factory<TransformContext>> TestFunctions();

// A parser over the test functions, the paths and enums; the logger defaults to one that writes
// nothing.
Result<Parser> NewParser(component::TelemetrySettings settings = {}, std::vector<std::string> context_names = {});

// Settings with a no-op logger.
component::TelemetrySettings NopSettings();

}  // namespace kes::ktltest
