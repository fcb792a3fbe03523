/*
 * Applies a configured list of header edits to outgoing HTTP requests and gRPC calls, optionally
 * combined with another client authenticator. NewHeadersSetterExtension turns each configured
 * header into a source and an action, and collects the file resolvers that Start and Shutdown
 * manage. RoundTripper and PerRPCCredentials then hand out wrappers that share the constant header
 * list, so the list lives as long as any wrapper does. Start has to come before those two when an
 * authenticator is chained, since it stores the host used to find it. Sources are asked for their
 * value on each request.
 */
#include "collection/extension/headerssetterextension/headers_setter.h"

#include "core/base/text.h"

namespace kes::headerssetterextension {

namespace {

using Headers = std::vector<Header>;

class HeadersRoundTripper final : public extensionauth::RoundTripper {
 public:
  HeadersRoundTripper(std::shared_ptr<extensionauth::RoundTripper> base, std::shared_ptr<const Headers> headers)
      : base_(std::move(base)), headers_(std::move(headers)) {}
  Result<extensionauth::HTTPResponse> RoundTrip(extensionauth::HTTPRequest req) override {
    // Edits run in configured order, so a later one sees the result of an earlier one: an upsert
    // followed by a delete of the same key leaves nothing.
    for (const auto& h : *headers_) {
      std::string value;
      // A delete configured without a value has no source; its action ignores the empty text.
      if (h.source) {
        auto v = h.source->Get(req.ctx);
        // Returning here means base_ never receives a request with only part of its headers
        // edited.
        if (!v.ok()) return Wrap(v.error(), "failed to determine the source");
        value = std::move(*v);
      }
      h.action->ApplyOnHeaders(req.headers, value);
    }
    return base_->RoundTrip(std::move(req));
  }

 private:
  std::shared_ptr<extensionauth::RoundTripper> base_;
  std::shared_ptr<const Headers> headers_;
};

class HeadersPerRPC final : public extensionauth::PerRPCCredentials {
 public:
  HeadersPerRPC(std::shared_ptr<const Headers> headers, std::shared_ptr<extensionauth::PerRPCCredentials> base)
      : headers_(std::move(headers)), base_(std::move(base)) {}
  Result<std::map<std::string, std::string>> GetRequestMetadata(const Context& ctx, std::string_view uri) override {
    action::Metadata md;
    // The chained credentials fill the map first, so the edits below can overwrite, keep or delete
    // what they supplied. For HTTP the order is reversed: the chained round tripper receives the
    // request after these edits.
    if (base_) {
      auto chained = base_->GetRequestMetadata(ctx, uri);
      if (!chained.ok()) return chained.error();
      md = std::move(*chained);
    }
    for (const auto& h : *headers_) {
      std::string value;
      if (h.source) {
        auto v = h.source->Get(ctx);
        if (!v.ok()) return Wrap(v.error(), "failed to determine the source");
        value = std::move(*v);
      }
      h.action->ApplyOnMetadata(md, value);
    }
    return md;
  }
  // The header list makes no demand of its own; only chained credentials can require a secure
  // transport.
  bool RequireTransportSecurity() const override { return base_ ? base_->RequireTransportSecurity() : false; }

 private:
  std::shared_ptr<const Headers> headers_;
  std::shared_ptr<extensionauth::PerRPCCredentials> base_;
};

}  // namespace

HeadersSetterExtension::HeadersSetterExtension(std::vector<Header> headers,
                                               std::optional<component::ID> additional_auth,
                                               std::vector<std::shared_ptr<credentialsfile::ValueResolver>> resolvers,
                                               log::Logger logger)
    : headers_(std::make_shared<const Headers>(std::move(headers))),
      additional_auth_(std::move(additional_auth)),
      resolvers_(std::move(resolvers)),
      logger_(std::move(logger)) {}

Error HeadersSetterExtension::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  // Without a chained authenticator or files there is nothing to start, and host_ is not needed
  // later.
  if (!additional_auth_ && resolvers_.empty()) return Error();
  host_ = host;
  for (const auto& r : resolvers_) {
    // The first failure ends the start, leaving the remaining resolvers unstarted.
    if (Error err = r->Start(ctx)) return Wrap(err, "failed to start value resolver");
  }
  return Error();
}

Error HeadersSetterExtension::Shutdown(const Context&) {
  std::vector<Error> errs;
  for (const auto& r : resolvers_) {
    // A failure does not stop the loop, so the other resolvers still get their shutdown; the
    // messages are joined at the end, as in "[a b]".
    if (Error err = r->Shutdown()) errs.push_back(err);
  }
  if (errs.empty()) return Error();
  std::string list;
  for (const auto& e : errs) list += (list.empty() ? "" : " ") + e.Message();
  return NewError("failed to shutdown resolvers: [" + list + "]");
}

// Reports the chained authenticator as a dependency, by the same ID that
// GetAdditionalAuthExtension looks up.
std::vector<component::ID> HeadersSetterExtension::Dependencies() const {
  if (additional_auth_) return {*additional_auth_};
  return {};
}

Result<std::shared_ptr<component::Component>> HeadersSetterExtension::GetAdditionalAuthExtension() const {
  // A null component means no chaining, not an error; both callers then build a wrapper without a
  // chained part. With an authenticator configured, this is also the result until Start has set
  // host_.
  if (!additional_auth_ || !host_) return std::shared_ptr<component::Component>();
  auto exts = host_->GetExtensions();
  auto it = exts.find(*additional_auth_);
  if (it == exts.end()) return NewError("auth extension " + additional_auth_->String() + " not found");
  return it->second;
}

Result<std::shared_ptr<extensionauth::RoundTripper>> HeadersSetterExtension::RoundTripper(
    std::shared_ptr<extensionauth::RoundTripper> base) {
  auto chained = GetAdditionalAuthExtension();
  if (!chained.ok()) return chained.error();
  // The cast yields null both for a null component and for one that is not an HTTP client, and
  // base then stays as passed in.
  if (auto client = std::dynamic_pointer_cast<extensionauth::HTTPClient>(*chained)) {
    auto rt = client->RoundTripper(base);
    if (!rt.ok()) return Wrap(rt.error(), "failed to get RoundTripper from " + additional_auth_->String());
    base = std::move(*rt);
  }
  // The header edits wrap the outside, around the chained round tripper, which in turn was given
  // the original base.
  return std::shared_ptr<extensionauth::RoundTripper>(std::make_shared<HeadersRoundTripper>(std::move(base), headers_));
}

Result<std::shared_ptr<extensionauth::PerRPCCredentials>> HeadersSetterExtension::PerRPCCredentials() {
  auto chained = GetAdditionalAuthExtension();
  if (!chained.ok()) return chained.error();
  std::shared_ptr<extensionauth::PerRPCCredentials> base;
  if (auto client = std::dynamic_pointer_cast<extensionauth::GRPCClient>(*chained)) {
    auto creds = client->PerRPCCredentials();
    if (!creds.ok()) return Wrap(creds.error(), "failed to get PerRPCCredentials from " + additional_auth_->String());
    base = std::move(*creds);
  }
  // base may be null here; HeadersPerRPC checks for that before each use.
  return std::shared_ptr<extensionauth::PerRPCCredentials>(std::make_shared<HeadersPerRPC>(headers_, std::move(base)));
}

Result<std::shared_ptr<HeadersSetterExtension>> NewHeadersSetterExtension(const Config* cfg, log::Logger logger) {
  if (cfg == nullptr) return NewError("extension configuration is not provided");
  std::vector<Header> headers;
  std::vector<std::shared_ptr<credentialsfile::ValueResolver>> resolvers;
  for (const auto& h : cfg->HeadersConfig) {
    // Validate refuses a missing key; the fallback to empty text only keeps this line from reading
    // an absent optional.
    const std::string key = h.Key.value_or("");
    const std::string def = h.DefaultValue ? h.DefaultValue->RawText() : std::string();
    Header out;
    // Validate allows one source at most except for delete, where several may be set; the first
    // match in this chain is then built, and its value is still fetched although delete ignores
    // it.
    if (h.Value) {
      out.source = source::NewStaticSource(h.Value->RawText());
    } else if (h.ValueFile) {
      auto r = credentialsfile::NewValueResolver("", *h.ValueFile, logger);
      if (!r.ok()) return Wrap(r.error(), "failed to create value resolver for header " + key);
      // The extension and the file source get the same resolver, so the one that Start starts is
      // the one the source reads from.
      resolvers.push_back(*r);
      out.source = source::NewFileSource(*r);
    } else if (h.FromAttribute) {
      out.source = source::NewAttributeSource(*h.FromAttribute, def);
    } else if (h.FromContext) {
      out.source = source::NewContextSource(*h.FromContext, def);
    }
    if (h.Action == kInsert) {
      out.action = action::Insert(key);
    } else if (h.Action == kUpdate) {
      out.action = action::Update(key);
    } else if (h.Action == kUpsert) {
      out.action = action::Upsert(key);
    } else if (h.Action == kDelete) {
      out.action = action::Delete(key);
    } else {
      // After validation only an empty action gets here, and the warning is logged once for each
      // such header.
      logger.Warn(
          "The action was not provided, using 'upsert'. In future versions, we'll require this to be explicitly set");
      out.action = action::Upsert(key);
    }
    headers.push_back(std::move(out));
  }
  return std::make_shared<HeadersSetterExtension>(std::move(headers), cfg->AdditionalAuth, std::move(resolvers),
                                                  std::move(logger));
}

}  // namespace kes::headerssetterextension
