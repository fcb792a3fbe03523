/*
 * Fills any libprotobuf message with random content by walking its descriptor. FillRandom first
 * settles the oneofs, then the remaining fields, calling itself for nested messages until the
 * depth limit and SetScalar for the rest. Randomness comes from the caller's generator, so the
 * order of draws is part of the result: adding or moving one changes the message a seed produces.
 */
#include "core/pdata/difftest/random_message.h"

#include <google/protobuf/descriptor.h>

#include <string>

namespace kes::pdata::difftest {

namespace pb = google::protobuf;

namespace {

std::string RandomBytes(std::mt19937_64& rng, int max_len) {
  // Both ends are included, so the result may be empty or max_len bytes long.
  std::uniform_int_distribution<int> len(0, max_len);
  std::string s(static_cast<size_t>(len(rng)), '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string RandomText(std::mt19937_64& rng, int max_len) {
  // Valid UTF-8 only: libprotobuf refuses other text in string fields (our codec does not check).
  static const char* const kPieces[] = {"a", "b", "X", "0", " ", "_", "\"", "\\", "\n", "\t", "<", "&", "\xc3\xa9", "\xe2\x82\xac"};
  std::uniform_int_distribution<int> len(0, max_len);
  std::string s;
  int n = len(rng);
  // Counts pieces, not bytes: six pieces can make up to 18 bytes when the three-byte character is
  // drawn each time.
  for (int i = 0; i < n; ++i) s += kPieces[rng() % (sizeof(kPieces) / sizeof(kPieces[0]))];
  return s;
}

int64_t RandomInt(std::mt19937_64& rng) {
  // Mixes zero, small values of either sign (up to 199) and full 64-bit ones, so that short and
  // long varints both occur.
  switch (rng() % 4) {
    case 0: return 0;
    case 1: return static_cast<int64_t>(rng() % 200);
    case 2: return -static_cast<int64_t>(rng() % 200);
    default: return static_cast<int64_t>(rng());
  }
}

double RandomDouble(std::mt19937_64& rng) {
  // Covers both zeros, which differ only in the sign bit, ordinary fractions and tiny magnitudes.
  // No case gives NaN, which would not compare equal to itself.
  switch (rng() % 4) {
    case 0: return 0.0;
    case 1: return static_cast<double>(RandomInt(rng)) / 7.0;
    case 2: return -0.0;
    default: return static_cast<double>(rng()) * 1e-300;
  }
}

// Identifier fields must hold 0, 8 or 16 bytes to be valid for our decoder.
bool IsIdField(const pb::FieldDescriptor* f) {
  const std::string& n = f->name();
  return n == "trace_id" || n == "span_id" || n == "parent_span_id" || n == "profile_id";
}

// With add the value is appended to a repeated field, otherwise it sets a singular one; reflection
// has separate calls for the two, and the flag must fit the field.
void SetScalar(pb::Message* m, const pb::FieldDescriptor* f, std::mt19937_64& rng, bool add) {
  const pb::Reflection* r = m->GetReflection();
  using T = pb::FieldDescriptor;
  switch (f->cpp_type()) {
    case T::CPPTYPE_INT32: {
      // Keeps the low 32 bits, so small values stay as drawn and large ones turn into arbitrary
      // 32-bit numbers.
      auto v = static_cast<int32_t>(RandomInt(rng));
      add ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
      break;
    }
    case T::CPPTYPE_INT64: {
      int64_t v = RandomInt(rng);
      add ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
      break;
    }
    case T::CPPTYPE_UINT32: {
      auto v = static_cast<uint32_t>(RandomInt(rng));
      add ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
      break;
    }
    case T::CPPTYPE_UINT64: {
      auto v = static_cast<uint64_t>(RandomInt(rng));
      add ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
      break;
    }
    case T::CPPTYPE_DOUBLE: {
      double v = RandomDouble(rng);
      add ? r->AddDouble(m, f, v) : r->SetDouble(m, f, v);
      break;
    }
    case T::CPPTYPE_FLOAT: {
      auto v = static_cast<float>(RandomDouble(rng));
      add ? r->AddFloat(m, f, v) : r->SetFloat(m, f, v);
      break;
    }
    case T::CPPTYPE_BOOL: {
      bool v = (rng() & 1) != 0;
      add ? r->AddBool(m, f, v) : r->SetBool(m, f, v);
      break;
    }
    case T::CPPTYPE_ENUM: {
      // Gives -1 to 6, which may include numbers the enum has no name for; the EnumValue calls
      // take a plain int.
      int v = static_cast<int>(rng() % 8) - 1;
      add ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
      break;
    }
    case T::CPPTYPE_STRING: {
      std::string v;
      if (IsIdField(f)) {
        static const int kWidths[] = {0, 8, 16};
        // trace_id and profile_id pick index 0 or 2, so 0 or 16 bytes; the span identifiers pick
        // index 0 or 1, so 0 or 8.
        int w = (f->name() == "trace_id" || f->name() == "profile_id") ? kWidths[2 * (rng() % 2)] : kWidths[rng() % 2];
        // A maximum of 0 yields an empty string, which the loop then extends to exactly w bytes.
        v = RandomBytes(rng, 0);
        for (int i = 0; i < w; ++i) v.push_back(static_cast<char>(rng() & 0xFF));
      } else if (f->type() == T::TYPE_BYTES) {
        v = RandomBytes(rng, 6);
      } else {
        v = RandomText(rng, 6);
      }
      add ? r->AddString(m, f, v) : r->SetString(m, f, v);
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Depth counts from 0 at the outermost message, and each nested call adds one. No call descends
// past max_depth, which ends the recursion for message types that contain themselves.
void FillRandom(pb::Message* m, std::mt19937_64& rng, const RandomOptions& opts, int depth) {
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  // At most one case of each oneof.
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    const pb::OneofDescriptor* o = d->oneof_decl(i);
    // With three members the pick is 0 to 3, and 0 leaves the oneof unset.
    size_t pick = rng() % (static_cast<size_t>(o->field_count()) + 1);
    if (pick == 0) continue;
    const pb::FieldDescriptor* f = o->field(static_cast<int>(pick - 1));
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      // At the depth limit a message member is left unset, while a scalar member is still written.
      if (depth < opts.max_depth) FillRandom(r->MutableMessage(m, f), rng, opts, depth + 1);
    } else {
      SetScalar(m, f, rng, false);
    }
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // Handled above; setting a second member here would clear the first.
    if (f->containing_oneof() != nullptr) continue;
    if (f->is_repeated()) {
      // Up to max_repeated elements, that number included, and none at the depth limit.
      int n = depth < opts.max_depth ? static_cast<int>(rng() % (opts.max_repeated + 1)) : 0;
      for (int k = 0; k < n; ++k) {
        if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
          FillRandom(r->AddMessage(m, f), rng, opts, depth + 1);
        } else {
          SetScalar(m, f, rng, true);
        }
      }
      continue;
    }
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      // MutableMessage marks the field as present even when the limit keeps it empty.
      pb::Message* sub = r->MutableMessage(m, f);  // always present
      if (depth < opts.max_depth) FillRandom(sub, rng, opts, depth + 1);
      continue;
    }
    // Leaves out about a third of the singular scalars, so absent fields are tested too.
    if (rng() % 3 != 0) SetScalar(m, f, rng, false);
  }
}

}  // namespace kes::pdata::difftest
