#include "collection/internal/metadataproviders/digitalocean/metadata.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"

namespace kes::metadataproviders::digitalocean {

namespace {

class MetadataClient final : public Provider {
 public:
  MetadataClient(std::string endpoint, std::shared_ptr<confighttp::Client> client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {}

  Result<DropletMetadata> Get(const Context& ctx) override {
    auto res = metadatahttp::Do(*client_, ctx, {.url = endpoint_ + "/metadata/v1.json"});
    if (!res.ok()) return res.error();
    if (res->status_code < 200 || res->status_code > 299) {
      return Errorf("droplet metadata: unexpected status {}", res->status);
    }
    auto doc = nlohmann::json::parse(res->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return NewError("droplet metadata: invalid JSON document");
    DropletMetadata out;
    try {
      if (auto it = doc.find("droplet_id"); it != doc.end() && !it->is_null()) out.droplet_id = it->get<int64_t>();
      if (auto it = doc.find("hostname"); it != doc.end() && !it->is_null()) out.hostname = it->get<std::string>();
      if (auto it = doc.find("region"); it != doc.end() && !it->is_null()) out.region = it->get<std::string>();
    } catch (const nlohmann::json::exception& e) {
      return Errorf("droplet metadata: {}", e.what());
    }
    return out;
  }

 private:
  const std::string endpoint_;
  const std::shared_ptr<confighttp::Client> client_;
};

}  // namespace

Result<std::shared_ptr<Provider>> NewProvider(std::string endpoint) {
  auto client = metadatahttp::NewClient(std::chrono::seconds(2));
  if (!client.ok()) return client.error();
  return std::shared_ptr<Provider>(std::make_shared<MetadataClient>(std::move(endpoint), *client));
}

}  // namespace kes::metadataproviders::digitalocean
