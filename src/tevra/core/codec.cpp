#include "tevra/core/codec.h"

#include <lz4.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_isSkippableFrame
#include <zstd.h>
#include <zstd_errors.h>

#include <climits>
#include <cstdio>

#include "tevra/core/decoder_message.h"
#include "tevra/core/status_macros.h"

namespace tevra {
namespace {

// lz4's largest input (LZ4_MAX_INPUT_SIZE).
constexpr size_t kLz4MaxInput = 0x7E000000;
// A block's sizes pass through lz4's int interface.
constexpr size_t kLz4BlockCeiling = INT_MAX;
// The most plain bytes one stored byte can stand for. zstd: a block carries
// at most 128 KiB (ZSTD_BLOCKSIZE_MAX) and takes at least its 3-byte header
// and one byte (an RLE block). lz4: a match of 18 + 255 k bytes takes at
// least 3 + k bytes, so every sequence stays below 255 plain bytes per byte.
constexpr uint64_t kZstdMaxExpansion = (128 * 1024) / 4;
constexpr uint64_t kLz4MaxExpansion = 255;

Status cannot_expand(const char* codec, size_t stored_bytes, size_t plain_bytes) {
  char text[kDecoderMessageBytes];
  std::snprintf(text, sizeof text,
                "%s section of %zu stored bytes cannot decode to the %llu bytes the directory "
                "declares",
                codec, stored_bytes, static_cast<unsigned long long>(plain_bytes));
  return make_malformed(text);
}

// `reason` is zstd's own text for its error.
Status zstd_failed(const char* reason) {
  char text[kDecoderMessageBytes];
  std::snprintf(text, sizeof text, "zstd section failed to decode: %s", reason);
  return make_malformed(text);
}

// A decoded size other than the directory's.
Status decodes_to_other_size(const char* codec, unsigned long long produced, size_t plain_bytes) {
  char text[kDecoderMessageBytes];
  std::snprintf(text, sizeof text,
                "%s section decodes to %llu bytes but the directory declares %llu", codec,
                produced, static_cast<unsigned long long>(plain_bytes));
  return make_malformed(text);
}

// What the frames of a zstd section record about its plain size, read from
// their headers alone.
struct RecordedContent {
  // Every frame is well formed as far as its header and block headers go,
  // and every one that is not skippable records its content size.
  bool complete = true;
  // The recorded sizes together exceed plain_bytes.
  bool exceeds = false;
  // Their sum; meaningful when complete and !exceeds.
  uint64_t bytes = 0;
};

// Walks the section frame by frame; no frame is read past stored_bytes.
// Stops at the first frame it cannot size: what it holds is then the
// decode's to say.
RecordedContent recorded_content(const uint8_t* stored, size_t stored_bytes, size_t plain_bytes) {
  RecordedContent r;
  size_t at = 0;
  while (at < stored_bytes) {
    const uint8_t* frame = stored + at;
    const size_t frame_bytes = ZSTD_findFrameCompressedSize(frame, stored_bytes - at);
    if (ZSTD_isError(frame_bytes)) {
      r.complete = false;
      return r;
    }
    if (!ZSTD_isSkippableFrame(frame, frame_bytes)) {
      const unsigned long long size = ZSTD_getFrameContentSize(frame, frame_bytes);
      if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
        r.complete = false;
        return r;
      }
      // Invariant: bytes <= plain_bytes while !exceeds, so neither side wraps.
      if (r.exceeds || size > plain_bytes - r.bytes) {
        r.exceeds = true;
      } else {
        r.bytes += size;
      }
    }
    at += frame_bytes;
  }
  return r;
}

// Sizes that lz4's int interface can carry, and a block that is not empty.
Status lz4_check_block_sizes(size_t stored_bytes, size_t plain_bytes) {
  if (stored_bytes > kLz4BlockCeiling || plain_bytes > kLz4BlockCeiling) {
    char text[kDecoderMessageBytes];
    std::snprintf(text, sizeof text,
                  "lz4 section declares %llu stored / %llu plain bytes, past the codec's 2GB block "
                  "ceiling",
                  static_cast<unsigned long long>(stored_bytes),
                  static_cast<unsigned long long>(plain_bytes));
    return make_malformed(text);
  }
  if (plain_bytes == 0) return make_malformed("lz4 section declares zero plain bytes");
  return Status::OK();
}

// Grows *buf to at least `bound` bytes; never shrinks it. A new block's
// pages are first touched by the codec.
void grow_to(CompressBuffer* buf, size_t bound) {
  if (buf->capacity >= bound) return;
  buf->bytes.reset();
  buf->capacity = 0;
  buf->bytes = std::make_unique_for_overwrite<uint8_t[]>(bound);
  buf->capacity = bound;
}

}  // namespace

bool zstd_encode_into(const void* src, size_t n, int level, CompressBuffer* buf,
                      size_t* written) {
  if (n == 0) return false;
  const size_t bound = ZSTD_compressBound(n);
  grow_to(buf, bound);
  const size_t got = ZSTD_compress(buf->bytes.get(), bound, src, n, level);
  if (ZSTD_isError(got) || got >= n) return false;
  *written = got;
  return true;
}

Status zstd_decode(const uint8_t* stored, size_t stored_bytes, size_t plain_bytes, uint8_t* dst) {
  // The frames' own content sizes are untrusted: the capacity is the
  // declared plain size, and the result must match it exactly.
  const size_t got = ZSTD_decompress(dst, plain_bytes, stored, stored_bytes);
  if (ZSTD_isError(got)) return zstd_failed(ZSTD_getErrorName(got));
  if (got != plain_bytes) return decodes_to_other_size("zstd", got, plain_bytes);
  return Status::OK();
}

Status zstd_check_plain_size(const uint8_t* stored, size_t stored_bytes, size_t plain_bytes) {
  // Empty input holds no frame and decodes to nothing.
  if (stored_bytes == 0) {
    if (plain_bytes != 0) return decodes_to_other_size("zstd", 0, plain_bytes);
    return Status::OK();
  }
  // zstd refuses a frame that decodes to other than the size its header
  // records, so recorded sizes that sum above plain_bytes cannot decode into
  // a buffer of plain_bytes and ones that sum below cannot fill it. Where a
  // frame records no size or cannot be walked, only the decode can tell.
  const RecordedContent recorded = recorded_content(stored, stored_bytes, plain_bytes);
  if (recorded.complete) {
    if (recorded.exceeds) {
      return zstd_failed(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
    }
    if (recorded.bytes != plain_bytes) {
      char text[kDecoderMessageBytes];
      std::snprintf(text, sizeof text,
                    "zstd section's frames record %llu bytes but the directory declares %llu",
                    static_cast<unsigned long long>(recorded.bytes),
                    static_cast<unsigned long long>(plain_bytes));
      return make_malformed(text);
    }
  }
  // The frame headers are as untrusted as the directory: bound both by what
  // the stored bytes can produce.
  if (plain_bytes / kZstdMaxExpansion > stored_bytes) {
    return cannot_expand("zstd", stored_bytes, plain_bytes);
  }
  return Status::OK();
}

bool lz4_encode_into(const void* src, size_t n, CompressBuffer* buf, size_t* written) {
  if (n == 0 || n > kLz4MaxInput) return false;
  const int in = static_cast<int>(n);
  const int bound = LZ4_compressBound(in);
  grow_to(buf, static_cast<size_t>(bound));
  const int got = LZ4_compress_default(static_cast<const char*>(src),
                                       reinterpret_cast<char*>(buf->bytes.get()), in, bound);
  if (got <= 0 || static_cast<size_t>(got) >= n) return false;
  *written = static_cast<size_t>(got);
  return true;
}

Status lz4_check_plain_size(size_t stored_bytes, size_t plain_bytes) {
  TEVRA_RETURN_IF_ERROR(lz4_check_block_sizes(stored_bytes, plain_bytes));
  if (plain_bytes > kLz4MaxExpansion * stored_bytes) {
    return cannot_expand("lz4", stored_bytes, plain_bytes);
  }
  return Status::OK();
}

Status lz4_decode(const uint8_t* stored, size_t stored_bytes, size_t plain_bytes, uint8_t* dst) {
  TEVRA_RETURN_IF_ERROR(lz4_check_block_sizes(stored_bytes, plain_bytes));
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(stored),
                                      reinterpret_cast<char*>(dst), static_cast<int>(stored_bytes),
                                      static_cast<int>(plain_bytes));
  if (got < 0) {
    char text[kDecoderMessageBytes];
    std::snprintf(text, sizeof text, "lz4 section failed to decode (error %d)", got);
    return make_malformed(text);
  }
  if (static_cast<size_t>(got) != plain_bytes) {
    return decodes_to_other_size("lz4", static_cast<unsigned long long>(got), plain_bytes);
  }
  return Status::OK();
}

}  // namespace tevra
