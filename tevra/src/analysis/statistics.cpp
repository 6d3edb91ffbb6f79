#include "analysis/statistics.h"

#include <bit>
#include <cstring>

#include "analysis/ordinals.h"
#include "analysis/string_access.h"
#include "core/endian.h"
#include "core/status_macros.h"

namespace tevra {

namespace {

// 128-bit two's-complement accumulator, wrapping modulo 2^128.
struct Sum128 {
  uint64_t low = 0;
  uint64_t high = 0;

  void add_signed(int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v);
    low += u;
    high += (low < u ? 1 : 0) + (v < 0 ? ~uint64_t{0} : 0);
  }
  void add_unsigned(uint64_t u) {
    low += u;
    high += low < u ? 1 : 0;
  }
};

bool row_valid(const uint8_t* validity, uint32_t row) {
  return validity == nullptr || ((validity[row >> 3] >> (row & 7)) & 1) != 0;
}

uint64_t count_nulls(const uint8_t* validity, uint32_t length) {
  if (validity == nullptr) return 0;
  uint64_t set = 0;
  const uint32_t full = length / 64;
  for (uint32_t w = 0; w < full; ++w) set += std::popcount(load_u64(validity + uint64_t{w} * 8));
  for (uint32_t row = full * 64; row < length; ++row) set += row_valid(validity, row) ? 1 : 0;
  return length - set;
}

Status bad_selection(const char* name, uint32_t row, uint32_t code, uint32_t data_length) {
  return make_write_status(StatusCode::Malformed,
                           "column '%s': selection[%u] == %u is out of range for data_length %u",
                           name != nullptr ? name : "", row, code, data_length);
}

struct Extremes {
  bool any = false;
  bool missing = false;  // an ordinal did not exist: no minimum and maximum at all
  int64_t min = 0;
  int64_t max = 0;

  void take(int64_t o) {
    if (!any) {
      any = true;
      min = max = o;
    } else if (o < min) {
      min = o;
    } else if (o > max) {
      max = o;
    }
  }
};

// Value access per storage kind, chosen once per column so that no type
// switch runs inside the row loop. `ordinal` returns false when the value
// has none (only strings without readable payloads).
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
    *o = (data[p >> 3] >> (p & 7)) & 1;
    return true;
  }
};

// String payloads: the header is read once; a slot without a readable
// payload has no ordinal.
struct StringValues : NoSum {
  bool readable_header = false;
  StringView view{};
  bool ordinal(uint32_t p, int64_t* o) const {
    const uint8_t* payload;
    uint32_t len;
    if (!readable_header || !view.payload(p, &payload, &len)) return false;
    *o = string_ordinal(payload, len);
    return true;
  }
};

template <typename Values>
Status scan_rows(const AmbrelVector& v, const char* name, const Values& values, bool want_sum,
                 Sum128* sum, Extremes* extremes) {
  const bool sum_rows = Values::kSummable && want_sum;
  for (uint32_t row = 0; row < v.length; ++row) {
    if (!row_valid(v.validity, row)) continue;
    const uint32_t p = v.selection[row];
    if (p >= v.data_length) return bad_selection(name, row, p, v.data_length);
    if (sum_rows) values.add(p, sum);
    if (extremes != nullptr && !extremes->missing) {
      int64_t o;
      if (values.ordinal(p, &o)) {
        extremes->take(o);
      } else {
        extremes->missing = true;
      }
    }
  }
  return Status::OK();
}

// Calls f(values) with the accessor of `type` over `data`; false when the
// type has neither an ordinal nor a sum.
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

}  // namespace

Status compute_statistics(const AmbrelVector& vector, const LogicalType* /*logical*/,
                          const char* name, ColumnStatistics* out, const void* sorted_values,
                          uint32_t sorted_count) {
  const AmbrelType type = static_cast<AmbrelType>(vector.type);
  ColumnStatistics stats{};
  stats.null_count = type == ALL_NULL ? vector.length : count_nulls(vector.validity, vector.length);
  stats.flags = STAT_NULL_COUNT;
  if ((vector.flags & 0x10) != 0) {
    stats.flags |= 0x10;
    if ((vector.flags & 0x20) != 0) stats.flags |= 0x20;
  }

  const bool has_min_max = type_has_min_max(type);
  const bool has_sum = type_has_sum(type);
  if (!has_min_max && !has_sum) {
    *out = stats;
    return Status::OK();
  }

  // From sorted distinct values, the extremes are taken over all their
  // ordinals, not just the first and last: for floats the sort order (NaN
  // last whatever its sign, -0.0 tied with +0.0 and split by raw bytes)
  // disagrees with the ordinal order. For the other types this is the first
  // and the last value. String dictionaries are slots, not a StringData
  // block, so they never take this path.
  Extremes extremes;
  bool from_sorted = false;
  if (has_min_max && sorted_values != nullptr && sorted_count > 0 && !type_is_string(type)) {
    from_sorted = true;
    with_values(type, sorted_values, [&](const auto& values) {
      for (uint32_t i = 0; i < sorted_count && !extremes.missing; ++i) {
        int64_t o;
        if (values.ordinal(i, &o)) {
          extremes.take(o);
        } else {
          extremes.missing = true;
        }
      }
    });
  }

  // The scan reads values through the selection, so it checks each valid
  // row's code first; with nothing to read it is skipped.
  Sum128 sum;
  Extremes* scan_extremes = has_min_max && !from_sorted ? &extremes : nullptr;
  if (vector.length > 0 && (has_sum || scan_extremes != nullptr)) {
    Status st;
    with_values(type, vector.data, [&](const auto& values) {
      st = scan_rows(vector, name, values, has_sum, &sum, scan_extremes);
    });
    RETURN_IF_ERROR(st);
  }

  if (has_min_max && extremes.any && !extremes.missing) {
    stats.min_ordinal = extremes.min;
    stats.max_ordinal = extremes.max;
    stats.flags |= STAT_MIN | STAT_MAX;
  }
  if (has_sum) {
    stats.sum_low = sum.low;
    stats.sum_high = static_cast<int64_t>(sum.high);
    stats.flags |= STAT_SUM;
  }
  *out = stats;
  return Status::OK();
}

}  // namespace tevra
