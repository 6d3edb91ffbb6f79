// Bit-packing of unsigned integers at the smallest width that holds the
// largest value (section encoding kBitPacked).
//
// Stream layout, little-endian:
//   0  uint32 count       number of values
//   4  uint8  width       bits per value, 0..32
//   5  3 bytes            written 0, ignored when read
//   8  ceil(count * width / 8) bytes of packed values
//
// Bit order: the body is one bit string in which bit k is bit (k mod 8),
// counted from the least significant end, of body byte (k div 8). Value i
// occupies bits [i * width, (i + 1) * width), least significant bit first.
// The unused high bits of the last byte are zero. Width 0 is the header alone
// and every value is 0. Example: 1, 2, 3 at width 2 is
//   03 00 00 00 02 00 00 00 | 39
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/endian.h"
#include "core/status.h"

namespace tevra {

// 0 for x = 0, otherwise the number of significant bits of x.
unsigned bits_required(uint64_t x);

// Packs selection codes that all lie below `cardinality` (a larger code loses
// its high bits). Returns false, leaving *out untouched, when the stream would
// be no smaller than the plain 4-byte array (always for count 0).
bool bitpack_encode_codes(const uint32_t* codes, unsigned count, unsigned cardinality,
                          std::vector<uint8_t>* out);

// Packs arbitrary 32-bit values at the width of the largest. Same result rule
// as bitpack_encode_codes.
bool bitpack_encode_u32(const uint32_t* values, unsigned count, std::vector<uint8_t>* out);

// The checks of bitpack_decode_codes without the decoding, same refusals:
// Ok means the stream decodes into exactly expected_count values. Readers
// run it before they size a buffer for those values.
Status bitpack_check_stream(const uint8_t* data, size_t size, unsigned expected_count);

// Decodes a stream into exactly expected_count values at `out`, which the
// caller has sized for them. Every failure is Malformed; on failure the
// contents of `out` are unspecified. Bytes behind the body are ignored.
Status bitpack_decode_codes(const uint8_t* data, size_t size, unsigned expected_count,
                            uint32_t* out);

// The packing body shared with delta bit-packing; not an interface of its own.
namespace bitpack_detail {

// Bytes of a body holding `count` values of `width` bits. Cannot wrap: count
// is at most 2^32 - 1 and width at most 64.
inline uint64_t body_bytes(uint64_t count, unsigned width) {
  return (count * width + 7) / 8;
}

// Packs values[0..count), each cut to its low `width` bits (1..64), into
// `body`, which holds body_bytes(count, width) zeroed bytes.
void pack(const uint64_t* values, size_t count, unsigned width, uint8_t* body);

// Reads value i (width 1..64) of a body of `body_size` bytes that the caller
// has checked holds body_bytes(count, width) bytes with i < count. Never
// reads past body + body_size.
inline uint64_t unpack_at(const uint8_t* body, size_t body_size, uint64_t i, unsigned width) {
  const uint64_t bit = i * width;
  const uint64_t byte = bit / 8;
  const unsigned shift = static_cast<unsigned>(bit % 8);
  const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  uint64_t v;
  if (byte + 8 <= body_size) {
    v = load_u64(body + byte) >> shift;
    // shift + width may reach 71 bits: the top bits sit in the ninth byte,
    // which exists because the value ends inside the body.
    if (shift + width > 64) v |= static_cast<uint64_t>(body[byte + 8]) << (64 - shift);
  } else {
    // Near the end of the body: gather byte by byte, only the bytes the
    // value touches.
    const uint64_t last = (bit + width - 1) / 8;
    unsigned __int128 acc = 0;
    for (uint64_t b = byte; b <= last; ++b) {
      acc |= static_cast<unsigned __int128>(body[b]) << (8 * (b - byte));
    }
    v = static_cast<uint64_t>(acc >> shift);
  }
  return v & mask;
}

}  // namespace bitpack_detail
}  // namespace tevra
