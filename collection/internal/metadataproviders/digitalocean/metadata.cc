/*
 * Fetches the droplet document with one GET through metadatahttp::Do and decodes three fields from
 * it; a field that is missing or null keeps its default, so an empty object gives id 0 and two
 * empty strings.
 */
#include "collection/internal/metadataproviders/digitalocean/metadata.h"

#include <nlohmann/json.hpp>

#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"

namespace kes::metadataproviders::digitalocean {

Result<DropletMetadata> GetDroplet(const confighttp::Client& client, const Context& ctx, std::string_view endpoint) {
  auto res = metadatahttp::Do(client, ctx, {.url = std::string(endpoint) + "/metadata/v1.json"});
  if (!res.ok()) return res.error();
  // Do hands back a response of any status as a result, so an error page has to be turned away
  // here before it is parsed.
  if (res->status_code < 200 || res->status_code > 299) {
    return Errorf("droplet metadata: unexpected status {}", res->status);
  }
  auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return NewError("droplet metadata: invalid JSON document");
  DropletMetadata out;
  // get throws on a value of the wrong type, such as a string for droplet_id; the catch turns that
  // into an error result.
  try {
    if (auto it = doc.find("droplet_id"); it != doc.end() && !it->is_null()) out.droplet_id = it->get<int64_t>();
    if (auto it = doc.find("hostname"); it != doc.end() && !it->is_null()) out.hostname = it->get<std::string>();
    if (auto it = doc.find("region"); it != doc.end() && !it->is_null()) out.region = it->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Errorf("droplet metadata: {}", e.what());
  }
  return out;
}

}  // namespace kes::metadataproviders::digitalocean
