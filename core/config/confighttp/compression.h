// Body compression of HTTP clients and servers: the client compresses each request body with the
// configured content coding (Compressor, shared per name and level through a process-wide cache);
// the server decodes request bodies by their Content-Encoding, restricted to an allowed list, and
// limits the decoded size (Decompressor).
//
// Codecs: "gzip" (RFC 1952), "zlib" and "deflate" (RFC 1950 zlib format), "zstd" (RFC 8878; the
// decoder refuses windows above 8 MiB), "snappy" (one snappy block; the server also takes the
// framing format), "x-snappy-framed" (snappy framing format), "lz4" (LZ4 frames).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/config/configcompression/compression.h"

namespace kes::confighttp {

// A stream of bytes read piece by piece: a request body, or its decoded form.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads up to out.size() bytes into out and returns how many were read; 0 (for a non-empty
  // out) means the end of the stream.
  virtual Result<size_t> Read(std::span<char> out) = 0;
  // Releases the stream.
  virtual Error Close() { return Error(); }
};

// A stream over bytes held in memory.
class BytesReader final : public ReadCloser {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> out) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Everything left in the stream.
Result<std::string> ReadAll(ReadCloser& r);

// "EOF": a stream that ended before its first byte where one was needed (an empty gzip body).
const Error& ErrEOF();
// "unexpected EOF": a stream that ended inside a header or a frame.
const Error& ErrUnexpectedEOF();
// "http: request body too large": a decoded body longer than the server's limit.
const Error& ErrRequestBodyTooLarge();

// A stream that gives at most limit bytes of inner (a negative limit counts as 0); reading beyond
// fails with ErrRequestBodyTooLarge. Closing it closes inner.
std::unique_ptr<ReadCloser> NewLimitedReader(std::unique_ptr<ReadCloser> inner, int64_t limit);

// A decoder of one content coding: the decoded stream over body, no stream (null: the body is
// used unchanged), or an error. body outlives the decoded stream.
using Decoder = std::function<Result<std::unique_ptr<ReadCloser>>(ReadCloser& body)>;

// The allowed codings of a server whose settings name none: "" (no Content-Encoding), "gzip",
// "zstd", "zlib", "snappy", "deflate", "lz4", "x-snappy-framed".
const std::vector<std::string>& DefaultCompressionAlgorithms();

// The server side: decodes request bodies (httpContentDecompressor without the HTTP handler
// around it). Immutable after construction; safe for concurrent requests.
class Decompressor {
 public:
  // The decoders of the allowed names ("deflate" uses the zlib decoder, "snappy" the snappy
  // handler bound to max_request_body_size), then every extra decoder, replacing one of the same
  // name.
  Decompressor(int64_t max_request_body_size, const std::vector<std::string>& allowed,
               const std::map<std::string, Decoder>& extra = {});

  // newBodyReader: the decoder's stream for a request whose Content-Encoding header is
  // content_encoding (empty when absent); null when the body is used unchanged; an error when the
  // coding is not allowed ("unsupported Content-Encoding: <value>") or the decoder fails to start.
  Result<std::unique_ptr<ReadCloser>> NewBodyReader(std::string_view content_encoding, ReadCloser& body) const;

  // What a server does with a request body: as NewBodyReader, with the decoded stream guarded
  // against exceptions of the codecs ("decompression panic: <value>" / "decompression close panic:
  // <value>") and limited to max_request_body_size decoded bytes. An error is answered with status 400
  // and its text. For a stream, the server removes the Content-Encoding and Content-Length
  // headers, hands the stream on as the body (of unknown length) and closes it when the next
  // handler returns; for null it hands the request on unchanged.
  Result<std::unique_ptr<ReadCloser>> DecodeBody(std::string_view content_encoding, ReadCloser& body) const;

  int64_t MaxRequestBodySize() const { return max_request_body_size_; }

 private:
  int64_t max_request_body_size_;
  bool pass_through_;  // no allowed names and no extra decoders: bodies are never decoded
  std::map<std::string, Decoder, std::less<>> decoders_;
};

// The encoder contract: Reset targets the encoder at a destination (appended to) and clears its
// state; Write takes input; Close finishes the stream.
class WriteCloserReset {
 public:
  virtual ~WriteCloserReset() = default;
  virtual Error Close() = 0;
  virtual void Reset(std::string* dst) = 0;
  virtual Error Write(std::string_view p) = 0;
  // The total input about to be written, when known (lets codecs size themselves).
  virtual void SetContentSize(uint64_t) {}
};

using WriteCloserResetFunc = std::function<Result<std::unique_ptr<WriteCloserReset>>()>;

// The encoder factory for a name and level: gzip and zlib/deflate writers at the level (-2:
// Huffman only, -1: default); zstd with the speed class of the level (up to 2 fastest, 3 to 5
// default, 6 to 9 better, 10 and above best); snappy block format; x-snappy-framed; lz4 frames
// (level unused). Any other name: "unsupported compression type".
Result<WriteCloserResetFunc> NewWriteCloserResetFunc(const configcompression::Type& type,
                                                     const configcompression::CompressionParams& params);

// The client side: compresses whole bodies with pooled encoders of one name and level.
class Compressor {
 public:
  explicit Compressor(WriteCloserResetFunc factory) : factory_(std::move(factory)) {}
  // Compresses body into dst (appended). The encoder goes back to the pool on every path.
  Error Compress(std::string& dst, std::string_view body);

 private:
  std::unique_ptr<WriteCloserReset> Get(Error* err);
  void Put(std::unique_ptr<WriteCloserReset> enc);

  WriteCloserResetFunc factory_;
  std::mutex mu_;
  std::vector<std::unique_ptr<WriteCloserReset>> pool_;
};

// The compressor for a name and level from the process-wide cache, created on first use; clients
// with the same name and level share it. Fails (and caches nothing) for a name without encoder.
Result<std::shared_ptr<Compressor>> NewCompressor(const configcompression::Type& type,
                                                  const configcompression::CompressionParams& params);

}  // namespace kes::confighttp
