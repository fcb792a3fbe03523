// The hash converters: fixed digests, agreement with independent tools over many inputs, and the
// failures of the string target (the record check is in registry_test.cc).
#include "collection/pkg/ktl/ktlfuncs/hash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <vector>

#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "core/pdata/ptrace/generated_wrappers.h"
#include "tools/testmain/command.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::ktlfuncs {
namespace {

using K = ktltest::TransformContext;

// TargetFailures and ConcurrentEvaluation build their expressions from these names, so a converter
// that is missing here escapes both tests. The spelling must match the name under which the
// factory is registered.
const char* const kNames[] = {"MD5", "SHA1", "SHA256", "SHA512", "FNV", "Murmur3Hash", "Murmur3Hash128", "XXH3", "XXH128"};

// Evaluates one converter at a time on a span owned by the fixture and renders the outcome as text
// that includes the type, so that one string comparison covers value, type and error alike.
class HashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = ktltest::TestFunctions();
    // insert_or_assign puts the factory under test in place of an entry TestFunctions may already
    // hold under that name; a plain insert would keep the old one.
    for (const auto& f : HashConverters()) fs.insert_or_assign(f->Name(), FactoryOf<K>(f));
    auto p = Parser<K>::New(fs, &ktltest::ParsePath, ktltest::NopSettings(), {WithEnumParser<K>(&ktltest::ParseEnum)});
    ASSERT_OK(p);
    parser_.emplace(std::move(*p));
  }

  // The converter's result on a span named `input`, as "<type> <value>" or "error: <message>".
  std::string Hash(std::string_view fn, std::string_view input) {
    // The converter reads the name path and not a literal, so the input needs no quoting in the
    // expression and may hold NUL or other arbitrary bytes.
    auto e = parser_->ParseValueExpression(std::string(fn) + "(name)");
    if (!e.ok()) return "parse: " + e.error().Message();
    // Successive calls share the span, so the name has to be overwritten before the evaluation
    // reads it.
    span_.view().SetName(input);
    K k(span_.view());
    auto v = e->Eval(Context(), k);
    if (!v.ok()) return "error: " + v.error().Message();
    return ktlcommon::TypeName(*v) + " " + ktlcommon::FormatValue(*v);
  }
  // Drops the type prefix of a string result, seven characters with the space: "string 00000000"
  // becomes "00000000". Another type or an error comes back whole and so appears in full in a
  // failed comparison.
  std::string Text(std::string_view fn, std::string_view input) {
    std::string r = Hash(fn, input);
    return r.rfind("string ", 0) == 0 ? r.substr(7) : r;
  }

  // Owns the data that the records in these tests only view.
  ptrace::OwnedSpan span_ = ptrace::NewSpan();
  // Empty until SetUp fills it; the helpers dereference it without a check.
  std::optional<Parser<K>> parser_;
};

TEST_F(HashTest, KnownDigests) {
  struct Case {
    const char* fn;
    const char* input;
    const char* want;
  };
  // The wanted text carries the type as well, which pins FNV to int64 and the others to string.
  const Case cases[] = {
      {"MD5", "", "string d41d8cd98f00b204e9800998ecf8427e"},
      {"SHA1", "", "string da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"SHA256", "", "string e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"SHA512", "",
       "string cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      // The 64-bit offset basis read as a signed integer.
      {"FNV", "", "int64 -3750763034362895579"},
      {"Murmur3Hash", "", "string 00000000"},
      {"Murmur3Hash128", "", "string 00000000000000000000000000000000"},
      {"XXH3", "", "string 2d06800538d394c2"},
      {"XXH128", "", "string 99aa06d3014798d86001c324468d497f"},
      {"MD5", "hello", "string 5d41402abc4b2a76b9719d911017c592"},
      {"SHA256", "hello", "string 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {"FNV", "hello", "int64 -6615550055289275125"},
      // 0x248bfa47 written least significant byte first.
      {"Murmur3Hash", "hello", "string 47fa8b24"},
      // h1 = 0xcbd8a7b341bd9b02, h2 = 0x5b1e906a48ae1d19, each least significant byte first.
      {"Murmur3Hash128", "hello", "string 029bbd41b3a7d8cb191dae486a901e5b"},
      {"XXH3", "hello", "string 9555e8555c62dcfd"},
      {"XXH128", "hello", "string b5e9c1ad071b3e7fc779cfaa5e523818"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hash(c.fn, c.input), c.want) << c.fn << "(\"" << c.input << "\")";
}

// Inputs of every tail length of the block hashes, non-ASCII text and arbitrary bytes.
std::vector<std::string> OracleInputs() {
  // The last entry passes its length explicitly, since a string built from the plain literal would
  // stop at the leading NUL and be empty.
  std::vector<std::string> in = {"", "hello", "héllo wörld ☃ 𝄞", std::string("\0\x01\xff\xfe", 4)};
  // The fixed seed gives the same inputs on each run, so an input number in a failure message can
  // be reproduced.
  std::mt19937 rng(7);
  for (size_t n = 1; n <= 70; ++n) {
    std::string s(n, '\0');
    // The cast keeps the low 8 bits of a draw, so NUL and bytes from 0x80 up can occur.
    for (auto& c : s) c = static_cast<char>(rng());
    in.push_back(std::move(s));
  }
  in.push_back(std::string(1000, 'x'));
  return in;
}

std::string HexOf(std::string_view s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned here: where char is signed, 0xff would be -1 and the shift would
  // give a negative index into the digit table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Lines of "<digest>(<path>)= <hex>" (openssl) or "<hex>  <path>" (xxhsum) by path.
std::map<std::string, std::string> DigestsByPath(const std::string& out) {
  std::map<std::string, std::string> by;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // The last match is taken, so brackets inside the path do not cut it short. In "MD5(/tmp/a)=
    // 5d41" the path begins after the first bracket and the digest three characters on from the
    // closing one.
    if (auto eq = line.rfind(")= "); eq != std::string::npos) {
      auto open = line.find('(');
      by[line.substr(open + 1, eq - open - 1)] = line.substr(eq + 3);
    } else if (auto eq2 = line.rfind(") = "); eq2 != std::string::npos) {
      // The space before the equals sign makes the separator four characters long.
      auto open = line.find('(');
      by[line.substr(open + 1, eq2 - open - 1)] = line.substr(eq2 + 4);
    } else if (auto sp = line.find("  "); sp != std::string::npos) {
      by[line.substr(sp + 2)] = line.substr(0, sp);
    }
  }
  return by;
}

TEST_F(HashTest, AgreesWithOpensslAndXxhsum) {
  KES_REQUIRE_PEER("openssl");
  KES_REQUIRE_PEER("xxhsum");
  auto inputs = OracleInputs();
  // Keeps the file objects alive to the end of the test, because each command below reads the
  // files by path and the paths are also the keys of the parsed output.
  std::vector<std::unique_ptr<testing::TempFile>> files;
  std::string paths;
  for (const auto& in : inputs) {
    files.push_back(std::make_unique<testing::TempFile>(in));
    paths += " " + testing::ShellQuote(files.back()->path());
  }
  const struct {
    const char* fn;
    std::string command;
  } tools[] = {
      {"MD5", "openssl dgst -md5" + paths + " 2>/dev/null"},
      {"SHA1", "openssl dgst -sha1" + paths + " 2>/dev/null"},
      {"SHA256", "openssl dgst -sha256" + paths + " 2>/dev/null"},
      {"SHA512", "openssl dgst -sha512" + paths + " 2>/dev/null"},
      {"XXH3", "xxhsum -H3" + paths + " 2>/dev/null"},
      {"XXH128", "xxhsum -H2" + paths + " 2>/dev/null"},
  };
  for (const auto& t : tools) {
    auto r = testing::RunCommand(t.command);
    ASSERT_EQ(r.exit_code, 0) << t.command;
    auto by = DigestsByPath(r.out);
    for (size_t i = 0; i < inputs.size(); ++i) {
      // A path that is absent from the tool's output reads as an empty string through operator[],
      // so a dropped line fails the comparison and does not go unnoticed.
      EXPECT_EQ(Text(t.fn, inputs[i]), by[files[i]->path()]) << t.fn << " of input " << i << " (" << HexOf(inputs[i]) << ")";
    }
  }
}

TEST_F(HashTest, AgreesWithNpmMurmurAndFnv) {
  const std::string script = std::string(KES_SOURCE_DIR) + "/collection/pkg/ktl/ktlfuncs/testdata/hash_oracle.mjs";
  const std::string modules = std::string(KES_SOURCE_DIR) + "/tools/e2e/npm/node_modules/murmurhash3js-revisited";
  KES_REQUIRE_PEER("node");
  KES_REQUIRE_PEER_IF(testing::RunCommand("test -d " + testing::ShellQuote(modules) + " && echo y").out == "y\n",
                      "the npm peers are not installed (tools/install-deps.sh runs npm ci in tools/e2e/npm)");
  auto inputs = OracleInputs();
  std::string lines;
  // Hex keeps an input that contains newlines on a single line. The empty input becomes an empty
  // line, for which the oracle must still print a result, or the later ones would shift.
  for (const auto& in : inputs) lines += HexOf(in) + "\n";
  testing::TempFile stdin_file(lines);
  auto r = testing::RunCommand("node " + testing::ShellQuote(script) + " < " + testing::ShellQuote(stdin_file.path()));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::istringstream out(r.out);
  for (size_t i = 0; i < inputs.size(); ++i) {
    uint64_t murmur32 = 0;
    std::string murmur128;
    uint64_t fnv = 0;
    // Three fields are read per input: the 32-bit hash in decimal, the 128-bit hash as hex digits
    // and the unsigned FNV value in decimal. The assertion ends the test at the first short read,
    // so leftover zeros are not compared.
    ASSERT_TRUE(out >> murmur32 >> murmur128 >> fnv) << "oracle output ended at input " << i;
    // The converters print each word least significant byte first; the oracle prints the words.
    auto le = [](uint64_t v, int bytes) {
      // For 0x248bfa47 and 4 bytes the shifts 0, 8, 16 and 24 yield 47, fa, 8b and 24, hence
      // "47fa8b24".
      std::string s;
      for (int b = 0; b < bytes; ++b) s += fmt::format("{:02x}", (v >> (8 * b)) & 0xff);
      return s;
    };
    // The first 16 hex digits are h1 and the rest h2. Each is reversed separately, because the
    // converter keeps h1 ahead of h2 and changes the byte order only within a word.
    const uint64_t h1 = std::stoull(murmur128.substr(0, 16), nullptr, 16);
    const uint64_t h2 = std::stoull(murmur128.substr(16), nullptr, 16);
    const std::string where = "input " + std::to_string(i) + " (" + HexOf(inputs[i]) + ")";
    EXPECT_EQ(Text("Murmur3Hash", inputs[i]), le(murmur32, 4)) << where;
    EXPECT_EQ(Text("Murmur3Hash128", inputs[i]), le(h1, 8) + le(h2, 8)) << where;
    // The cast reads the oracle's unsigned value as the signed integer KTL returns:
    // 14695981039346656037 becomes -3750763034362895579.
    EXPECT_EQ(Hash("FNV", inputs[i]), "int64 " + std::to_string(static_cast<int64_t>(fnv))) << where;
  }
}

TEST_F(HashTest, TargetFailures) {
  for (const char* fn : kNames) {
    SCOPED_TRACE(fn);
    // An attribute's type is not known until it is read, so this expression parses and the failure
    // has to come from Eval.
    auto e = parser_->ParseValueExpression(std::string(fn) + "(attributes[\"missing\"])");
    ASSERT_OK(e);
    K k(span_.view());
    auto v = e->Eval(Context(), k);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().Message().find("expected string but got nil"), std::string::npos) << v.error().Message();

    // The record views the same span, so the new attribute is visible through k without building
    // another one. Later rounds of the loop write the same key again.
    span_.view().Attributes().PutInt("n", 5);
    auto n = parser_->ParseValueExpression(std::string(fn) + "(attributes[\"n\"])");
    ASSERT_OK(n);
    auto nv = n->Eval(Context(), k);
    ASSERT_FALSE(nv.ok());
    EXPECT_TRUE(dyn::IsTypeError(nv.error())) << nv.error().Message();
    // A literal of another type is refused when the statement is parsed.
    EXPECT_FALSE(parser_->ParseValueExpression(std::string(fn) + "(5)").ok());
  }
}

// One compiled statement per converter evaluated from many threads at once (each call owns its
// hashing state).
TEST_F(HashTest, ConcurrentEvaluation) {
  std::vector<ValueExpression<K>> exprs;
  std::vector<std::string> want;
  for (const char* fn : kNames) {
    auto e = parser_->ParseValueExpression(std::string(fn) + "(\"concurrent input\")");
    ASSERT_OK(e);
    exprs.push_back(std::move(*e));
    // The expected value is computed before the threads start and through the name path, while the
    // compiled expression holds a literal, so both ways of supplying a target must agree.
    want.push_back(Hash(fn, "concurrent input"));
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 16; ++t) {
    // Each thread has its own span and record, which leaves the compiled expressions as the shared
    // objects under test. Mismatches are counted in an atomic and checked once after the join.
    threads.emplace_back([&] {
      auto span = ptrace::NewSpan();
      K k(span.view());
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < exprs.size(); ++i) {
          auto v = exprs[i].Eval(Context(), k);
          if (!v.ok() || ktlcommon::TypeName(*v) + " " + ktlcommon::FormatValue(*v) != want[i]) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
