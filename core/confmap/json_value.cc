#include "core/confmap/json_value.h"

namespace kes::confmap {

nlohmann::ordered_json ToJSON(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kNull: return nullptr;
    case K::kBool: return v.AsBool();
    case K::kInt: return v.AsInt();
    case K::kFloat: return v.AsFloat();
    case K::kString: return v.AsString();
    case K::kDuration: return static_cast<int64_t>(v.AsDuration().count());
    case K::kList: {
      auto arr = nlohmann::ordered_json::array();
      for (const auto& e : v.AsList()) arr.push_back(ToJSON(e));
      return arr;
    }
    case K::kMap: {
      auto obj = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.AsMap()) obj[k] = ToJSON(e);
      return obj;
    }
    case K::kExpanded: return ToJSON(v.AsExpanded().value);
  }
  return nullptr;
}

}  // namespace kes::confmap
