#include "tevra/core/bitpack.h"

#include <array>
#include <cstdio>
#include <utility>

#include "tevra/core/decoder_message.h"
#include "tevra/core/endian.h"
#include "tevra/core/status_macros.h"

namespace tevra {
namespace {

constexpr size_t kHeaderBytes = 8;
constexpr unsigned kMaxWidth = 32;

// Shared by both encoders: decide by size, then pack straight from the
// 32-bit input.
bool encode_at_width(const uint32_t* values, unsigned count, unsigned width,
                     std::vector<uint8_t>* out) {
  const uint64_t size = kHeaderBytes + bitpack_body::body_bytes(count, width);
  if (size >= uint64_t{4} * count) return false;  // the plain array is no larger
  // The packer writes every body byte; only the header needs its zeros.
  out->resize(size);
  uint8_t* p = out->data();
  store_u64(p, 0);
  store_u32(p, count);
  store_u8(p + 4, static_cast<uint8_t>(width));
  if (width == 0) return true;
  bitpack_body::pack(values, count, width, p + kHeaderBytes);
  return true;
}

// The checks of the decoder; on Ok *width is the validated width. The header
// is read once: the decoder uses these locals, never a second read of bytes
// that another thread may be changing.
Status check_stream_header(const uint8_t* data, size_t size, unsigned expected_count,
                           unsigned* width_out) {
  if (size < kHeaderBytes) return make_malformed("bit-packed section is too short for its header");
  const uint32_t count = load_u32(data);
  if (count != expected_count) {
    char text[kDecoderMessageBytes];
    std::snprintf(text, sizeof text,
                  "bit-packed section holds %u values but the column declares %u", count,
                  expected_count);
    return make_malformed(text);
  }
  const unsigned width = load_u8(data + 4);
  if (width > kMaxWidth) {
    return make_malformed("bit-packed selection declares a width above 32 bits");
  }
  if (width != 0 && size - kHeaderBytes < bitpack_body::body_bytes(count, width)) {
    return make_malformed("bit-packed body is shorter than its declared count and width");
  }
  *width_out = width;
  return Status::OK();
}

}  // namespace

unsigned bits_required(uint64_t x) {
  return x == 0 ? 0u : 64u - static_cast<unsigned>(__builtin_clzll(x));
}

bool bitpack_encode_codes(const uint32_t* codes, unsigned count, unsigned cardinality,
                          std::vector<uint8_t>* out) {
  const unsigned width = cardinality <= 1 ? 0 : bits_required(cardinality - 1);
  return encode_at_width(codes, count, width, out);
}

bool bitpack_encode_u32(const uint32_t* values, unsigned count, std::vector<uint8_t>* out) {
  if (count == 0) return false;
  uint32_t any = 0;
  for (unsigned i = 0; i < count; ++i) any |= values[i];  // same top bit as the maximum
  return encode_at_width(values, count, bits_required(any), out);
}

Status bitpack_check_stream(const uint8_t* data, size_t size, unsigned expected_count,
                            unsigned* width) {
  unsigned checked = 0;
  TEVRA_RETURN_IF_ERROR(check_stream_header(data, size, expected_count, &checked));
  if (width != nullptr) *width = checked;
  return Status::OK();
}

Status bitpack_decode_codes(const uint8_t* data, size_t size, unsigned expected_count,
                            uint32_t* out) {
  unsigned width = 0;
  TEVRA_RETURN_IF_ERROR(check_stream_header(data, size, expected_count, &width));
  const uint32_t count = expected_count;  // the stored count, as checked
  if (width == 0) {
    for (uint32_t i = 0; i < count; ++i) out[i] = 0;
    return Status::OK();
  }
  const uint8_t* body = data + kHeaderBytes;
  const size_t body_size = size - kHeaderBytes;
  bitpack_body::unpack(body, body_size, 0, count, width, out);
  return Status::OK();
}

void bitpack_decode_range(const uint8_t* data, size_t size, unsigned width, uint64_t first,
                          uint64_t n, uint32_t* out) {
  if (width == 0) {
    for (uint64_t j = 0; j < n; ++j) out[j] = 0;
    return;
  }
  bitpack_body::unpack(data + kHeaderBytes, size - kHeaderBytes, first, n, width, out);
}

namespace bitpack_body {
namespace {

constexpr uint64_t low_bits(unsigned width) {
  return width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

// Packs `blocks` blocks of 64 values at compile-time width W: a block is
// exactly W 64-bit words, and with the width known every shift and word
// index in it is a constant.
template <unsigned W, typename T>
void pack_blocks(const T* values, size_t blocks, uint8_t* out) {
  for (size_t b = 0; b < blocks; ++b) {
    uint64_t words[W] = {};
    const T* block = values + b * 64;
#pragma GCC unroll 64
    for (unsigned j = 0; j < 64; ++j) {
      const uint64_t v = static_cast<uint64_t>(block[j]) & low_bits(W);
      const unsigned bit = j * W;
      words[bit / 64] |= v << (bit % 64);
      // A value straddling two words; the last value of a block ends
      // exactly at its last word's end, so bit / 64 + 1 < W here.
      if (bit % 64 + W > 64) words[bit / 64 + 1] |= v >> (64 - bit % 64);
    }
    for (unsigned k = 0; k < W; ++k) store_u64(out + (b * W + k) * 8, words[k]);
  }
}

// Unpacks `blocks` blocks of 64 values at compile-time width W from `words`,
// each block read whole.
template <unsigned W, typename T>
void unpack_blocks(const uint8_t* words, size_t blocks, T* out) {
  for (size_t b = 0; b < blocks; ++b) {
    uint64_t w[W];
    for (unsigned k = 0; k < W; ++k) w[k] = load_u64(words + (b * W + k) * 8);
    T* block = out + b * 64;
#pragma GCC unroll 64
    for (unsigned j = 0; j < 64; ++j) {
      const unsigned bit = j * W;
      uint64_t v = w[bit / 64] >> (bit % 64);
      if (bit % 64 + W > 64) v |= w[bit / 64 + 1] << (64 - bit % 64);
      block[j] = static_cast<T>(v & low_bits(W));
    }
  }
}

// Block packers and unpackers exist for every width the value type holds,
// indexed by width - 1.
template <typename T>
constexpr unsigned kBlockWidths = 8 * sizeof(T);

template <typename T, unsigned... W>
constexpr auto make_block_packers(std::integer_sequence<unsigned, W...>) {
  using Packer = void (*)(const T*, size_t, uint8_t*);
  return std::array<Packer, sizeof...(W)>{&pack_blocks<W + 1, T>...};
}

template <typename T, unsigned... W>
constexpr auto make_block_unpackers(std::integer_sequence<unsigned, W...>) {
  using Unpacker = void (*)(const uint8_t*, size_t, T*);
  return std::array<Unpacker, sizeof...(W)>{&unpack_blocks<W + 1, T>...};
}

}  // namespace

// The pending bits live in one 64-bit word that goes out whole once it
// fills; then only the high bits of the value that overflowed it stay
// pending. Invariant at the top of the loop: 0 <= pending < 64, and the bits
// of `acc` above `pending` are zero.
template <typename T>
void pack_one_by_one(const T* values, size_t count, unsigned width, uint8_t* body) {
  const uint64_t mask = low_bits(width);
  uint64_t acc = 0;
  unsigned pending = 0;
  uint8_t* p = body;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t v = static_cast<uint64_t>(values[i]) & mask;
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

template <typename T>
void pack(const T* values, size_t count, unsigned width, uint8_t* body) {
  size_t done = 0;
  if (width <= kBlockWidths<T>) {
    static constexpr auto kPackers =
        make_block_packers<T>(std::make_integer_sequence<unsigned, kBlockWidths<T>>{});
    const size_t blocks = count / 64;
    kPackers[width - 1](values, blocks, body);
    done = blocks * 64;
  }
  // A whole block ends on a byte (64 x width bits).
  pack_one_by_one(values + done, count - done, width, body + done / 8 * width);
}

uint64_t value_at(const uint8_t* body, size_t body_size, uint64_t i, unsigned width) {
  const uint64_t bit = i * width;
  const uint64_t byte = bit / 8;
  const unsigned shift = static_cast<unsigned>(bit % 8);
  uint64_t v;
  if (byte + 8 <= body_size) {
    v = load_u64(body + byte) >> shift;
    // shift + width may reach 71 bits: the top bits sit in the ninth byte,
    // which exists because the value ends inside the body.
    if (shift + width > 64) v |= static_cast<uint64_t>(body[byte + 8]) << (64 - shift);
  } else {
    // Near the end of the body: only the bytes the value touches.
    const uint64_t last = (bit + width - 1) / 8;
    unsigned __int128 acc = 0;
    for (uint64_t b = byte; b <= last; ++b) {
      acc |= static_cast<unsigned __int128>(body[b]) << (8 * (b - byte));
    }
    v = static_cast<uint64_t>(acc >> shift);
  }
  return v & low_bits(width);
}

template <typename T>
void unpack(const uint8_t* body, size_t body_size, uint64_t first, uint64_t n, unsigned width,
            T* out) {
  const uint64_t end = first + n;
  uint64_t i = first;
  if (width <= kBlockWidths<T>) {
    static constexpr auto kUnpackers =
        make_block_unpackers<T>(std::make_integer_sequence<unsigned, kBlockWidths<T>>{});
    // Up to the first block boundary value by value, then whole blocks (a
    // whole block lies inside the body, as its last value does).
    const uint64_t aligned = (first + 63) / 64 * 64;
    for (; i < end && i < aligned; ++i) {
      *out++ = static_cast<T>(value_at(body, body_size, i, width));
    }
    const uint64_t blocks = (end - i) / 64;
    kUnpackers[width - 1](body + i / 64 * width * 8, blocks, out);
    out += blocks * 64;
    i += blocks * 64;
  }
  for (; i < end; ++i) *out++ = static_cast<T>(value_at(body, body_size, i, width));
}

template void pack_one_by_one(const uint32_t*, size_t, unsigned, uint8_t*);
template void pack_one_by_one(const uint64_t*, size_t, unsigned, uint8_t*);
template void pack(const uint32_t*, size_t, unsigned, uint8_t*);
template void pack(const uint64_t*, size_t, unsigned, uint8_t*);
template void unpack(const uint8_t*, size_t, uint64_t, uint64_t, unsigned, uint32_t*);
template void unpack(const uint8_t*, size_t, uint64_t, uint64_t, unsigned, uint64_t*);

}  // namespace bitpack_body
}  // namespace tevra
