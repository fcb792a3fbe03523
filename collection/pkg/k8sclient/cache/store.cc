/*
 * Holds objects in a map by key and, beside it, secondary indexes from an index value to the set
 * of keys that have it. Writers take mu_ exclusively and change the map and the indexes under one
 * lock, so readers, who share the lock, never see one without the other. Reads return shared
 * pointers to the stored objects, not copies of the JSON.
 */
#include "collection/pkg/k8sclient/cache/store.h"

namespace kes::k8sclient::cache {

Result<std::string> MetaNamespaceKeyFunc(const nlohmann::json& obj) {
  const std::string name = MetaField(obj, "name");
  if (name.empty()) return NewError("object has no meta: no name");
  const std::string ns = MetaField(obj, "namespace");
  return ns.empty() ? name : ns + "/" + name;
}

// An object without a namespace is indexed under the empty string, not left out.
std::vector<std::string> MetaNamespaceIndexFunc(const nlohmann::json& obj) { return {MetaField(obj, "namespace")}; }

Indexer::Indexer(KeyFunc key, std::map<std::string, IndexFunc> indexers)
    : key_(std::move(key)), indexers_(std::move(indexers)) {}

// The caller holds mu_ exclusively. A null old_obj means an insert, a null new_obj a removal. Old
// values go first: if both objects have the value "default", the opposite order would erase the
// key just added.
void Indexer::IndexLocked(const std::string& key, const Object& old_obj, const Object& new_obj) {
  for (const auto& [name, fn] : indexers_) {
    auto& index = indices_[name];
    if (old_obj) {
      for (const auto& v : fn(*old_obj)) {
        auto it = index.find(v);
        if (it == index.end()) continue;
        it->second.erase(key);
        if (it->second.empty()) index.erase(it);
      }
    }
    if (new_obj) {
      for (const auto& v : fn(*new_obj)) index[v].insert(key);
    }
  }
}

Object Indexer::Put(const std::string& key, Object obj) {
  std::unique_lock lock(mu_);
  Object& slot = items_[key];
  // For a new key the slot starts out null, so the caller gets null back and can tell an add from
  // an update.
  Object old = std::move(slot);
  slot = obj;
  IndexLocked(key, old, obj);
  return old;
}

Object Indexer::Remove(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  Object old = std::move(it->second);
  items_.erase(it);
  IndexLocked(key, old, nullptr);
  return old;
}

Object Indexer::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

std::vector<Object> Indexer::List() const {
  std::shared_lock lock(mu_);
  std::vector<Object> out;
  out.reserve(items_.size());
  for (const auto& [_, o] : items_) out.push_back(o);
  return out;
}

std::vector<std::string> Indexer::ListKeys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [k, _] : items_) out.push_back(k);
  return out;
}

size_t Indexer::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

Result<std::vector<Object>> Indexer::ByIndex(const std::string& index, const std::string& value) const {
  std::shared_lock lock(mu_);
  if (!indexers_.count(index)) return Errorf("index with name {} does not exist", index);
  std::vector<Object> out;
  auto idx = indices_.find(index);
  // An index gets its entry with the first stored object, so a known index on an unused store
  // gives an empty list, not an error.
  if (idx == indices_.end()) return out;
  auto keys = idx->second.find(value);
  if (keys == idx->second.end()) return out;
  for (const auto& k : keys->second) out.push_back(items_.at(k));
  return out;
}

Error Indexer::AddIndexers(std::map<std::string, IndexFunc> indexers) {
  std::unique_lock lock(mu_);
  // Objects already stored would be missing from a new index, because indexing happens only when
  // an object is put or removed.
  if (!items_.empty()) return NewError("cannot add indexers to running index");
  for (auto& [name, fn] : indexers) {
    if (indexers_.count(name)) return Errorf("indexer conflict: {}", name);
    indexers_.emplace(name, std::move(fn));
  }
  return Error();
}

}  // namespace kes::k8sclient::cache
