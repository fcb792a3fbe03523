/*
 * Fetches ECS task metadata over HTTP and turns it into typed records. An endpoint is found in the
 * environment and an HTTP client is built for it; the provider then asks for a path, which passes
 * through the REST wrapper to the client that appends it to the endpoint. The body comes back up
 * as raw text and is decoded only in the provider. Transport and status errors travel up
 * unchanged, while decoding errors gain a prefix naming the endpoint.
 */
#include "collection/internal/aws/ecsutil/client.h"

#include <fmt/format.h>

#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"
#include "core/base/text.h"

namespace kes::aws::ecsutil {
namespace {

class ClientImpl final : public Client {
 public:
  ClientImpl(std::string base_url, std::shared_ptr<confighttp::Client> http)
      : base_url_(std::move(base_url)), http_(std::move(http)) {}

  Result<std::string> Get(const Context& ctx, std::string_view path) override {
    metadatahttp::Request req;
    req.url = base_url_ + std::string(path);
    req.headers.Set("Content-Type", "application/json");
    auto res = metadatahttp::Do(*http_, ctx, req);
    if (!res.ok()) return res.error();
    // Any other status, 204 included, becomes an error and its body is dropped.
    if (res->status_code != 200) {
      std::string url = req.url;
      // Without this, a line break in the endpoint or path would split the error message over
      // several lines.
      std::erase_if(url, [](char c) { return c == '\r' || c == '\n'; });
      return Errorf("request GET {} failed - {}", url, text::Quote(res->status));
    }
    return std::move(res->body);
  }

 private:
  std::string base_url_;
  std::shared_ptr<confighttp::Client> http_;
};

class TaskMetadataRestClient final : public RestClient {
 public:
  explicit TaskMetadataRestClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  Result<std::string> GetResponse(const Context& ctx, std::string_view path) override { return client_->Get(ctx, path); }

 private:
  std::shared_ptr<Client> client_;
};

class EcsMetadataProviderImpl final : public MetadataProvider {
 public:
  explicit EcsMetadataProviderImpl(std::shared_ptr<RestClient> client) : client_(std::move(client)) {}

  Result<TaskMetadata> FetchTaskMetadata(const Context& ctx) override {
    auto body = client_->GetResponse(ctx, "/task");
    if (!body.ok()) return body.error();
    auto md = ParseTaskMetadata(*body);
    if (!md.ok()) return Wrap(md.error(), "encountered unexpected error reading response from ECS Task Metadata Endpoint");
    return md;
  }
  Result<ContainerMetadata> FetchContainerMetadata(const Context& ctx) override {
    auto body = client_->GetResponse(ctx, "");
    if (!body.ok()) return body.error();
    auto md = ParseContainerMetadata(*body);
    if (!md.ok()) {
      return Wrap(md.error(), "encountered unexpected error reading response from ECS Container Metadata Endpoint");
    }
    return md;
  }

 private:
  std::shared_ptr<RestClient> client_;
};

}  // namespace

Result<std::shared_ptr<RestClient>> NewRestClient(std::string endpoint, confighttp::ClientConfig settings,
                                                  const component::TelemetrySettings& telemetry) {
  auto http = metadatahttp::NewClient(std::move(settings), telemetry);
  if (!http.ok()) return http.error();
  // A successful result does not by itself rule out a null pointer, and Get dereferences http_
  // without a check, so null has to stop here.
  if (!*http) return NewError("unexpected default client nil value");
  return std::shared_ptr<RestClient>(
      std::make_shared<TaskMetadataRestClient>(std::make_shared<ClientImpl>(std::move(endpoint), *http)));
}

Result<std::shared_ptr<MetadataProvider>> NewDetectedTaskMetadataProvider(const component::TelemetrySettings& settings,
                                                                          const imds::Getenv& env) {
  auto endpoint = endpoints::GetTMEFromEnv(env);
  if (!endpoint.ok()) return endpoint.error();
  if (endpoint->empty()) return NewError("unable to detect task metadata endpoint");
  // The default client settings: pooled idle connections, HTTP/2 offered, no timeout of its own
  // (the caller's context bounds each request).
  auto client = NewRestClient(*endpoint, confighttp::NewDefaultClientConfig(), settings);
  if (!client.ok()) return client.error();
  return std::shared_ptr<MetadataProvider>(std::make_shared<EcsMetadataProviderImpl>(*client));
}

}  // namespace kes::aws::ecsutil
