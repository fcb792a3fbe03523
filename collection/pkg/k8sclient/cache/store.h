// The local store of an informer: objects by key ("namespace/name", or "name" for cluster-scoped
// objects) with secondary indexes. Objects are shared and never changed in place. Safe for
// concurrent use.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "collection/pkg/k8sclient/dynamic/watch_event.h"
#include "core/base/result.h"

namespace kes::k8sclient::cache {

// "namespace/name", or "name" without a namespace; an object without a name gives an error.
Result<std::string> MetaNamespaceKeyFunc(const nlohmann::json& obj);
using KeyFunc = std::function<Result<std::string>(const nlohmann::json&)>;
// Index values of an object (for example its namespace).
using IndexFunc = std::function<std::vector<std::string>(const nlohmann::json&)>;
constexpr const char* kNamespaceIndex = "namespace";
std::vector<std::string> MetaNamespaceIndexFunc(const nlohmann::json& obj);

// What a delete handler receives when the deletion was missed while the watch was down and found
// only by the next list: the key and the last object the store held.
struct DeletedFinalStateUnknown {
  std::string key;
  Object obj;
};

class Indexer {
 public:
  explicit Indexer(KeyFunc key = MetaNamespaceKeyFunc, std::map<std::string, IndexFunc> indexers = {});

  // Store and replace; the object that was there before, if any.
  Object Put(const std::string& key, Object obj);
  Object Remove(const std::string& key);
  Object Get(const std::string& key) const;
  std::vector<Object> List() const;
  std::vector<std::string> ListKeys() const;
  size_t Size() const;
  // The objects whose index `index` holds value.
  Result<std::vector<Object>> ByIndex(const std::string& index, const std::string& value) const;
  Error AddIndexers(std::map<std::string, IndexFunc> indexers);
  const KeyFunc& key_func() const { return key_; }

 private:
  void IndexLocked(const std::string& key, const Object& old_obj, const Object& new_obj);

  KeyFunc key_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Object> items_;
  std::map<std::string, IndexFunc> indexers_;
  std::map<std::string, std::map<std::string, std::set<std::string>>> indices_;  // index -> value -> keys
};

}  // namespace kes::k8sclient::cache
