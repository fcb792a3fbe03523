#include "core/extension/xextension/storage/storage.h"

namespace kes::storage {

namespace {

class NopClient final : public Client {
 public:
  Error Batch(const Context&, std::span<Operation>) override { return Error(); }
  Error Close(const Context&) override { return Error(); }
  Error Delete(const Context&, std::string_view) override { return Error(); }
  Result<std::optional<Bytes>> Get(const Context&, std::string_view) override { return std::optional<Bytes>(); }
  Error Set(const Context&, std::string_view, Bytes) override { return Error(); }
};

}  // namespace

Operation SetOperation(std::string key, Bytes value) { return Operation{std::move(key), std::move(value), OpType::Set}; }
Operation GetOperation(std::string key) { return Operation{std::move(key), std::nullopt, OpType::Get}; }
Operation DeleteOperation(std::string key) { return Operation{std::move(key), std::nullopt, OpType::Delete}; }

const Error& ErrSkipAll() {
  static const Error err = NewError("skip everything and stop the walk");
  return err;
}

std::shared_ptr<Client> NewNopClient() {
  static const auto c = std::make_shared<NopClient>();
  return c;
}

}  // namespace kes::storage
