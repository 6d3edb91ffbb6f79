// Internal to the library: typed access to the stored values of a column,
// and the one place where the ordinal mapping (ordinals.h) is computed. The
// type is dispatched once (with_values), so a pass that reads a value per
// row holds no type switch in its loop.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "tevra/analysis/ordinals.h"
#include "tevra/analysis/string_access.h"
#include "tevra/core/ambrel/rows.h"
#include "tevra/core/ambrel/vector.h"

namespace tevra::ordinal_access {

// 128-bit two's-complement accumulator, wrapping modulo 2^128.
struct Sum128 {
  unsigned __int128 value = 0;

  void add_signed(int64_t v) { value += static_cast<unsigned __int128>(static_cast<__int128>(v)); }
  void add_unsigned(uint64_t u) { value += u; }
  uint64_t low() const { return static_cast<uint64_t>(value); }
  uint64_t high() const { return static_cast<uint64_t>(value >> 64); }
};

// The accessors below share one shape: `ordinal(p, &o)` gives the ordinal
// of the value at data position p (false only for a string slot whose
// payload cannot be read); `add(p, &sum)` adds the value to a sum where
// kSummable holds.

// Integers: the ordinal is the value, sign- or zero-extended, except that
// UINT64 flips its top bit; the sum takes the value extended the same way.
template <typename T>
struct IntegerValues {
  static constexpr bool kSummable = true;
  const uint8_t* data;
  T at(uint32_t p) const { return detail::load_value<T>(data, p); }
  void add(uint32_t p, Sum128* s) const {
    if constexpr (std::is_signed_v<T>) {
      s->add_signed(at(p));
    } else {
      s->add_unsigned(at(p));
    }
  }
  bool ordinal(uint32_t p, int64_t* o) const {
    if constexpr (std::is_same_v<T, uint64_t>) {
      *o = static_cast<int64_t>(at(p) ^ (uint64_t{1} << 63));
    } else {
      *o = static_cast<int64_t>(at(p));
    }
    return true;
  }
};

// Fixed-width values with an ordinal and no sum, the ordinal of position p
// being Ordinal(data, p).
template <int64_t (*Ordinal)(const uint8_t*, uint32_t)>
struct OrdinalValues {
  static constexpr bool kSummable = false;
  const uint8_t* data;
  void add(uint32_t, Sum128*) const {}
  bool ordinal(uint32_t p, int64_t* o) const {
    *o = Ordinal(data, p);
    return true;
  }
};

inline int64_t float64_ordinal(const uint8_t* data, uint32_t p) {
  return detail::float64_bits_ordinal(detail::load_value<uint64_t>(data, p));
}
// Widening is exact for numbers and keeps a NaN's sign.
inline int64_t float32_ordinal(const uint8_t* data, uint32_t p) {
  const double d = detail::load_value<float>(data, p);
  return detail::float64_bits_ordinal(std::bit_cast<uint64_t>(d));
}
inline int64_t interval_ordinal(const uint8_t* data, uint32_t p) {
  return detail::interval_key(data + uint64_t{p} * 16);
}
inline int64_t bool_ordinal(const uint8_t* data, uint32_t p) { return bitmap_bit(data, p) ? 1 : 0; }

// String payloads: the header is read once; a slot without a readable
// payload has no ordinal.
struct StringValues {
  static constexpr bool kSummable = false;
  bool readable_header = false;
  StringView view{};
  void add(uint32_t, Sum128*) const {}
  bool ordinal(uint32_t p, int64_t* o) const { return readable_header && view.ordinal(p, o); }
};

// Calls f(values) with the accessor of `type` over `data` (for a string
// type, a StringData header); false, without calling f, for a type without
// an ordinal. These cases are the types with an ordinal.
template <typename F>
bool with_values(uint32_t type, const void* data, F&& f) {
  const auto* d = static_cast<const uint8_t*>(data);
  switch (type) {
    case INT8: f(IntegerValues<int8_t>{d}); return true;
    case INT16: f(IntegerValues<int16_t>{d}); return true;
    case INT32: case I32_30: case I32_41: f(IntegerValues<int32_t>{d}); return true;
    case INT64: case I64_5: case I64_40: case I64_42: f(IntegerValues<int64_t>{d}); return true;
    case UINT8: f(IntegerValues<uint8_t>{d}); return true;
    case UINT16: f(IntegerValues<uint16_t>{d}); return true;
    case UINT32: f(IntegerValues<uint32_t>{d}); return true;
    case UINT64: f(IntegerValues<uint64_t>{d}); return true;
    case FLOAT32: f(OrdinalValues<float32_ordinal>{d}); return true;
    case FLOAT64: f(OrdinalValues<float64_ordinal>{d}); return true;
    case INTERVAL: f(OrdinalValues<interval_ordinal>{d}); return true;
    case BOOL: f(OrdinalValues<bool_ordinal>{d}); return true;
    case STRING_60: case STRING_63: case STRING_64: {
      StringValues values;
      values.readable_header = load_string_view(data, &values.view);
      f(values);
      return true;
    }
    default: return false;
  }
}

}  // namespace tevra::ordinal_access
