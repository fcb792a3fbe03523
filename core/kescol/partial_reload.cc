/*
 * Reduces a configuration to hashes and ID lists, and compares two such fingerprints to tell
 * whether anything besides receivers changed. Values are first encoded as compact JSON and the
 * text is then hashed, so equal values must always encode to the same bytes.
 * FingerprintForPartialReload puts all non-receiver sections into one hash, gives each receiver
 * its own, and copies the component lists of the pipelines. ReceiversOnlyChanged then works on two
 * fingerprints alone, without the configurations.
 */
#include "core/kescol/partial_reload.h"

#include <cmath>
#include <string>

#include "core/base/hash.h"
#include "core/base/text.h"

namespace kes::kescol {

namespace {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

Error AppendJSON(std::string& out, const confmap::Value& v) {
  using K = confmap::Value::Kind;
  switch (v.kind()) {
    case K::kNull: out += "null"; break;
    case K::kBool: out += v.AsBool() ? "true" : "false"; break;
    case K::kInt: out += std::to_string(v.AsInt()); break;
    case K::kFloat:
      // JSON has no notation for NaN or infinity. The error ends the whole walk and leaves out
      // half filled, which does no harm because HashValue then discards it.
      if (!std::isfinite(v.AsFloat())) {
        return Errorf("json: unsupported value: {}", text::FormatFloatG(v.AsFloat()));
      }
      out += text::FormatFloatJSON(v.AsFloat());
      break;
    case K::kString: AppendJSONString(out, v.AsString()); break;
    // Written as a bare count, so a duration hashes like the integer with the same number.
    case K::kDuration: out += std::to_string(v.AsDuration().count()); break;
    case K::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        if (Error err = AppendJSON(out, e)) return err;
      }
      out += ']';
      break;
    }
    case K::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, k);
        out += ':';
        if (Error err = AppendJSON(out, e)) return err;
      }
      out += '}';
      break;
    }
    case K::kExpanded: return AppendJSON(out, v.AsExpanded().value);
  }
  return Error();
}

}  // namespace

Result<uint64_t> HashValue(const confmap::Value& value) {
  std::string json;
  if (Error err = AppendJSON(json, value)) return Wrap(err, "could not encode value for fingerprint");
  return hash::Fnv1a64(json);
}

Result<uint64_t> HashSections(const confmap::Conf& conf, const std::vector<std::string_view>& keys) {
  confmap::Map m;
  // The full path, such as service::telemetry, becomes a key of the hashed map, so content that
  // moves from one section to another changes the hash.
  for (auto k : keys) m.insert_or_assign(std::string(k), conf.Get(k));
  return HashValue(confmap::Value(std::move(m)));
}

Result<std::map<component::ID, uint64_t>> HashEntriesByID(const confmap::Conf& conf, std::string_view key) {
  std::map<component::ID, uint64_t> out;
  confmap::Value v = conf.Get(key);
  // An absent or null section means no entries and is not an error; any other value that is not a
  // map is rejected.
  if (v.IsNull()) return out;
  if (!v.IsMap()) return Errorf("expected a map under {}, got {}", text::Quote(key), confmap::TypeName(v));
  for (const auto& [k, e] : v.AsMap()) {
    component::ID id;
    if (Error err = id.UnmarshalText(k)) {
      return WithCause(fmt::format("invalid component id {} under {}: {}", text::Quote(k), text::Quote(key),
                                   err.Message()),
                       err);
    }
    auto h = HashValue(e);
    if (!h.ok()) return h.error();
    out[id] = *h;
  }
  return out;
}

Result<ConfigFingerprint> FingerprintForPartialReload(const confmap::Conf& conf,
                                                      const service::pipelines::Config& pipelines,
                                                      const std::vector<component::ID>& extensions) {
  ConfigFingerprint fp;
  // receivers is not in this list, so editing a receiver leaves non_receiver_hash as it was. The
  // two service lists, pipelines and extensions, are stored in decoded form further down.
  auto h = HashSections(conf, {"service::telemetry", "extensions", "processors", "exporters", "connectors"});
  if (!h.ok()) return Wrap(h.error(), "could not fingerprint configuration");
  fp.non_receiver_hash = *h;
  auto rh = HashEntriesByID(conf, "receivers");
  if (!rh.ok()) return Wrap(rh.error(), "could not fingerprint receiver configuration");
  fp.receiver_hashes = std::move(*rh);
  for (const auto& [id, p] : pipelines) fp.pipelines[id] = {p.Receivers, p.Processors, p.Exporters};
  fp.extensions = extensions;
  return fp;
}

// receiver_hashes is not consulted, so two identical fingerprints also give true; finding out
// which receivers differ is left to the caller.
bool ReceiversOnlyChanged(const ConfigFingerprint& old_fp, const ConfigFingerprint& new_fp,
                          const std::function<bool(const component::ID&)>& is_connector) {
  if (old_fp.non_receiver_hash != new_fp.non_receiver_hash) return false;
  // Vectors compare element by element, so a mere change of order counts as a difference.
  if (old_fp.extensions != new_fp.extensions) return false;
  // With equal sizes, finding every old ID in the new map proves that both hold the same
  // pipelines. Without this test an added pipeline would go unnoticed.
  if (old_fp.pipelines.size() != new_fp.pipelines.size()) return false;
  // Keeps only the connectors, in their order. [otlp, forward, forward/2] gives [forward,
  // forward/2], so moving otlp has no effect, but swapping the two connectors does.
  const auto connectors = [&](const std::vector<component::ID>& ids) {
    std::vector<component::ID> out;
    for (const auto& id : ids) {
      if (is_connector(id)) out.push_back(id);
    }
    return out;
  };
  for (const auto& [id, op] : old_fp.pipelines) {
    auto it = new_fp.pipelines.find(id);
    if (it == new_fp.pipelines.end()) return false;
    const PipelineFingerprint& np = it->second;
    if (op.processors != np.processors || op.exporters != np.exporters) return false;
    if (connectors(op.receivers) != connectors(np.receivers)) return false;
  }
  return true;
}

}  // namespace kes::kescol
