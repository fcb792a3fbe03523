/*
 * Decodes the JSON of a task or container record into structs. Decode parses the text and wraps
 * the root object in a Reader, and field lists such as ReadContainer then pull out named keys;
 * nested objects get a Reader of their own over the same parsed document. Missing and null keys
 * leave the field as it was, and unlisted keys are ignored. Errors are not returned key by key:
 * the Reader keeps them and Decode checks once at the end, so a record comes out whole or not at
 * all.
 */
#include "collection/internal/aws/ecsutil/metadata.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kes::aws::ecsutil {
namespace {

using Json = nlohmann::json;

// Reads the listed keys of one JSON object into fields; the first key of the wrong kind is the
// error ("<key>: want <kind>").
class Reader {
 public:
  explicit Reader(const Json& obj) : obj_(obj) {}

  // Once an error is stored this returns null, which turns the remaining reads of this object into
  // no-ops, so field lists need no checks between calls.
  const Json* Find(const char* key) {
    if (err_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const char* key, const char* want) {
    if (!err_) err_ = Errorf("{}: want {}", key, want);
  }
  void Str(const char* key, std::string& out) {
    if (const Json* v = Find(key)) v->is_string() ? void(out = v->get<std::string>()) : Fail(key, "a text");
  }
  template <class T>
  void Int(const char* key, T& out) {
    const Json* v = Find(key);
    if (!v) return;
    // The parser stores 5 as unsigned, which counts as an integer too, so both kinds of T accept
    // it; -1 passes only for a signed T, and 5.0 fails for both.
    const bool fits = std::is_signed_v<T> ? v->is_number_integer() : v->is_number_unsigned();
    fits ? void(out = v->get<T>()) : Fail(key, std::is_signed_v<T> ? "an integer" : "an unsigned integer");
  }
  template <class T>
  void Opt(const char* key, std::optional<T>& out) {
    const Json* v = Find(key);
    if (!v) return;
    if constexpr (std::is_floating_point_v<T>) {
      v->is_number() ? void(out = v->get<T>()) : Fail(key, "a number");
    } else {
      T value{};
      Int(key, value);
      // On a wrong kind the optional stays empty instead of holding the zero of value.
      if (!err_) out = value;
    }
  }
  // A nested object read by fn, or a list of them.
  template <class T, class Fn>
  void Object(const char* key, T& out, Fn fn) {
    if (const Json* v = Find(key)) v->is_object() ? Nested(*v, out, fn, key) : Fail(key, "an object");
  }
  template <class T, class Fn>
  void Objects(const char* key, std::vector<T>& out, Fn fn) {
    const Json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Fail(key, "a list");
    for (const Json& item : *v) {
      if (!item.is_object()) return Fail(key, "a list of objects");
      // The element is added before it is read, so a bad item leaves a partly filled entry in out;
      // Decode then discards the whole record.
      Nested(item, out.emplace_back(), fn, key);
    }
  }
  void Strs(const char* key, std::vector<std::string>& out) {
    const Json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Fail(key, "a list");
    for (const Json& item : *v) {
      if (!item.is_string()) return Fail(key, "a list of texts");
      out.push_back(item.get<std::string>());
    }
  }
  void StrMap(const char* key, std::map<std::string, std::string>& out) {
    const Json* v = Find(key);
    if (!v) return;
    if (!v->is_object()) return Fail(key, "an object");
    for (const auto& [k, item] : v->items()) {
      if (!item.is_string()) return Fail(key, "an object of texts");
      out[k] = item.get<std::string>();
    }
  }
  Error err() const { return err_; }

 private:
  template <class T, class Fn>
  void Nested(const Json& v, T& out, Fn fn, const char* key) {
    Reader r(v);
    fn(r, out);
    // The key goes in front at each level, so a text in a container's CPU limit reads "Containers:
    // Limits: CPU: want a number"; the item's index is not given.
    if (r.err_) err_ = Wrap(r.err_, key);
  }

  // Held by reference: the parsed document must outlive the Reader, as doc does in Decode.
  const Json& obj_;
  Error err_;
};

void ReadLimits(Reader& r, Limits& l) {
  r.Opt("CPU", l.CPU);
  r.Opt("Memory", l.Memory);
}

void ReadContainer(Reader& r, ContainerMetadata& c) {
  r.Str("ContainerARN", c.ContainerARN);
  r.Str("Name", c.ContainerName);
  r.Str("CreatedAt", c.CreatedAt);
  r.Str("DockerId", c.DockerID);
  r.Str("DockerName", c.DockerName);
  r.Opt("ExitCode", c.ExitCode);
  r.Str("FinishedAt", c.FinishedAt);
  r.Str("Image", c.Image);
  r.Str("ImageID", c.ImageID);
  r.Str("KnownStatus", c.KnownStatus);
  r.StrMap("Labels", c.Labels);
  r.Object("Limits", c.Limits, ReadLimits);
  r.Str("LogDriver", c.LogDriver);
  r.Object("LogOptions", c.LogOptions, [](Reader& o, LogOptions& l) {
    o.Str("awslogs-group", l.LogGroup);
    o.Str("awslogs-region", l.Region);
    o.Str("awslogs-stream", l.Stream);
  });
  r.Objects("Networks", c.Networks, [](Reader& o, Network& n) {
    o.Strs("IPv4Addresses", n.IPv4Addresses);
    o.Str("NetworkMode", n.NetworkMode);
  });
  r.Str("StartedAt", c.StartedAt);
  r.Str("Type", c.Type);
}

template <class T, class Fn>
Result<T> Decode(std::string_view json, Fn fn) {
  // The first JSON value counts; what follows it is not read.
  Json doc;
  // With false here a syntax error marks doc as discarded instead of throwing, and the last false
  // of sax_parse lets text follow the first value.
  nlohmann::detail::json_sax_dom_parser<Json> sax(doc, false);
  if (!Json::sax_parse(json.begin(), json.end(), &sax, Json::input_format_t::json, false) || doc.is_discarded()) {
    return NewError("invalid JSON");
  }
  if (!doc.is_object()) return NewError("want a JSON object");
  T out;
  Reader r(doc);
  fn(r, out);
  if (r.err()) return r.err();
  return out;
}

}  // namespace

Result<TaskMetadata> ParseTaskMetadata(std::string_view json) {
  return Decode<TaskMetadata>(json, [](Reader& r, TaskMetadata& t) {
    r.Str("AvailabilityZone", t.AvailabilityZone);
    r.Str("Cluster", t.Cluster);
    r.Objects("Containers", t.Containers, ReadContainer);
    // Checked first so that a missing or null key leaves the optional empty; Object alone could
    // not do that, as it needs a struct to fill.
    if (r.Find("EphemeralStorageMetrics")) {
      t.EphemeralStorageMetrics.emplace();
      r.Object("EphemeralStorageMetrics", *t.EphemeralStorageMetrics, [](Reader& o, EphemeralStorageMetrics& m) {
        o.Int("Utilized", m.Utilized);
        o.Int("Reserved", m.Reserved);
      });
    }
    r.Str("Family", t.Family);
    r.Str("KnownStatus", t.KnownStatus);
    r.Str("LaunchType", t.LaunchType);
    r.Object("Limits", t.Limits, ReadLimits);
    r.Str("PullStartedAt", t.PullStartedAt);
    r.Str("PullStoppedAt", t.PullStoppedAt);
    r.Str("Revision", t.Revision);
    r.Str("ServiceName", t.ServiceName);
    r.Str("TaskARN", t.TaskARN);
  });
}

Result<ContainerMetadata> ParseContainerMetadata(std::string_view json) {
  return Decode<ContainerMetadata>(json, ReadContainer);
}

}  // namespace kes::aws::ecsutil
