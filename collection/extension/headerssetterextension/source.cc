/*
 * Implements the kinds of header value source behind one Get call, which the extension makes for
 * each request. A source holds nothing that changes after construction, so many threads can share
 * it. Missing data gives the configured default; an ambiguous or unsupported value gives an error.
 */
#include "collection/extension/headerssetterextension/source.h"

#include "core/client/client.h"
#include "core/pdata/pcommon/value.h"

namespace kes::headerssetterextension::source {

namespace {

class StaticSource final : public Source {
 public:
  explicit StaticSource(std::string v) : value_(std::move(v)) {}
  Result<std::string> Get(const kes::Context&) const override { return value_; }

 private:
  const std::string value_;
};

// Asks the resolver on each call, so a changed file takes effect without rebuilding the source.
// Ownership is shared, because the extension holds the same resolver in order to start and stop
// it.
class FileSource final : public Source {
 public:
  explicit FileSource(std::shared_ptr<credentialsfile::ValueResolver> r) : resolver_(std::move(r)) {}
  Result<std::string> Get(const kes::Context&) const override { return resolver_->Value(); }

 private:
  const std::shared_ptr<credentialsfile::ValueResolver> resolver_;
};

class ContextSource final : public Source {
 public:
  ContextSource(std::string key, std::string def) : key_(std::move(key)), default_(std::move(def)) {}
  Result<std::string> Get(const kes::Context& ctx) const override {
    auto values = client::FromContext(ctx).Metadata.Get(key_);
    // Only an absent key falls back to the default. A single stored empty value is returned as it
    // is.
    if (values.empty()) return default_;
    if (values.size() > 1) {
      return Errorf("{} source keys found in the context, can't determine which one to use", values.size());
    }
    return values.front();
  }

 private:
  const std::string key_;
  const std::string default_;
};

// The header text of an attribute value: a text as it is; a pcommon::Value in its text form
// (lists and maps as one-line JSON, see pcommon::Value::AsString). Authenticators hand out no
// other kinds.
Result<std::string> AttributeText(const std::any& v) {
  // The pointer form of any_cast gives null on another type and does not throw, so the kinds can
  // be tried in turn. The match is exact: a const char* would end in the error below.
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* p = std::any_cast<pcommon::Value>(&v)) return p->AsString();
  return Errorf("unsupported attribute value type: {}", v.type().name());
}

class AttributeSource final : public Source {
 public:
  AttributeSource(std::string key, std::string def) : key_(std::move(key)), default_(std::move(def)) {}
  Result<std::string> Get(const kes::Context& ctx) const override {
    auto auth = client::FromContext(ctx).Auth;
    if (!auth) return default_;
    auto v = auth->GetAttribute(key_);
    // Covers both forms of absence, no such attribute and an attribute holding nothing. An empty
    // string is a value and does not give the default.
    if (!v || !v->has_value()) return default_;
    return AttributeText(*v);
  }

 private:
  const std::string key_;
  const std::string default_;
};

}  // namespace

std::unique_ptr<Source> NewStaticSource(std::string value) { return std::make_unique<StaticSource>(std::move(value)); }
std::unique_ptr<Source> NewFileSource(std::shared_ptr<credentialsfile::ValueResolver> resolver) {
  return std::make_unique<FileSource>(std::move(resolver));
}
std::unique_ptr<Source> NewContextSource(std::string key, std::string default_value) {
  return std::make_unique<ContextSource>(std::move(key), std::move(default_value));
}
std::unique_ptr<Source> NewAttributeSource(std::string key, std::string default_value) {
  return std::make_unique<AttributeSource>(std::move(key), std::move(default_value));
}

}  // namespace kes::headerssetterextension::source
