#include "core/config/confighttp/compression.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <atomic>
#include <thread>

#include "core/config/confighttp/compression_codecs.h"
#include "tools/testmain/status_matchers.h"

namespace kes::confighttp {
namespace {

using configcompression::CompressionParams;
using configcompression::Type;

constexpr int64_t kBig = int64_t{1} << 30;

// Text that compresses (repeated phrases) followed by bytes that do not.
std::string Sample(size_t size, uint32_t seed = 1) {
  std::string s;
  s.reserve(size);
  std::mt19937 rng(seed);
  while (s.size() < size / 2) s += "the collector sends spans and logs; ";
  while (s.size() < size) s.push_back(static_cast<char>(rng()));
  s.resize(size);
  return s;
}

std::string Compress(const std::string& name, int64_t level, std::string_view body) {
  auto c = NewCompressor(Type(name), CompressionParams{level});
  EXPECT_OK(c) << name;
  std::string out;
  if (!c.ok()) return out;
  EXPECT_OK((*c)->Compress(out, body)) << name << " " << level;
  return out;
}

// The decoded body as a server sees it (error of DecodeBody, or of reading).
Result<std::string> Decode(const Decompressor& d, std::string_view encoding, std::string body) {
  BytesReader raw(std::move(body));
  auto r = d.DecodeBody(encoding, raw);
  if (!r.ok()) return r.error();
  if (*r == nullptr) return ReadAll(raw);
  auto all = ReadAll(**r);
  Error closed = (*r)->Close();
  if (all.ok() && closed) return closed;
  return all;
}

Result<std::string> Decode(std::string_view encoding, std::string body, int64_t limit = kBig) {
  Decompressor d(limit, DefaultCompressionAlgorithms());
  return Decode(d, encoding, std::move(body));
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kes-compression-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& f) const { return dir_ + "/" + f; }

 private:
  std::string dir_;
};

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command with input on its standard input; its standard output.
std::string Filter(const TempDir& dir, const std::string& cmd, std::string_view input) {
  WriteFile(dir.Path("in"), input);
  int rc = std::system((cmd + " < " + dir.Path("in") + " > " + dir.Path("out")).c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
  return ReadFile(dir.Path("out"));
}

const char* kZlibCompress =
    "/usr/bin/python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'";
const char* kZlibDecompress =
    "/usr/bin/python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))'";

TEST(CompressionTest, RoundTripEveryCodecAndLevel) {
  struct Case {
    std::string client;                 // the client's compression name
    std::vector<int64_t> levels;
    std::vector<std::string> server;    // names under which the server decodes it
    std::string magic;                  // how the output starts
  };
  const std::vector<Case> cases = {
      {"gzip", {-2, -1, 0, 1, 5, 9}, {"gzip"}, "\x1f\x8b"},
      {"zlib", {-2, -1, 0, 1, 9}, {"zlib", "deflate"}, "\x78"},
      {"deflate", {-1, 0, 9}, {"deflate", "zlib"}, "\x78"},
      {"zstd", {-5, 0, 1, 2, 3, 5, 6, 9, 10, 22}, {"zstd"}, "\x28\xb5\x2f\xfd"},
      {"snappy", {0}, {"snappy"}, ""},
      {"x-snappy-framed", {0}, {"x-snappy-framed", "snappy"}, std::string(codecs::kSnappyStreamIdentifier)},
      {"lz4", {0}, {"lz4"}, "\x04\x22\x4d\x18"},
  };
  const std::vector<std::string> bodies = {"", "hello", Sample(200000)};
  for (const auto& tc : cases) {
    for (int64_t level : tc.levels) {
      for (const auto& body : bodies) {
        std::string packed = Compress(tc.client, level, body);
        if (!body.empty() || tc.client != "x-snappy-framed") {
          EXPECT_EQ(packed.substr(0, tc.magic.size()), tc.magic) << tc.client << " " << level;
        }
        for (const auto& as : tc.server) {
          // An empty body makes no framed stream at all, which the snappy handler takes as a block.
          if (body.empty() && tc.client == "x-snappy-framed" && as == "snappy") continue;
          auto got = Decode(as, packed);
          ASSERT_OK(got) << tc.client << " " << level << " as " << as << ": " << got.error().Message();
          EXPECT_EQ(*got, body) << tc.client << " " << level << " as " << as << " size " << body.size();
        }
      }
    }
  }
}

TEST(CompressionTest, CommandLineTools) {
  TempDir dir;
  const std::string body = Sample(300000, 7);
  struct Case {
    std::string encoding;
    std::string compress;    // a real tool that makes a body the server must decode
    std::string decompress;  // a real tool that must decode what our client makes
  };
  const std::vector<Case> cases = {
      {"gzip", "gzip -c -9", "gzip -dc"},
      {"zlib", kZlibCompress, kZlibDecompress},
      {"deflate", kZlibCompress, kZlibDecompress},
      {"zstd", "zstd -q -c -19", "zstd -q -dc"},
      {"lz4", "lz4 -q -c", "lz4 -q -dc"},
  };
  for (const auto& tc : cases) {
    auto got = Decode(tc.encoding, Filter(dir, tc.compress, body));
    ASSERT_OK(got) << tc.encoding << ": " << got.error().Message();
    EXPECT_EQ(*got, body) << tc.encoding;
    EXPECT_EQ(Filter(dir, tc.decompress, Compress(tc.encoding, -1, body)), body) << tc.encoding;
  }
  // gzip members in a row are one body; so are zstd and lz4 frames.
  for (std::string tool : {"gzip -c", "zstd -q -c", "lz4 -q -c"}) {
    std::string two = Filter(dir, tool, "first ") + Filter(dir, tool, "second");
    const std::string enc = tool.substr(0, tool.find(' '));
    auto got = Decode(enc, two);
    ASSERT_OK(got) << tool << ": " << got.error().Message();
    EXPECT_EQ(*got, "first second") << tool;
  }
}

TEST(CompressionTest, SnappyFraming) {
  EXPECT_EQ(codecs::CRC32C("123456789"), 0xE3069283u);
  EXPECT_EQ(codecs::CRC32C(""), 0u);

  // Incompressible input is stored, compressible input compressed; chunks hold at most 64 KiB.
  std::string random;
  std::mt19937 rng(5);
  for (int i = 0; i < 70000; ++i) random.push_back(static_cast<char>(rng()));
  std::string framed = Compress("x-snappy-framed", 0, random);
  ASSERT_GT(framed.size(), 14u);
  EXPECT_EQ(static_cast<unsigned char>(framed[10]), 0x01);  // first chunk after the identifier
  std::string text(100000, 'a');
  std::string packed = Compress("x-snappy-framed", 0, text);
  EXPECT_EQ(static_cast<unsigned char>(packed[10]), 0x00);
  EXPECT_LT(packed.size(), 10000u);
  EXPECT_EQ(*Decode("x-snappy-framed", framed), random);
  EXPECT_EQ(*Decode("snappy", packed), text);

  // A hand-made stream: identifier, a skippable chunk, an uncompressed chunk.
  auto chunk = [](unsigned char type, std::string body) {
    std::string c(1, static_cast<char>(type));
    c.push_back(static_cast<char>(body.size()));
    c.push_back(static_cast<char>(body.size() >> 8));
    c.push_back(static_cast<char>(body.size() >> 16));
    return c + body;
  };
  auto crc = [](std::string_view data) {
    uint32_t v = codecs::MaskedCRC32C(data);
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const std::string id(codecs::kSnappyStreamIdentifier);
  auto ok = Decode("x-snappy-framed", id + chunk(0x80, "skip me") + chunk(0xfe, "") + chunk(0x01, crc("hi") + "hi"));
  ASSERT_OK(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "hi");
}

TEST(CompressionTest, CorruptInput) {
  const std::string body = Sample(100000, 9);
  std::string gz = Compress("gzip", 6, body);
  std::string zl = Compress("zlib", 6, body);
  std::string zs = Compress("zstd", 3, body);
  std::string l4 = Compress("lz4", 0, body);
  std::string framed = Compress("x-snappy-framed", 0, body);
  std::string block = Compress("snappy", 0, body);
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x5a);
    return s;
  };
  auto chunk = [](unsigned char type, std::string b) {
    std::string c(1, static_cast<char>(type));
    c.push_back(static_cast<char>(b.size()));
    c.push_back(0);
    c.push_back(0);
    return c + b;
  };
  const std::string id(codecs::kSnappyStreamIdentifier);
  struct Case {
    std::string name;
    std::string encoding;
    std::string body;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"empty gzip", "gzip", "", "EOF"},
      {"empty zlib", "zlib", "", "EOF"},
      {"gzip header cut short", "gzip", gz.substr(0, 5), "unexpected EOF"},
      {"not gzip", "gzip", "garbage!!!", "gzip: invalid header"},
      {"not zlib", "deflate", "garbage!!!", "zlib: invalid header"},
      {"gzip cut short", "gzip", gz.substr(0, gz.size() / 2), "unexpected EOF"},
      {"gzip checksum", "gzip", flip(gz, gz.size() - 6), "gzip: incorrect data check"},
      {"gzip junk after the member", "gzip", gz + "junk", "gzip: incorrect header check"},
      {"zlib checksum", "zlib", flip(zl, zl.size() - 2), "zlib: incorrect data check"},
      {"zstd garbage", "zstd", "garbage!!!", "zstd: Unknown frame descriptor"},
      {"zstd cut short", "zstd", zs.substr(0, zs.size() / 2), "unexpected EOF"},
      {"zstd corrupted", "zstd", flip(zs, zs.size() / 2), "zstd:"},
      {"lz4 garbage", "lz4", "garbage!!!", "lz4: ERROR_frameType_unknown"},
      {"lz4 cut short", "lz4", l4.substr(0, l4.size() / 2), "unexpected EOF"},
      {"framed without identifier", "x-snappy-framed", framed.substr(10), "snappy: corrupt input"},
      {"framed checksum", "x-snappy-framed", flip(framed, 14), "snappy: corrupt input"},
      {"framed cut short", "x-snappy-framed", framed.substr(0, framed.size() / 2), "snappy: corrupt input"},
      {"framed reserved chunk", "x-snappy-framed", id + chunk(0x02, "x"), "snappy: unsupported input"},
      {"framed oversized chunk", "x-snappy-framed", id + "\x01\xff\xff\x7f", "snappy: corrupt input"},
      {"block garbage", "snappy", "\xff\xff\xff\xff\xff\xff", "snappy: corrupt input"},
      {"block cut short", "snappy", block.substr(0, block.size() / 2), "snappy: corrupt input"},
      {"block with trailing bytes", "snappy", "\x01\x00" + std::string(100, 'x'), "snappy: corrupt input"},
      {"empty block", "snappy", "", "snappy: corrupt input"},
  };
  for (const auto& tc : cases) {
    auto got = Decode(tc.encoding, tc.body);
    ASSERT_FALSE(got.ok()) << tc.name;
    EXPECT_EQ(got.error().Message().substr(0, tc.err.size()), tc.err) << tc.name << ": " << got.error().Message();
  }
  // After failures, pooled decoders still work.
  EXPECT_EQ(*Decode("zstd", zs), body);
}

TEST(CompressionTest, SizeLimitAgainstBombs) {
  const int64_t limit = 1 << 20;
  const std::string zeros(32 << 20, '\0');
  for (std::string name : {"gzip", "zlib", "zstd", "lz4", "x-snappy-framed"}) {
    std::string bomb = Compress(name, name == "zstd" ? 19 : 9, zeros);
    ASSERT_LT(bomb.size(), size_t{2} << 20) << name;
    Decompressor d(limit, DefaultCompressionAlgorithms());
    BytesReader raw(bomb);
    auto r = d.DecodeBody(name, raw);
    ASSERT_OK(r) << name;
    // Read in small pieces: never more than the limit comes out before the error.
    size_t total = 0;
    Error err;
    std::vector<char> buf(65536);
    while (true) {
      auto n = (*r)->Read(buf);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      total += *n;
    }
    EXPECT_EQ(total, static_cast<size_t>(limit)) << name;
    EXPECT_EQ(err, ErrRequestBodyTooLarge()) << name << ": " << err.Message();
  }

  // A snappy block is refused by its declared length before anything is decoded.
  std::string block = Compress("snappy", 0, zeros);
  auto refused = Decode("snappy", block, limit);
  EXPECT_EQ(refused.error().Message(), "snappy: decoded size exceeds max request body size");

  // Exactly the limit is accepted; one byte more is not.
  for (std::string name : {"gzip", "snappy", "lz4"}) {
    EXPECT_EQ(Decode(name, Compress(name, 0, std::string(1000, 'x')), 1000)->size(), 1000u) << name;
    auto over = Decode(name, Compress(name, 0, std::string(1001, 'x')), 1000);
    ASSERT_FALSE(over.ok()) << name;
  }
  // A limit of 0 or below admits nothing.
  EXPECT_FALSE(Decode("gzip", Compress("gzip", 0, "x"), -5).ok());
  EXPECT_EQ(*Decode("gzip", Compress("gzip", 0, ""), -5), "");
  EXPECT_EQ(Decode("snappy", Compress("snappy", 0, "x"), 0).error().Message(),
            "snappy: decoded size exceeds max request body size");
}

TEST(CompressionTest, ZstdWindowCap) {
  // A frame whose window exceeds the cap is refused; one at the cap decodes.
  auto frame = [](int window_log, const std::string& data) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    // Streamed without a known size, so the header declares the whole window.
    ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
    while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    out.resize(o.pos);
    return out;
  };
  const std::string data = Sample(100000, 11);
  auto refused = Decode("zstd", frame(codecs::kZstdWindowLogMax + 1, data));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "zstd: Frame requires too much memory for decoding");
  auto ok = Decode("zstd", frame(codecs::kZstdWindowLogMax, data));
  ASSERT_OK(ok) << ok.error().Message();
  EXPECT_EQ(*ok, data);

  // The pooled decoder refuses reads after Close; closing twice is harmless.
  BytesReader raw(Compress("zstd", 3, "abc"));
  auto r = codecs::PooledZstdReader::New(raw);
  ASSERT_OK(r);
  EXPECT_FALSE((*r)->Close());
  EXPECT_FALSE((*r)->Close());
  char b[4];
  EXPECT_EQ((*r)->Read(b).error().Message(), "zstd: decoder used after Close");
}

// A decoder whose stream throws.
class Throwing final : public ReadCloser {
 public:
  Result<size_t> Read(std::span<char>) override { throw std::runtime_error("boom"); }
  Error Close() override { throw std::runtime_error("bang"); }
};

TEST(CompressionTest, DecompressorRules) {
  const std::string gz = Compress("gzip", 1, "payload");
  std::map<std::string, Decoder> extra = {
      {"custom", [](ReadCloser&) -> Result<std::unique_ptr<ReadCloser>> {
         return std::unique_ptr<ReadCloser>(std::make_unique<BytesReader>("custom!"));
       }},
      {"throws", [](ReadCloser&) -> Result<std::unique_ptr<ReadCloser>> {
         return std::unique_ptr<ReadCloser>(std::make_unique<Throwing>());
       }},
      {"throws-early", [](ReadCloser&) -> Result<std::unique_ptr<ReadCloser>> { throw std::runtime_error("early"); }},
  };
  struct Case {
    std::string name;
    std::vector<std::string> allowed;
    bool extras;
    std::string encoding;
    std::string body;
    std::string want;  // decoded body, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"no header", DefaultCompressionAlgorithms(), false, "", "plain", "plain", true},
      {"unknown coding", DefaultCompressionAlgorithms(), false, "br", gz, "unsupported Content-Encoding: br", false},
      {"other case", DefaultCompressionAlgorithms(), false, "GZIP", gz, "unsupported Content-Encoding: GZIP", false},
      {"a list", DefaultCompressionAlgorithms(), false, "gzip, br", gz, "unsupported Content-Encoding: gzip, br", false},
      {"no header, not allowed", {"gzip"}, false, "", "plain", "unsupported Content-Encoding: ", false},
      {"empty list passes bodies through", {}, false, "gzip", gz, gz, true},
      {"misspelt name", {"gzp"}, false, "gzp", gz, "unsupported Content-Encoding: gzp", false},
      {"misspelt name leaves the list not empty", {"gzp"}, false, "gzip", gz, "unsupported Content-Encoding: gzip",
       false},
      {"deflate decodes zlib", {"deflate"}, false, "deflate", Compress("zlib", 1, "z"), "z", true},
      {"extra decoder", {}, true, "custom", "anything", "custom!", true},
      {"extras make the list count", {}, true, "gzip", gz, "unsupported Content-Encoding: gzip", false},
      {"exception while reading", {}, true, "throws", "", "decompression panic: boom", false},
      {"exception while starting", {}, true, "throws-early", "", "decompression panic: early", false},
  };
  for (const auto& tc : cases) {
    Decompressor d(kBig, tc.allowed, tc.extras ? extra : std::map<std::string, Decoder>{});
    auto got = Decode(d, tc.encoding, tc.body);
    if (tc.ok) {
      ASSERT_OK(got) << tc.name << ": " << got.error().Message();
      EXPECT_EQ(*got, tc.want) << tc.name;
    } else {
      ASSERT_FALSE(got.ok()) << tc.name;
      EXPECT_EQ(got.error().Message(), tc.want) << tc.name;
    }
  }
  Decompressor d(kBig, {}, extra);
  BytesReader raw("");
  auto r = d.DecodeBody("throws", raw);
  ASSERT_OK(r);
  EXPECT_EQ((*r)->Close().Message(), "decompression close panic: bang");

  // Extra decoders replace those of the table.
  Decompressor replaced(kBig, {"gzip"}, {{"gzip", extra.at("custom")}});
  EXPECT_EQ(*Decode(replaced, "gzip", gz), "custom!");

  // Closing a stream of lz4 and x-snappy-framed closes the undecoded body.
  struct Tracking final : public ReadCloser {
    BytesReader inner;
    bool closed = false;
    explicit Tracking(std::string s) : inner(std::move(s)) {}
    Result<size_t> Read(std::span<char> out) override { return inner.Read(out); }
    Error Close() override {
      closed = true;
      return Error();
    }
  };
  for (std::string name : {"lz4", "x-snappy-framed"}) {
    Tracking body(Compress(name, 0, "abc"));
    auto s = Decompressor(kBig, DefaultCompressionAlgorithms()).DecodeBody(name, body);
    ASSERT_OK(s);
    EXPECT_EQ(*ReadAll(**s), "abc");
    EXPECT_FALSE((*s)->Close());
    EXPECT_TRUE(body.closed) << name;
  }
}

TEST(CompressionTest, CompressorCache) {
  auto a = NewCompressor(configcompression::TypeGzip, {1});
  auto b = NewCompressor(configcompression::TypeGzip, {1});
  auto c = NewCompressor(configcompression::TypeGzip, {2});
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  for (const char* name : {"none", "", "br"}) {
    auto bad = NewCompressor(Type(name), {});
    ASSERT_FALSE(bad.ok()) << name;
    EXPECT_EQ(bad.error().Message(), "unsupported compression type");
    EXPECT_EQ(NewWriteCloserResetFunc(Type(name), {}).error().Message(), "unsupported compression type");
  }
  // An out-of-range level fails when an encoder is made.
  auto wrong = NewCompressor(configcompression::TypeGzip, {12});
  ASSERT_OK(wrong);
  std::string out;
  EXPECT_EQ((*wrong)->Compress(out, "x").Message(), "gzip: invalid compression level: 12");

  EXPECT_EQ(codecs::ZstdLevelForSpeedClass(-3), 1);
  EXPECT_EQ(codecs::ZstdLevelForSpeedClass(2), 1);
  EXPECT_EQ(codecs::ZstdLevelForSpeedClass(3), 3);
  EXPECT_EQ(codecs::ZstdLevelForSpeedClass(5), 3);
  EXPECT_EQ(codecs::ZstdLevelForSpeedClass(6), 7);
  EXPECT_EQ(codecs::ZstdLevelForSpeedClass(9), 7);
  EXPECT_EQ(codecs::ZstdLevelForSpeedClass(10), 11);
}

TEST(CompressionTest, ConcurrentUse) {
  const std::vector<std::string> names = {"gzip", "zstd", "lz4", "x-snappy-framed", "snappy", "zlib"};
  Decompressor d(kBig, DefaultCompressionAlgorithms());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string& name = names[static_cast<size_t>(t + i) % names.size()];
        const std::string body = Sample(5000 + static_cast<size_t>(i) * 100, static_cast<uint32_t>(t * 100 + i));
        auto c = NewCompressor(Type(name), {});
        std::string packed;
        if (!c.ok() || (*c)->Compress(packed, body)) {
          ++failures;
          continue;
        }
        auto got = Decode(d, name, packed);
        if (!got.ok() || *got != body) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kes::confighttp
