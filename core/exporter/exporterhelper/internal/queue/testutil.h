// Test helpers: a request that is only a size and a name, and a reference counter that counts.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/exporter/exporterhelper/internal/queue/queue.h"

namespace kes::exporterhelper::queue::testutil {

class FakeRequest final : public request::Request {
 public:
  FakeRequest(int64_t items, std::string id) : items(items), id(std::move(id)) {}
  // Ten bytes per item, so byte and item sizers give different results: Items(3) measures 3 items
  // or 30 bytes.
  int64_t BytesSize() const override { return items * 10; }
  int64_t ItemsCount() const override { return items; }
  request::MergeSplitResult MergeSplit(const Context&, int64_t, request::SizerType,
                                       const request::RequestPtr&) override {
    // Nothing is merged or split: the receiver comes back as the only piece, whatever the limit,
    // and the other request is ignored. shared_from_this needs an object already owned by a
    // shared_ptr, which Items provides.
    return {{shared_from_this()}, Error()};
  }

  int64_t items;
  std::string id;
};

inline request::RequestPtr Items(int64_t n, std::string id = "") {
  return std::make_shared<FakeRequest>(n, std::move(id));
}

class CountingRefs final : public ReferenceCounter {
 public:
  void Ref(const request::Request& r) const override {
    std::lock_guard lk(mu);
    ++held[&r];
    ++refs;
  }
  void Unref(const request::Request& r) const override {
    std::lock_guard lk(mu);
    // The entry stays in the map at 0 after the last Unref and goes negative when Unref outnumbers
    // Ref, so Held exposes an imbalance in either direction.
    --held[&r];
    ++unrefs;
  }
  int Held(const request::Request& r) const {
    std::lock_guard lk(mu);
    auto it = held.find(&r);
    return it == held.end() ? 0 : it->second;
  }

  mutable std::mutex mu;
  mutable std::map<const request::Request*, int> held;
  mutable std::atomic<int> refs{0};
  mutable std::atomic<int> unrefs{0};
};

}  // namespace kes::exporterhelper::queue::testutil
