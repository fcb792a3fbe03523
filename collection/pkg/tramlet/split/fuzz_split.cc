// Split functions against a naive reference: newline splitting (with and without flush at end) and
// line-start splitting by "^\d{4}", in UTF-8 and UTF-16LE, over the chunking the input describes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "collection/pkg/tramlet/split/scan_testing.h"
#include "collection/pkg/tramlet/split/split.h"

using namespace kes::tramlet::split;

namespace {

const char* const kAlphabet[] = {"a", "1", "2", "0", "\n", "\r", " ", "\xC3\xA9", "\xE0\xA9\x81", "\xC4\x80"};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 2048) return 0;
  // First half: the text (one alphabet symbol per byte); second half: chunk sizes.
  const size_t half = size / 2;
  std::string text;
  for (size_t i = 0; i < half; ++i) text += kAlphabet[data[i] % (sizeof(kAlphabet) / sizeof(kAlphabet[0]))];
  std::vector<size_t> chunks, even;
  for (size_t i = half; i < size; ++i) {
    chunks.push_back(1 + data[i] % 9);
    even.push_back(2 * (1 + data[i] % 9));
  }
  const bool flush = (data[0] & 0x80) != 0;
  auto nl = NewlineSplitFunc(kes::textutils::UTF8(), flush);
  Check(testing::Scan(nl.value(), text, chunks).tokens == testing::ReferenceLines(text, flush));
  Config ls;
  ls.LineStartPattern = "^\\d{4}";
  auto lsf = ls.Func(kes::textutils::UTF8(), true, 0);
  Check(testing::Scan(lsf.value(), text, chunks).tokens == testing::ReferenceLineStart4Digits(text));

  auto enc = kes::textutils::UTF16LE()->NewEncoder();
  auto u16 = enc->Encode(text);
  if (!u16.ok()) return 0;
  std::vector<std::string> want;
  for (const auto& line : testing::ReferenceLines(text, flush)) want.push_back(enc->Encode(line).value());
  auto nl16 = NewlineSplitFunc(kes::textutils::UTF16LE(), flush);
  Check(testing::Scan(nl16.value(), u16.value(), chunks).tokens == want);
  std::vector<std::string> want_ls;
  for (const auto& tok : testing::ReferenceLineStart4Digits(text)) want_ls.push_back(enc->Encode(tok).value());
  auto ls16 = ls.Func(kes::textutils::UTF16LE(), true, 0);
  Check(testing::Scan(ls16.value(), u16.value(), even).tokens == want_ls);
  return 0;
}
