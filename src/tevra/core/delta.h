// Delta bit-packing of 4- and 8-byte integers (section encoding
// kDeltaBitpack): the first value, then the differences between neighbours
// bit-packed at the width of the largest.
//
// Stream layout, little-endian:
//   0  uint32 count        number of values
//   4  uint8  item_bytes   4 or 8
//   5  uint8  width        bits per difference, 0..64
//   6  2 bytes             written 0, ignored when read
//   8  item_bytes          the first value
//   8 + item_bytes         ceil((count - 1) * width / 8) bytes: the count - 1
//                          differences in the bit order of bitpack.h
//
// Difference i is value i - value (i - 1) modulo 2^(8 * item_bytes), read as
// an unsigned number of the item's width: a step down by 2 in 4-byte items is
// 0xFFFFFFFE and needs width 32. Example: the 4-byte values 1000..1099 are
//   64 00 00 00 04 01 00 00 | E8 03 00 00 | FF x 12, 07     (25 bytes)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tevra/core/ambrel/vector.h"
#include "tevra/core/status.h"

namespace tevra {

// True exactly for the 4- and 8-byte integer storages.
bool type_supports_delta(AmbrelType type);

// Returns false, leaving *out untouched, for count 0, an item size other than
// 4 or 8, or a stream no smaller than the plain array (always for one value).
bool delta_bitpack_encode(const void* values, unsigned count, size_t item_bytes,
                          std::vector<uint8_t>* out);

// The checks of delta_bitpack_decode without the decoding, same refusals:
// Ok means the stream decodes into exactly expected_count items. Readers run
// it before they size a buffer for those items. On Ok, *width (when given)
// is the width the header declares, read once for the range decoder.
Status delta_bitpack_check_stream(const uint8_t* data, size_t size, unsigned expected_count,
                                  size_t item_bytes, unsigned* width = nullptr);

// Decodes exactly expected_count items of item_bytes (4 or 8) into `out`,
// which the caller has sized for them. Every failure is Malformed; on failure
// the contents of `out` are unspecified, but nothing is written beyond
// expected_count * item_bytes bytes. Bytes behind the body are ignored.
Status delta_bitpack_decode(const uint8_t* data, size_t size, unsigned expected_count,
                            size_t item_bytes, void* out);

// Decodes 4-byte items [first, first + n) of a stream that
// delta_bitpack_check_stream has accepted for 4-byte items with `width`
// (first + n at most its count) into out[0 .. n). *carry holds item
// first - 1 on entry (unread when first is 0) and item first + n - 1 on
// return (untouched when n is 0), so that ranges taken in order decode the
// whole stream in pieces that stay in cache. The header is not read again
// (see bitpack_decode_range).
void delta_bitpack_decode_u32_range(const uint8_t* data, size_t size, unsigned width,
                                    uint64_t first, uint64_t n, uint32_t* carry, uint32_t* out);

}  // namespace tevra
