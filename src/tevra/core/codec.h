// One-shot section codecs: zstd (one frame per section as written; a
// section of several frames decodes as zstd decodes them, one after the
// other) and lz4 (one raw block per section, not the lz4 frame format).
//
// The encoders return false, never an error, when compression does not pay;
// the section is then stored plain. The decoders decompress straight into the
// caller's buffer of exactly plain_bytes, never write beyond it, and refuse a
// stream whose decoded size differs from the size the directory declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tevra/core/status.h"

namespace tevra {

// The output buffer of a caller that compresses payload after payload: the
// encoders below grow it to each payload's bound when it is smaller and
// never shrink it; its bytes are not initialised (the codec writes the ones
// it produces).
struct CompressBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
};

// True when the front of *buf holds one zstd frame of the n bytes that is
// smaller than n; *written receives its length. On false *written is
// untouched and the bytes of *buf are unspecified; n = 0 returns false
// without growing *buf.
bool zstd_encode_into(const void* src, size_t n, int level, CompressBuffer* buf,
                      size_t* written);

// dst receives exactly plain_bytes bytes; every failure is Malformed.
Status zstd_decode(const uint8_t* stored, size_t stored_bytes, size_t plain_bytes, uint8_t* dst);

// Run before a caller sizes a buffer of plain_bytes for a zstd section, so
// that a few stored bytes cannot demand gigabytes. It reads the frame
// headers, never a frame past stored_bytes, and claims only what they
// record: the content sizes of the section's frames (a skippable frame
// counts nothing) summed against plain_bytes. A sum above fails as
// zstd_decode fails to decode into plain_bytes ("Destination buffer is too
// small"); a sum below fails with what the frames record. A frame that
// records no size, or a section whose frames cannot be walked, leaves the
// verdict to zstd_decode. Last, plain_bytes must be no more than the stored
// bytes can expand to (a block yields at most 128 KiB and takes at least 4
// bytes). Empty input holds no frame and decodes to nothing. Failures are
// Malformed.
Status zstd_check_plain_size(const uint8_t* stored, size_t stored_bytes, size_t plain_bytes);

// zstd_encode_into for one lz4 block. n = 0 and n above lz4's largest input
// return false without growing *buf.
bool lz4_encode_into(const void* src, size_t n, CompressBuffer* buf, size_t* written);

// The lz4 counterpart of zstd_check_plain_size: lz4_decode's refusals of the
// sizes alone, and a plain_bytes beyond what stored_bytes can expand to (a
// sequence yields less than 255 bytes per stored byte).
Status lz4_check_plain_size(size_t stored_bytes, size_t plain_bytes);

// As zstd_decode. A block can never declare zero plain bytes.
Status lz4_decode(const uint8_t* stored, size_t stored_bytes, size_t plain_bytes, uint8_t* dst);

}  // namespace tevra
