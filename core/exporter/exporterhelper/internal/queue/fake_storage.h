// Test helpers: an in-memory storage extension whose data outlives its clients (a restart opens a
// new client over the same data), with failures injected on demand; and a host offering it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/component/componentstatus/componentstatus.h"
#include "core/extension/xextension/storage/storage.h"

namespace kes::exporterhelper::queue::testutil {

// The stored data and the failure switches, shared by every client.
struct StorageState {
  std::mutex mu;
  std::map<std::string, std::string> data;
  // Called before every operation of every batch (and single call); a non-empty error fails the
  // whole call before anything is changed.
  std::function<Error(const storage::Operation&)> fail;
  // GetClient fails while this is above zero (each call takes one off; -1 fails for ever).
  int open_failures = 0;
  // Returned by Close.
  Error close_error;
  int closes = 0;
  int opens = 0;
  std::string last_name;
  component::Kind last_kind;
  component::ID last_owner;

  std::map<std::string, std::string> Snapshot() {
    std::lock_guard lk(mu);
    return data;
  }
  void SetFail(std::function<Error(const storage::Operation&)> f) {
    std::lock_guard lk(mu);
    fail = std::move(f);
  }
};

class FakeClient final : public storage::Client {
 public:
  explicit FakeClient(std::shared_ptr<StorageState> s) : s_(std::move(s)) {}

  Error Batch(const Context&, std::span<storage::Operation> ops) override {
    std::lock_guard lk(s_->mu);
    if (closed_) return NewError("client closed");
    if (s_->fail) {
      for (const auto& op : ops) {
        if (Error e = s_->fail(op)) return e;
      }
    }
    for (auto& op : ops) Apply(op);
    return Error();
  }
  Error Close(const Context&) override {
    std::lock_guard lk(s_->mu);
    closed_ = true;
    ++s_->closes;
    return s_->close_error;
  }
  Error Delete(const Context& ctx, std::string_view key) override {
    storage::Operation op = storage::DeleteOperation(std::string(key));
    return Batch(ctx, std::span<storage::Operation>(&op, 1));
  }
  Result<std::optional<storage::Bytes>> Get(const Context& ctx, std::string_view key) override {
    storage::Operation op = storage::GetOperation(std::string(key));
    if (Error e = Batch(ctx, std::span<storage::Operation>(&op, 1))) return e;
    return op.Value;
  }
  Error Set(const Context& ctx, std::string_view key, storage::Bytes value) override {
    storage::Operation op = storage::SetOperation(std::string(key), std::move(value));
    return Batch(ctx, std::span<storage::Operation>(&op, 1));
  }

 private:
  void Apply(storage::Operation& op) {
    switch (op.Type) {
      case storage::OpType::Get: {
        auto it = s_->data.find(op.Key);
        if (it == s_->data.end()) {
          op.Value.reset();
        } else {
          op.Value = it->second;
        }
        break;
      }
      case storage::OpType::Set:
        s_->data[op.Key] = op.Value.value_or("");
        break;
      case storage::OpType::Delete:
        s_->data.erase(op.Key);
        break;
    }
  }

  std::shared_ptr<StorageState> s_;
  bool closed_ = false;
};

class FakeStorageExtension final : public storage::Extension {
 public:
  explicit FakeStorageExtension(std::shared_ptr<StorageState> s) : s_(std::move(s)) {}
  Result<std::shared_ptr<storage::Client>> GetClient(const Context&, component::Kind kind, const component::ID& id,
                                                     std::string_view name) override {
    std::lock_guard lk(s_->mu);
    if (s_->open_failures != 0) {
      if (s_->open_failures > 0) --s_->open_failures;
      return NewError("storage cannot be opened");
    }
    ++s_->opens;
    s_->last_kind = kind;
    s_->last_owner = id;
    s_->last_name = std::string(name);
    return std::shared_ptr<storage::Client>(std::make_shared<FakeClient>(s_));
  }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }

 private:
  std::shared_ptr<StorageState> s_;
};

// Also a status reporter: keeps every status reported through it.
class FakeHost final : public component::Host, public componentstatus::Reporter {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return exts; }
  void Report(const componentstatus::EventPtr& event) override {
    std::lock_guard lk(mu);
    statuses.push_back(event->Status());
  }
  std::vector<componentstatus::Status> Statuses() {
    std::lock_guard lk(mu);
    return statuses;
  }
  std::map<component::ID, std::shared_ptr<component::Component>> exts;
  std::mutex mu;
  std::vector<componentstatus::Status> statuses;
};

inline std::shared_ptr<FakeHost> HostWithStorage(const component::ID& id, std::shared_ptr<StorageState> s) {
  auto h = std::make_shared<FakeHost>();
  h->exts[id] = std::make_shared<FakeStorageExtension>(std::move(s));
  return h;
}

}  // namespace kes::exporterhelper::queue::testutil
