#include "collection/extension/headerssetterextension/source.h"

#include <nlohmann/json.hpp>

#include "core/client/client.h"

namespace kes::headerssetterextension::source {

namespace {

class StaticSource final : public Source {
 public:
  explicit StaticSource(std::string v) : value_(std::move(v)) {}
  Result<std::string> Get(const kes::Context&) const override { return value_; }

 private:
  const std::string value_;
};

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

// The JSON form of an attribute value of the kinds authenticators hand out.
Result<nlohmann::json> ToJSON(const std::any& v) {
  if (const auto* j = std::any_cast<nlohmann::json>(&v)) return *j;
  if (const auto* s = std::any_cast<std::vector<std::string>>(&v)) return nlohmann::json(*s);
  if (const auto* b = std::any_cast<bool>(&v)) return nlohmann::json(*b);
  if (const auto* i = std::any_cast<int64_t>(&v)) return nlohmann::json(*i);
  if (const auto* i = std::any_cast<int>(&v)) return nlohmann::json(*i);
  if (const auto* d = std::any_cast<double>(&v)) return nlohmann::json(*d);
  if (const auto* c = std::any_cast<const char*>(&v)) return nlohmann::json(std::string(*c));
  return Errorf("json: unsupported type: {}", v.type().name());
}

class AttributeSource final : public Source {
 public:
  AttributeSource(std::string key, std::string def) : key_(std::move(key)), default_(std::move(def)) {}
  Result<std::string> Get(const kes::Context& ctx) const override {
    auto auth = client::FromContext(ctx).Auth;
    if (!auth) return default_;
    auto v = auth->GetAttribute(key_);
    if (!v || !v->has_value()) return default_;
    if (const auto* s = std::any_cast<std::string>(&*v)) return *s;
    auto j = ToJSON(*v);
    if (!j.ok()) return j.error();
    return j->dump();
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
