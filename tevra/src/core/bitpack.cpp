#include "core/bitpack.h"

#include <cstdio>

#include "core/endian.h"

namespace tevra {
namespace {

constexpr size_t kHeaderBytes = 8;
constexpr unsigned kMaxWidth = 32;

// Shared by both encoders: widen into one scratch array, decide, then pack.
bool encode_at_width(const uint32_t* values, unsigned count, unsigned width,
                     std::vector<uint8_t>* out) {
  const uint64_t size = kHeaderBytes + bitpack_detail::body_bytes(count, width);
  if (size >= uint64_t{4} * count) return false;  // the plain array is no larger
  out->assign(size, 0);
  uint8_t* p = out->data();
  store_u32(p, count);
  store_u8(p + 4, static_cast<uint8_t>(width));
  if (width == 0) return true;
  std::vector<uint64_t> wide(values, values + count);
  bitpack_detail::pack(wide.data(), wide.size(), width, p + kHeaderBytes);
  return true;
}

}  // namespace

unsigned bits_required(uint64_t x) {
  return x == 0 ? 0u : 64u - static_cast<unsigned>(__builtin_clzll(x));
}

namespace bitpack_detail {

void pack(const uint64_t* values, size_t count, unsigned width, uint8_t* body) {
  const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  // Invariant: fewer than 8 bits are pending between values, so a pending
  // value plus a new one never exceeds 71 bits.
  unsigned __int128 acc = 0;
  unsigned pending = 0;
  uint8_t* p = body;
  for (size_t i = 0; i < count; ++i) {
    acc |= static_cast<unsigned __int128>(values[i] & mask) << pending;
    pending += width;
    while (pending >= 8) {
      *p++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      pending -= 8;
    }
  }
  if (pending > 0) *p = static_cast<uint8_t>(acc);
}

}  // namespace bitpack_detail

bool bitpack_encode_codes(const uint32_t* codes, unsigned count, unsigned cardinality,
                          std::vector<uint8_t>* out) {
  const unsigned width = cardinality <= 1 ? 0 : bits_required(cardinality - 1);
  return encode_at_width(codes, count, width, out);
}

bool bitpack_encode_u32(const uint32_t* values, unsigned count, std::vector<uint8_t>* out) {
  if (count == 0) return false;
  uint32_t largest = 0;
  for (unsigned i = 0; i < count; ++i) largest |= values[i];  // same top bit as the maximum
  return encode_at_width(values, count, bits_required(largest), out);
}

Status bitpack_check_stream(const uint8_t* data, size_t size, unsigned expected_count) {
  if (size < kHeaderBytes) return make_malformed("bit-packed section is too short for its header");
  const uint32_t count = load_u32(data);
  if (count != expected_count) {
    char text[192];
    std::snprintf(text, sizeof text,
                  "bit-packed section holds %u values but the column declares %u", count,
                  expected_count);
    return make_malformed(text);
  }
  const unsigned width = load_u8(data + 4);
  if (width > kMaxWidth) {
    return make_malformed("bit-packed selection declares a width above 32 bits");
  }
  if (width != 0 && size - kHeaderBytes < bitpack_detail::body_bytes(count, width)) {
    return make_malformed("bit-packed body is shorter than its declared count and width");
  }
  return Status::OK();
}

Status bitpack_decode_codes(const uint8_t* data, size_t size, unsigned expected_count,
                            uint32_t* out) {
  Status checked = bitpack_check_stream(data, size, expected_count);
  if (!checked.ok()) return checked;
  const uint32_t count = load_u32(data);
  const unsigned width = load_u8(data + 4);
  if (width == 0) {
    for (uint32_t i = 0; i < count; ++i) out[i] = 0;
    return Status::OK();
  }
  const uint8_t* body = data + kHeaderBytes;
  const size_t body_size = size - kHeaderBytes;
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = static_cast<uint32_t>(bitpack_detail::unpack_at(body, body_size, i, width));
  }
  return Status::OK();
}

}  // namespace tevra
