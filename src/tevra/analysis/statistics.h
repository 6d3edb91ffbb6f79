// Per-column statistics: null count, minimum and maximum ordinal, 128-bit
// sum, and (filled in by the writer) the distinct-value count, in the
// ColumnStatistics record that the files store (core/column_statistics.h).
#pragma once

#include <cstdint>
#include <vector>

#include "tevra/core/ambrel/vector.h"
#include "tevra/core/column_statistics.h"
#include "tevra/core/status.h"

namespace tevra {

// The smallest and the largest of a set of ordinals; the empty range,
// {INT64_MAX, INT64_MIN}, until one is taken.
struct OrdinalRange {
  int64_t min = INT64_MAX;
  int64_t max = INT64_MIN;

  bool empty() const { return min > max; }
  void take(int64_t o) {
    min = o < min ? o : min;
    max = o > max ? o : max;
  }
  void take(const OrdinalRange& r) {
    min = r.min < min ? r.min : min;
    max = r.max > max ? r.max : max;
  }
};

// Fills *out completely (everything but the NDV fields, which stay zero).
//
// `sorted_values`/`sorted_count`: optionally the column's distinct values
// in ascending order, as order_column produces them: for a fixed-width type
// packed at the type's item width; for a string type a StringData header
// over their slots and arena (null or a count of 0 when there are none).
// When given, the minimum and maximum are taken over the ordinals of all of
// them instead of over the rows (the same values, each looked at once).
//
// The sum covers every valid row (a value selected twice counts twice).
// `logical` is not used; `name` only names the column in the message.
//
// Fails only for a broken vector: a valid row whose selection code is not
// below data_length (Malformed). On failure *out is left as it was.
Status compute_statistics(const AmbrelVector& vector, const LogicalType* logical,
                          const char* name, ColumnStatistics* out,
                          const void* sorted_values, uint32_t sorted_count);

// compute_statistics without sorted values that, in the same pass over the
// rows, also takes the column's zone map: for each chunk of `chunk_rows`
// (> 0) rows, chunk c holding rows [c x chunk_rows, min((c + 1) x
// chunk_rows, length)), the range of the ordinals of its valid rows' values,
// the empty range when none of its rows is valid. *zone_map is left empty
// for a type without a minimum and maximum, and when a valid row's value has
// no ordinal (the statistics then have none either). On failure *out and
// *zone_map are left as they were.
Status compute_statistics_and_zone_map(const AmbrelVector& vector, const char* name,
                                       uint32_t chunk_rows, ColumnStatistics* out,
                                       std::vector<OrdinalRange>* zone_map);

}  // namespace tevra
