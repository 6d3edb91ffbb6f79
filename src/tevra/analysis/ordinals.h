// Type predicates, three-way comparators and order-preserving ordinals.
//
// An ordinal is a signed 64-bit number for one stored value that never runs
// against the value's order. Minimum and maximum statistics, zone maps and
// cluster-key checks are all kept in ordinals, so the mapping is part of the
// file format:
//
//   INT8/16/32, I32_30, I32_41      the value, sign-extended
//   INT64, I64_5, I64_40, I64_42    the value
//   UINT8/16/32                     the value, zero-extended
//   UINT64                          the value with its top bit flipped
//   FLOAT64                         bits b as int64: b >= 0 ? b : ~b | 1 << 63
//                                   (-0.0 -> -1, +0.0 -> 0; a NaN with the
//                                   sign set below -inf, clear above +inf)
//   FLOAT32                         widened to binary64, then as FLOAT64
//   INTERVAL                        months * kMicrosPerMonth + micros (mod 2^64)
//   BOOL                            the bit
//   STRING_60/63/64                 first min(len, 8) payload bytes big-endian,
//                                   left-aligned, shifted right by one
//
// Every other type has no ordinal. Everything here is pure over the caller's
// buffers.
#pragma once

#include <cstdint>
#include <cstring>

#include "tevra/core/ambrel/vector.h"
#include "tevra/core/endian.h"

namespace tevra {

// 30 days in microseconds: the weight of one month in an INTERVAL's key.
constexpr int64_t kMicrosPerMonth = 2592000000000LL;

bool type_is_orderable(AmbrelType type);
bool type_has_min_max(AmbrelType type);
bool type_has_sum(AmbrelType type);

// The same for a vector's raw `type` field, which is a plain uint32.
inline bool type_is_orderable(uint32_t type) { return type_is_orderable(AmbrelType(type)); }
inline bool type_has_min_max(uint32_t type) { return type_has_min_max(AmbrelType(type)); }
inline bool type_has_sum(uint32_t type) { return type_has_sum(AmbrelType(type)); }

// The ordinal of the value at data position `position` of `data` (for a
// string type, `data` points to its StringData header). Returns false and
// leaves *out alone when the type has no ordinal, or when a string vector has
// no readable payload there: null header, elided payloads, a position beyond
// its slots, or a long payload outside the arena in use. For fixed-width
// types and BOOL the caller guarantees a non-null data pointer and a position
// below data_length.
bool ordinal_at(const void* data, AmbrelType type, uint32_t position, int64_t* out);

// ordinal_at(vector.data, vector.type, position, out); `logical` is not used.
bool column_ordinal_at(const AmbrelVector& vector, const LogicalType* logical,
                       uint32_t position, int64_t* out);

// Three-way comparators over a packed array of fixed-width values: -1 when
// value a sorts first, 1 when value b does, 0 when they cannot be told apart.
namespace detail {
template <typename T>
inline T load_value(const void* values, uint32_t i) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(values) + static_cast<uint64_t>(i) * sizeof(T),
              sizeof(T));
  return v;
}
template <typename T>
inline int three_way(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
// NaN sorts after every number whatever its sign or payload; -0.0 == +0.0.
template <typename T>
inline int three_way_float(T a, T b) {
  const bool a_nan = a != a;
  const bool b_nan = b != b;
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  return three_way(a, b);
}
// The ordinal of a binary64 value from its bits.
inline int64_t float64_bits_ordinal(uint64_t bits) {
  const auto b = static_cast<int64_t>(bits);
  return b >= 0 ? b : static_cast<int64_t>(~bits | (uint64_t{1} << 63));
}
// months * kMicrosPerMonth + micros, wrapping modulo 2^64.
inline int64_t interval_key(const uint8_t* value) {
  const uint64_t months = load_u64(value);
  const uint64_t micros = load_u64(value + 8);
  return static_cast<int64_t>(months * static_cast<uint64_t>(kMicrosPerMonth) + micros);
}
}  // namespace detail

inline int compare_i8(const void* v, uint32_t a, uint32_t b) {
  return detail::three_way(detail::load_value<int8_t>(v, a), detail::load_value<int8_t>(v, b));
}
inline int compare_i16(const void* v, uint32_t a, uint32_t b) {
  return detail::three_way(detail::load_value<int16_t>(v, a), detail::load_value<int16_t>(v, b));
}
inline int compare_i32(const void* v, uint32_t a, uint32_t b) {
  return detail::three_way(detail::load_value<int32_t>(v, a), detail::load_value<int32_t>(v, b));
}
inline int compare_i64(const void* v, uint32_t a, uint32_t b) {
  return detail::three_way(detail::load_value<int64_t>(v, a), detail::load_value<int64_t>(v, b));
}
inline int compare_u8(const void* v, uint32_t a, uint32_t b) {
  return detail::three_way(detail::load_value<uint8_t>(v, a), detail::load_value<uint8_t>(v, b));
}
inline int compare_u16(const void* v, uint32_t a, uint32_t b) {
  return detail::three_way(detail::load_value<uint16_t>(v, a),
                           detail::load_value<uint16_t>(v, b));
}
inline int compare_u32(const void* v, uint32_t a, uint32_t b) {
  return detail::three_way(detail::load_value<uint32_t>(v, a),
                           detail::load_value<uint32_t>(v, b));
}
inline int compare_u64(const void* v, uint32_t a, uint32_t b) {
  return detail::three_way(detail::load_value<uint64_t>(v, a),
                           detail::load_value<uint64_t>(v, b));
}
inline int compare_f32(const void* v, uint32_t a, uint32_t b) {
  return detail::three_way_float(detail::load_value<float>(v, a), detail::load_value<float>(v, b));
}
inline int compare_f64(const void* v, uint32_t a, uint32_t b) {
  return detail::three_way_float(detail::load_value<double>(v, a),
                                 detail::load_value<double>(v, b));
}
// 16-byte {int64 months; int64 micros}, compared by their wrapping key.
inline int compare_interval(const void* v, uint32_t a, uint32_t b) {
  const auto* base = static_cast<const uint8_t*>(v);
  return detail::three_way(detail::interval_key(base + static_cast<uint64_t>(a) * 16),
                           detail::interval_key(base + static_cast<uint64_t>(b) * 16));
}
// 16-byte {uint64 low; int64 high}: high words signed, then low words unsigned.
inline int compare_i128(const void* v, uint32_t a, uint32_t b) {
  const auto* base = static_cast<const uint8_t*>(v);
  const uint8_t* pa = base + static_cast<uint64_t>(a) * 16;
  const uint8_t* pb = base + static_cast<uint64_t>(b) * 16;
  const int c = detail::three_way(load_i64(pa + 8), load_i64(pb + 8));
  return c != 0 ? c : detail::three_way(load_u64(pa), load_u64(pb));
}

// Three-way comparison of two string values by their slots and the vector's
// arena. Each slot first yields a 32-bit key: for a payload of at most 12
// bytes its first min(len, 4) bytes big-endian (missing low bytes zero); for
// a longer one bytes 4-7 of the slot read little-endian, as stored. The
// smaller key sorts first; equal keys fall back to the payload bytes over
// the shorter length, then to the length. The little-endian key of long
// slots fixes the stored order of string dictionaries; do not "fix" it.
int compare_string_slots(const StringSlot& a, const StringSlot& b, const uint8_t* arena);

}  // namespace tevra
