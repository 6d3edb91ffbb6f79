// Test helpers for rebuilt vectors: a self-consistency check that reads
// every byte a vector's shape promises (so that a sanitizer catches a
// buffer that is too small), and a row-by-row comparison of two vectors
// through their selections and validity.
#pragma once

#include <string>

#include "tevra/core/ambrel/vector.h"

namespace tevra_test {

// Empty when the vector is self-consistent: every row's code below
// data_length, buffers as large as the shape (data_length values, length
// validity bits, slots and the arena bytes they address, length + 1 ARRAY
// offsets within the element column), recursively into the element column
// held by owner->child. Otherwise the first problem found.
std::string vector_problem(const AmbrelVector& v, const VectorOwner* owner);

// Empty when `actual` holds the same rows as `expected`: the same length,
// validity and, for every valid row, the same value (fixed-width bytes,
// BOOL bits, string payloads, or payload lengths where actual's payloads
// are elided, ARRAY elements row by row). Otherwise the first difference.
std::string row_difference(const AmbrelVector& expected, const VectorOwner* expected_owner,
                           const AmbrelVector& actual, const VectorOwner* actual_owner);

}  // namespace tevra_test
