// libFuzzer target: W3C tracestate lists. The input is "<key>=<value>\n<tracestate text>" (without
// a line break, all of it is the text and the member is taken from its first 64 bytes). Beyond not
// crashing:
// - a text that parses writes a text that parses to the same list, and writing that again gives
//   the same text; a list never holds more than 32 members;
// - Insert accepts exactly the members that parse on their own as that one member; an accepted
//   member is first, present once, the list stays within 32 members and still round-trips; a
//   refused one leaves the list as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/fatal.h"
#include "core/base/trace_context.h"

namespace {

using kes::Fatal;
using kes::trace::TraceState;

void CheckRoundTrip(const TraceState& ts, std::string_view what) {
  if (ts.Len() > 32) Fatal(std::string(what) + ": more than 32 members");
  const std::string text = ts.String();
  auto again = TraceState::Parse(text);
  if (!again.ok()) Fatal(std::string(what) + ": written text does not parse: " + again.error().Message());
  if (!(*again == ts)) Fatal(std::string(what) + ": written text parses to another list: " + text);
  if (again->String() != text) Fatal(std::string(what) + ": second write differs: " + text);
}

void CheckInsert(const TraceState& before, std::string_view key, std::string_view value) {
  auto alone = TraceState::Parse(std::string(key) + "=" + std::string(value));
  const bool one_member = alone.ok() && alone->Len() == 1 && alone->Members()[0].first == key &&
                          alone->Members()[0].second == value;
  TraceState ts = before;
  const kes::Error err = ts.Insert(key, value);
  if (err) {
    if (one_member) Fatal("insert refused a member that parses: " + err.Message());
    if (!(ts == before)) Fatal("refused insert changed the list");
    return;
  }
  if (!one_member) Fatal("insert accepted a member that does not parse on its own");
  if (ts.Len() == 0 || ts.Members()[0].first != key || ts.Members()[0].second != value) {
    Fatal("inserted member is not first");
  }
  size_t same = 0;
  for (const auto& m : ts.Members()) same += m.first == key;
  if (same != 1) Fatal("inserted key present more than once");
  const bool had_key = before.Get(key).has_value();
  const size_t want = had_key ? before.Len() : std::min<size_t>(before.Len() + 1, 32);
  if (ts.Len() != want) Fatal("insert left a list of the wrong length");
  CheckRoundTrip(ts, "after insert");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view member = input.substr(0, 64), text = input;
  if (size_t nl = input.find('\n'); nl != std::string_view::npos) {
    member = input.substr(0, nl);
    text = input.substr(nl + 1);
  }
  const size_t eq = member.find('=');
  const std::string_view key = member.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? std::string_view() : member.substr(eq + 1);

  auto ts = TraceState::Parse(text);
  if (!ts.ok()) {
    CheckInsert(TraceState(), key, value);
    return 0;
  }
  CheckRoundTrip(*ts, "parsed");
  CheckInsert(*ts, key, value);
  return 0;
}
