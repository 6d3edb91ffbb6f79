// Test helper: one morsel with a column of every kind, for the round trips
// of both layout versions.
#pragma once

#include <cstdint>
#include <string>

#include "tevra/core/ambrel/vector.h"

namespace tevra_test {

// The payload of row `i` in the wide morsel's string columns: short ones
// (inline in their slots) and long ones (in the arena), with repeats so
// that value ordering pays.
std::string wide_text(uint32_t i);

// One morsel of `rows` rows with a column of every kind; each name says what
// its column is. Every seventh row, from row 3 on, is null in the columns
// whose name says "nulls" and in "int64 seq", "dict", "dict rising" and
// "array int32".
//
// Besides values of every shape, some columns are shaped for the stream
// encodings, whose encoders decline values they would not shrink:
// "int32 small", "uint32 small", the elements of "array int32" and the
// selection codes of "dict rising" and "dict strings rising" are small and
// never fall, so that bit-packing and delta bit-packing pay; the selection
// codes of "dict", "dict strings" and "elided" are small but fall, so that
// only bit-packing pays; "int64 seq" rises by one and "float32 repeated"
// and "float64 repeated" repeat one value, so that delta bit-packing of
// 8-byte values and of float bit patterns pays.
//
// Without rows the columns read through codes ("dict", "dict strings",
// "dict rising", "dict strings rising", "elided") are left out, since codes
// are what makes them STORED.
//
// With `i128_and_string64`, two columns of types that no other column has
// follow the rest: "i128" (I128_103, with its descriptor) and "strings 64
// nulls" (STRING_64).
CxxMorsel wide_morsel(uint32_t rows, bool i128_and_string64 = false);

}  // namespace tevra_test
