// The streaming codecs behind the HTTP body compression: decoding streams over a source stream
// and encoders that append to a string. Every decoder produces its output on demand, so memory
// stays bounded whatever the input claims: zlib and LZ4 by their formats (32 KiB and 4 MiB
// windows), zstd by the window cap, snappy framing by its 64 KiB chunks.
#pragma once

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/confighttp/compression.h"

namespace kes::confighttp::codecs {

// The largest zstd window a decoder accepts: 2^23 bytes (8 MiB).
inline constexpr int kZstdWindowLogMax = 23;
// The snappy framing format: the largest decoded chunk and the stream identifier chunk.
inline constexpr size_t kSnappyMaxBlockSize = 65536;
inline constexpr std::string_view kSnappyStreamIdentifier{"\xff\x06\x00\x00sNaPpY", 10};

// CRC-32C (Castagnoli) and its masked form used by the snappy framing format.
uint32_t CRC32C(std::string_view data);
uint32_t MaskedCRC32C(std::string_view data);

// Reads until out is full or the stream ends; returns the number of bytes read.
Result<size_t> ReadFull(ReadCloser& src, std::span<char> out);

// A reader with a look-ahead buffer.
class BufferedReader final : public ReadCloser {
 public:
  explicit BufferedReader(ReadCloser& src, size_t size = 4096) : src_(src), buf_(size) {}
  // The next n bytes without consuming them; fewer when the stream ends first (then also ErrEOF
  // in *eof_err), or an error of the source.
  Result<std::string_view> Peek(size_t n, Error* eof_err);
  Result<size_t> Read(std::span<char> out) override;

 private:
  ReadCloser& src_;
  std::vector<char> buf_;
  size_t r_ = 0, w_ = 0;
  bool eof_ = false;
  Error err_;
};

enum class FlateFormat { kGzip, kZlib };

// A gzip (several members in a row are read as one stream) or zlib decoding stream. Init reads
// the header at once.
class FlateReader final : public ReadCloser {
 public:
  FlateReader(ReadCloser& src, FlateFormat format);
  ~FlateReader() override;
  Error Init();
  Result<size_t> Read(std::span<char> out) override;

 private:
  Error Fill();
  Error Fail(int rc);

  ReadCloser& src_;
  FlateFormat format_;
  z_stream strm_{};
  bool initialized_ = false;
  std::array<unsigned char, 32768> in_{};
  bool src_eof_ = false;
  bool done_ = false;
  Error err_;
};

// A zstd decoder context from the process-wide pool (window capped at kZstdWindowLogMax, one
// worker), returned to the pool when the stream is closed (pooledZstdReadCloser). Reading after
// Close fails with "zstd: decoder used after Close".
class PooledZstdReader final : public ReadCloser {
 public:
  static Result<std::unique_ptr<ReadCloser>> New(ReadCloser& src);
  ~PooledZstdReader() override;
  Result<size_t> Read(std::span<char> out) override;
  Error Close() override;

 private:
  PooledZstdReader(ReadCloser& src, ZSTD_DCtx* dctx) : src_(src), dctx_(dctx) {}

  ReadCloser& src_;
  ZSTD_DCtx* dctx_;
  std::vector<char> in_ = std::vector<char>(ZSTD_DStreamInSize());
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool src_eof_ = false;
  bool in_frame_ = false;
  bool done_ = false;
  Error err_;
};

// An LZ4 frame decoding stream (frames in a row are read as one stream).
class LZ4Reader final : public ReadCloser {
 public:
  static Result<std::unique_ptr<LZ4Reader>> New(ReadCloser& src);
  ~LZ4Reader() override;
  Result<size_t> Read(std::span<char> out) override;

 private:
  LZ4Reader(ReadCloser& src, LZ4F_dctx* dctx) : src_(src), dctx_(dctx) {}

  ReadCloser& src_;
  LZ4F_dctx* dctx_;
  std::vector<char> in_ = std::vector<char>(65536);
  size_t in_pos_ = 0, in_len_ = 0;
  bool src_eof_ = false;
  bool in_frame_ = false;
  Error err_;
};

// A snappy framing-format decoding stream. It may own the stream it reads from.
class SnappyFramedReader final : public ReadCloser {
 public:
  explicit SnappyFramedReader(ReadCloser& src, std::unique_ptr<ReadCloser> owned = nullptr)
      : owned_(std::move(owned)), src_(src) {}
  Result<size_t> Read(std::span<char> out) override;

 private:
  Error NextChunk();

  std::unique_ptr<ReadCloser> owned_;
  ReadCloser& src_;
  bool read_header_ = false;
  bool done_ = false;
  std::string chunk_;
  std::string decoded_;
  size_t pos_ = 0;
  Error err_;
};

// One snappy block decoded whole, after its declared length was checked against max_len (the
// compressed input is not read beyond what a block of that length can take).
Result<std::string> DecodeSnappyBlock(ReadCloser& src, uint64_t max_len, std::string_view peeked_prefix);

// "snappy: corrupt input", "snappy: unsupported input".
const Error& ErrSnappyCorrupt();
const Error& ErrSnappyUnsupported();

// Encoders.
std::unique_ptr<WriteCloserReset> NewFlateWriter(FlateFormat format, int level, Error* err);
std::unique_ptr<WriteCloserReset> NewZstdWriter(int level, Error* err);
std::unique_ptr<WriteCloserReset> NewLZ4Writer(Error* err);
std::unique_ptr<WriteCloserReset> NewRawSnappyWriter();
std::unique_ptr<WriteCloserReset> NewSnappyFramedWriter();

// The zstd compression level used for a configured level's speed class.
int ZstdLevelForSpeedClass(int64_t level);

}  // namespace kes::confighttp::codecs
