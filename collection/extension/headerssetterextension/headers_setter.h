// The headers setter: a client authenticator that edits the headers of outgoing HTTP requests and
// the metadata of outgoing gRPC calls, with values fixed, read from watched files, or carried with
// the data from the receiving side (client metadata, authentication attributes); optionally
// chained with another client authenticator.
//
// Threads: RoundTrip and GetRequestMetadata run on many exporter threads at once. The header list,
// sources and chained transport or credentials are fixed after creation; each call edits its own
// copy of the request or its own metadata map. File sources take a reference to their current value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection/extension/headerssetterextension/action.h"
#include "collection/extension/headerssetterextension/config.h"
#include "collection/extension/headerssetterextension/source.h"
#include "collection/extension/internal/credentialsfile/credentialsfile.h"
#include "core/extension/extension.h"
#include "core/extension/extensionauth/extensionauth.h"
#include "core/extension/extensioncapabilities/extensioncapabilities.h"
#include "core/log/logger.h"

namespace kes::headerssetterextension {

struct Header {
  std::unique_ptr<action::Action> action;
  // Absent for a delete without a source.
  std::unique_ptr<source::Source> source;
};

class HeadersSetterExtension final : public extension::Extension,
                                     public extensionauth::HTTPClient,
                                     public extensionauth::GRPCClient,
                                     public extensioncapabilities::Dependent {
 public:
  HeadersSetterExtension(std::vector<Header> headers, std::optional<component::ID> additional_auth,
                         std::vector<std::shared_ptr<credentialsfile::ValueResolver>> resolvers, log::Logger logger);

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;
  std::vector<component::ID> Dependencies() const override;

  Result<std::shared_ptr<extensionauth::RoundTripper>> RoundTripper(
      std::shared_ptr<extensionauth::RoundTripper> base) override;
  Result<std::shared_ptr<extensionauth::PerRPCCredentials>> PerRPCCredentials() override;

 private:
  // The chained extension, or null when none is configured or the host is not known yet.
  Result<std::shared_ptr<component::Component>> GetAdditionalAuthExtension() const;

  const std::shared_ptr<const std::vector<Header>> headers_;
  const std::optional<component::ID> additional_auth_;
  const std::vector<std::shared_ptr<credentialsfile::ValueResolver>> resolvers_;
  const log::Logger logger_;
  std::shared_ptr<component::Host> host_;
};

// "extension configuration is not provided" without cfg; "failed to create value resolver for
// header %s: <cause>" for an empty value_file.
Result<std::shared_ptr<HeadersSetterExtension>> NewHeadersSetterExtension(const Config* cfg, log::Logger logger);

}  // namespace kes::headerssetterextension
