// Per-column statistics: null count, minimum and maximum ordinal, 128-bit
// sum, and (filled in by the writer) the distinct-value count.
//
// ColumnStatistics is stored in files byte for byte as it is in memory:
//
//    0 u32 flags          STAT_* bits below
//    4 u32 reserved       always 0
//    8 i64 min_ordinal
//   16 i64 max_ordinal
//   24 u64 null_count
//   32 u64 sum_low        sum_high:sum_low is a 128-bit two's-complement sum
//   40 i64 sum_high
//   48 u64 ndv
//
// A field whose flag is clear holds zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ambrel/vector.h"
#include "core/status.h"

namespace tevra {

constexpr uint32_t STAT_MIN = 0x001;         // min_ordinal valid; always with STAT_MAX
constexpr uint32_t STAT_MAX = 0x002;         // max_ordinal valid
constexpr uint32_t STAT_NULL_COUNT = 0x004;  // always set by compute_statistics
constexpr uint32_t STAT_SUM = 0x008;         // set for every summable type, even sum 0
// 0x010 and 0x020 mirror the vector flag bits 0x10 and 0x20 (0x20 only with 0x10).
constexpr uint32_t STAT_NDV = 0x040;         // set by the writer: ndv valid
constexpr uint32_t STAT_NDV_EXACT = 0x080;   // set by the writer: ndv exact (ordered column)
constexpr uint32_t STAT_SKETCH = 0x100;      // set by the writer: a KMV sketch follows on disk

struct ColumnStatistics {
  uint32_t flags;
  uint32_t reserved;
  int64_t min_ordinal;
  int64_t max_ordinal;
  uint64_t null_count;
  uint64_t sum_low;
  int64_t sum_high;
  uint64_t ndv;
};

static_assert(sizeof(ColumnStatistics) == 56);
static_assert(offsetof(ColumnStatistics, flags) == 0);
static_assert(offsetof(ColumnStatistics, reserved) == 4);
static_assert(offsetof(ColumnStatistics, min_ordinal) == 8);
static_assert(offsetof(ColumnStatistics, max_ordinal) == 16);
static_assert(offsetof(ColumnStatistics, null_count) == 24);
static_assert(offsetof(ColumnStatistics, sum_low) == 32);
static_assert(offsetof(ColumnStatistics, sum_high) == 40);
static_assert(offsetof(ColumnStatistics, ndv) == 48);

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

namespace statistics_internal {

// Internal to the library: compute_statistics without sorted values that,
// in its one pass over the rows, also keeps for each chunk of `chunk_rows`
// rows (chunk c: rows [c x chunk_rows, min((c + 1) x chunk_rows, length)))
// the smallest and largest ordinal of its valid rows, in chunk_min[c] and
// chunk_max[c] (INT64_MAX and INT64_MIN for a chunk without a valid row):
// the zone map of the column, read the way ordinal_at reads it. The arrays
// hold ceil(length / chunk_rows) entries. *chunks_complete is false when a
// valid row's value has no ordinal (the chunks then mean nothing, and the
// statistics have no minimum and maximum). For a type with a minimum and
// maximum, chunk_rows > 0.
Status compute_statistics_with_chunks(const AmbrelVector& vector, const char* name,
                                      ColumnStatistics* out, uint32_t chunk_rows,
                                      int64_t* chunk_min, int64_t* chunk_max,
                                      bool* chunks_complete);

}  // namespace statistics_internal

}  // namespace tevra
