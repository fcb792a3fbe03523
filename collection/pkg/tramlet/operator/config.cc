/*
 * Turns a configuration tree, JSON text or YAML text into the builder registered for its type.
 * Each entry point finds the type name, brings the input into a confmap::Conf and hands both to
 * DecodeInto, which looks up the factory and lets the new builder decode its own keys. The
 * Config's builder is replaced only when all of this succeeds, so a failed call leaves the earlier
 * one in place.
 */
#include "collection/pkg/tramlet/operator/config.h"

#include <nlohmann/json.hpp>

#include "core/confmap/yaml.h"

namespace kes::tramlet::operators {

std::string_view ConfTypeName(const confmap::Value& v) {
  switch (v.kind()) {
    case confmap::Value::Kind::kNull:
      return "<nil>";
    case confmap::Value::Kind::kBool:
      return "bool";
    case confmap::Value::Kind::kInt:
      return "int";
    case confmap::Value::Kind::kFloat:
      return "float64";
    case confmap::Value::Kind::kString:
      return "string";
    case confmap::Value::Kind::kDuration:
      return "time.Duration";
    case confmap::Value::Kind::kList:
      return "[]interface {}";
    case confmap::Value::Kind::kMap:
      return "map[string]interface {}";
    case confmap::Value::Kind::kExpanded:
      // An expanded value is reported by the type of the value it wraps, so messages name that
      // type and not the wrapper.
      return ConfTypeName(v.AsExpanded().value);
  }
  return "unknown";
}

namespace {

Error DecodeInto(const Registry& registry, std::string_view type, confmap::Conf& conf,
                 std::shared_ptr<Builder>* out) {
  BuilderFactory factory = registry.Lookup(type);
  if (!factory) return Errorf("unsupported type '{}'", type);
  // Decoding works on a fresh builder, and the result is stored only after it succeeds, so a
  // half-decoded builder never reaches the caller.
  std::shared_ptr<Builder> b = factory();
  if (Error err = b->DecodeConf(conf)) return Wrap(err, fmt::format("unmarshal to {}", type));
  *out = std::move(b);
  return Error();
}

confmap::Value FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return confmap::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return confmap::Value(j.get<int64_t>());
    // The JSON parser stores integers without a minus sign as unsigned, so 5 arrives here while -5
    // takes the case above. Both end up as the same signed kind.
    case nlohmann::json::value_t::number_unsigned:
      return confmap::Value(static_cast<int64_t>(j.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return confmap::Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return confmap::Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      confmap::List l;
      for (const auto& e : j) l.push_back(FromJSON(e));
      return confmap::Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      confmap::Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJSON(it.value()));
      return confmap::Value(std::move(m));
    }
    // JSON null becomes the null value, inside lists and maps as well.
    default:
      return confmap::Value();
  }
}

}  // namespace

Error Config::UnmarshalWith(const Registry& registry, confmap::Conf& conf) {
  if (!conf.IsSet("type")) return NewError("missing required field 'type'");
  confmap::Value t = conf.Get("type");
  // The wrapper is removed before the string check; otherwise a type that came from an expansion
  // would be turned down as a non-string.
  if (t.IsExpanded()) t = t.AsExpanded().value;
  if (!t.IsString()) return Errorf("non-string type {} for field 'type'", ConfTypeName(t));
  return DecodeInto(registry, t.AsString(), conf, &builder_);
}

Error Config::Unmarshal(confmap::Conf& conf) { return UnmarshalWith(DefaultRegistry(), conf); }

Error Config::UnmarshalJSON(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const std::exception& ex) {
    return NewError(ex.what());
  }
  // The type is read first; its key matches in any letter case.
  std::string type;
  if (doc.is_object()) {
    // The search stops at the first match in the object's key order, which is by byte: with both
    // "Type" and "type" present, "Type" is used. Only this lookup ignores case; the builder
    // receives the keys as they were written.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      std::string k = it.key();
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k != "type") continue;
      if (!it.value().is_string()) return NewError("json: cannot unmarshal into string for field 'type'");
      type = it.value().get<std::string>();
      break;
    }
  } else if (!doc.is_null()) {
    return NewError("json: cannot unmarshal non-object into operator config");
  }
  if (type.empty()) return NewError("missing required field 'type'");
  confmap::Conf conf = confmap::Conf::NewFromStringMap(FromJSON(doc.is_null() ? nlohmann::json::object() : doc));
  return DecodeInto(DefaultRegistry(), type, conf, &builder_);
}

Error Config::UnmarshalYAML(std::string_view yaml) {
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return Wrap(v.error(), "failed to unmarshal yaml to base config");
  // An empty document parses to null and is let through, so it gets the missing-type message and
  // not a decoding error.
  if (!v.value().IsMap() && !v.value().IsNull()) {
    return Errorf("failed to unmarshal yaml to base config: cannot decode {} into a map", ConfTypeName(v.value()));
  }
  confmap::Conf conf = confmap::Conf::NewFromStringMap(v.value());
  if (!conf.IsSet("type")) return NewError("missing required field 'type'");
  confmap::Value t = conf.Get("type");
  if (!t.IsString()) return Errorf("non-string type {} for field 'type'", ConfTypeName(t));
  return DecodeInto(DefaultRegistry(), t.AsString(), conf, &builder_);
}

}  // namespace kes::tramlet::operators
