#include "core/bitpack.h"

#include <cstdio>

#include "core/endian.h"
#include "core/status_macros.h"

namespace tevra {
namespace {

constexpr size_t kHeaderBytes = 8;
constexpr unsigned kMaxWidth = 32;

// Shared by both encoders: decide by size, then pack straight from the
// 32-bit input.
bool encode_at_width(const uint32_t* values, unsigned count, unsigned width,
                     std::vector<uint8_t>* out) {
  const uint64_t size = kHeaderBytes + bitpack_detail::body_bytes(count, width);
  if (size >= uint64_t{4} * count) return false;  // the plain array is no larger
  // The packer writes every body byte; only the header needs its zeros.
  out->resize(size);
  uint8_t* p = out->data();
  store_u64(p, 0);
  store_u32(p, count);
  store_u8(p + 4, static_cast<uint8_t>(width));
  if (width == 0) return true;
  bitpack_detail::pack_with([values](size_t i) { return values[i]; }, count, width,
                            p + kHeaderBytes);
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
  uint32_t any = 0;
  for (unsigned i = 0; i < count; ++i) any |= values[i];  // same top bit as the maximum
  return bitpack_encode_u32_known(values, count, any, out);
}

bool bitpack_encode_u32_known(const uint32_t* values, unsigned count, uint32_t any,
                              std::vector<uint8_t>* out) {
  if (count == 0) return false;
  return encode_at_width(values, count, bits_required(any), out);
}

Status bitpack_check_stream(const uint8_t* data, size_t size, unsigned expected_count,
                            unsigned* width) {
  unsigned checked = 0;
  RETURN_IF_ERROR(check_stream_header(data, size, expected_count, &checked));
  if (width != nullptr) *width = checked;
  return Status::OK();
}

Status bitpack_decode_codes(const uint8_t* data, size_t size, unsigned expected_count,
                            uint32_t* out) {
  unsigned width = 0;
  RETURN_IF_ERROR(check_stream_header(data, size, expected_count, &width));
  const uint32_t count = expected_count;  // the stored count, as checked
  if (width == 0) {
    for (uint32_t i = 0; i < count; ++i) out[i] = 0;
    return Status::OK();
  }
  const uint8_t* body = data + kHeaderBytes;
  const size_t body_size = size - kHeaderBytes;
  bitpack_detail::unpack_with(body, body_size, count, width, [out](uint64_t i, uint64_t v) {
    out[i] = static_cast<uint32_t>(v);
  });
  return Status::OK();
}

void bitpack_decode_range(const uint8_t* data, size_t size, unsigned width, uint64_t first,
                          uint64_t n, uint32_t* out) {
  if (width == 0) {
    for (uint64_t j = 0; j < n; ++j) out[j] = 0;
    return;
  }
  bitpack_detail::unpack_range(data + kHeaderBytes, size - kHeaderBytes, first, first + n, width,
                               [out, first](uint64_t i, uint64_t v) {
                                 out[i - first] = static_cast<uint32_t>(v);
                               });
}

}  // namespace tevra
