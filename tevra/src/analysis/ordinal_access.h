// Internal to the library: typed access to the stored values of a column,
// and the one place where the ordinal mapping (ordinals.h) is computed. The
// type is dispatched once (with_values), so a pass that reads a value per
// row holds no type switch in its loop. Each accessor gives the ordinal of
// the value at a data position and, for the integer types, adds the value
// to a 128-bit sum.
#pragma once

#include <bit>
#include <cstdint>

#include "analysis/ordinals.h"
#include "analysis/string_access.h"
#include "core/ambrel/rows.h"
#include "core/ambrel/vector.h"

namespace tevra::ordinal_access {

// 128-bit two's-complement accumulator, wrapping modulo 2^128.
struct Sum128 {
  unsigned __int128 value = 0;

  void add_signed(int64_t v) { value += static_cast<unsigned __int128>(static_cast<__int128>(v)); }
  void add_unsigned(uint64_t u) { value += u; }
  uint64_t low() const { return static_cast<uint64_t>(value); }
  uint64_t high() const { return static_cast<uint64_t>(value >> 64); }
};

// `ordinal` returns false only for a string slot whose payload cannot be
// read; the other accessors always give one.
template <typename T>
struct SignedValues {
  const uint8_t* data;
  static constexpr bool kSummable = true;
  T at(uint32_t p) const { return detail::load_value<T>(data, p); }
  void add(uint32_t p, Sum128* s) const { s->add_signed(at(p)); }
  bool ordinal(uint32_t p, int64_t* o) const {
    *o = at(p);
    return true;
  }
};

template <typename T>
struct UnsignedValues {
  const uint8_t* data;
  static constexpr bool kSummable = true;
  T at(uint32_t p) const { return detail::load_value<T>(data, p); }
  void add(uint32_t p, Sum128* s) const { s->add_unsigned(at(p)); }
  bool ordinal(uint32_t p, int64_t* o) const {
    if constexpr (sizeof(T) == 8) {
      *o = static_cast<int64_t>(at(p) ^ (uint64_t{1} << 63));
    } else {
      *o = static_cast<int64_t>(at(p));
    }
    return true;
  }
};

// Types with an ordinal but no sum.
struct NoSum {
  static constexpr bool kSummable = false;
  void add(uint32_t, Sum128*) const {}
};

struct Float32Values : NoSum {
  const uint8_t* data;
  bool ordinal(uint32_t p, int64_t* o) const {
    // Widening is exact for numbers and keeps a NaN's sign.
    const double d = detail::load_value<float>(data, p);
    *o = detail::float64_bits_ordinal(std::bit_cast<uint64_t>(d));
    return true;
  }
};

struct Float64Values : NoSum {
  const uint8_t* data;
  bool ordinal(uint32_t p, int64_t* o) const {
    *o = detail::float64_bits_ordinal(detail::load_value<uint64_t>(data, p));
    return true;
  }
};

struct IntervalValues : NoSum {
  const uint8_t* data;
  bool ordinal(uint32_t p, int64_t* o) const {
    *o = detail::interval_key(data + uint64_t{p} * 16);
    return true;
  }
};

struct BoolValues : NoSum {
  const uint8_t* data;
  bool ordinal(uint32_t p, int64_t* o) const {
    *o = bitmap_bit(data, p) ? 1 : 0;
    return true;
  }
};

// String payloads: the header is read once; a slot without a readable
// payload has no ordinal.
struct StringValues : NoSum {
  bool readable_header = false;
  StringView view{};
  bool ordinal(uint32_t p, int64_t* o) const { return readable_header && view.ordinal(p, o); }
};

// Calls f(values) with the accessor of `type` over `data` (for a string
// type, a StringData header); false when the type has neither an ordinal
// nor a sum.
template <typename F>
bool with_values(uint32_t type, const void* data, F&& f) {
  const auto* d = static_cast<const uint8_t*>(data);
  switch (type) {
    case INT8: f(SignedValues<int8_t>{d}); return true;
    case INT16: f(SignedValues<int16_t>{d}); return true;
    case INT32: case I32_30: case I32_41: f(SignedValues<int32_t>{d}); return true;
    case INT64: case I64_5: case I64_40: case I64_42: f(SignedValues<int64_t>{d}); return true;
    case UINT8: f(UnsignedValues<uint8_t>{d}); return true;
    case UINT16: f(UnsignedValues<uint16_t>{d}); return true;
    case UINT32: f(UnsignedValues<uint32_t>{d}); return true;
    case UINT64: f(UnsignedValues<uint64_t>{d}); return true;
    case FLOAT32: f(Float32Values{{}, d}); return true;
    case FLOAT64: f(Float64Values{{}, d}); return true;
    case INTERVAL: f(IntervalValues{{}, d}); return true;
    case BOOL: f(BoolValues{{}, d}); return true;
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
