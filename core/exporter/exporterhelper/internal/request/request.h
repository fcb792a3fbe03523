// The unit of export work that moves through the exporter helper's queue, batcher, retry and
// timeout, and the ways of measuring requests and queues: in requests, items or encoded bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace kes::exporterhelper::request {

class Request;
using RequestPtr = std::shared_ptr<Request>;

// How a request or a queue is measured. The zero value holds no sizer; it is no valid
// configuration value, and NewSizer treats it as "requests".
class SizerType {
 public:
  enum class Kind : uint8_t { kUnset, kRequests, kItems, kBytes };

  constexpr SizerType() = default;
  constexpr explicit SizerType(Kind k) : kind_(k) {}

  constexpr Kind kind() const { return kind_; }
  // Accepts exactly "requests", "items" or "bytes"; anything else fails with "invalid sizer: %q".
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return std::string(String()); }
  std::string_view String() const;

  friend constexpr bool operator==(SizerType a, SizerType b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_ = Kind::kUnset;
};

inline constexpr SizerType SizerTypeRequests{SizerType::Kind::kRequests};
inline constexpr SizerType SizerTypeItems{SizerType::Kind::kItems};
inline constexpr SizerType SizerTypeBytes{SizerType::Kind::kBytes};

// What MergeSplit gives: the pieces made (possibly some) and an error (possibly none) at once.
struct MergeSplitResult {
  std::vector<RequestPtr> requests;
  Error err;
};

// A unit of export work. A request is used by one thread at a time.
class Request : public std::enable_shared_from_this<Request> {
 public:
  virtual ~Request() = default;
  // Size in bytes of the data encoded as the OTLP protobuf export request of its signal.
  virtual int64_t BytesSize() const = 0;
  // Number of items: log records, spans, metric data points or profile samples.
  virtual int64_t ItemsCount() const = 0;
  // Merges other (when given) into this request, then cuts the result into pieces of at most
  // max_size units of the sizer type; 0 means no limit. The request itself may be one of the
  // pieces (always the last one).
  virtual MergeSplitResult MergeSplit(const Context& ctx, int64_t max_size, SizerType sizer_type,
                                      const RequestPtr& other) = 0;
};

// A request that knows which part of itself is still to be sent after a failure.
class ErrorHandler {
 public:
  virtual ~ErrorHandler() = default;
  // The request that remains to be retried after err: a new request over the refused part, or
  // this very request.
  virtual RequestPtr OnError(const Error& err) = 0;
};

// Measures requests in the unit of one sizer type. Sizers hold no state.
class Sizer {
 public:
  virtual ~Sizer() = default;
  virtual int64_t Sizeof(const Request& req) const = 0;
};

// Every request counts 1.
class RequestsSizer final : public Sizer {
 public:
  int64_t Sizeof(const Request&) const override { return 1; }
};

// "bytes" gives the bytes sizer, "items" the items sizer, every other value (also "requests" and
// the zero value) the requests sizer. The sizers are shared, stateless values.
const Sizer& NewSizer(SizerType type);

}  // namespace kes::exporterhelper::request
