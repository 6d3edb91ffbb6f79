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

#include "tevra/core/status.h"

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
// run it before they size a buffer for those values. On Ok, *width (when
// given) is the width the header declares, read once for the range decoder.
Status bitpack_check_stream(const uint8_t* data, size_t size, unsigned expected_count,
                            unsigned* width = nullptr);

// Decodes a stream into exactly expected_count values at `out`, which the
// caller has sized for them. Every failure is Malformed; on failure the
// contents of `out` are unspecified. Bytes behind the body are ignored.
Status bitpack_decode_codes(const uint8_t* data, size_t size, unsigned expected_count,
                            uint32_t* out);

// Decodes values [first, first + n) of a stream that bitpack_check_stream
// has accepted with `width` (first + n at most its count) into out[0 .. n),
// so that a caller can take a long stream in pieces that stay in cache. The
// header is not read again: the bytes may belong to a buffer its owner could
// change meanwhile, and only the checked width keeps the reads in bounds.
void bitpack_decode_range(const uint8_t* data, size_t size, unsigned width, uint64_t first,
                          uint64_t n, uint32_t* out);

// The packed body, shared with delta bit-packing. The rule is the
// value-by-value pair pack_one_by_one / value_at; pack and unpack give the
// same bytes and values faster, taking whole blocks of 64 values (a block is
// exactly `width` 64-bit words) with the width fixed at compile time, and
// the values around the blocks by the rule.
namespace bitpack_body {

// Bytes of a body holding `count` values of `width` bits. Cannot wrap: count
// is at most 2^32 - 1 and width at most 64.
inline uint64_t body_bytes(uint64_t count, unsigned width) { return (count * width + 7) / 8; }

// Packs values[0 .. count), each cut to its low `width` bits (1..64), into
// `body`, which holds body_bytes(count, width) bytes. Every body byte is
// written (the unused high bits of the last one as zero), so the body need
// not be zeroed first, and nothing past it is touched. T is uint32_t or
// uint64_t.
template <typename T>
void pack_one_by_one(const T* values, size_t count, unsigned width, uint8_t* body);
template <typename T>
void pack(const T* values, size_t count, unsigned width, uint8_t* body);

// Value i (width 1..64) of a body of body_size bytes that the caller has
// checked holds body_bytes(count, width) bytes with i < count. Reads only
// inside the body.
uint64_t value_at(const uint8_t* body, size_t body_size, uint64_t i, unsigned width);

// out[k] = value first + k for k < n, each cut to T, over a body checked as
// for value_at with first + n <= count.
template <typename T>
void unpack(const uint8_t* body, size_t body_size, uint64_t first, uint64_t n, unsigned width,
            T* out);

}  // namespace bitpack_body
}  // namespace tevra
