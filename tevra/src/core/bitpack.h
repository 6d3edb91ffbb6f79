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

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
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

// bitpack_encode_u32 for a caller that has already computed `any`, the OR
// of all `count` values (which has the largest value's top bit), in a pass
// over the values of its own.
bool bitpack_encode_u32_known(const uint32_t* values, unsigned count, uint32_t any,
                              std::vector<uint8_t>* out);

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

// The packing body shared with delta bit-packing; not an interface of its own.
namespace bitpack_detail {

// Bytes of a body holding `count` values of `width` bits. Cannot wrap: count
// is at most 2^32 - 1 and width at most 64.
inline uint64_t body_bytes(uint64_t count, unsigned width) {
  return (count * width + 7) / 8;
}

// Packs value(first) .. value(count - 1) from the start of `out`, one value
// at a time. The pending bits live in one 64-bit word that goes out whole
// once it fills; then only the high bits of the value that overflowed it stay
// pending. Invariant at the top of the loop: 0 <= pending < 64, and the bits
// of `acc` above `pending` are zero.
template <typename ValueAt>
inline void pack_one_by_one(const ValueAt& value, size_t first, size_t count, unsigned width,
                            uint8_t* out) {
  const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  uint64_t acc = 0;
  unsigned pending = 0;
  uint8_t* p = out;
  for (size_t i = first; i < count; ++i) {
    const uint64_t v = static_cast<uint64_t>(value(i)) & mask;
    acc |= v << pending;
    pending += width;
    if (pending >= 64) {
      store_u64(p, acc);
      p += 8;
      pending -= 64;
      // The high `pending` bits of v did not fit (pending < width, so the
      // shift is below 64).
      acc = pending == 0 ? 0 : v >> (width - pending);
    }
  }
  for (; pending > 0; pending = pending > 8 ? pending - 8 : 0) {
    *p++ = static_cast<uint8_t>(acc);
    acc >>= 8;
  }
}

// Packs `blocks` blocks of 64 values at compile-time width W: a block is
// exactly W 64-bit words, and with the width known every shift and word
// index in it is a constant.
template <unsigned W, typename ValueAt>
void pack_blocks(const ValueAt& value, size_t blocks, uint8_t* out) {
  constexpr uint64_t kMask = W == 64 ? ~uint64_t{0} : (uint64_t{1} << W) - 1;
  for (size_t b = 0; b < blocks; ++b) {
    uint64_t words[W] = {};
    const size_t base = b * 64;
#pragma GCC unroll 64
    for (unsigned j = 0; j < 64; ++j) {
      const uint64_t v = static_cast<uint64_t>(value(base + j)) & kMask;
      const unsigned bit = j * W;
      words[bit / 64] |= v << (bit % 64);
      // A value straddling two words; the last value of a block ends
      // exactly at its last word's end, so bit / 64 + 1 < W here.
      if (bit % 64 + W > 64) words[bit / 64 + 1] |= v >> (64 - bit % 64);
    }
    for (unsigned k = 0; k < W; ++k) store_u64(out + (size_t{b} * W + k) * 8, words[k]);
  }
}

template <typename ValueAt, unsigned... W>
constexpr auto make_block_packers(std::integer_sequence<unsigned, W...>) {
  using Packer = void (*)(const ValueAt&, size_t, uint8_t*);
  return std::array<Packer, sizeof...(W)>{&pack_blocks<W + 1, ValueAt>...};
}

// Packs value(0) .. value(count - 1), each cut to its low `width` bits
// (1..64), into `body`, which holds body_bytes(count, width) bytes. Every
// body byte is written (the unused high bits of the last one as zero), so
// the body need not be zeroed first, and nothing past it is touched. Widths
// up to 32 pack whole blocks of 64 values at a compile-time width; the
// values after the last whole block (and wider values) go one by one.
template <typename ValueAt>
inline void pack_with(ValueAt value, size_t count, unsigned width, uint8_t* body) {
  size_t done = 0;
  if (width <= 32) {
    static constexpr auto kPackers =
        make_block_packers<ValueAt>(std::make_integer_sequence<unsigned, 32>{});
    const size_t blocks = count / 64;
    kPackers[width - 1](value, blocks, body);
    done = blocks * 64;
  }
  pack_one_by_one(value, done, count, width, body + done / 8 * width);
}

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

// Calls sink(i, value i) for i = first .. end - 1 one value at a time, in
// order, over a body that the caller has checked holds
// body_bytes(count, width) bytes with end <= count (width 1..64). Each
// value is one unaligned 8-byte load (plus the ninth byte when it straddles
// it) while that load stays inside the body; the last few values go
// through unpack_at, so nothing past body + body_size is read.
template <typename Sink>
inline void unpack_one_by_one(const uint8_t* body, size_t body_size, uint64_t first,
                              uint64_t end, unsigned width, Sink& sink) {
  const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  // Values whose first byte lies 9 or more bytes before the end may read
  // 9 bytes from it.
  const uint64_t fast = body_size < 9 ? 0 : ((body_size - 9) * 8) / width + 1;
  const uint64_t n = fast < end ? fast : end;
  uint64_t i = first;
  uint64_t bit = first * width;
  if (width <= 56) {
    // shift + width <= 63: one load covers the value.
    for (; i < n; ++i, bit += width) {
      sink(i, (load_u64(body + bit / 8) >> (bit % 8)) & mask);
    }
  } else {
    for (; i < n; ++i, bit += width) {
      const uint64_t byte = bit / 8;
      const unsigned shift = static_cast<unsigned>(bit % 8);
      uint64_t v = load_u64(body + byte) >> shift;
      if (shift != 0) v |= static_cast<uint64_t>(body[byte + 8]) << (64 - shift);
      sink(i, v & mask);
    }
  }
  for (; i < end; ++i) sink(i, unpack_at(body, body_size, i, width));
}

// Unpacks `blocks` blocks of 64 values at compile-time width W, the first
// of them value `first` (a multiple of 64) at `words`: a block is exactly
// W 64-bit words, read whole, and with the width known every shift in it is
// a constant.
template <unsigned W, typename Sink>
void unpack_blocks(const uint8_t* words, uint64_t first, size_t blocks, Sink& sink) {
  constexpr uint64_t kMask = W == 64 ? ~uint64_t{0} : (uint64_t{1} << W) - 1;
  for (size_t b = 0; b < blocks; ++b) {
    uint64_t w[W];
    for (unsigned k = 0; k < W; ++k) w[k] = load_u64(words + (b * W + k) * 8);
    const uint64_t base = first + b * 64;
#pragma GCC unroll 64
    for (unsigned j = 0; j < 64; ++j) {
      const unsigned bit = j * W;
      uint64_t v = w[bit / 64] >> (bit % 64);
      // A value straddling two words; the last value of a block ends
      // exactly at its last word's end, so bit / 64 + 1 < W here.
      if (bit % 64 + W > 64) v |= w[bit / 64 + 1] << (64 - bit % 64);
      sink(base + j, v & kMask);
    }
  }
}

template <typename Sink, unsigned... W>
constexpr auto make_block_unpackers(std::integer_sequence<unsigned, W...>) {
  using Unpacker = void (*)(const uint8_t*, uint64_t, size_t, Sink&);
  return std::array<Unpacker, sizeof...(W)>{&unpack_blocks<W + 1, Sink>...};
}

// Calls sink(i, value i) for i = first .. end - 1, in order, over a body
// that the caller has checked holds body_bytes(count, width) bytes with
// end <= count (width 1..64); nothing past body + body_size is read. Widths
// up to 32 unpack the whole blocks of 64 values inside the range at a
// compile-time width (a whole block lies inside the body, as its last
// value does); the values around them (and wider values) go one by one.
template <typename Sink>
inline void unpack_range(const uint8_t* body, size_t body_size, uint64_t first, uint64_t end,
                         unsigned width, Sink sink) {
  if (width > 32 || first >= end) {
    unpack_one_by_one(body, body_size, first, end, width, sink);
    return;
  }
  static constexpr auto kUnpackers =
      make_block_unpackers<Sink>(std::make_integer_sequence<unsigned, 32>{});
  const uint64_t aligned = (first + 63) / 64 * 64;
  const uint64_t head_end = aligned < end ? aligned : end;
  unpack_one_by_one(body, body_size, first, head_end, width, sink);
  const uint64_t blocks = (end - head_end) / 64;
  if (blocks != 0) {
    kUnpackers[width - 1](body + head_end / 64 * width * 8, head_end, blocks, sink);
  }
  unpack_one_by_one(body, body_size, head_end + blocks * 64, end, width, sink);
}

// unpack_range over values 0 .. count - 1.
template <typename Sink>
inline void unpack_with(const uint8_t* body, size_t body_size, uint64_t count, unsigned width,
                        Sink sink) {
  unpack_range(body, body_size, 0, count, width, sink);
}

}  // namespace bitpack_detail
}  // namespace tevra
