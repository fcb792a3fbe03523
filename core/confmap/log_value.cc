#include "core/confmap/log_value.h"

#include "core/base/text.h"

namespace kes::confmap {

log::Value ToLogValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return log::Value();
    case Value::Kind::kBool: return log::Value(v.AsBool());
    case Value::Kind::kInt: return log::Value(v.AsInt());
    case Value::Kind::kFloat: return log::Value(v.AsFloat());
    case Value::Kind::kString: return log::Value(v.AsString());
    case Value::Kind::kDuration: return log::Value(text::FormatDuration(v.AsDuration()));
    case Value::Kind::kList: {
      log::Value::List out;
      for (const auto& e : v.AsList()) out.push_back(ToLogValue(e));
      return log::Value(std::move(out));
    }
    case Value::Kind::kMap: {
      log::Value::Map out;
      for (const auto& [k, e] : v.AsMap()) out.emplace_back(k, ToLogValue(e));
      return log::Value(std::move(out));
    }
    case Value::Kind::kExpanded: return ToLogValue(v.AsExpanded().value);
  }
  return log::Value();
}

}  // namespace kes::confmap
