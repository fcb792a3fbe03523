/*
 * Turns one line of a watch stream into a typed event and reads metadata out of API objects. The
 * decoder checks the shape of the line before it takes anything from it, then uses the shared
 * metadata lookup, which answers an unexpected shape with an empty string.
 */
#include "collection/pkg/k8sclient/dynamic/watch_event.h"

#include "core/base/text.h"

namespace kes::k8sclient {

std::string MetaField(const nlohmann::json& obj, const char* field) {
  if (!obj.is_object()) return "";
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return "";
  auto f = m->find(field);
  return f != m->end() && f->is_string() ? f->get<std::string>() : std::string();
}

std::map<std::string, std::string, std::less<>> ObjectLabels(const nlohmann::json& obj) {
  std::map<std::string, std::string, std::less<>> out;
  if (!obj.is_object()) return out;
  if (auto m = obj.find("metadata"); m != obj.end() && m->is_object()) {
    if (auto l = m->find("labels"); l != m->end() && l->is_object()) {
      for (auto it = l->begin(); it != l->end(); ++it) {
        // A label value of another type is left out rather than converted.
        if (it->is_string()) out[it.key()] = it->get<std::string>();
      }
    }
  }
  return out;
}

Result<WatchEvent> DecodeWatchEvent(std::string_view line) {
  // With exceptions off, bad JSON comes back as a discarded value, so an empty or cut-off line
  // ends in an error result.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return NewError("watch event: not a JSON object");
  auto type = j.find("type");
  auto obj = j.find("object");
  if (type == j.end() || !type->is_string()) return NewError("watch event: no type");
  if (obj == j.end() || !obj->is_object()) return NewError("watch event: no object");
  WatchEvent ev;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "ADDED") ev.type = WatchEventType::kAdded;
  else if (t == "MODIFIED") ev.type = WatchEventType::kModified;
  else if (t == "DELETED") ev.type = WatchEventType::kDeleted;
  else if (t == "BOOKMARK") ev.type = WatchEventType::kBookmark;
  else if (t == "ERROR") ev.type = WatchEventType::kError;
  else return Errorf("watch event: unknown type {}", text::Quote(t.substr(0, 64)));
  // A Status may come without metadata, so errors skip this check and keep an empty
  // resource_version.
  if (ev.type != WatchEventType::kError) {
    auto m = obj->find("metadata");
    if (m == obj->end() || !m->is_object()) return NewError("watch event: the object has no metadata");
    // Must be read before the object is moved out of j below.
    ev.resource_version = MetaField(*obj, "resourceVersion");
  }
  ev.object = std::make_shared<const nlohmann::json>(std::move(*obj));
  return ev;
}

}  // namespace kes::k8sclient
