// The rows of a vector (vector.h). Row r is valid when the vector has no
// validity bitmap or bit r of the bitmap is set (bitmap.h). A valid row's
// value lies at data position selection[r], which the vector model keeps
// below data_length; the writer and the analysis refuse a vector that
// breaks this with selection_out_of_range.
#pragma once

#include <bit>
#include <cstdint>

#include "tevra/core/ambrel/bitmap.h"
#include "tevra/core/endian.h"
#include "tevra/core/status.h"

namespace tevra {

inline bool row_is_valid(const uint8_t* validity, uint32_t row) {
  return validity == nullptr || bitmap_bit(validity, row);
}

// The bulk forms of row_is_valid over rows [0, length), a 64-bit word or a
// byte at a time, for the statistics' null count and the writer's choice to
// store a validity section; bits past the last row are never looked at. Each
// agrees with row_is_valid row by row (tested against it).

// The rows that are not valid: 0 without a bitmap.
inline uint64_t count_nulls(const uint8_t* validity, uint32_t length) {
  if (validity == nullptr) return 0;
  uint64_t set = 0;
  const uint32_t full = length / 64;
  for (uint32_t w = 0; w < full; ++w) set += std::popcount(load_u64(validity + uint64_t{w} * 8));
  for (uint32_t row = full * 64; row < length; ++row) set += bitmap_bit(validity, row) ? 1 : 0;
  return length - set;
}

// True when one of the rows is not valid; `validity` is not null.
inline bool has_null_row(const uint8_t* validity, uint32_t length) {
  const uint32_t full = length / 8;
  for (uint32_t i = 0; i < full; ++i) {
    if (validity[i] != 0xFF) return true;
  }
  const uint32_t rest = length % 8;
  if (rest == 0) return false;
  const auto mask = static_cast<uint8_t>((1u << rest) - 1);
  return (validity[full] & mask) != mask;
}

// The text of that refusal (column name, row, code, data_length). The
// readers build it with make_status, so a long column name is cut at their
// builder's length, not at the writer's.
inline constexpr char kSelectionOutOfRange[] =
    "column '%s': selection[%u] == %u is out of range for data_length %u";

// Malformed: row `row` of column `name` reads data position `code`,
// which is not below `data_length`.
inline Status selection_out_of_range(const char* name, uint32_t row, uint32_t code,
                                     uint32_t data_length) {
  return make_write_status(StatusCode::Malformed, kSelectionOutOfRange, name, row, code,
                           data_length);
}

}  // namespace tevra
