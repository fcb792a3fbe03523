// Typed access to the entity references of a resource, keeping the references and the resource's
// attributes consistent: putting an entity attribute records its key in the entity's key list and
// sets the attribute on the resource; removing an entity removes the attributes it names.
//
// Every type here is a small view that owns nothing and carries the State of the resource's tree;
// changes stop the process with "invalid access to shared data" when the tree is read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/pdata/internal/records.h"
#include "core/pdata/internal/state.h"
#include "core/pdata/pcommon/common.h"

namespace kes::xpdata::entity {

// One entity reference: its type, schema URL and the keys of its identifying and descriptive
// attributes.
class EntityRef {
 public:
  EntityRef() = default;
  EntityRef(pdata::internal::EntityRef* orig, pdata::internal::State* state) : orig_(orig), state_(state) {}

  std::string_view Type() const { return orig_->Type; }
  void SetType(std::string_view v) const {
    state_->AssertMutable();
    orig_->Type.assign(v.data(), v.size());
  }
  std::string_view SchemaUrl() const { return orig_->SchemaUrl; }
  pcommon::StringSlice IdKeys() const { return pcommon::StringSlice(&orig_->IdKeys, state_); }
  pcommon::StringSlice DescriptionKeys() const { return pcommon::StringSlice(&orig_->DescriptionKeys, state_); }

  pdata::internal::EntityRef* orig() const { return orig_; }
  pdata::internal::State* state() const { return state_; }

 private:
  pdata::internal::EntityRef* orig_ = nullptr;
  pdata::internal::State* state_ = nullptr;
};

// The entity references of a resource, in order.
class EntityRefSlice {
 public:
  using Vec = std::vector<std::unique_ptr<pdata::internal::EntityRef>>;

  EntityRefSlice() = default;
  EntityRefSlice(Vec* orig, pdata::internal::State* state) : orig_(orig), state_(state) {}

  int64_t Len() const { return static_cast<int64_t>(orig_->size()); }
  // The reference at i; an index outside [0, Len()) stops the process.
  EntityRef At(int64_t i) const {
    pdata::internal::CheckIndex(i, Len());
    return EntityRef((*orig_)[static_cast<size_t>(i)].get(), state_);
  }
  // Appends a new empty reference and returns it.
  EntityRef AppendEmpty() const;

  // Removes every reference for which pred(ref) is true, keeping the order of the rest; removed
  // records go back to their pool when pooling is on. The capacity stays.
  template <typename Pred>
  void RemoveIf(Pred pred) const {
    state_->AssertMutable();
    size_t k = 0;
    const size_t n = orig_->size();
    for (size_t i = 0; i < n; ++i) {
      auto& slot = (*orig_)[i];
      if (pred(EntityRef(slot.get(), state_))) {
        pdata::internal::DeleteEntityRef(slot.release(), true);
        continue;
      }
      if (k != i) (*orig_)[k] = std::move(slot);
      ++k;
    }
    orig_->resize(k);
  }

  Vec* orig() const { return orig_; }
  pdata::internal::State* state() const { return state_; }

 private:
  Vec* orig_ = nullptr;
  pdata::internal::State* state_ = nullptr;
};

// The identifying or the descriptive attributes of one entity: a key list of its reference and
// the resource that holds the values.
class EntityAttributeMap {
 public:
  EntityAttributeMap(pcommon::StringSlice keys, pcommon::Resource resource) : keys_(keys), resource_(resource) {}

  // Records the key in the key list (once) and sets the text attribute on the resource.
  void PutStr(std::string_view key, std::string_view v) const;
  // Records the key in the key list (once) and returns the resource attribute's emptied value.
  pcommon::Value PutEmpty(std::string_view key) const;

 private:
  // Appends the key to the key list unless it is there already.
  void RecordKey(std::string_view key) const;

  pcommon::StringSlice keys_;
  pcommon::Resource resource_;
};

// One entity of a resource.
class Entity {
 public:
  Entity(EntityRef ref, pcommon::Resource resource) : ref_(ref), resource_(resource) {}

  EntityAttributeMap IdentifyingAttributes() const { return EntityAttributeMap(ref_.IdKeys(), resource_); }
  EntityAttributeMap DescriptiveAttributes() const { return EntityAttributeMap(ref_.DescriptionKeys(), resource_); }

 private:
  EntityRef ref_;
  pcommon::Resource resource_;
};

// The entities of one resource, addressed by type (compared byte for byte).
class EntityMap {
 public:
  EntityMap(EntityRefSlice refs, pcommon::Resource resource) : refs_(refs), resource_(resource) {}

  // Replaces the entity of that type by a new empty one at the end of the list: the old
  // reference and the attributes it named are removed first.
  Entity PutEmpty(std::string_view type) const;

  // Removes the attributes named by the first reference of that type, then every reference of
  // that type; false (and nothing changed) when there is none.
  bool Remove(std::string_view type) const;

 private:
  EntityRefSlice refs_;
  pcommon::Resource resource_;
};

// The entity references of a resource.
EntityRefSlice ResourceEntityRefs(pcommon::Resource resource);
// The entities of a resource.
EntityMap ResourceEntities(pcommon::Resource resource);

}  // namespace kes::xpdata::entity
