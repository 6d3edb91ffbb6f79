/*
 * Delta bit-packing of 4- and 8-byte integer columns. The encoder stores the first value whole,
 * then bit-packs the wrapping differences between neighbouring values at the width of the largest
 * difference. It declines when the result would be no smaller than the plain array. The stream is
 * an 8-byte header (count at 0, item width at 4, bit width at 5, bytes 6 and 7 zero), then the
 * first value, then count - 1 packed differences. delta_bitpack_decode runs
 * delta_bitpack_check_stream itself, then rebuilds the values with a wrapping prefix sum that
 * starts from the first value.
 */
#include "core/delta.h"

#include <cstdio>
#include <cstring>

#include "core/bitpack.h"
#include "core/endian.h"

namespace tevra {
namespace {

constexpr size_t kHeaderBytes = 8;
constexpr unsigned kMaxWidth = 64;

// Differences modulo 2^(8 * sizeof(T)) into `diffs`; returns their OR, whose
// top bit is the top bit of the largest difference.
template <typename T>
uint64_t compute_differences(const uint8_t* values, unsigned count, uint64_t* diffs) {
  uint64_t any = 0;
  T prev;
  std::memcpy(&prev, values, sizeof(T));
  // values[0] is read unconditionally, so count must be at least 1; delta_bitpack_encode refuses
  // count 0 before calling this.
  for (unsigned i = 1; i < count; ++i) {
    T cur;
    std::memcpy(&cur, values + size_t{i} * sizeof(T), sizeof(T));
    // A decrease wraps to a large difference: 10, 13, 12 as uint32 give 3 and 0xFFFFFFFF, so the
    // width becomes 32.
    const T d = static_cast<T>(cur - prev);
    diffs[i - 1] = d;
    any |= d;
    prev = cur;
  }
  return any;
}

// Unpacks the differences and runs the prefix sum in the item width; value 0
// is already in place.
template <typename T>
void undo_differences(const uint8_t* body, size_t body_size, uint32_t count, unsigned width,
                      uint8_t* out) {
  T prev;
  std::memcpy(&prev, out, sizeof(T));
  for (uint32_t i = 1; i < count; ++i) {
    // Difference i - 1 leads from value i - 1 to value i; cutting it to T and adding with
    // wraparound undoes the modular subtraction.
    const uint64_t d = bitpack_detail::unpack_at(body, body_size, i - 1, width);
    prev = static_cast<T>(prev + static_cast<T>(d));
    std::memcpy(out + size_t{i} * sizeof(T), &prev, sizeof(T));
  }
}

}  // namespace

// Only the listed types take delta encoding; every other type falls to default and is refused.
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
  // There are count - 1 differences; for count 1 the vector is empty, any stays 0 and the width is
  // 0.
  std::vector<uint64_t> diffs(count - 1);
  const uint64_t any = item_bytes == 4 ? compute_differences<uint32_t>(in, count, diffs.data())
                                       : compute_differences<uint64_t>(in, count, diffs.data());
  const unsigned width = bits_required(any);
  const uint64_t size =
      kHeaderBytes + item_bytes + bitpack_detail::body_bytes(count - 1, width);
  // Encodes only when strictly smaller than the plain array. Example: 100, 101, 103, 106 as uint32
  // give differences 1, 2, 3 and width 2, so the stream is 8 + 4 + 1 = 13 bytes against 16.
  if (size >= item_bytes * count) return false;
  // assign zero-fills the buffer, which leaves the two spare header bytes at zero.
  out->assign(size, 0);
  uint8_t* p = out->data();
  store_u32(p, count);
  store_u8(p + 4, static_cast<uint8_t>(item_bytes));
  store_u8(p + 5, static_cast<uint8_t>(width));
  std::memcpy(p + kHeaderBytes, in, item_bytes);
  // At width 0 every value equals the first, so there is no body to pack.
  if (width > 0) {
    bitpack_detail::pack(diffs.data(), diffs.size(), width, p + kHeaderBytes + item_bytes);
  }
  return true;
}

Status delta_bitpack_check_stream(const uint8_t* data, size_t size, unsigned expected_count,
                                  size_t item_bytes) {
  char text[192];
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
  if (count == 0) return Status::OK();
  if (size < kHeaderBytes + item_bytes) {
    return make_malformed("delta section is too short to hold its first value");
  }
  // With one value or width 0 there is no body, so there is nothing more to check.
  if (count == 1 || width == 0) return Status::OK();
  // The subtraction cannot wrap, because the check above guaranteed the header and the first value
  // fit.
  if (size - kHeaderBytes - item_bytes < bitpack_detail::body_bytes(count - 1, width)) {
    return make_malformed("bit-packed body is shorter than its declared count and width");
  }
  return Status::OK();
}

Status delta_bitpack_decode(const uint8_t* data, size_t size, unsigned expected_count,
                            size_t item_bytes, void* out) {
  Status checked = delta_bitpack_check_stream(data, size, expected_count, item_bytes);
  if (!checked.ok()) return checked;
  const uint32_t count = load_u32(data);
  const unsigned width = load_u8(data + 5);
  if (count == 0) return Status::OK();
  uint8_t* dst = static_cast<uint8_t*>(out);
  std::memcpy(dst, data + kHeaderBytes, item_bytes);
  if (count == 1) return Status::OK();
  // Every difference is zero, so each value is a copy of the first.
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

}  // namespace tevra
