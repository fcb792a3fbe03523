#include "collection/internal/metadataproviders/vultr/metadata.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"

namespace kes::metadataproviders::vultr {

namespace {

Error Text(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return Errorf("decode Vultr metadata: {} is not a string", key);
  out = it->get<std::string>();
  return Error();
}

class MetadataClient final : public Provider {
 public:
  MetadataClient(std::string endpoint, std::shared_ptr<confighttp::Client> client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {}

  Result<Metadata> Get(const Context& ctx) override {
    auto res = metadatahttp::Do(*client_, ctx, {.url = endpoint_ + "/v1.json"});
    if (!res.ok()) return Wrap(res.error(), "query Vultr metadata");
    if (res->status_code != 200) return Errorf("Vultr metadata replied with status code: {}", res->status);
    auto doc = nlohmann::json::parse(res->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return NewError("decode Vultr metadata: invalid JSON document");
    Metadata md;
    for (Error err : {Text(doc, "hostname", md.Hostname), Text(doc, "instanceid", md.InstanceID),
                      Text(doc, "instance-v2-id", md.InstanceV2ID)}) {
      if (err) return err;
    }
    if (auto region = doc.find("region"); region != doc.end() && region->is_object()) {
      if (Error err = Text(*region, "regioncode", md.RegionCode)) return err;
    }
    return md;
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

}  // namespace kes::metadataproviders::vultr
