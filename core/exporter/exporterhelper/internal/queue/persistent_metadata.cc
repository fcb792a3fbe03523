/*
 * Converts the queue's metadata record to protobuf bytes and back. Marshalling writes the fields
 * in ascending order, and both decoders walk the bytes through one forward-only Reader.
 * UnmarshalPersistentMetadata is strict and gives up the whole record at the first error.
 * SalvagePersistentMetadata keeps what was read before the damage and uses the encoder's field
 * order to judge what that proves.
 */
#include "core/exporter/exporterhelper/internal/queue/persistent_metadata.h"

#include <cstring>

namespace kes::exporterhelper::queue {

namespace {

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Shifting writes the lowest byte first whatever the byte order of the machine.
void PutFixed64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must have checked that 8 bytes are there. The cast to unsigned char keeps bytes from
// 0x80 up from being sign-extended over the higher bits.
uint64_t Fixed64At(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Keeps pos_ at or below the size of the buffer, so the subtractions giving the bytes left cannot
// wrap. The views it returns point into the caller's buffer and are valid only as long as that is.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool Done() const { return pos_ >= b_.size(); }

  Error Varint(uint64_t* v) {
    *v = 0;
    // The shift runs from 0 to 63 in sevens, so at most ten bytes are read; if the tenth still
    // asks for more, the number is refused.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) return NewError("unexpected EOF");
      const auto c = static_cast<unsigned char>(b_[pos_++]);
      *v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (c < 0x80) return Error();
    }
    return NewError("integer overflow");
  }
  Error Fixed64(uint64_t* v) {
    if (b_.size() - pos_ < 8) return NewError("unexpected EOF");
    *v = Fixed64At(b_.data() + pos_);
    pos_ += 8;
    return Error();
  }
  Error Bytes(std::string_view* out) {
    uint64_t n;
    if (Error e = Varint(&n)) return e;
    // Compared with the bytes left, because pos_ + n could wrap around for a huge length.
    if (n > b_.size() - pos_) return NewError("unexpected EOF");
    *out = b_.substr(pos_, n);
    pos_ += n;
    return Error();
  }
  // A length-prefixed field, or as much of it as there is; true when it was cut short (or its
  // length did not read).
  bool BytesUpTo(std::string_view* out) {
    uint64_t n;
    if (Varint(&n)) return true;
    const size_t have = b_.size() - pos_;
    // If the length says 24 and 20 bytes are left, the caller gets those 20 and true; it can then
    // use two whole indexes and drop the last 4 bytes.
    const bool short_read = n > have;
    *out = b_.substr(pos_, short_read ? have : n);
    pos_ += out->size();
    return short_read;
  }
  // Steps over a value by its wire type alone, still checking that it is complete. Group markers,
  // types 3 and 4, are refused.
  Error Skip(uint32_t wire) {
    uint64_t v;
    std::string_view s;
    switch (wire) {
      case 0:
        return Varint(&v);
      case 1:
        return Fixed64(&v);
      case 2:
        return Bytes(&s);
      case 5:
        if (b_.size() - pos_ < 4) return NewError("unexpected EOF");
        pos_ += 4;
        return Error();
      default:
        return Errorf("illegal wireType {}", wire);
    }
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace

std::string MarshalPersistentMetadata(const PersistentMetadata& m) {
  std::string out;
  // Each of the four numbers takes at most a tag byte and 8 value bytes; the 12 cover the tag and
  // length of the list.
  out.reserve(4 * 9 + 12 + 8 * m.currently_dispatched_items.size());
  auto fixed = [&](char tag, uint64_t v) {
    if (v == 0) return;
    out.push_back(tag);
    PutFixed64(out, v);
  };
  // Each tag is the field number times 8 plus wire type 1, so field 4 gives 0x21. Keep the
  // ascending order: salvaging treats any other order as garbage.
  fixed(0x09, static_cast<uint64_t>(m.items_size));
  fixed(0x11, static_cast<uint64_t>(m.bytes_size));
  fixed(0x19, m.read_index);
  fixed(0x21, m.write_index);
  if (!m.currently_dispatched_items.empty()) {
    out.push_back(0x2A);
    // The length is in bytes, not entries: three indexes give 24.
    PutVarint(out, 8 * m.currently_dispatched_items.size());
    for (uint64_t i : m.currently_dispatched_items) PutFixed64(out, i);
  }
  return out;
}

// A number that occurs twice keeps its last value, while repeated list fields are appended to one
// another.
Result<PersistentMetadata> UnmarshalPersistentMetadata(std::string_view b) {
  PersistentMetadata m;
  Reader r(b);
  while (!r.Done()) {
    uint64_t tag;
    if (Error e = r.Varint(&tag)) return Wrap(e, "proto");
    // The low three bits are the wire type and the rest is the field: 0x11 is field 2 with wire
    // type 1.
    const auto field = static_cast<uint32_t>(tag >> 3);
    const auto wire = static_cast<uint32_t>(tag & 7);
    if (field == 0) return NewError("proto: illegal tag 0");
    if (field >= 1 && field <= 4) {
      if (wire != 1) return Errorf("proto: wrong wireType = {} for field {}", wire, field);
      uint64_t v;
      if (Error e = r.Fixed64(&v)) return Wrap(e, "proto");
      switch (field) {
        case 1:
          m.items_size = static_cast<int64_t>(v);
          break;
        case 2:
          m.bytes_size = static_cast<int64_t>(v);
          break;
        case 3:
          m.read_index = v;
          break;
        default:
          m.write_index = v;
          break;
      }
    } else if (field == 5) {
      if (wire == 1) {
        uint64_t v;
        if (Error e = r.Fixed64(&v)) return Wrap(e, "proto");
        m.currently_dispatched_items.push_back(v);
      } else if (wire == 2) {
        std::string_view packed;
        if (Error e = r.Bytes(&packed)) return Wrap(e, "proto");
        if (packed.size() % 8 != 0) return NewError("proto: invalid length of packed fixed64 field 5");
        for (size_t i = 0; i < packed.size(); i += 8)
          m.currently_dispatched_items.push_back(Fixed64At(packed.data() + i));
      } else {
        return Errorf("proto: wrong wireType = {} for field 5", wire);
      }
    } else if (Error e = r.Skip(wire)) {
      return Wrap(e, "proto");
    }
  }
  return m;
}

SalvagedMetadata SalvagePersistentMetadata(std::string_view b) {
  SalvagedMetadata out;
  PersistentMetadata& m = out.metadata;
  Reader r(b);
  uint32_t last_field = 0;
  bool damaged = false;
  bool garbage = false;  // a field this encoder never writes there: nothing read is trusted
  while (!r.Done() && !damaged) {
    uint64_t tag;
    if (r.Varint(&tag)) {
      damaged = true;
      break;
    }
    const auto field = static_cast<uint32_t>(tag >> 3);
    const auto wire = static_cast<uint32_t>(tag & 7);
    // Requiring a higher field than the last one means that a repeated or backward field falls
    // through to the garbage case.
    if (field >= 1 && field <= 4 && wire == 1 && field > last_field) {
      uint64_t v;
      if (r.Fixed64(&v)) {
        damaged = true;
        break;
      }
      if (field == 1) m.items_size = static_cast<int64_t>(v);
      if (field == 2) m.bytes_size = static_cast<int64_t>(v);
      if (field == 3) m.read_index = v;
      if (field == 4) m.write_index = v;
      last_field = field;
    } else if (field == 5 && wire == 2 && last_field < 5) {
      // Set before the list is read: even a torn list proves that the place of the write index was
      // passed.
      last_field = 5;
      std::string_view packed;
      // A list cut short keeps its whole entries.
      damaged = r.BytesUpTo(&packed);
      for (size_t i = 0; i + 8 <= packed.size(); i += 8)
        m.currently_dispatched_items.push_back(Fixed64At(packed.data() + i));
      if (packed.size() % 8 != 0) damaged = true;
    } else {
      damaged = garbage = true;
    }
  }
  out.dispatched_complete = !damaged;
  // A record with read index 3 and write index 7, cut inside the list, ends with last_field 5 and
  // its indexes are known. Cut inside the write index, it ends at 3, and the zero left in
  // write_index must not be taken as real.
  out.indexes_known = !garbage && last_field >= 4 && m.read_index <= m.write_index;
  return out;
}

}  // namespace kes::exporterhelper::queue
