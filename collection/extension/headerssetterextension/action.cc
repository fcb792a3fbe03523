/*
 * Edits outgoing HTTP headers and gRPC metadata in place, one key per action. The functions at the
 * end build an action around a key; a caller then passes it a container and a value. On the HTTP
 * side the work goes through Find, Remove and Set, which ignore letter case in names, while the
 * metadata side uses the map directly with the key as configured. Applying an action changes only
 * the container, since its own strings are constant.
 */
#include "collection/extension/headerssetterextension/action.h"

#include <cctype>

#include "core/config/confighttp/header.h"

namespace kes::headerssetterextension::action {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The header's values under its canonical name, else under any other spelling.
const std::vector<std::string>* Find(const extensionauth::Headers& h, const std::string& canonical) {
  // The exact lookup goes first, so if both "X-Key" and "x-key" exist and the first is canonical,
  // its values win.
  if (auto it = h.find(canonical); it != h.end()) return &it->second;
  for (const auto& [k, v] : h) {
    if (EqualFold(k, canonical)) return &v;
  }
  return nullptr;
}

void Remove(extensionauth::Headers& h, const std::string& canonical) {
  // erase returns the entry after the removed one, so the iterator stays valid and no entry is
  // skipped.
  for (auto it = h.begin(); it != h.end();) it = EqualFold(it->first, canonical) ? h.erase(it) : std::next(it);
}

void Set(extensionauth::Headers& h, const std::string& canonical, const std::string& value) {
  // Dropping every spelling first keeps the name from appearing twice, and the old list of values
  // gives way to a single one.
  Remove(h, canonical);
  h[canonical] = {value};
}

bool FirstEmpty(const extensionauth::Headers& h, const std::string& canonical) {
  const auto* v = Find(h, canonical);
  // Only the first value counts: {"", "b"} is empty here, so insert replaces both values and
  // update leaves them alone.
  return v == nullptr || v->empty() || v->front().empty();
}

class KeyAction : public Action {
 public:
  // canonical_ is computed from key_, not from the moved-from parameter; this relies on key_ being
  // declared first.
  explicit KeyAction(std::string key) : key_(std::move(key)), canonical_(confighttp::CanonicalHeaderKey(key_)) {}

 protected:
  const std::string key_;
  const std::string canonical_;
};

class InsertAction final : public KeyAction {
 public:
  using KeyAction::KeyAction;
  void ApplyOnHeaders(extensionauth::Headers& h, const std::string& value) const override {
    if (FirstEmpty(h, canonical_)) Set(h, canonical_, value);
  }
  // emplace keeps an existing entry even when its text is empty, unlike the header case above.
  void ApplyOnMetadata(Metadata& md, const std::string& value) const override { md.emplace(key_, value); }
};

class UpdateAction final : public KeyAction {
 public:
  using KeyAction::KeyAction;
  void ApplyOnHeaders(extensionauth::Headers& h, const std::string& value) const override {
    if (!FirstEmpty(h, canonical_)) Set(h, canonical_, value);
  }
  void ApplyOnMetadata(Metadata& md, const std::string& value) const override {
    if (auto it = md.find(key_); it != md.end()) it->second = value;
  }
};

class UpsertAction final : public KeyAction {
 public:
  using KeyAction::KeyAction;
  void ApplyOnHeaders(extensionauth::Headers& h, const std::string& value) const override { Set(h, canonical_, value); }
  void ApplyOnMetadata(Metadata& md, const std::string& value) const override { md[key_] = value; }
};

class DeleteAction final : public KeyAction {
 public:
  using KeyAction::KeyAction;
  void ApplyOnHeaders(extensionauth::Headers& h, const std::string&) const override { Remove(h, canonical_); }
  void ApplyOnMetadata(Metadata& md, const std::string&) const override { md.erase(key_); }
};

}  // namespace

std::unique_ptr<Action> Insert(std::string key) { return std::make_unique<InsertAction>(std::move(key)); }
std::unique_ptr<Action> Update(std::string key) { return std::make_unique<UpdateAction>(std::move(key)); }
std::unique_ptr<Action> Upsert(std::string key) { return std::make_unique<UpsertAction>(std::move(key)); }
std::unique_ptr<Action> Delete(std::string key) { return std::make_unique<DeleteAction>(std::move(key)); }

}  // namespace kes::headerssetterextension::action
