// Fuzzes the profile context over decoded profiles: the bytes are a profiles export request. Every
// profile (at most kMaxProfiles) gets a record from the pool; every path of the context is read,
// keyed and whole attribute writes and value-type writes are made, and the record is written
// through its debug encoding into a JSON entry. The positions come from outside, so nothing may
// read outside a dictionary table (ASan) and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "collection/pkg/ktl/contexts/ktlprofile/ktlprofile.h"
#include "core/base/fatal.h"
#include "core/log/encoder.h"
#include "core/pdata/pprofile/profiles.h"

namespace {

using namespace kes;  // NOLINT
using K = ktlprofile::TransformContext;

constexpr int kMaxProfiles = 16;
// The debug encoding resolves every sample's stack again: inputs whose samples name more
// locations than this in total are only read and written, not encoded.
constexpr int64_t kMaxEncodedLocations = 1 << 16;

constexpr const char* kReads[] = {
    "profile.profile_id",        "profile.profile_id.string",  "profile.time",
    "profile.time_unix_nano",    "profile.duration",           "profile.duration_unix_nano",
    "profile.period",            "profile.period_type",        "profile.period_type.type",
    "profile.period_type.unit",  "profile.sample_type",        "profile.sample_type.type",
    "profile.sample_type.unit",  "profile.sample",             "profile.attribute_indices",
    "profile.attributes",        "profile.attributes[\"k\"]",  "profile.attributes[\"k\"][0][\"x\"]",
    "profile.dropped_attributes_count", "profile.original_payload", "profile.original_payload_format",
    "resource.attributes",       "scope.name",                 "profile.cache",
};

constexpr const char* kWrites[] = {
    "set(profile.attributes[\"m\"][\"x\"], 1)",
    "set(profile.attributes[profile.period_type.type], profile.original_payload_format)",
    "set(profile.sample_type.unit, \"bytes\")",
    "set(profile.period_type.type, profile.sample_type.unit)",
    "set(profile.profile_id.string, profile.original_payload_format)",
    "set(profile.attributes, profile.attributes)",
    "set(profile.attribute_indices, profile.attribute_indices)",
    "set(profile.sample, profile.sample)",
    "set(profile.period_type, profile.sample_type)",
};

// The keyed write checked after it ran: it either sets the attribute or changes nothing.
constexpr const char* kKeyedWrite = "set(profile.attributes[\"k\"], \"v\")";
constexpr const char* kKeyedRead = "profile.attributes[\"k\"]";

struct Setup {
  Setup() {
    auto p = ktlprofile::NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings());
    if (!p.ok()) Fatal(p.error().Message());
    auto keyed_write = p->ParseStatement(kKeyedWrite);
    auto keyed_read = p->ParseValueExpression(kKeyedRead);
    if (!keyed_write.ok() || !keyed_read.ok()) Fatal("the keyed write does not parse");
    keyed.emplace(std::move(*keyed_write), std::move(*keyed_read));
    for (const char* r : kReads) {
      auto e = p->ParseValueExpression(r);
      if (!e.ok()) Fatal(e.error().Message());
      reads.push_back(std::move(*e));
    }
    for (const char* w : kWrites) {
      auto s = p->ParseStatement(w);
      if (!s.ok()) Fatal(s.error().Message());
      writes.push_back(std::move(*s));
    }
  }
  std::optional<std::pair<ktl::Statement<K>, ktl::ValueExpression<K>>> keyed;
  std::vector<ktl::ValueExpression<K>> reads;
  std::vector<ktl::Statement<K>> writes;
  std::unique_ptr<log::Encoder> encoder = log::NewJSONEncoder(log::EncoderConfig{});
};

// The locations the debug encoding of the profile resolves (stacks outside the table count 0).
int64_t EncodedLocations(pprofile::Profile p, pprofile::ProfilesDictionary d) {
  int64_t n = 0;
  const auto stacks = d.StackTable();
  for (auto [i, s] : p.Samples().All()) {
    const int32_t idx = s.StackIndex();
    if (idx >= 0 && idx < stacks.Len()) n += stacks.At(idx).LocationIndices().Len();
    n += 1;
  }
  return n;
}

void CheckKeyedWrite(Setup& s, K& k, pprofile::Profile p, pprofile::ProfilesDictionary d) {
  const std::vector<int32_t> indices = p.AttributeIndices().AsRaw();
  const int64_t strings = d.StringTable().Len();
  const int64_t attributes = d.AttributeTable().Len();
  if (s.keyed->first.Execute(Context(), k).err) {
    if (p.AttributeIndices().AsRaw() != indices || d.StringTable().Len() != strings ||
        d.AttributeTable().Len() != attributes) {
      Fatal("a failed keyed attribute write changed the profile or its dictionary");
    }
    return;
  }
  // The write checked every position. With one attribute of that key (the key text may also sit
  // at several string positions, or repeat, in data from outside) it reads back.
  int with_key = 0;
  for (int32_t idx : p.AttributeIndices().AsRaw()) {
    if (d.StringTable().At(d.AttributeTable().At(idx).KeyStrindex()) == "k") ++with_key;
  }
  auto v = s.keyed->second.Eval(Context(), k);
  const bool read_back = v.ok() && v->kind() == ktlcommon::Kind::kString && v->AsString() == "v";
  if (with_key == 0 || (with_key == 1 && !read_back)) {
    Fatal("the attribute a keyed write set does not read back");
  }
}

void Visit(Setup& s, pprofile::ResourceProfiles rp, pprofile::ScopeProfiles sp, pprofile::Profile p,
           pprofile::ProfilesDictionary d) {
  K* k = ktlprofile::NewTransformContextPtr(rp, sp, p, d);
  for (const auto& r : s.reads) r.Eval(Context(), *k).error().IgnoreError();
  CheckKeyedWrite(s, *k, p, d);
  for (const auto& w : s.writes) w.Execute(Context(), *k).err.IgnoreError();
  for (const auto& r : s.reads) r.Eval(Context(), *k).error().IgnoreError();
  if (EncodedLocations(p, d) <= kMaxEncodedLocations) {
    log::Entry e;
    std::vector<log::Field> fields{log::Object("TransformContext", std::shared_ptr<const log::ObjectMarshaler>(
                                                                        std::shared_ptr<const void>(), k))};
    s.encoder->EncodeEntry(e, fields);
  }
  k->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();
  auto pd = pprofile::ProtoUnmarshaler().UnmarshalProfiles(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!pd.ok()) return 0;
  const pprofile::ProfilesDictionary d = pd->Dictionary();
  int visited = 0;
  for (auto [i, rp] : pd->ResourceProfiles().All()) {
    for (auto [j, sp] : rp.ScopeProfiles().All()) {
      for (auto [n, p] : sp.Profiles().All()) {
        if (visited++ == kMaxProfiles) return 0;
        Visit(*setup, rp, sp, p, d);
      }
    }
  }
  return 0;
}
