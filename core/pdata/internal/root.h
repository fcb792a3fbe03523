// The shared part of the four root containers (Traces, Logs, Metrics, Profiles) and of the
// whole-document codecs they offer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/internal/json/json.h"
#include "core/pdata/internal/wrappers.h"

namespace kes::pdata::internal {

// A handle on one tree. Copies share the tree; the tree lives while any handle does. Pipelines
// count their references on the tree's State (Ref/Unref), which decides when its records go back
// to the pools; the handle only keeps the memory valid.
template <typename R>
class Root {
 public:
  Root() = default;
  explicit Root(std::shared_ptr<Tree<R>> tree) : tree_(std::move(tree)) {}

  // Whether this handle holds a tree (a failed decode returns one without).
  bool valid() const { return tree_ != nullptr; }
  R* orig() const { return tree_->orig; }
  State* state() const { return &tree_->state; }
  const std::shared_ptr<Tree<R>>& tree() const { return tree_; }

  void MarkReadOnly() const { tree_->state.MarkReadOnly(); }
  bool IsReadOnly() const { return tree_->state.IsReadOnly(); }

 protected:
  // Moves the content of this tree into dest, leaving this tree empty.
  void MoveRootTo(const Root& dest) const {
    state()->AssertMutable();
    dest.state()->AssertMutable();
    if (orig() == dest.orig()) return;
    RecordOps<R>::Delete(dest.orig(), false);
    std::swap(*orig(), *dest.orig());
  }
  void CopyRootTo(const Root& dest) const {
    dest.state()->AssertMutable();
    RecordOps<R>::Copy(dest.orig(), orig());
  }

 private:
  std::shared_ptr<Tree<R>> tree_;
};

template <typename R>
std::shared_ptr<Tree<R>> NewTree() {
  return std::make_shared<Tree<R>>();
}

// Protobuf encoding of a whole record: sized once, written once into one buffer.
template <typename R>
std::string MarshalProtoBytes(const R& rec) {
  std::string out;
  size_t n = rec.SizeProto();
  out.resize(n);
  rec.MarshalProto(reinterpret_cast<uint8_t*>(out.data()), n);
  return out;
}

// OTLP/JSON encoding of a whole record through a pooled stream.
template <typename R>
Result<std::string> MarshalJSONBytes(const R& rec) {
  json::Stream* s = json::BorrowStream();
  rec.MarshalJSON(*s);
  Error err = s->Error();
  std::string out;
  if (!err) out = s->Buffer();
  json::ReturnStream(s);
  if (err) return err;
  return out;
}

// OTLP/JSON decoding of a whole record through a pooled iterator; rec is filled in place and is
// to be dropped by the caller on error.
template <typename R>
Error UnmarshalJSONBytes(std::string_view in, bool disallow_unknown, R* rec) {
  json::Iterator* it = json::BorrowIterator(in);
  it->SetDisallowUnknownFields(disallow_unknown);
  rec->UnmarshalJSON(*it);
  Error err = it->Error();
  json::ReturnIterator(it);
  return err;
}

}  // namespace kes::pdata::internal
