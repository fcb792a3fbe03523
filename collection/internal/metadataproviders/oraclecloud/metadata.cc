/*
 * Detects whether the host runs on Oracle Cloud and reads its instance document into a
 * ComputeMetadata. Both entry points build their request through one helper and differ in the
 * method: the probe needs just the status of a HEAD, while the full query also decodes the body.
 * Transport errors, other statuses and decoding exceptions come back as error results with
 * distinct prefixes.
 */
#include "collection/internal/metadataproviders/oraclecloud/metadata.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"

namespace kes::metadataproviders::oraclecloud {

namespace {

metadatahttp::Request InstanceRequest(std::string method, std::string_view endpoint) {
  // The path is appended as is, so the endpoint has to come without a trailing slash.
  metadatahttp::Request req{.method = std::move(method), .url = std::string(endpoint) + "/opc/v2/instance/"};
  req.headers.Set("Authorization", "Bearer Oracle");
  return req;
}

}  // namespace

bool IsRunningOnOracleCloud(const confighttp::Client& probe, const Context& ctx, std::string_view endpoint) {
  auto res = metadatahttp::Do(probe, ctx, InstanceRequest("HEAD", endpoint));
  return res.ok() && res->status_code == 200;
}

Result<ComputeMetadata> GetComputeMetadata(const confighttp::Client& client, const Context& ctx,
                                           std::string_view endpoint) {
  auto res = metadatahttp::Do(client, ctx, InstanceRequest("GET", endpoint));
  if (!res.ok()) return Wrap(res.error(), "failed to query OracleCloud IMDS");
  if (res->status_code != 200) return Errorf("received non-OK response from OracleCloud IMDS: {}", res->status);
  ComputeMetadata md;
  // Parsing and the typed reads below both throw, so one handler turns malformed JSON and wrongly
  // typed values into the same decode error, and the partly filled md is dropped.
  try {
    const nlohmann::json doc = nlohmann::json::parse(res->body);
    const std::pair<const char*, std::string*> fields[] = {{"id", &md.HostID},
                                                           {"displayName", &md.HostDisplayName},
                                                           {"shape", &md.HostType},
                                                           {"canonicalRegionName", &md.RegionID},
                                                           {"availabilityDomain", &md.AvailabilityDomain}};
    for (const auto& [key, field] : fields) {
      // An absent or null key leaves the field empty; any other non-string value, such as a
      // number, throws.
      if (doc.contains(key) && !doc.at(key).is_null()) *field = doc.at(key).get<std::string>();
    }
    if (doc.contains("metadata") && doc.at("metadata").is_object()) {
      const auto& meta = doc.at("metadata");
      // Here only absence is tolerated: a null value reaches get and throws, failing the whole
      // call.
      if (meta.contains("oke-cluster-display-name")) {
        md.OKEClusterDisplayName = meta.at("oke-cluster-display-name").get<std::string>();
      }
      if (meta.contains("realm")) md.Realm = meta.at("realm").get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Errorf("failed to decode OracleCloud IMDS reply: {}", e.what());
  }
  return md;
}

}  // namespace kes::metadataproviders::oraclecloud
