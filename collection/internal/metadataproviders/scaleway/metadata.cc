/*
 * Fetches the Scaleway configuration document and copies a few text values out of it. The request,
 * the status and the JSON shape are checked in that order, and each failure returns early. After
 * that nothing can fail, since the path lookup turns whatever it cannot read into an empty string.
 */
#include "collection/internal/metadataproviders/scaleway/metadata.h"

#include <nlohmann/json.hpp>

#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"

namespace kes::metadataproviders::scaleway {

namespace {

// The text at the path of keys, empty when a key is missing or the value is not text.
std::string TextAt(const nlohmann::json& doc, std::initializer_list<const char*> path) {
  const nlohmann::json* node = &doc;
  for (const char* key : path) {
    // Checked before find, so a path that runs through a scalar or null, such as a "location" that
    // is plain text, ends as empty.
    if (!node->is_object()) return "";
    auto it = node->find(key);
    if (it == node->end()) return "";
    node = &*it;
  }
  return node->is_string() ? node->get<std::string>() : "";
}

}  // namespace

Result<InstanceMetadata> GetInstance(const confighttp::Client& client, const Context& ctx, std::string_view endpoint) {
  auto res = metadatahttp::Do(client, ctx, {.url = std::string(endpoint) + "/conf?format=json"});
  if (!res.ok()) return res.error();
  if (res->status_code != 200) return Errorf("instance metadata: unexpected status {}", res->status);
  // The false argument disables exceptions; a syntax error yields a discarded value, which the
  // next line tests.
  auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return NewError("instance metadata: invalid JSON document");
  return InstanceMetadata{
      .id = TextAt(doc, {"id"}),
      .name = TextAt(doc, {"name"}),
      .commercial_type = TextAt(doc, {"commercial_type"}),
      .organization = TextAt(doc, {"organization"}),
      .zone_id = TextAt(doc, {"location", "zone_id"}),
      .image_id = TextAt(doc, {"image", "id"}),
      .image_name = TextAt(doc, {"image", "name"}),
  };
}

}  // namespace kes::metadataproviders::scaleway
