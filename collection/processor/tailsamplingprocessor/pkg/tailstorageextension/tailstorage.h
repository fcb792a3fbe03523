// Where the tail sampler keeps the spans of undecided traces: the storage contract that an
// extension named by tail_storage offers, and the in-memory storage used otherwise.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/pcommon/ids.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::tailstorageextension {

// The identifier of the gate that allows tail_storage.
inline constexpr std::string_view kTailStorageExtensionGateID = "processor.tailsamplingprocessor.tailstorageextension";

// Hashes a trace identifier by its right half (the random part of W3C identifiers).
struct TraceIDHash {
  size_t operator()(const pcommon::TraceID& id) const noexcept {
    uint64_t lo = 0;
    uint64_t hi = 0;
    std::memcpy(&hi, id.bytes.data(), 8);
    std::memcpy(&lo, id.bytes.data() + 8, 8);
    return static_cast<size_t>(lo ^ (hi * 0x9E3779B97F4A7C15ull));
  }
};

class TailStorage {
 public:
  virtual ~TailStorage() = default;
  // Moves every resource spans of traces to the end of the identifier's container. The caller gives
  // traces up: it must not use it afterwards (the first group's container may be kept as it is).
  virtual Error Append(const pcommon::TraceID& id, const ptrace::Traces& traces) = 0;
  virtual Error Delete(const pcommon::TraceID& id) = 0;
  // Removes and returns the identifier's container (a new empty one when there is none).
  virtual Result<ptrace::Traces> Take(const pcommon::TraceID& id) = 0;
};

// The storage of one processor thread: no lock.
class InMemoryTailStorage final : public TailStorage {
 public:
  // Room for expected traces up front.
  explicit InMemoryTailStorage(size_t expected = 0) { id_to_spans_.reserve(expected); }
  Error Append(const pcommon::TraceID& id, const ptrace::Traces& traces) override;
  Error Delete(const pcommon::TraceID& id) override;
  Result<ptrace::Traces> Take(const pcommon::TraceID& id) override;
  size_t Len() const { return id_to_spans_.size(); }

 private:
  std::unordered_map<pcommon::TraceID, ptrace::Traces, TraceIDHash> id_to_spans_;
};

}  // namespace kes::tailstorageextension
