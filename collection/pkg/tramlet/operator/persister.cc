/*
 * Holds two Persister wrappers: one passes each call to a storage client, the other puts its scope
 * in front of the key and hands the call on. Scopes stack, with the outermost ending up nearest
 * the key: scope b over scope a turns k into a.b.k. Results and errors of the inner layer come
 * back unchanged.
 */
#include "collection/pkg/tramlet/operator/persister.h"

namespace kes::tramlet::operators {

namespace {

class ClientPersister final : public Persister {
 public:
  explicit ClientPersister(std::shared_ptr<storage::Client> c) : c_(std::move(c)) {}
  Error Batch(const Context& ctx, std::span<storage::Operation> ops) override { return c_->Batch(ctx, ops); }
  Error Delete(const Context& ctx, std::string_view key) override { return c_->Delete(ctx, key); }
  Result<std::optional<storage::Bytes>> Get(const Context& ctx, std::string_view key) override {
    return c_->Get(ctx, key);
  }
  Error Set(const Context& ctx, std::string_view key, storage::Bytes value) override {
    return c_->Set(ctx, key, std::move(value));
  }

 private:
  std::shared_ptr<storage::Client> c_;
};

class ScopedPersister final : public Persister {
 public:
  ScopedPersister(std::string scope, std::shared_ptr<Persister> p) : scope_(std::move(scope)), p_(std::move(p)) {}
  Error Batch(const Context& ctx, std::span<storage::Operation> ops) override {
    // The caller's operations are renamed in place, so sending the same span again adds the prefix
    // again: file_input.a would become file_input.file_input.a.
    for (auto& op : ops) op.Key = Scoped(op.Key);
    return p_->Batch(ctx, ops);
  }
  Error Delete(const Context& ctx, std::string_view key) override { return p_->Delete(ctx, Scoped(key)); }
  Result<std::optional<storage::Bytes>> Get(const Context& ctx, std::string_view key) override {
    return p_->Get(ctx, Scoped(key));
  }
  Error Set(const Context& ctx, std::string_view key, storage::Bytes value) override {
    return p_->Set(ctx, Scoped(key), std::move(value));
  }

 private:
  // The dot is added even for an empty scope, so k becomes .k; the 1 in the reserve is that dot.
  std::string Scoped(std::string_view key) const {
    std::string k;
    k.reserve(scope_.size() + 1 + key.size());
    k += scope_;
    k += '.';
    k += key;
    return k;
  }
  std::string scope_;
  std::shared_ptr<Persister> p_;
};

}  // namespace

std::shared_ptr<Persister> NewClientPersister(std::shared_ptr<storage::Client> client) {
  return std::make_shared<ClientPersister>(std::move(client));
}

std::shared_ptr<Persister> NewScopedPersister(std::string scope, std::shared_ptr<Persister> p) {
  return std::make_shared<ScopedPersister>(std::move(scope), std::move(p));
}

}  // namespace kes::tramlet::operators
