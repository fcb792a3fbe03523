/*
 * Adapts an instance-metadata client to the Provider interface. Single values go through Item,
 * which adds the item's path to a failure, and the tag list is made by cutting one such item into
 * lines. Nothing is kept between calls, so each call asks the client again.
 */
#include "collection/internal/metadataproviders/ec2/metadata.h"

#include <fmt/format.h>

namespace kes::metadataproviders::ec2 {
namespace {

// The result is a view into s and lives only as long as its storage; a string of white space alone
// gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For " ab " b is 1 and the last kept position 2, so the length is 2 - 1 + 1 = 2.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

class MetadataClient final : public Provider {
 public:
  explicit MetadataClient(std::shared_ptr<aws::imds::Client> client) : client_(std::move(client)) {}

  Result<aws::imds::InstanceIdentityDocument> Get(const Context& ctx) override {
    auto doc = client_->GetInstanceIdentityDocument(ctx);
    if (!doc.ok()) return Wrap(doc.error(), "failed to get instance identity document");
    return doc;
  }
  Result<std::string> Hostname(const Context& ctx) override { return Item(ctx, "hostname"); }
  Result<std::string> InstanceID(const Context& ctx) override { return Item(ctx, "instance-id"); }
  Result<std::string> Tag(const Context& ctx, std::string_view key) override {
    return Item(ctx, "tags/instance/" + std::string(key));
  }
  Result<std::vector<std::string>> Tags(const Context& ctx) override {
    auto body = Item(ctx, "tags/instance");
    if (!body.ok()) return Wrap(body.error(), "failed to list tag keys from IMDS");
    std::vector<std::string> keys;
    std::string_view rest = *body;
    // The test for the end comes after the piece is stored, so the text behind the last line feed
    // is kept too: "a\nb\n" gives "a", "b" and "", and an empty body gives one empty key.
    for (;;) {
      size_t nl = rest.find('\n');
      keys.emplace_back(TrimSpace(rest.substr(0, nl)));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return keys;
  }

 private:
  // The body of the item is read whole by the client, so a failed read is a failed request.
  Result<std::string> Item(const Context& ctx, const std::string& path) {
    auto body = client_->GetMetadata(ctx, path);
    if (!body.ok()) return Wrap(body.error(), fmt::format("failed to get {} from IMDS", path));
    return body;
  }

  std::shared_ptr<aws::imds::Client> client_;
};

}  // namespace

std::shared_ptr<Provider> NewProvider(std::shared_ptr<aws::imds::Client> client) {
  return std::make_shared<MetadataClient>(std::move(client));
}

}  // namespace kes::metadataproviders::ec2
