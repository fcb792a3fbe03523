/*
 * Turns a configuration value into text. EmitYAML walks the value recursively and drives a
 * yaml-cpp emitter, while ToYAML supplies the emitter and finishes the text. ToJSON takes another
 * route: it converts the whole value first and then escapes characters in the dumped text.
 */
#include "core/kescol/output.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/confmap/yaml.h"
#include "core/confmap/json_value.h"

namespace kes::kescol {

namespace {

void EmitString(YAML::Emitter& out, const std::string& s) {
  // Plain style is kept only for text that resolves to a string. The string 12 would read back as
  // a number, so it is written as "12"; empty text and text containing quotes are also
  // double-quoted.
  if (!s.empty() && confmap::ResolvePlainScalar(s).IsString() && s.find_first_of("\"'") == std::string::npos) {
    out << s;
  } else {
    out << YAML::DoubleQuoted << s;
  }
}

}  // namespace

void EmitYAML(YAML::Emitter& out, const confmap::Value& v) {
  using K = confmap::Value::Kind;
  switch (v.kind()) {
    case K::kNull: out << YAML::Null; return;
    case K::kBool: out << (v.AsBool() ? "true" : "false"); return;
    case K::kInt: out << std::to_string(v.AsInt()); return;
    case K::kFloat: {
      const double d = v.AsFloat();
      if (std::isnan(d)) {
        out << ".nan";
      } else if (std::isinf(d)) {
        out << (d < 0 ? "-.inf" : ".inf");
      } else {
        std::string t = text::FormatFloatG(d);
        // Keeps a whole number a float when read back: 3 becomes 3.0, whereas 1e+21 already has an
        // e and stays as it is.
        if (t.find_first_of(".eE") == std::string::npos) t += ".0";
        out << t;
      }
      return;
    }
    case K::kString: EmitString(out, v.AsString()); return;
    case K::kDuration: out << text::FormatDuration(v.AsDuration()); return;
    case K::kList:
      if (v.AsList().empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const auto& e : v.AsList()) EmitYAML(out, e);
      out << YAML::EndSeq;
      return;
    case K::kMap:
      if (v.AsMap().empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.AsMap()) {
        out << YAML::Key;
        EmitString(out, k);
        out << YAML::Value;
        EmitYAML(out, e);
      }
      out << YAML::EndMap;
      return;
    // Only the resolved value is written, so the output equals that of the bare value.
    case K::kExpanded: EmitYAML(out, v.AsExpanded().value); return;
  }
}

std::string ToYAML(const confmap::Value& v) {
  YAML::Emitter out;
  EmitYAML(out, v);
  std::string s = out.c_str();
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

std::string ToJSON(const confmap::Value& v) {
  const std::string raw = confmap::ToJSON(v).dump(2);
  std::string s;
  s.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': s += "\\u003c"; break;
      case '>': s += "\\u003e"; break;
      case '&': s += "\\u0026"; break;
      default: s += c;
    }
  }
  s += '\n';
  return s;
}

}  // namespace kes::kescol
