#include "tevra/core/delta.h"

#include <cstdio>
#include <cstring>

#include "tevra/core/bitpack.h"
#include "tevra/core/decoder_message.h"
#include "tevra/core/endian.h"
#include "tevra/core/status_macros.h"

namespace tevra {
namespace {

constexpr size_t kHeaderBytes = 8;
constexpr unsigned kMaxWidth = 64;

// Difference i (1..count-1) modulo 2^(8 * sizeof(T)), as an unsigned word.
template <typename T>
inline uint64_t difference_at(const uint8_t* values, size_t i) {
  T cur;
  T prev;
  std::memcpy(&cur, values + i * sizeof(T), sizeof(T));
  std::memcpy(&prev, values + (i - 1) * sizeof(T), sizeof(T));
  return static_cast<T>(cur - prev);
}

// The OR of all differences: its top bit is the top bit of the largest, so
// it gives the width without a scratch array of differences.
template <typename T>
uint64_t differences_or(const uint8_t* values, unsigned count) {
  uint64_t any = 0;
  for (size_t i = 1; i < count; ++i) any |= difference_at<T>(values, i);
  return any;
}

// Differences go through a chunk of this many: a multiple of 64, so that
// every chunk but the last is whole blocks and starts on a byte of the body.
constexpr size_t kChunk = 256;

// Packs the count - 1 differences, recomputed from the values a chunk at a
// time.
template <typename T>
void pack_differences(const uint8_t* values, unsigned count, unsigned width, uint8_t* body) {
  T chunk[kChunk];
  const size_t n = count - 1;
  for (size_t done = 0; done < n; done += kChunk) {
    const size_t m = n - done < kChunk ? n - done : kChunk;
    for (size_t k = 0; k < m; ++k) {
      chunk[k] = static_cast<T>(difference_at<T>(values, done + k + 1));
    }
    bitpack_body::pack(chunk, m, width, body + done / 8 * width);
  }
}

// Unpacks the differences a chunk at a time and runs the prefix sum in the
// item width; value 0 is already in place.
template <typename T>
void undo_differences(const uint8_t* body, size_t body_size, uint32_t count, unsigned width,
                      uint8_t* out) {
  T prev;
  std::memcpy(&prev, out, sizeof(T));
  uint8_t* dst = out + sizeof(T);
  T chunk[kChunk];
  const uint64_t n = count - 1;
  for (uint64_t done = 0; done < n; done += kChunk) {
    const uint64_t m = n - done < kChunk ? n - done : kChunk;
    bitpack_body::unpack(body, body_size, done, m, width, chunk);
    for (uint64_t k = 0; k < m; ++k) {
      prev = static_cast<T>(prev + chunk[k]);
      std::memcpy(dst + (done + k) * sizeof(T), &prev, sizeof(T));
    }
  }
}

}  // namespace

bool type_supports_delta(AmbrelType type) {
  switch (type) {
    case INT32:
    case INT64:
    case I64_5:
    case I32_30:
    case I64_40:
    case I32_41:
    case I64_42:
    case UINT32:
    case UINT64:
      return true;
    default:
      return false;
  }
}

bool delta_bitpack_encode(const void* values, unsigned count, size_t item_bytes,
                          std::vector<uint8_t>* out) {
  if (count == 0 || (item_bytes != 4 && item_bytes != 8)) return false;
  const uint8_t* in = static_cast<const uint8_t*>(values);
  const uint64_t any = item_bytes == 4 ? differences_or<uint32_t>(in, count)
                                       : differences_or<uint64_t>(in, count);
  const unsigned width = bits_required(any);
  const uint64_t size =
      kHeaderBytes + item_bytes + bitpack_body::body_bytes(count - 1, width);
  if (size >= item_bytes * count) return false;
  // The packer writes every body byte; the header's zero bytes are written
  // here.
  out->resize(size);
  uint8_t* p = out->data();
  store_u64(p, 0);
  store_u32(p, count);
  store_u8(p + 4, static_cast<uint8_t>(item_bytes));
  store_u8(p + 5, static_cast<uint8_t>(width));
  std::memcpy(p + kHeaderBytes, in, item_bytes);
  if (width > 0) {
    uint8_t* body = p + kHeaderBytes + item_bytes;
    if (item_bytes == 4) {
      pack_differences<uint32_t>(in, count, width, body);
    } else {
      pack_differences<uint64_t>(in, count, width, body);
    }
  }
  return true;
}

namespace {

// The checks of the decoder; on Ok *width_out is the validated width. The
// header is read once: the decoder uses these locals, never a second read of
// bytes that another thread may be changing.
Status check_stream_header(const uint8_t* data, size_t size, unsigned expected_count,
                           size_t item_bytes, unsigned* width_out) {
  char text[kDecoderMessageBytes];
  if (size < kHeaderBytes) return make_malformed("delta section is too short for its header");
  const uint32_t count = load_u32(data);
  if (count != expected_count) {
    std::snprintf(text, sizeof text, "delta section holds %u values but the column declares %u",
                  count, expected_count);
    return make_malformed(text);
  }
  const unsigned stored_item_bytes = load_u8(data + 4);
  if (stored_item_bytes != item_bytes) {
    std::snprintf(text, sizeof text,
                  "delta section declares %u-byte items but the column's type is %zu-byte",
                  stored_item_bytes, item_bytes);
    return make_malformed(text);
  }
  // The encoder only produces 4- and 8-byte items; a header that agrees with
  // a column of another width is refused before anything is written.
  if (item_bytes != 4 && item_bytes != 8) {
    std::snprintf(text, sizeof text,
                  "delta section declares %u-byte items; only 4- and 8-byte items are "
                  "delta-encoded",
                  stored_item_bytes);
    return make_malformed(text);
  }
  const unsigned width = load_u8(data + 5);
  if (width > kMaxWidth) return make_malformed("delta section declares a width above 64 bits");
  *width_out = width;
  if (count == 0) return Status::OK();
  if (size < kHeaderBytes + item_bytes) {
    return make_malformed("delta section is too short to hold its first value");
  }
  if (count == 1 || width == 0) return Status::OK();
  if (size - kHeaderBytes - item_bytes < bitpack_body::body_bytes(count - 1, width)) {
    return make_malformed("bit-packed body is shorter than its declared count and width");
  }
  return Status::OK();
}

}  // namespace

Status delta_bitpack_check_stream(const uint8_t* data, size_t size, unsigned expected_count,
                                  size_t item_bytes, unsigned* width) {
  unsigned checked = 0;
  TEVRA_RETURN_IF_ERROR(check_stream_header(data, size, expected_count, item_bytes, &checked));
  if (width != nullptr) *width = checked;
  return Status::OK();
}

Status delta_bitpack_decode(const uint8_t* data, size_t size, unsigned expected_count,
                            size_t item_bytes, void* out) {
  unsigned width = 0;
  TEVRA_RETURN_IF_ERROR(check_stream_header(data, size, expected_count, item_bytes, &width));
  const uint32_t count = expected_count;  // the stored count, as checked
  if (count == 0) return Status::OK();
  uint8_t* dst = static_cast<uint8_t*>(out);
  std::memcpy(dst, data + kHeaderBytes, item_bytes);
  if (count == 1) return Status::OK();
  if (width == 0) {
    for (uint32_t i = 1; i < count; ++i) {
      std::memcpy(dst + size_t{i} * item_bytes, dst, item_bytes);
    }
    return Status::OK();
  }
  const uint8_t* body = data + kHeaderBytes + item_bytes;
  const size_t body_size = size - kHeaderBytes - item_bytes;
  if (item_bytes == 4) {
    undo_differences<uint32_t>(body, body_size, count, width, dst);
  } else {
    undo_differences<uint64_t>(body, body_size, count, width, dst);
  }
  return Status::OK();
}

void delta_bitpack_decode_u32_range(const uint8_t* data, size_t size, unsigned width,
                                    uint64_t first, uint64_t n, uint32_t* carry, uint32_t* out) {
  if (n == 0) return;
  uint32_t prev = *carry;
  uint64_t i = first;  // the next item to produce
  uint32_t* dst = out;
  if (first == 0) {
    prev = load_u32(data + kHeaderBytes);
    *dst++ = prev;
    i = 1;
  }
  const uint64_t end = first + n;
  if (i < end) {
    if (width == 0) {
      for (; i < end; ++i) *dst++ = prev;
    } else {
      // Item i is item i - 1 plus difference i - 1 of the body.
      const uint64_t m = end - i;
      bitpack_body::unpack(data + kHeaderBytes + 4, size - kHeaderBytes - 4, i - 1, m, width,
                           dst);
      for (uint64_t k = 0; k < m; ++k) {
        prev += dst[k];
        dst[k] = prev;
      }
    }
  }
  *carry = prev;
}

}  // namespace tevra
