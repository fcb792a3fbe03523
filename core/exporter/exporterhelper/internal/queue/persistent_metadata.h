// The metadata record of the persistent queue, stored under "qmv0": a protobuf message
// (PersistentMetadata) written and read here without a protobuf runtime.
//
//   message PersistentMetadata {
//     sfixed64 items_size = 1;
//     sfixed64 bytes_size = 2;
//     fixed64 read_index = 3;
//     fixed64 write_index = 4;
//     repeated fixed64 currently_dispatched_items = 5;  // packed
//   }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kes::exporterhelper::queue {

struct PersistentMetadata {
  // Item counts and encoded bytes of every request stored or handed out and not finished.
  int64_t items_size = 0;
  int64_t bytes_size = 0;
  // The index of the next request to read, and the index the next stored request takes.
  uint64_t read_index = 0;
  uint64_t write_index = 0;
  // Indexes handed to consumers and not yet finished, in no particular order.
  std::vector<uint64_t> currently_dispatched_items;

  friend bool operator==(const PersistentMetadata&, const PersistentMetadata&) = default;
};

// Standard protobuf encoding; zero fields and an empty list are left out, so an all-zero record
// encodes to no bytes.
std::string MarshalPersistentMetadata(const PersistentMetadata& m);
// Reads the encoding back; unknown fields are skipped, and the dispatched indexes may also come
// unpacked.
Result<PersistentMetadata> UnmarshalPersistentMetadata(std::string_view b);

// What can still be trusted of a record that does not decode: of a record cut short (a torn
// write), the fields read whole before the cut; a field the encoder never writes at that place
// (garbage) makes nothing trusted.
struct SalvagedMetadata {
  PersistentMetadata metadata;
  // The read and write indexes are known: the write index (or a later field) was read whole, so
  // a missing earlier field really was zero, and the read index is not past the write index.
  bool indexes_known = false;
  // Every dispatched index was read (the damage lies after them, or nowhere).
  bool dispatched_complete = false;
};
SalvagedMetadata SalvagePersistentMetadata(std::string_view b);

}  // namespace kes::exporterhelper::queue
