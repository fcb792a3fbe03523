/*
 * Turns the configured unit name into a SizerType and a SizerType into the shared object that
 * measures requests. Parsing is strict, while the lookup accepts every value and falls back to
 * counting requests.
 */
#include "core/exporter/exporterhelper/internal/request/request.h"

#include "core/base/text.h"

namespace kes::exporterhelper::request {

namespace {

class ItemsSizer final : public Sizer {
 public:
  int64_t Sizeof(const Request& req) const override { return req.ItemsCount(); }
};

class BytesSizer final : public Sizer {
 public:
  int64_t Sizeof(const Request& req) const override { return req.BytesSize(); }
};

}  // namespace

Error SizerType::UnmarshalText(std::string_view text) {
  if (text == "requests") {
    kind_ = Kind::kRequests;
  } else if (text == "items") {
    kind_ = Kind::kItems;
  } else if (text == "bytes") {
    kind_ = Kind::kBytes;
  } else {
    // kind_ is assigned only in the matching branches, so a failed parse keeps the earlier value.
    return Errorf("invalid sizer: {}", text::Quote(text));
  }
  return Error();
}

std::string_view SizerType::String() const {
  switch (kind_) {
    case Kind::kRequests:
      return "requests";
    case Kind::kItems:
      return "items";
    case Kind::kBytes:
      return "bytes";
    case Kind::kUnset:
      break;
  }
  return "";
}

// The function-local statics are built once, even under concurrent first calls, so callers may
// keep the reference.
const Sizer& NewSizer(SizerType type) {
  static const RequestsSizer requests;
  static const ItemsSizer items;
  static const BytesSizer bytes;
  switch (type.kind()) {
    case SizerType::Kind::kBytes:
      return bytes;
    case SizerType::Kind::kItems:
      return items;
    // Takes kRequests and the unset value alike.
    default:
      return requests;
  }
}

}  // namespace kes::exporterhelper::request
