/*
 * Reads host name, instance identifiers and region code from the Vultr metadata document. A helper
 * extracts each text value and separates absence, which is accepted, from a wrong type, which
 * fails the whole call.
 */
#include "collection/internal/metadataproviders/vultr/metadata.h"

#include <nlohmann/json.hpp>

#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"

namespace kes::metadataproviders::vultr {

namespace {

// Leaves out untouched when the key is absent or null and still reports success, so the caller's
// field stays empty. Calls find on obj, so callers check that it is an object first.
Error Text(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return Errorf("decode Vultr metadata: {} is not a string", key);
  out = it->get<std::string>();
  return Error();
}

}  // namespace

Result<Metadata> GetMetadata(const confighttp::Client& client, const Context& ctx, std::string_view endpoint) {
  auto res = metadatahttp::Do(client, ctx, {.url = std::string(endpoint) + "/v1.json"});
  if (!res.ok()) return Wrap(res.error(), "query Vultr metadata");
  if (res->status_code != 200) return Errorf("Vultr metadata replied with status code: {}", res->status);
  auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return NewError("decode Vultr metadata: invalid JSON document");
  Metadata md;
  // All three reads run, left to right, before the loop looks at the first result; the earliest
  // error in that order is returned.
  for (Error err : {Text(doc, "hostname", md.Hostname), Text(doc, "instanceid", md.InstanceID),
                    Text(doc, "instance-v2-id", md.InstanceV2ID)}) {
    if (err) return err;
  }
  if (auto region = doc.find("region"); region != doc.end() && region->is_object()) {
    if (Error err = Text(*region, "regioncode", md.RegionCode)) return err;
  }
  return md;
}

}  // namespace kes::metadataproviders::vultr
