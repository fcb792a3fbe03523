#include "collection/internal/metadataproviders/hetzner/metadata.h"

#include <chrono>
#include <utility>

#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"
#include "core/base/text.h"

namespace kes::metadataproviders::hetzner {

namespace {

std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

class MetadataClient final : public Provider {
 public:
  MetadataClient(std::string base, std::shared_ptr<confighttp::Client> client)
      : base_(std::move(base)), client_(std::move(client)) {}

  bool IsHetznerCloudServer(const Context& ctx) override {
    Entry e = Get(ctx, "hostname");
    return !e.err && !e.text.empty();
  }

  Result<int64_t> InstanceID(const Context& ctx) override {
    Entry e = Get(ctx, "instance-id");
    if (e.err) return e.err;
    auto id = text::ParseInt<int64_t>(e.text, 10);
    if (!id.ok()) return Wrap(id.error(), "instance-id");
    return *id;
  }

  Entry Hostname(const Context& ctx) override { return Get(ctx, "hostname"); }
  Entry Region(const Context& ctx) override { return Get(ctx, "region"); }
  Entry AvailabilityZone(const Context& ctx) override { return Get(ctx, "availability-zone"); }

 private:
  Entry Get(const Context& ctx, std::string_view entry) {
    auto res = metadatahttp::Do(*client_, ctx, {.url = base_ + "/" + std::string(entry)});
    if (!res.ok()) return Entry{"", res.error()};
    Entry out{Trim(res->body), Error()};
    if (res->status_code < 200 || res->status_code > 299) {
      out.err = Errorf("metadata entry {}: unexpected status {}", entry, res->status);
    }
    return out;
  }

  const std::string base_;
  const std::shared_ptr<confighttp::Client> client_;
};

}  // namespace

Result<std::shared_ptr<Provider>> NewProvider(std::string base) {
  auto client = metadatahttp::NewClient(std::chrono::seconds(5));
  if (!client.ok()) return client.error();
  return std::shared_ptr<Provider>(std::make_shared<MetadataClient>(std::move(base), *client));
}

}  // namespace kes::metadataproviders::hetzner
