/*
 * Implements the content codings as streaming decoders and resettable encoders over zlib, zstd,
 * LZ4 and snappy. Each decoder pulls compressed bytes from a borrowed source into a fixed buffer
 * or a chunk, and its Read loops until it has output, an error or the real end, because returning
 * 0 means the end of the stream. Each encoder is aimed at a string with Reset, appends to it
 * through Write and Close, and can then be reset for the next body. The snappy framing code on
 * both sides shares the masked CRC-32C. Zstd decoding contexts are recycled through a process-wide
 * pool behind a mutex.
 */
#include "core/config/confighttp/compression_codecs.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kes::confighttp::codecs {

// --- CRC-32C, slicing by eight ---

namespace {

// Row 0 maps a byte to its CRC; row k gives the CRC effect of that byte followed by k zero bytes,
// which lets eight input bytes be looked up independently and combined with xor.
struct CRCTables {
  uint32_t t[8][256];
  constexpr CRCTables() : t() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One step per bit, lowest bit first, as the reflected form of the polynomial requires.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    // A separate pass, because each entry looks up another index of row 0, which must be complete
    // by then.
    for (uint32_t i = 0; i < 256; ++i) {
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
  }
};
// Computed at compile time, so there is no start-up cost or initialization order to care about.
constexpr CRCTables kCRC;

// Assembled byte by byte, so p needs no alignment and the result does not depend on the host's
// byte order.
uint32_t LE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

void PutLE32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  out.append(b, 4);
}

}  // namespace

// Takes eight bytes per round and the remainder one at a time: 20 bytes make two rounds and four
// single steps. Empty input gives 0, as the initial value is simply inverted back.
uint32_t CRC32C(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  while (n >= 8) {
    // The running CRC is folded into the first four bytes only; it is 32 bits wide and does not
    // reach the other four.
    uint32_t lo = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    // The row number is the count of bytes that still follow in the group: p[0] has seven after it
    // and uses row 7, p[7] has none and uses row 0.
    crc = kCRC.t[7][lo & 0xFF] ^ kCRC.t[6][(lo >> 8) & 0xFF] ^ kCRC.t[5][(lo >> 16) & 0xFF] ^ kCRC.t[4][lo >> 24] ^
          kCRC.t[3][p[4]] ^ kCRC.t[2][p[5]] ^ kCRC.t[1][p[6]] ^ kCRC.t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = kCRC.t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The masked form of the snappy framing format: the CRC rotated right by 15 bits plus a constant,
// modulo 2^32. Reader and writer must both use it or the checksums never match.
uint32_t MaskedCRC32C(std::string_view data) {
  uint32_t c = CRC32C(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// A short read is not the end of the stream, so reading goes on until out is full or a read gives
// 0. A count below out.size() thus means that the source ended, and the caller decides whether
// that is an error.
Result<size_t> ReadFull(ReadCloser& src, std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = src.Read(out.subspan(got));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

const Error& ErrSnappyCorrupt() {
  static const Error e = NewError("snappy: corrupt input");
  return e;
}

const Error& ErrSnappyUnsupported() {
  static const Error e = NewError("snappy: unsupported input");
  return e;
}

// --- BufferedReader ---

Result<std::string_view> BufferedReader::Peek(size_t n, Error* eof_err) {
  // A request larger than the buffer is cut to its size, as the loop below could never satisfy it.
  if (n > buf_.size()) n = buf_.size();
  // Unread bytes move to the front only if the space from r_ to the end of the buffer cannot hold
  // n bytes.
  if (r_ > 0 && buf_.size() - r_ < n) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  while (w_ - r_ < n && !eof_ && !err_) {
    // The span is never empty here, since fewer than n bytes are held and n bytes fit behind r_. A
    // result of 0 therefore does mean the end.
    auto got = src_.Read(std::span<char>(buf_.data() + w_, buf_.size() - w_));
    if (!got.ok()) {
      err_ = got.error();
    } else if (*got == 0) {
      eof_ = true;
    } else {
      w_ += *got;
    }
  }
  // An error or the end matters only if too few bytes arrived. An error is returned, while the end
  // is reported through eof_err together with the shorter view.
  if (w_ - r_ < n) {
    if (err_) return err_;
    if (eof_err != nullptr) *eof_err = ErrEOF();
  }
  // The view points into buf_, so a later Peek that moves the bytes invalidates it.
  return std::string_view(buf_.data() + r_, std::min(n, w_ - r_));
}

Result<size_t> BufferedReader::Read(std::span<char> out) {
  if (out.empty()) return size_t{0};
  // Peeked bytes are handed out first. Only when they are used up do the error or end that Peek
  // met count, and after that reads go straight to the source without another copy.
  if (r_ < w_) {
    size_t n = std::min(out.size(), w_ - r_);
    std::memcpy(out.data(), buf_.data() + r_, n);
    r_ += n;
    return n;
  }
  if (err_) return err_;
  if (eof_) return size_t{0};
  return src_.Read(out);
}

// --- gzip and zlib ---

FlateReader::FlateReader(ReadCloser& src, FlateFormat format) : src_(src), format_(format) {}

FlateReader::~FlateReader() {
  // inflateEnd may run only on a stream that inflateInit2 has set up.
  if (initialized_) inflateEnd(&strm_);
}

Error FlateReader::Fill() {
  // New input is read only after zlib has used up the old, because next_in points into in_ and a
  // read would overwrite it. After the end of the source, avail_in stays 0 and src_eof_ tells the
  // callers why.
  if (strm_.avail_in > 0 || src_eof_) return Error();
  auto n = src_.Read(std::span<char>(reinterpret_cast<char*>(in_.data()), in_.size()));
  if (!n.ok()) return n.error();
  if (*n == 0) {
    src_eof_ = true;
  } else {
    strm_.next_in = in_.data();
    strm_.avail_in = static_cast<uInt>(*n);
  }
  return Error();
}

Error FlateReader::Fail(int rc) {
  const char* name = format_ == FlateFormat::kGzip ? "gzip" : "zlib";
  if (rc == Z_NEED_DICT) return Errorf("{}: invalid dictionary", name);
  if (rc == Z_MEM_ERROR) return Errorf("{}: out of memory", name);
  // zlib does not set msg for every failure, so a fixed text stands in when it is null.
  return Errorf("{}: {}", name, strm_.msg != nullptr ? strm_.msg : "corrupt input");
}

Error FlateReader::Init() {
  // In zlib's convention, adding 16 to the window bits selects the gzip wrapper; the plain value
  // selects the zlib wrapper. Neither accepts the other.
  const int window = format_ == FlateFormat::kGzip ? 16 + MAX_WBITS : MAX_WBITS;
  if (inflateInit2(&strm_, window) != Z_OK) return Fail(Z_MEM_ERROR);
  initialized_ = true;
  const char* name = format_ == FlateFormat::kGzip ? "gzip" : "zlib";
  // zlib refuses a null output pointer, so it gets one byte, though decoding stops before there is
  // output.
  unsigned char scratch[1];
  while (true) {
    if (Error e = Fill()) return e;
    // An empty body has consumed nothing and gives EOF; a body that ends after five bytes of a
    // gzip header has total_in 5 and gives unexpected EOF.
    if (strm_.avail_in == 0 && src_eof_) return strm_.total_in == 0 ? ErrEOF() : ErrUnexpectedEOF();
    strm_.next_out = scratch;
    strm_.avail_out = sizeof(scratch);
    // Z_BLOCK stops right after the header, before the first deflate block.
    int rc = inflate(&strm_, Z_BLOCK);
    if (rc == Z_NEED_DICT) return Fail(rc);
    // Z_BUF_ERROR only says that zlib could make no progress without more input, so the loop goes
    // on to Fill.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Errorf("{}: invalid header", name);
    // zlib sets this bit when it has stopped right before a block; the header is complete and
    // valid, and the rest of the input stays in in_ for Read.
    if (strm_.data_type & 128) return Error();
  }
}

Result<size_t> FlateReader::Read(std::span<char> out) {
  // A finished stream keeps answering 0, and a failed one repeats its error.
  if (out.empty() || done_) return size_t{0};
  if (err_) return err_;
  strm_.next_out = reinterpret_cast<unsigned char*>(out.data());
  // avail_out is narrower than size_t, so a huge span is capped at 1 GiB and simply gets a short
  // read.
  strm_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), 1u << 30));
  const uInt room = strm_.avail_out;
  while (true) {
    if (Error e = Fill()) {
      err_ = e;
      break;
    }
    int rc = inflate(&strm_, Z_NO_FLUSH);
    const size_t produced = room - strm_.avail_out;
    if (rc == Z_STREAM_END) {
      if (format_ == FlateFormat::kGzip) {
        // Another gzip member may follow.
        if (Error e = Fill()) {
          err_ = e;
        } else if (strm_.avail_in == 0 && src_eof_) {
          done_ = true;
        } else {
          // Starts on the next member's header with the same settings; the unread input in in_ is
          // kept.
          inflateReset(&strm_);
        }
      } else {
        done_ = true;
      }
      // An empty member produces nothing, so the loop goes on to the next one; returning 0 here
      // would end the stream too early.
      if (produced > 0 || done_ || err_) break;
      continue;
    }
    if (rc == Z_OK) {
      if (produced > 0) break;
      // zlib took input, such as part of a header, without giving output yet.
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      if (produced > 0) break;
      // No progress and no input left: either more can be read, or the source ended in the middle
      // of a stream.
      if (strm_.avail_in == 0 && !src_eof_) continue;
      if (strm_.avail_in == 0) {
        err_ = ErrUnexpectedEOF();
        break;
      }
    }
    err_ = Fail(rc);
    break;
  }
  // Output made before a failure is delivered first. If 100 bytes decode ahead of a corrupt block,
  // this call returns 100 and the next one returns the saved error.
  const size_t produced = room - strm_.avail_out;
  if (produced > 0) return produced;
  if (err_) return err_;
  return size_t{0};
}

// --- zstd ---

namespace {

// Decoder contexts kept for reuse. Each may hold a window of up to 8 MiB, so only a few are kept.
class ZstdDecoderPool {
 public:
  // Eight idle contexts with windows of up to 8 MiB come to about 64 MiB held at most in windows.
  static constexpr size_t kMaxIdle = 8;

  ZSTD_DCtx* Get(Error* err) {
    {
      std::lock_guard l(mu_);
      if (!idle_.empty()) {
        ZSTD_DCtx* d = idle_.back();
        idle_.pop_back();
        return d;
      }
    }
    ZSTD_DCtx* d = ZSTD_createDCtx();
    if (d == nullptr) {
      *err = NewError("zstd: out of memory");
      return nullptr;
    }
    // Set once per context: the resets between uses clear only the session and keep parameters. A
    // frame that needs a larger window makes decompression fail.
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kZstdWindowLogMax);
    return d;
  }
  void Put(ZSTD_DCtx* d) {
    std::lock_guard l(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(d);
      return;
    }
    // The pool is full, so the context is released instead of kept.
    ZSTD_freeDCtx(d);
  }

 private:
  std::mutex mu_;
  std::vector<ZSTD_DCtx*> idle_;
};

ZstdDecoderPool& DecoderPool() {
  // Never freed, so readers destroyed during process exit can still return their contexts.
  static ZstdDecoderPool* pool = new ZstdDecoderPool();
  return *pool;
}

}  // namespace

Result<std::unique_ptr<ReadCloser>> PooledZstdReader::New(ReadCloser& src) {
  Error err;
  ZSTD_DCtx* d = DecoderPool().Get(&err);
  if (d == nullptr) return err;
  size_t rc = ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  if (ZSTD_isError(rc)) {
    DecoderPool().Put(d);
    return Errorf("zstd: {}", ZSTD_getErrorName(rc));
  }
  // The reader takes over the context and gives it up in Close, or in the destructor if Close was
  // not called. It only borrows src.
  return std::unique_ptr<ReadCloser>(new PooledZstdReader(src, d));
}

PooledZstdReader::~PooledZstdReader() { Close().IgnoreError(); }

Error PooledZstdReader::Close() {
  if (dctx_ == nullptr) return Error();
  ZSTD_DCtx* d = dctx_;
  // Cleared before anything else so that a second Close, or the destructor after Close, does
  // nothing. Returning a context twice would let two readers share it.
  dctx_ = nullptr;
  // Drops the state of a frame that was not read to its end, so that the next user starts on a
  // fresh one.
  size_t rc = ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  if (ZSTD_isError(rc)) {
    ZSTD_freeDCtx(d);
    return Errorf("zstd: {}", ZSTD_getErrorName(rc));
  }
  DecoderPool().Put(d);
  return Error();
}

Result<size_t> PooledZstdReader::Read(std::span<char> out) {
  if (dctx_ == nullptr) return NewError("zstd: decoder used after Close");
  if (out.empty() || done_) return size_t{0};
  if (err_) return err_;
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  while (true) {
    // Refilled only when fully consumed, because input_ points into in_.
    if (input_.pos == input_.size && !src_eof_) {
      auto n = src_.Read(std::span<char>(in_.data(), in_.size()));
      if (!n.ok()) {
        err_ = n.error();
        break;
      }
      if (*n == 0) {
        src_eof_ = true;
      } else {
        input_ = ZSTD_inBuffer{in_.data(), *n, 0};
      }
    }
    // The source ended between frames, which is the regular end of the stream.
    if (input_.pos == input_.size && src_eof_ && !in_frame_) {
      done_ = true;
      break;
    }
    const size_t before_in = input_.pos;
    size_t rc = ZSTD_decompressStream(dctx_, &o, &input_);
    if (ZSTD_isError(rc)) {
      err_ = Errorf("zstd: {}", ZSTD_getErrorName(rc));
      break;
    }
    // zstd returns 0 only when a frame is fully decoded and flushed. Input left after that starts
    // another frame in the next call, so concatenated frames read as one stream.
    in_frame_ = rc != 0;
    if (o.pos > 0) break;
    // With no input left, no progress and no output, more calls cannot help. Inside a frame that
    // means the body was cut short.
    if (input_.pos == input_.size && src_eof_ && before_in == input_.pos) {
      if (in_frame_) err_ = ErrUnexpectedEOF();
      else done_ = true;
      break;
    }
  }
  // Decoded bytes go out ahead of an error, which is kept in err_ for the next call.
  if (o.pos > 0) return o.pos;
  if (err_) return err_;
  return size_t{0};
}

// --- LZ4 frames ---

Result<std::unique_ptr<LZ4Reader>> LZ4Reader::New(ReadCloser& src) {
  LZ4F_dctx* d = nullptr;
  size_t rc = LZ4F_createDecompressionContext(&d, LZ4F_VERSION);
  if (LZ4F_isError(rc)) return Errorf("lz4: {}", LZ4F_getErrorName(rc));
  return std::unique_ptr<LZ4Reader>(new LZ4Reader(src, d));
}

LZ4Reader::~LZ4Reader() { LZ4F_freeDecompressionContext(dctx_); }

Result<size_t> LZ4Reader::Read(std::span<char> out) {
  if (out.empty()) return size_t{0};
  if (err_) return err_;
  while (true) {
    // The buffer is refilled only once every byte in it has been consumed.
    if (in_pos_ == in_len_ && !src_eof_) {
      auto n = src_.Read(std::span<char>(in_.data(), in_.size()));
      if (!n.ok()) return err_ = n.error();
      if (*n == 0) {
        src_eof_ = true;
      } else {
        in_pos_ = 0;
        in_len_ = *n;
      }
    }
    if (in_pos_ == in_len_ && src_eof_) {
      if (in_frame_) {
        // The decoder may still hold output of the frame's last block.
        size_t dst = out.size(), src = 0;
        size_t rc = LZ4F_decompress(dctx_, out.data(), &dst, nullptr, &src, nullptr);
        if (LZ4F_isError(rc)) return err_ = Errorf("lz4: {}", LZ4F_getErrorName(rc));
        if (dst > 0) return dst;
        return err_ = ErrUnexpectedEOF();
      }
      // The source ended between frames, so this is a regular end, and later calls come back here.
      return size_t{0};
    }
    size_t dst = out.size();
    // In and out parameter: the bytes available before the call, the bytes consumed after it.
    size_t src = in_len_ - in_pos_;
    size_t rc = LZ4F_decompress(dctx_, out.data(), &dst, in_.data() + in_pos_, &src, nullptr);
    if (LZ4F_isError(rc)) return err_ = Errorf("lz4: {}", LZ4F_getErrorName(rc));
    in_pos_ += src;
    // A result of 0 marks the end of a frame; other values are a hint of how much input comes
    // next. This decides whether the end of the source is regular or premature.
    in_frame_ = rc != 0;
    // Without output the loop goes on, since a header or a partial block may be all that was
    // consumed.
    if (dst > 0) return dst;
  }
}

// --- snappy ---

Error SnappyFramedReader::NextChunk() {
  char hdr[4];
  auto n = ReadFull(src_, std::span<char>(hdr, 4));
  if (!n.ok()) return n.error();
  // The stream may end only on a chunk boundary; one to three header bytes are corrupt.
  if (*n == 0) {
    done_ = true;
    return Error();
  }
  if (*n < 4) return ErrSnappyCorrupt();
  const auto type = static_cast<unsigned char>(hdr[0]);
  // The length is 24 bits, lowest byte first, and does not count the header: bytes 01 04 00 01 are
  // an uncompressed chunk of 65540 bytes, a 4-byte checksum and 64 KiB of data.
  const size_t len = size_t(static_cast<unsigned char>(hdr[1])) | size_t(static_cast<unsigned char>(hdr[2])) << 8 |
                     size_t(static_cast<unsigned char>(hdr[3])) << 16;
  // The stream must open with its identifier; until one was accepted no other chunk type is valid.
  if (!read_header_ && type != 0xff) return ErrSnappyCorrupt();

  auto read_body = [&](size_t max) -> Error {
    // Checked before the resize, so a header that claims nearly 16 MiB does not cause such an
    // allocation.
    if (len > max) return ErrSnappyCorrupt();
    chunk_.resize(len);
    auto got = ReadFull(src_, std::span<char>(chunk_.data(), len));
    if (!got.ok()) return got.error();
    if (*got < len) return ErrSnappyCorrupt();
    return Error();
  };

  switch (type) {
    case 0x00: {  // compressed data
      if (Error e = read_body(4 + snappy::MaxCompressedLength(kSnappyMaxBlockSize))) return e;
      if (len < 4) return ErrSnappyCorrupt();
      const uint32_t want = LE32(chunk_.data());
      std::string_view block(chunk_.data() + 4, len - 4);
      size_t size = 0;
      // The block states its own decoded size, which has to be checked before decoded_ is sized
      // from it.
      if (!snappy::GetUncompressedLength(block.data(), block.size(), &size) || size > kSnappyMaxBlockSize) {
        return ErrSnappyCorrupt();
      }
      decoded_.resize(size);
      if (!snappy::RawUncompress(block.data(), block.size(), decoded_.data())) return ErrSnappyCorrupt();
      // The checksum covers the uncompressed bytes, so it can be checked only after decoding.
      if (MaskedCRC32C(decoded_) != want) return ErrSnappyCorrupt();
      pos_ = 0;
      return Error();
    }
    case 0x01: {  // uncompressed data
      if (Error e = read_body(4 + kSnappyMaxBlockSize)) return e;
      if (len < 4) return ErrSnappyCorrupt();
      const uint32_t want = LE32(chunk_.data());
      decoded_.assign(chunk_.data() + 4, len - 4);
      if (MaskedCRC32C(decoded_) != want) return ErrSnappyCorrupt();
      pos_ = 0;
      return Error();
    }
    case 0xff: {  // stream identifier
      // The identifier may appear again later, as in concatenated streams; it is checked each time
      // and yields no data.
      if (len != 6) return ErrSnappyCorrupt();
      if (Error e = read_body(6)) return e;
      // The constant includes the 4-byte chunk header, which has already been read, so only its
      // last six bytes are compared.
      if (chunk_ != kSnappyStreamIdentifier.substr(4)) return ErrSnappyCorrupt();
      read_header_ = true;
      return Error();
    }
    default:
      // Types 0x02 to 0x7f may not be skipped by a reader that does not know them; 0x80 to 0xfe
      // may.
      if (type <= 0x7f) return ErrSnappyUnsupported();
      // Padding and reserved skippable chunks.
      char skip[4096];
      // Read and dropped in pieces of up to 4096 bytes, so a long chunk needs no memory of its
      // own.
      for (size_t left = len; left > 0;) {
        auto got = ReadFull(src_, std::span<char>(skip, std::min(left, sizeof(skip))));
        if (!got.ok()) return got.error();
        if (*got == 0) return ErrSnappyCorrupt();
        left -= *got;
      }
      return Error();
  }
}

Result<size_t> SnappyFramedReader::Read(std::span<char> out) {
  if (out.empty()) return size_t{0};
  // A loop, because identifier and skipped chunks leave decoded_ empty and returning 0 for them
  // would signal the end.
  while (pos_ == decoded_.size()) {
    if (err_) return err_;
    if (done_) return size_t{0};
    decoded_.clear();
    pos_ = 0;
    if (Error e = NextChunk()) {
      err_ = e;
      return e;
    }
  }
  size_t n = std::min(out.size(), decoded_.size() - pos_);
  std::memcpy(out.data(), decoded_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> DecodeSnappyBlock(ReadCloser& src, uint64_t max_len, std::string_view peeked_prefix) {
  // The declared length is the varint at the start of the block (at most five bytes).
  size_t declared = 0;
  // An empty body has no length at all and is corrupt.
  if (!snappy::GetUncompressedLength(peeked_prefix.data(), std::min<size_t>(peeked_prefix.size(), 5), &declared)) {
    return ErrSnappyCorrupt();
  }
  // Refused from the declared length alone, before the rest of the body is read or memory is
  // reserved.
  if (declared > max_len) return NewError("snappy: decoded size exceeds max request body size");
  // A valid block of that length is never longer than this: more input is corrupt.
  const size_t max_compressed = snappy::MaxCompressedLength(declared);
  std::string compressed;
  while (true) {
    const size_t old = compressed.size();
    // Starts with 64 KiB and then doubles, so memory follows the bytes that really arrive. The cap
    // allows one byte beyond the maximum to expose an overlong body: for a declared length of 100
    // the maximum is 148, so at most 149 bytes are requested.
    const size_t step = std::min<size_t>(std::max<size_t>(old, 65536), max_compressed + 1 - old);
    compressed.resize(old + step);
    auto got = ReadFull(src, std::span<char>(compressed.data() + old, step));
    if (!got.ok()) return got.error();
    compressed.resize(old + *got);
    if (compressed.size() > max_compressed) return ErrSnappyCorrupt();
    // ReadFull stops short only at the end of the source, so the block is complete.
    if (*got < step) break;
  }
  std::string out;
  if (!snappy::Uncompress(compressed.data(), compressed.size(), &out)) return ErrSnappyCorrupt();
  return out;
}

// --- encoders ---

namespace {

class FlateWriter final : public WriteCloserReset {
 public:
  FlateWriter(FlateFormat format) : format_(format) {}
  ~FlateWriter() override {
    if (initialized_) deflateEnd(&strm_);
  }

  Error Init(int level) {
    int strategy = Z_DEFAULT_STRATEGY;
    // Level -2 is not passed to zlib as a level but expressed as the Huffman-only strategy with
    // the default level.
    if (level == -2) {
      strategy = Z_HUFFMAN_ONLY;
      level = Z_DEFAULT_COMPRESSION;
    }
    // -2 has already become -1 here, so what passes is -1 to 9.
    if (level < -1 || level > 9) return Errorf("{}: invalid compression level: {}", Name(), level);
    const int window = format_ == FlateFormat::kGzip ? 16 + MAX_WBITS : MAX_WBITS;
    if (deflateInit2(&strm_, level, Z_DEFLATED, window, 8, strategy) != Z_OK) {
      return Errorf("{}: out of memory", Name());
    }
    initialized_ = true;
    return Error();
  }

  void Reset(std::string* dst) override {
    dst_ = dst;
    // Keeps level, strategy and buffers, which is what makes pooled writers cheap to reuse.
    deflateReset(&strm_);
  }
  Error Write(std::string_view p) override { return Run(p, Z_NO_FLUSH); }
  Error Close() override { return Run({}, Z_FINISH); }

 private:
  const char* Name() const { return format_ == FlateFormat::kGzip ? "gzip" : "zlib"; }

  Error Run(std::string_view p, int flush) {
    if (dst_ == nullptr) return Errorf("{}: writer has no destination", Name());
    // zlib declares next_in without const but does not write through it.
    strm_.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(p.data()));
    strm_.avail_in = static_cast<uInt>(p.size());
    while (true) {
      const size_t old = dst_->size();
      // Usually enough for the remaining input in one call; the minimum of 4096 leaves room for
      // output that zlib held back from earlier writes.
      const size_t room = std::max<size_t>(deflateBound(&strm_, strm_.avail_in), 4096);
      dst_->resize(old + room);
      strm_.next_out = reinterpret_cast<unsigned char*>(dst_->data() + old);
      strm_.avail_out = static_cast<uInt>(room);
      int rc = deflate(&strm_, flush);
      // Cuts the string back to what was written: avail_out is the part of room left over. The
      // pointer is taken anew each round because resizing may move the data.
      dst_->resize(old + room - strm_.avail_out);
      if (rc == Z_STREAM_END) return Error();
      // Z_BUF_ERROR is not fatal: the loop offers fresh output space and tries again.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Errorf("{}: {}", Name(), strm_.msg ? strm_.msg : "deflate failed");
      // All input is taken, though zlib may still hold output until Close. When finishing, only
      // Z_STREAM_END ends the loop.
      if (flush == Z_NO_FLUSH && strm_.avail_in == 0) return Error();
    }
  }

  FlateFormat format_;
  z_stream strm_{};
  bool initialized_ = false;
  std::string* dst_ = nullptr;
};

class ZstdWriter final : public WriteCloserReset {
 public:
  explicit ZstdWriter(ZSTD_CCtx* cctx) : cctx_(cctx) {}
  ~ZstdWriter() override { ZSTD_freeCCtx(cctx_); }

  void Reset(std::string* dst) override {
    dst_ = dst;
    // Keeps the level and checksum setting but forgets the pledged size, so SetContentSize has to
    // follow Reset.
    ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_only);
  }
  // zstd can record this size in the frame header and fails at the end if the input written
  // differs from it.
  void SetContentSize(uint64_t n) override { ZSTD_CCtx_setPledgedSrcSize(cctx_, n); }
  Error Write(std::string_view p) override { return Run(p, ZSTD_e_continue); }
  Error Close() override { return Run({}, ZSTD_e_end); }

 private:
  Error Run(std::string_view p, ZSTD_EndDirective mode) {
    if (dst_ == nullptr) return NewError("zstd: writer has no destination");
    ZSTD_inBuffer in{p.data(), p.size(), 0};
    while (true) {
      const size_t old = dst_->size();
      // The bound covers the input still to go, and the stream size gives buffered data room to be
      // flushed.
      const size_t room = std::max(ZSTD_CStreamOutSize(), ZSTD_compressBound(in.size - in.pos));
      dst_->resize(old + room);
      ZSTD_outBuffer out{dst_->data() + old, room, 0};
      size_t rc = ZSTD_compressStream2(cctx_, &out, &in, mode);
      dst_->resize(old + out.pos);
      if (ZSTD_isError(rc)) return Errorf("zstd: {}", ZSTD_getErrorName(rc));
      // When ending, rc is the amount still to be flushed, so only 0 means that the frame is
      // complete. When continuing, it is enough that all input was consumed.
      if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size) return Error();
    }
  }

  ZSTD_CCtx* cctx_;
  std::string* dst_ = nullptr;
};

class LZ4Writer final : public WriteCloserReset {
 public:
  explicit LZ4Writer(LZ4F_cctx* cctx) : cctx_(cctx) {}
  ~LZ4Writer() override { LZ4F_freeCompressionContext(cctx_); }

  void Reset(std::string* dst) override {
    dst_ = dst;
    begun_ = false;
    content_size_ = 0;
  }
  // Takes effect only before the first Write or Close, as Begin puts it into the frame header.
  void SetContentSize(uint64_t n) override { content_size_ = n; }
  Error Write(std::string_view p) override {
    if (Error e = Begin()) return e;
    while (!p.empty()) {
      // Pieces of at most 1 MiB limit how far dst_ grows ahead of each call: 2.5 MiB of input
      // takes three rounds.
      const size_t piece = std::min<size_t>(p.size(), 1 << 20);
      const size_t old = dst_->size();
      const size_t room = LZ4F_compressBound(piece, &prefs_);
      dst_->resize(old + room);
      size_t rc = LZ4F_compressUpdate(cctx_, dst_->data() + old, room, p.data(), piece, nullptr);
      if (LZ4F_isError(rc)) {
        // Removes the space reserved for the failed call, so dst_ ends with the last good output.
        dst_->resize(old);
        return Errorf("lz4: {}", LZ4F_getErrorName(rc));
      }
      dst_->resize(old + rc);
      p.remove_prefix(piece);
    }
    return Error();
  }
  Error Close() override {
    // With no earlier Write the header is still due, so an empty body becomes a complete, empty
    // frame.
    if (Error e = Begin()) return e;
    const size_t old = dst_->size();
    // For an input size of 0, LZ4 gives the bound for flushing its buffered data and ending the
    // frame.
    const size_t room = LZ4F_compressBound(0, &prefs_);
    dst_->resize(old + room);
    size_t rc = LZ4F_compressEnd(cctx_, dst_->data() + old, room, nullptr);
    if (LZ4F_isError(rc)) {
      dst_->resize(old);
      return Errorf("lz4: {}", LZ4F_getErrorName(rc));
    }
    dst_->resize(old + rc);
    return Error();
  }

 private:
  Error Begin() {
    if (dst_ == nullptr) return NewError("lz4: writer has no destination");
    // Write and Close both call this, but the header goes out once per stream.
    if (begun_) return Error();
    prefs_ = LZ4F_preferences_t{};
    // LZ4 reads 0 as an unknown size, so the field is left out if no size was announced.
    prefs_.frameInfo.contentSize = content_size_;
    prefs_.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    const size_t old = dst_->size();
    dst_->resize(old + LZ4F_HEADER_SIZE_MAX);
    size_t rc = LZ4F_compressBegin(cctx_, dst_->data() + old, LZ4F_HEADER_SIZE_MAX, &prefs_);
    if (LZ4F_isError(rc)) {
      dst_->resize(old);
      return Errorf("lz4: {}", LZ4F_getErrorName(rc));
    }
    dst_->resize(old + rc);
    begun_ = true;
    return Error();
  }

  LZ4F_cctx* cctx_;
  LZ4F_preferences_t prefs_{};
  std::string* dst_ = nullptr;
  bool begun_ = false;
  uint64_t content_size_ = 0;
};

// rawSnappyWriter: the whole body as one snappy block, written at Close.
class RawSnappyWriter final : public WriteCloserReset {
 public:
  void Reset(std::string* dst) override {
    // clear normally keeps the capacity, so a reused writer seldom allocates again.
    buffer_.clear();
    dst_ = dst;
    closed_ = false;
  }
  // Only saves regrowth; the size in the block comes from the buffered bytes.
  void SetContentSize(uint64_t n) override { buffer_.reserve(n); }
  Error Write(std::string_view p) override {
    buffer_.append(p);
    return Error();
  }
  Error Close() override {
    // A second Close must not append the block again.
    if (closed_) return Error();
    closed_ = true;
    if (dst_ == nullptr) return NewError("snappy: writer has no destination");
    // Compressed into a separate string because snappy replaces the contents of its output, while
    // dst_ must keep what it holds.
    std::string encoded;
    snappy::Compress(buffer_.data(), buffer_.size(), &encoded);
    dst_->append(encoded);
    return Error();
  }

 private:
  std::string buffer_;
  std::string* dst_ = nullptr;
  bool closed_ = false;
};

// A buffered snappy framing-format writer: chunks of up to 64 KiB of input, each compressed
// unless that saves less than an eighth.
class SnappyFramedWriter final : public WriteCloserReset {
 public:
  void Reset(std::string* dst) override {
    dst_ = dst;
    ibuf_.clear();
    wrote_header_ = false;
    // Also lifts the closed state that Close sets, which makes the writer usable again.
    err_ = Error();
  }
  Error Write(std::string_view p) override {
    if (err_) return err_;
    if (dst_ == nullptr) return NewError("snappy: writer has no destination");
    ibuf_.append(p);
    size_t off = 0;
    // Only full blocks go out; the rest waits for more input or Close. Writing 150000 bytes emits
    // two chunks of 65536 and keeps 18928.
    while (ibuf_.size() - off >= kSnappyMaxBlockSize) {
      Emit(std::string_view(ibuf_).substr(off, kSnappyMaxBlockSize));
      off += kSnappyMaxBlockSize;
    }
    // Erased once after the loop, so the remainder moves to the front a single time.
    ibuf_.erase(0, off);
    return Error();
  }
  Error Close() override {
    if (err_) return err_;
    if (dst_ == nullptr) return NewError("snappy: writer has no destination");
    if (!ibuf_.empty()) Emit(ibuf_);
    ibuf_.clear();
    // A closed writer refuses further writes until it is reset.
    err_ = NewError("snappy: Writer is closed");
    return Error();
  }

 private:
  void Emit(std::string_view chunk) {
    // Written ahead of the first chunk only, so a stream closed without input leaves dst_
    // unchanged.
    if (!wrote_header_) {
      dst_->append(kSnappyStreamIdentifier);
      wrote_header_ = true;
    }
    // Taken over the uncompressed bytes even when the chunk is compressed, as the reader checks it
    // after decoding.
    const uint32_t crc = MaskedCRC32C(chunk);
    compressed_.clear();
    snappy::Compress(chunk.data(), chunk.size(), &compressed_);
    // A 65536-byte chunk is stored as it is when its compressed form takes 57344 bytes or more.
    const bool stored = compressed_.size() >= chunk.size() - chunk.size() / 8;
    const std::string_view body = stored ? chunk : std::string_view(compressed_);
    // The length field includes the checksum; the largest value, 65540, fits its 24 bits.
    const size_t len = body.size() + 4;
    const char hdr[4] = {static_cast<char>(stored ? 0x01 : 0x00), static_cast<char>(len),
                         static_cast<char>(len >> 8), static_cast<char>(len >> 16)};
    dst_->append(hdr, 4);
    PutLE32(*dst_, crc);
    dst_->append(body);
  }

  std::string* dst_ = nullptr;
  std::string ibuf_;
  std::string compressed_;
  bool wrote_header_ = false;
  Error err_;
};

}  // namespace

std::unique_ptr<WriteCloserReset> NewFlateWriter(FlateFormat format, int level, Error* err) {
  auto w = std::make_unique<FlateWriter>(format);
  if (Error e = w->Init(level)) {
    *err = e;
    return nullptr;
  }
  return w;
}

// Translates the configured level into a zstd level by range, so 4 becomes 3 and 8 becomes 7. Zero
// and negative levels give 1, and no input is refused.
int ZstdLevelForSpeedClass(int64_t level) {
  if (level <= 2) return 1;   // fastest
  if (level <= 5) return 3;   // default
  if (level <= 9) return 7;   // better compression
  return 11;                  // best compression
}

std::unique_ptr<WriteCloserReset> NewZstdWriter(int level, Error* err) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (c == nullptr) {
    *err = NewError("zstd: out of memory");
    return nullptr;
  }
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  // No worker threads: compression runs in the calling thread.
  ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 0);
  // Adds a checksum of the content to each frame, which the decoder verifies.
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  return std::make_unique<ZstdWriter>(c);
}

std::unique_ptr<WriteCloserReset> NewLZ4Writer(Error* err) {
  LZ4F_cctx* c = nullptr;
  size_t rc = LZ4F_createCompressionContext(&c, LZ4F_VERSION);
  if (LZ4F_isError(rc)) {
    *err = Errorf("lz4: {}", LZ4F_getErrorName(rc));
    return nullptr;
  }
  // The writer owns the context from here on and frees it in its destructor.
  return std::make_unique<LZ4Writer>(c);
}

std::unique_ptr<WriteCloserReset> NewRawSnappyWriter() { return std::make_unique<RawSnappyWriter>(); }

std::unique_ptr<WriteCloserReset> NewSnappyFramedWriter() { return std::make_unique<SnappyFramedWriter>(); }

}  // namespace kes::confighttp::codecs
