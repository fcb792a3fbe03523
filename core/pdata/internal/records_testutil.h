// Test helpers for the records' wire forms: byte strings, exact protobuf and OTLP/JSON encodings,
// and JSON decoding that reports the recorded error's text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/pdata/internal/json/json.h"

namespace kes::pdata::internal::testutil {

// The bytes given as integers.
inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// r's protobuf encoding; the written length must equal the computed size.
template <typename R>
std::string Proto(const R& r) {
  std::string out(r.SizeProto(), '\0');
  size_t n = r.MarshalProto(reinterpret_cast<uint8_t*>(out.data()), out.size());
  EXPECT_EQ(n, out.size());
  return out;
}

// r's OTLP/JSON encoding.
template <typename R>
std::string JSON(const R& r) {
  json::Stream* s = json::BorrowStream();
  r.MarshalJSON(*s);
  std::string out = s->Buffer();
  json::ReturnStream(s);
  return out;
}

// Reads in into r; the recorded error's text, empty on success.
template <typename R>
std::string FromJSON(R* r, std::string_view in, bool disallow_unknown = false) {
  json::Iterator* it = json::BorrowIterator(in);
  it->SetDisallowUnknownFields(disallow_unknown);
  r->UnmarshalJSON(*it);
  Error e = it->Error();
  json::ReturnIterator(it);
  return e.Message();
}

}  // namespace kes::pdata::internal::testutil
