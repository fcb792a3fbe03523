// Fuzzes the request conditions of the routing table: parsing never fails hard, and an accepted
// condition written back in its canonical form parses to the same name, value and comparator and
// matches a request that carries exactly that value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "collection/connector/routingconnector/request_condition.h"
#include "core/base/fatal.h"
#include "core/client/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kes::routingconnector::ParseRequestCondition;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseRequestCondition(text);
  if (!parsed.ok()) return 0;
  const std::string canonical = "request[\"" + parsed->attribute_name() + "\"] " + (parsed->equal() ? "==" : "!=") +
                                " \"" + parsed->value() + "\"";
  auto again = ParseRequestCondition(canonical);
  if (!again.ok()) kes::Fatal("canonical form refused: " + canonical + ": " + again.error().Message());
  if (again->attribute_name() != parsed->attribute_name() || again->value() != parsed->value() ||
      again->equal() != parsed->equal()) {
    kes::Fatal("canonical form differs: " + canonical);
  }
  kes::client::Info info;
  info.Metadata = kes::client::NewMetadata({{parsed->attribute_name(), {parsed->value()}}});
  const kes::Context ctx = kes::client::NewContext(kes::Context(), std::move(info));
  if (parsed->Matches(ctx) != parsed->equal()) kes::Fatal("a request with the value itself matched wrongly");
  return 0;
}
