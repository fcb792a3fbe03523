/*
 * Calls split functions directly on small buffers, then compares them with a naive reference over
 * random texts. A direct call passes the bytes from the first unconsumed one on, as a reader
 * would, and many checks cover the advance as well as the token. The random test feeds whole
 * inputs through Scan in small chunks, so that cuts can fall inside records, line ends and
 * characters. The last tests cover the trim, flush and tokenlen helpers; the latter two wrap a
 * newline splitter and keep the length of pending data between calls.
 */
#include <gtest/gtest.h>

#include <random>

#include "collection/pkg/tramlet/flush/flush.h"
#include "collection/pkg/tramlet/split/scan_testing.h"
#include "collection/pkg/tramlet/split/split.h"
#include "collection/pkg/tramlet/tokenlen/tokenlen.h"
#include "collection/pkg/tramlet/trim/trim.h"
#include "tools/testmain/status_matchers.h"

namespace kes::tramlet::split {
namespace {

using testing::ReferenceLines;
using testing::ReferenceLineStart4Digits;
using testing::Scan;

SplitFunc Must(Result<SplitFunc> f) {
  EXPECT_OK(f);
  return f.ok() ? f.value() : SplitFunc();
}

std::string Tok(const Token& t) { return t.token ? std::string(*t.token) : "<none>"; }

TEST(Newline, Tokens) {
  SplitFunc f = Must(NewlineSplitFunc(textutils::UTF8(), true));
  Token t = f("a\r\nb\n", false);
  EXPECT_EQ(Tok(t), "a");
  EXPECT_EQ(t.advance, 3u);
  t = f("b\n", false);
  EXPECT_EQ(Tok(t), "b");
  EXPECT_EQ(t.advance, 2u);
  t = f("\n\n", false);
  EXPECT_EQ(Tok(t), "");
  EXPECT_EQ(t.advance, 1u);
  EXPECT_TRUE(f("abc", false).NeedMore());
  EXPECT_EQ(Tok(f("abc", true)), "abc");
  EXPECT_TRUE(f("", true).NeedMore());
  EXPECT_TRUE(Must(NewlineSplitFunc(textutils::UTF8(), false))("abc", true).NeedMore());
}

TEST(Newline, UTF16LEOnCodeUnitBoundaries) {
  SplitFunc f = Must(NewlineSplitFunc(textutils::UTF16LE(), false));
  // U+0A41 is 41 0A, U+0100 is 00 01: the bytes 0A 00 straddle two code units and are no newline.
  const std::string data("\x41\x0A\x00\x01\x0D\x00\x0A\x00", 8);
  // The real newline sits at byte 6: the advance is 6 + 2, and the token loses the two bytes of
  // the carriage return, 6 - 2 = 4.
  Token t = f(data, false);
  EXPECT_EQ(t.advance, 8u);
  EXPECT_EQ(Tok(t), std::string("\x41\x0A\x00\x01", 4));
}

TEST(LineStart, Tokens) {
  Config c;
  c.LineStartPattern = "^\\d{4}";
  SplitFunc f = Must(c.Func(textutils::UTF8(), true, 0));
  // The pieces begin at 0, 3 and 10, hence the substr offsets below.
  const std::string in = "xx\n2024 a\n2025 b\n";
  Token t = f(in, false);
  EXPECT_EQ(Tok(t), "xx\n");
  t = f(std::string_view(in).substr(3), false);
  EXPECT_EQ(Tok(t), "2024 a\n");
  // With no later line start in the buffer the record may still grow, so it comes out only at the
  // end of input.
  EXPECT_TRUE(f(std::string_view(in).substr(10), false).NeedMore());
  EXPECT_EQ(Tok(f(std::string_view(in).substr(10), true)), "2025 b\n");
  EXPECT_TRUE(f("2024", true).NeedMore());  // the match ends the buffer

  c.OmitPattern = true;
  SplitFunc o = Must(c.Func(textutils::UTF8(), true, 0));
  EXPECT_EQ(Tok(o(in, false)), "xx\n");
  EXPECT_EQ(Tok(o(std::string_view(in).substr(3), false)), " a\n");
  EXPECT_EQ(Tok(o(std::string_view(in).substr(10), true)), " b\n");
}

TEST(LineEnd, Tokens) {
  Config c;
  c.LineEndPattern = "\\n";
  SplitFunc f = Must(c.Func(textutils::UTF8(), false, 0));
  EXPECT_TRUE(f("abc\nd", false).NeedMore());
  Token t = f("abc\nde", false);
  EXPECT_EQ(Tok(t), "abc\n");
  EXPECT_EQ(t.advance, 4u);
  c.OmitPattern = true;
  t = Must(c.Func(textutils::UTF8(), false, 0))("abc\nde", false);
  EXPECT_EQ(Tok(t), "abc");
  EXPECT_EQ(t.advance, 4u);
}

TEST(Config, Choices) {
  Config c;
  c.LineStartPattern = "a";
  EXPECT_EQ(c.Func(textutils::Nop(), true, 5).error().Message(), "line_start_pattern should not be set when using nop encoding");
  c.LineEndPattern = "b";
  // Both patterns are set now; the nop check comes before the conflict check, so its message wins.
  EXPECT_EQ(c.Func(textutils::Nop(), true, 5).error().Message(), "line_end_pattern should not be set when using nop encoding");
  EXPECT_EQ(c.Func(textutils::UTF8(), true, 5).error().Message(), "only one of line_start_pattern or line_end_pattern can be set");
  Config bad;
  bad.LineStartPattern = "(";
  EXPECT_EQ(bad.Func(textutils::UTF8(), true, 5).error().Message().rfind("compile line start regex: ", 0), 0u);
  SplitFunc nop = Must(Config().Func(textutils::Nop(), false, 5));
  Token t = nop("abcdefg", false);
  EXPECT_EQ(Tok(t), "abcde");
  // The tail shorter than 5 comes out at the end of input even though flush_at_end is false.
  EXPECT_EQ(Tok(nop("fg", true)), "fg");
}

// Random texts over an alphabet that includes characters whose UTF-16 bytes hold 0x0A, split in
// random chunkings, against the naive reference.
TEST(SplitReference, RandomChunkings) {
  // A fixed seed makes every run use the same texts and chunkings, so a failure can be repeated.
  std::mt19937 rng(7);
  // The last two symbols are U+0A41 and U+0100; side by side in UTF-16LE they give 41 0A 00 01, a
  // false newline across two code units.
  const std::vector<std::string> alphabet = {"a", "b", "1", "2", "0", "\n", "\r", " ", "\xC3\xA9", "\xE0\xA9\x81",
                                             "\xC4\x80"};
  Config ls;
  ls.LineStartPattern = "^\\d{4}";
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    std::vector<size_t> chunks;
    // Chunks are 1 to 7 bytes; if the 40 run out, Scan takes the rest of the input at once.
    for (int i = 0; i < 40; ++i) chunks.push_back(1 + rng() % 7);
    const bool flush = rng() % 2 == 0;
    EXPECT_EQ(Scan(Must(NewlineSplitFunc(textutils::UTF8(), flush)), text, chunks).tokens, ReferenceLines(text, flush))
        << text;
    EXPECT_EQ(Scan(Must(ls.Func(textutils::UTF8(), true, 0)), text, chunks).tokens, ReferenceLineStart4Digits(text))
        << text;
    // UTF-16LE: the same tokens, encoded.
    auto enc = textutils::UTF16LE()->NewEncoder();
    auto u16 = enc->Encode(text);
    ASSERT_OK(u16);
    std::vector<std::string> want;
    for (const auto& line : ReferenceLines(text, flush)) want.push_back(enc->Encode(line).value());
    std::vector<size_t> even;
    // Doubled sizes keep every chunk end on a code unit boundary for the pattern splitter, which
    // decodes the buffer. The newline splitter is given the odd sizes too, as it searches raw
    // bytes.
    for (size_t c : chunks) even.push_back(c * 2);
    EXPECT_EQ(Scan(Must(NewlineSplitFunc(textutils::UTF16LE(), flush)), u16.value(), chunks).tokens, want) << text;
    std::vector<std::string> want_ls;
    for (const auto& tok : ReferenceLineStart4Digits(text)) want_ls.push_back(enc->Encode(tok).value());
    EXPECT_EQ(Scan(Must(ls.Func(textutils::UTF16LE(), true, 0)), u16.value(), even).tokens, want_ls) << text;
  }
}

TEST(Trim, Functions) {
  const std::string_view s = "  a b \r\n";
  auto apply = [&](bool lead, bool trail) {
    trim::Config c;
    c.PreserveLeading = lead;
    c.PreserveTrailing = trail;
    return std::string(*c.Func()(s));
  };
  EXPECT_EQ(apply(false, false), "a b");
  EXPECT_EQ(apply(true, false), "  a b");
  EXPECT_EQ(apply(false, true), "a b \r\n");
  EXPECT_EQ(apply(true, true), s);
  // Whitespace alone trims to a present, empty token, while an absent token stays absent, so a
  // request for more data is not turned into an entry.
  EXPECT_EQ(*trim::Whitespace(std::string_view(" \t\r\n")), "");
  EXPECT_FALSE(trim::Whitespace(std::nullopt).has_value());
}

TEST(Flush, ReleasesAfterThePeriod) {
  auto clock = std::make_shared<FakeClock>();
  auto state = std::make_shared<flush::State>();
  SplitFunc f = flush::State::Func(state, Must(NewlineSplitFunc(textutils::UTF8(), false)), std::chrono::seconds(1),
                                   clock);
  EXPECT_TRUE(f("abc", false).NeedMore());
  EXPECT_EQ(state->LastDataLength, 3);
  clock->Advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(f("abc", false).NeedMore());
  clock->Advance(std::chrono::milliseconds(1000));
  // By now 1500 ms have passed with the data unchanged at 3 bytes, more than the 1 s period, so
  // the partial line is given out though the newline splitter alone would go on waiting.
  Token t = f("abc", false);
  EXPECT_EQ(Tok(t), "abc");
  EXPECT_EQ(t.advance, 3u);
  EXPECT_EQ(state->LastDataLength, 0);
  SplitFunc same = flush::State::Func(nullptr, Must(NewlineSplitFunc(textutils::UTF8(), false)), std::chrono::seconds(1));
  EXPECT_TRUE(same("abc", false).NeedMore());
}

TEST(TokenLen, RecordsPendingLength) {
  auto state = std::make_shared<tokenlen::State>();
  SplitFunc f = tokenlen::State::Func(state, Must(NewlineSplitFunc(textutils::UTF8(), false)));
  // The 12 pending bytes are recorded while no newline is in sight; the token that follows resets
  // the length to 0.
  EXPECT_TRUE(f("twelve bytes", false).NeedMore());
  EXPECT_EQ(state->MinimumLength, 12);
  EXPECT_EQ(Tok(f("twelve bytes\n", false)), "twelve bytes");
  EXPECT_EQ(state->MinimumLength, 0);
}

}  // namespace
}  // namespace kes::tramlet::split
