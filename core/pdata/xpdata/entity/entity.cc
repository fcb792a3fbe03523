/*
 * Adds and removes the entity references of a resource together with the attributes they name.
 * Putting an attribute first records its key in the reference, then sets the value on the
 * resource. Removal looks up the type, deletes the attributes named by the first match, and only
 * then drops the references.
 */
#include "core/pdata/xpdata/entity/entity.h"

#include <string>

namespace kes::xpdata::entity {

namespace pi = pdata::internal;

EntityRef EntityRefSlice::AppendEmpty() const {
  state_->AssertMutable();
  orig_->emplace_back(pi::NewEntityRef());
  // The view points at the record, not at its slot in the vector, so later appends leave it valid.
  return EntityRef(orig_->back().get(), state_);
}

void EntityAttributeMap::RecordKey(std::string_view key) const {
  for (const std::string& k : *keys_.orig()) {
    if (k == key) return;
  }
  keys_.Append(std::string(key));
}

void EntityAttributeMap::PutStr(std::string_view key, std::string_view v) const {
  RecordKey(key);
  resource_.Attributes().PutStr(key, v);
}

pcommon::Value EntityAttributeMap::PutEmpty(std::string_view key) const {
  RecordKey(key);
  return resource_.Attributes().PutEmpty(key);
}

bool EntityMap::Remove(std::string_view type) const {
  const std::string t(type);  // type may view a reference that is about to go
  EntityRef found;
  for (int64_t i = 0; i < refs_.Len(); ++i) {
    if (refs_.At(i).Type() == t) {
      found = refs_.At(i);
      break;
    }
  }
  if (found.orig() == nullptr) return false;
  // The keys are read from the record itself, so this has to come before RemoveIf, which gives the
  // record up.
  pcommon::Map attrs = resource_.Attributes();
  for (const std::string& k : found.orig()->IdKeys) attrs.Remove(k);
  for (const std::string& k : found.orig()->DescriptionKeys) attrs.Remove(k);
  refs_.RemoveIf([&t](EntityRef r) { return r.Type() == t; });
  return true;
}

Entity EntityMap::PutEmpty(std::string_view type) const {
  const std::string t(type);
  Remove(t);
  EntityRef ref = refs_.AppendEmpty();
  ref.SetType(t);
  return Entity(ref, resource_);
}

EntityRefSlice ResourceEntityRefs(pcommon::Resource resource) {
  return EntityRefSlice(&resource.orig()->EntityRefs, resource.state());
}

EntityMap ResourceEntities(pcommon::Resource resource) { return EntityMap(ResourceEntityRefs(resource), resource); }

}  // namespace kes::xpdata::entity
