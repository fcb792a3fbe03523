/*
 * Decodes HTTP request bodies by content coding and compresses outgoing ones. For decoding, a
 * Decompressor looks up a decoder by the Content-Encoding value, the decoder builds a stream that
 * pulls from the raw body, and DecodeBody wraps that stream first in an exception guard and then
 * in a size limiter. For compressing, NewCompressor finds or makes a shared Compressor, which
 * borrows an encoder, aims it at the destination, writes, closes and hands it back. The encoder
 * pools and the compressor cache are shared between threads, each behind its own mutex.
 */
#include "core/config/confighttp/compression.h"

#include <memory>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "core/config/confighttp/compression_codecs.h"

namespace kes::confighttp {

// Once pos_ reaches the end of data_, n is 0, which readers take as the end of the stream.
Result<size_t> BytesReader::Read(std::span<char> out) {
  size_t n = std::min(out.size(), data_.size() - pos_);
  std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// Gives the whole stream or an error: bytes read before a failure are dropped.
Result<std::string> ReadAll(ReadCloser& r) {
  // Reads go through one fixed buffer and are appended: growing the output ahead of each read
  // would zero-fill memory that a short read never uses.
  std::string out;
  std::unique_ptr<char[]> buf(new char[64 * 1024]);
  while (true) {
    auto n = r.Read(std::span<char>(buf.get(), 64 * 1024));
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf.get(), *n);
  }
}

// The static is built on the first call, in a thread-safe way, and the same object is returned
// from then on.
const Error& ErrEOF() {
  static const Error e = NewError("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = NewError("unexpected EOF");
  return e;
}

const Error& ErrRequestBodyTooLarge() {
  static const Error e = NewError("http: request body too large");
  return e;
}

namespace {

// At most limit bytes of inner; the byte after them is the error.
class LimitedReader final : public ReadCloser {
 public:
  LimitedReader(std::unique_ptr<ReadCloser> inner, int64_t limit)
      : inner_(std::move(inner)), left_(limit < 0 ? 0 : static_cast<uint64_t>(limit)) {}

  Result<size_t> Read(std::span<char> out) override {
    // The first error sticks, so a stream that failed or ran over the limit is not read again.
    if (err_) return err_;
    // This must come before the probe, which would take a byte from inner even though the caller
    // asked for none.
    if (out.empty()) return size_t{0};
    if (left_ == 0) {
      // Only the end of the stream is acceptable now.
      char probe;
      // With a limit of 10, a 10-byte stream brings left_ to 0 and the probe finds the end, so it
      // passes; an 11-byte stream delivers its eleventh byte here and fails.
      auto n = inner_->Read(std::span<char>(&probe, 1));
      if (!n.ok()) return err_ = n.error();
      if (*n == 0) return size_t{0};
      return err_ = ErrRequestBodyTooLarge();
    }
    // Asking for no more than left_ keeps the unsigned subtraction below from wrapping.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), left_));
    auto n = inner_->Read(out.first(want));
    if (!n.ok()) return err_ = n.error();
    left_ -= *n;
    return *n;
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<ReadCloser> inner_;
  uint64_t left_;
  Error err_;
};

// panicRecoverReadCloser: an exception of the codec becomes the read's or close's error.
class GuardedReader final : public ReadCloser {
 public:
  explicit GuardedReader(std::unique_ptr<ReadCloser> inner) : inner_(std::move(inner)) {}

  Result<size_t> Read(std::span<char> out) override {
    // The error made here is an ordinary one, so the limiter that DecodeBody puts around this
    // reader remembers it and does not call the codec again.
    try {
      return inner_->Read(out);
    } catch (const std::exception& e) {
      return Errorf("decompression panic: {}", e.what());
    } catch (...) {
      return NewError("decompression panic: unknown exception");
    }
  }
  Error Close() override {
    try {
      return inner_->Close();
    } catch (const std::exception& e) {
      return Errorf("decompression close panic: {}", e.what());
    } catch (...) {
      return NewError("decompression close panic: unknown exception");
    }
  }

 private:
  std::unique_ptr<ReadCloser> inner_;
};

// compressReadCloser: reads from the decoded stream; closing closes the undecoded body.
class CompressReadCloser final : public ReadCloser {
 public:
  // Owns the decoder but only borrows orig, which must outlive this object.
  CompressReadCloser(std::unique_ptr<ReadCloser> reader, ReadCloser& orig) : reader_(std::move(reader)), orig_(orig) {}
  Result<size_t> Read(std::span<char> out) override { return reader_->Read(out); }
  Error Close() override { return orig_.Close(); }

 private:
  std::unique_ptr<ReadCloser> reader_;
  ReadCloser& orig_;
};

// A reader that keeps another object alive (the buffered reader a decoder reads from).
class Owning final : public ReadCloser {
 public:
  Owning(std::unique_ptr<ReadCloser> keep, std::unique_ptr<ReadCloser> reader)
      : keep_(std::move(keep)), reader_(std::move(reader)) {}
  Result<size_t> Read(std::span<char> out) override { return reader_->Read(out); }
  Error Close() override { return reader_->Close(); }

 private:
  std::unique_ptr<ReadCloser> keep_;  // destroyed after reader_
  std::unique_ptr<ReadCloser> reader_;
};

using DecoderResult = Result<std::unique_ptr<ReadCloser>>;

// The null stream passes through DecodeBody untouched and tells the caller to use the body as it
// is.
DecoderResult DecodeNone(ReadCloser&) { return std::unique_ptr<ReadCloser>(); }

DecoderResult DecodeFlate(ReadCloser& body, codecs::FlateFormat format) {
  auto r = std::make_unique<codecs::FlateReader>(body, format);
  // Init consumes the gzip or zlib header now, so an empty body or a malformed header fails here
  // and not at the first read.
  if (Error e = r->Init()) return e;
  return std::unique_ptr<ReadCloser>(std::move(r));
}

DecoderResult DecodeGzip(ReadCloser& body) { return DecodeFlate(body, codecs::FlateFormat::kGzip); }
DecoderResult DecodeZlib(ReadCloser& body) { return DecodeFlate(body, codecs::FlateFormat::kZlib); }
DecoderResult DecodeZstd(ReadCloser& body) { return codecs::PooledZstdReader::New(body); }

// Only the decoding context is set up here; the frame header is parsed by the first Read, so a
// malformed frame shows up there.
DecoderResult DecodeLZ4(ReadCloser& body) {
  auto r = codecs::LZ4Reader::New(body);
  if (!r.ok()) return r.error();
  return std::unique_ptr<ReadCloser>(std::make_unique<CompressReadCloser>(std::move(*r), body));
}

DecoderResult DecodeSnappyFramed(ReadCloser& body) {
  return std::unique_ptr<ReadCloser>(
      std::make_unique<CompressReadCloser>(std::make_unique<codecs::SnappyFramedReader>(body), body));
}

// The snappy handler: the framing format when the body starts with its stream identifier, else
// one snappy block whose declared length must fit the limit.
Decoder SnappyHandler(int64_t max_request_body_size) {
  // The limit is captured by value, so the decoder does not depend on the object that created it.
  return [max_request_body_size](ReadCloser& body) -> DecoderResult {
    auto buffered = std::make_unique<codecs::BufferedReader>(body);
    Error eof;
    // Peeking leaves the bytes in the buffer, so either branch below still reads the body from its
    // first byte. A body shorter than 10 bytes gives a shorter head and no error; it cannot match
    // the identifier and is taken as a block.
    auto head = buffered->Peek(10, &eof);
    if (!head.ok()) return head.error();
    if (*head == codecs::kSnappyStreamIdentifier) {
      // The reference is taken before the move because buffered is null afterwards; the object
      // itself stays where it is and is now owned by the framed reader.
      codecs::BufferedReader& src = *buffered;
      auto framed = std::make_unique<codecs::SnappyFramedReader>(src, std::move(buffered));
      return std::unique_ptr<ReadCloser>(std::make_unique<CompressReadCloser>(std::move(framed), body));
    }
    // A limit of 0 or below admits no decoded byte, so the block must declare none.
    const uint64_t limit = max_request_body_size > 0 ? static_cast<uint64_t>(max_request_body_size) : 0;
    // The whole block is decoded here, and head is still valid because it points into the buffer
    // of buffered.
    auto decoded = codecs::DecodeSnappyBlock(*buffered, limit, *head);
    // Nothing reads the body after this, so it is closed whether or not decoding worked. Only the
    // decoding error is reported.
    Error closed = body.Close();
    if (!decoded.ok()) return decoded.error();
    (void)closed;
    return std::unique_ptr<ReadCloser>(std::make_unique<BytesReader>(std::move(*decoded)));
  };
}

// The decoder table: the decoder of every name that has one.
Decoder TableDecoder(std::string_view name) {
  if (name.empty()) return DecodeNone;
  if (name == "gzip") return DecodeGzip;
  if (name == "zstd") return DecodeZstd;
  if (name == "zlib") return DecodeZlib;
  if (name == "lz4") return DecodeLZ4;
  if (name == "x-snappy-framed") return DecodeSnappyFramed;
  // An empty function, which NewBodyReader treats like a name that is not listed.
  return nullptr;
}

}  // namespace

std::unique_ptr<ReadCloser> NewLimitedReader(std::unique_ptr<ReadCloser> inner, int64_t limit) {
  return std::make_unique<LimitedReader>(std::move(inner), limit);
}

const std::vector<std::string>& DefaultCompressionAlgorithms() {
  static const std::vector<std::string> names = {"", "gzip", "zstd", "zlib", "snappy", "deflate", "lz4", "x-snappy-framed"};
  return names;
}

// Bodies pass through undecoded only if both lists are empty. As soon as one has an entry, a
// request without Content-Encoding needs an entry for the empty name as well.
Decompressor::Decompressor(int64_t max_request_body_size, const std::vector<std::string>& allowed,
                           const std::map<std::string, Decoder>& extra)
    : max_request_body_size_(max_request_body_size), pass_through_(allowed.empty() && extra.empty()) {
  for (const auto& name : allowed) {
    if (name == "deflate") {
      decoders_[name] = DecodeZlib;
    } else if (name == "snappy") {
      decoders_[name] = SnappyHandler(max_request_body_size);
    } else {
      decoders_[name] = TableDecoder(name);  // null: listed, but no decoder
    }
  }
  // Extras go in last so that they replace a built-in decoder of the same name.
  for (const auto& [name, dec] : extra) decoders_[name] = dec;
}

Result<std::unique_ptr<ReadCloser>> Decompressor::NewBodyReader(std::string_view content_encoding,
                                                                ReadCloser& body) const {
  if (pass_through_) return std::unique_ptr<ReadCloser>();
  // The match is exact and case-sensitive: "gzip" is found where "GZIP" is not.
  auto it = decoders_.find(content_encoding);
  if (it == decoders_.end() || !it->second) return Errorf("unsupported {}: {}", "Content-Encoding", content_encoding);
  // Decoders may read the body while starting, before the guard of DecodeBody exists, so
  // exceptions are caught here too.
  try {
    return it->second(body);
  } catch (const std::exception& e) {
    return Errorf("decompression panic: {}", e.what());
  } catch (...) {
    return NewError("decompression panic: unknown exception");
  }
}

Result<std::unique_ptr<ReadCloser>> Decompressor::DecodeBody(std::string_view content_encoding,
                                                             ReadCloser& body) const {
  auto decoded = NewBodyReader(content_encoding, body);
  if (!decoded.ok() || *decoded == nullptr) return decoded;
  // The limiter is outermost, so it counts decoded bytes, and a small body that expands enormously
  // stops at the limit.
  return NewLimitedReader(std::make_unique<GuardedReader>(std::move(*decoded)), max_request_body_size_);
}

// --- compression ---

Result<WriteCloserResetFunc> NewWriteCloserResetFunc(const configcompression::Type& type,
                                                     const configcompression::CompressionParams& params) {
  const std::string& name = type.RawText();
  const auto level = params.Level;
  // Turns the null-plus-error convention of the codec constructors into a Result.
  auto wrap = [](std::unique_ptr<WriteCloserReset> w, const Error& err) -> Result<std::unique_ptr<WriteCloserReset>> {
    if (w == nullptr) return err;
    return w;
  };
  if (name == "gzip" || name == "zlib" || name == "deflate") {
    const auto format = name == "gzip" ? codecs::FlateFormat::kGzip : codecs::FlateFormat::kZlib;
    // Clamping keeps the narrowing cast from turning a bad level into a good one: 4294967301 would
    // be cut to 5, but becomes 1000 and is still refused when the encoder is made.
    const int l = static_cast<int>(std::clamp<int64_t>(level, -1000, 1000));
    // No encoder is made yet, so a level that zlib does not take is reported by the first Compress
    // call and not by NewCompressor.
    return WriteCloserResetFunc([format, l, wrap] {
      Error err;
      auto w = codecs::NewFlateWriter(format, l, &err);
      return wrap(std::move(w), err);
    });
  }
  if (name == "zstd") {
    const int l = codecs::ZstdLevelForSpeedClass(level);
    return WriteCloserResetFunc([l, wrap] {
      Error err;
      auto w = codecs::NewZstdWriter(l, &err);
      return wrap(std::move(w), err);
    });
  }
  if (name == "snappy") {
    return WriteCloserResetFunc([]() -> Result<std::unique_ptr<WriteCloserReset>> { return codecs::NewRawSnappyWriter(); });
  }
  if (name == "x-snappy-framed") {
    return WriteCloserResetFunc(
        []() -> Result<std::unique_ptr<WriteCloserReset>> { return codecs::NewSnappyFramedWriter(); });
  }
  if (name == "lz4") {
    return WriteCloserResetFunc([wrap] {
      Error err;
      auto w = codecs::NewLZ4Writer(&err);
      return wrap(std::move(w), err);
    });
  }
  return NewError("unsupported compression type");
}

namespace {
// Idle encoders kept per compressor.
constexpr size_t kMaxIdleEncoders = 16;
}  // namespace

std::unique_ptr<WriteCloserReset> Compressor::Get(Error* err) {
  {
    // The lock covers only the pool; it is released before the factory runs, so making an encoder
    // does not hold up other threads.
    std::lock_guard l(mu_);
    if (!pool_.empty()) {
      auto enc = std::move(pool_.back());
      pool_.pop_back();
      return enc;
    }
  }
  auto made = factory_();
  if (!made.ok()) {
    *err = made.error();
    return nullptr;
  }
  return std::move(*made);
}

void Compressor::Put(std::unique_ptr<WriteCloserReset> enc) {
  std::lock_guard l(mu_);
  // The cap applies to idle encoders, not to those in use: after 20 concurrent calls 16 are kept
  // and the other four destroyed.
  if (pool_.size() < kMaxIdleEncoders) pool_.push_back(std::move(enc));
}

Error Compressor::Compress(std::string& dst, std::string_view body) {
  Error err;
  auto enc = Get(&err);
  if (enc == nullptr) return err;
  // Reset has to come before SetContentSize, because it clears the size announced for the previous
  // body.
  enc->Reset(&dst);
  enc->SetContentSize(body.size());
  Error result;
  // An empty body skips Write and leaves it to Close to produce whatever the format needs for no
  // input. If Write fails, Close is skipped and dst may hold partial output.
  if (!body.empty()) result = enc->Write(body);
  if (!result) result = enc->Close();
  // Clears any half-finished stream and drops the pointer to dst, which belongs to the caller and
  // may be gone by the next use.
  enc->Reset(nullptr);
  Put(std::move(enc));
  return result;
}

namespace {

struct CompressorCache {
  std::mutex mu;
  std::map<std::pair<std::string, int64_t>, std::shared_ptr<Compressor>> entries;
};

CompressorCache& Cache() {
  // Allocated and never freed, so the cache stays usable while other static objects are destroyed
  // at exit.
  static CompressorCache* cache = new CompressorCache();
  return *cache;
}

}  // namespace

Result<std::shared_ptr<Compressor>> NewCompressor(const configcompression::Type& type,
                                                  const configcompression::CompressionParams& params) {
  CompressorCache& cache = Cache();
  // Held across lookup and insertion so that two threads asking for the same key cannot create two
  // compressors. The work inside is small, since no encoder is made.
  std::lock_guard l(cache.mu);
  // The key uses the name as written, so "zlib" and "deflate" get separate compressors although
  // both write the zlib format. Entries are never removed.
  auto key = std::make_pair(type.RawText(), params.Level);
  if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
  auto factory = NewWriteCloserResetFunc(type, params);
  if (!factory.ok()) return factory.error();
  auto c = std::make_shared<Compressor>(std::move(*factory));
  cache.entries.emplace(std::move(key), c);
  return c;
}

}  // namespace kes::confighttp
