/*
 * Decodes attribute switches and gathers the values of one detection. The Put methods drop a value
 * whose switch is off, so detectors can call their setters without checking.
 */
#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

#include <utility>

namespace kes::resourcedetectionprocessor::internal {

Error ResourceAttributeConfig::Unmarshal(confmap::Conf& conf) {
  // A nil section returns before any field is touched, which keeps the declared default.
  if (conf.IsNil()) return Error();
  if (Error err = conf.Unmarshal(*this)) return err;
  // Reached only after a successful decode; it is true for an explicit "enabled: false" as well.
  enabled_set_by_user = conf.IsSet("enabled");
  return Error();
}

pcommon::OwnedResource ResourceBuilderBase::Emit() {
  pcommon::OwnedResource out = std::move(res_);
  // The member was just moved from, so it needs a new resource before the next Put call.
  res_ = pcommon::NewResource();
  return out;
}

void ResourceBuilderBase::PutStr(const ResourceAttributeConfig& c, std::string_view key, std::string_view v) {
  if (c.Enabled) res_.Attributes().PutStr(key, v);
}

void ResourceBuilderBase::PutInt(const ResourceAttributeConfig& c, std::string_view key, int64_t v) {
  if (c.Enabled) res_.Attributes().PutInt(key, v);
}

void ResourceBuilderBase::PutStrs(const ResourceAttributeConfig& c, std::string_view key,
                                  const std::vector<std::string>& v) {
  if (!c.Enabled) return;
  pcommon::Slice s = res_.Attributes().PutEmptySlice(key);
  s.EnsureCapacity(static_cast<int64_t>(v.size()));
  for (const auto& item : v) s.AppendEmpty().SetStr(item);
}

}  // namespace kes::resourcedetectionprocessor::internal
