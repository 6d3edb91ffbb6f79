// The rows of a vector (vector.h). Row r is valid when the vector has no
// validity bitmap or bit r of the bitmap is set; bits are numbered least
// significant first within each byte, the order in which BOOL data holds its
// values too. A valid row's value lies at data position selection[r], which
// the vector model keeps below data_length; the writer and the analysis
// refuse a vector that breaks this with selection_out_of_range.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace tevra {

// Bit i of a bitmap laid out least significant bit first.
inline bool bitmap_bit(const uint8_t* bits, uint64_t i) {
  return ((bits[i >> 3] >> (i & 7)) & 1) != 0;
}

inline bool row_is_valid(const uint8_t* validity, uint32_t row) {
  return validity == nullptr || bitmap_bit(validity, row);
}

// Malformed: row `row` of column `name` reads data position `code`,
// which is not below `data_length`.
inline Status selection_out_of_range(const char* name, uint32_t row, uint32_t code,
                                     uint32_t data_length) {
  return make_write_status(StatusCode::Malformed,
                           "column '%s': selection[%u] == %u is out of range for data_length %u",
                           name, row, code, data_length);
}

}  // namespace tevra
