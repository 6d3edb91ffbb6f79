#include "analysis/statistics.h"

#include <bit>
#include <cstring>

#include "analysis/ordinal_access.h"
#include "analysis/ordinals.h"
#include "core/endian.h"
#include "core/status_macros.h"

namespace tevra {

namespace {

using ordinal_access::Sum128;
using ordinal_access::with_values;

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
  int64_t min = INT64_MAX;
  int64_t max = INT64_MIN;

  void take(int64_t o) {
    any = true;
    min = o < min ? o : min;
    max = o > max ? o : max;
  }
};

// Rows [first, last): checks each valid row's code, adds its value to the
// sum (kSum) and takes its ordinal (kExtremes). The flags are fixed per
// loop, so the loop holds no test that is the same for every row. Returns
// the row at which the scan stopped: `last`, a row whose code is out of
// range (*bad_row set), or a row whose ordinal is missing (extremes->missing
// set; its code was in range and its value summed).
template <bool kValidity, bool kSum, bool kExtremes, typename Values>
uint32_t scan_range(const AmbrelVector& v, const Values& values, uint32_t first, uint32_t last,
                    Sum128* sum, Extremes* extremes, uint32_t* bad_row) {
  const uint32_t* selection = v.selection;
  const uint32_t data_length = v.data_length;
  // Accumulators in locals, so that they stay in registers across the loop.
  Sum128 total = *sum;
  int64_t min = extremes->min;
  int64_t max = extremes->max;
  bool any = extremes->any;
  uint32_t row = first;
  for (; row < last; ++row) {
    if constexpr (kValidity) {
      if (((v.validity[row >> 3] >> (row & 7)) & 1) == 0) continue;
    }
    const uint32_t p = selection[row];
    if (p >= data_length) {
      *bad_row = row;
      break;
    }
    if constexpr (kSum) values.add(p, &total);
    if constexpr (kExtremes) {
      int64_t o;
      if (!values.ordinal(p, &o)) {
        extremes->missing = true;
        break;
      }
      min = o < min ? o : min;
      max = o > max ? o : max;
      any = true;
    }
  }
  *sum = total;
  extremes->min = min;
  extremes->max = max;
  extremes->any = any;
  return row;
}

constexpr uint32_t kNoBadRow = UINT32_MAX;

// Rows [first, last) without extremes: the sum and the code checks.
template <bool kValidity, typename Values>
void scan_without_extremes(const AmbrelVector& v, const Values& values, bool sum_rows,
                           uint32_t first, uint32_t last, Sum128* sum, uint32_t* bad_row) {
  Extremes unused;
  if (sum_rows) {
    scan_range<kValidity, true, false>(v, values, first, last, sum, &unused, bad_row);
  } else {
    scan_range<kValidity, false, false>(v, values, first, last, sum, &unused, bad_row);
  }
}

// Per-chunk extremes kept by the scan for a zone map.
struct Chunks {
  uint32_t rows = 0;         // rows per chunk; 0: none kept
  int64_t* min = nullptr;    // one per chunk
  int64_t* max = nullptr;
  bool complete = true;      // false once a valid row's ordinal is missing
};

template <bool kValidity, typename Values>
Status scan_rows_as(const AmbrelVector& v, const char* name, const Values& values, bool want_sum,
                    Sum128* sum, Extremes* extremes, Chunks* chunks) {
  uint32_t bad_row = kNoBadRow;
  const bool sum_rows = Values::kSummable && want_sum;
  if (extremes == nullptr) {
    scan_without_extremes<kValidity>(v, values, sum_rows, 0, v.length, sum, &bad_row);
  } else {
    // Chunk by chunk (one chunk of all rows when none are kept), each with
    // extremes of its own that then join the column's.
    const uint32_t step = chunks->rows != 0 ? chunks->rows : v.length;
    uint32_t row = 0;
    for (uint32_t c = 0; row < v.length && bad_row == kNoBadRow && !extremes->missing; ++c) {
      const uint32_t last = v.length - row < step ? v.length : row + step;
      Extremes e;
      row = sum_rows
                ? scan_range<kValidity, true, true>(v, values, row, last, sum, &e, &bad_row)
                : scan_range<kValidity, false, true>(v, values, row, last, sum, &e, &bad_row);
      if (e.missing) {
        // No extremes at all; the rest of the rows (after the one whose
        // ordinal is missing) for the sum and the code checks.
        extremes->missing = true;
        chunks->complete = false;
        scan_without_extremes<kValidity>(v, values, sum_rows, row + 1, v.length, sum, &bad_row);
        break;
      }
      if (bad_row != kNoBadRow) break;
      if (chunks->rows != 0) {
        chunks->min[c] = e.min;
        chunks->max[c] = e.max;
      }
      if (e.any) {
        extremes->any = true;
        extremes->min = e.min < extremes->min ? e.min : extremes->min;
        extremes->max = e.max > extremes->max ? e.max : extremes->max;
      }
    }
  }
  if (bad_row != kNoBadRow) {
    return bad_selection(name, bad_row, v.selection[bad_row], v.data_length);
  }
  return Status::OK();
}

template <typename Values>
Status scan_rows(const AmbrelVector& v, const char* name, const Values& values, bool want_sum,
                 Sum128* sum, Extremes* extremes, Chunks* chunks) {
  return v.validity != nullptr
             ? scan_rows_as<true>(v, name, values, want_sum, sum, extremes, chunks)
             : scan_rows_as<false>(v, name, values, want_sum, sum, extremes, chunks);
}

Status statistics_with_chunks(const AmbrelVector& vector, const char* name,
                              ColumnStatistics* out, const void* sorted_values,
                              uint32_t sorted_count, Chunks* chunks);

}  // namespace

Status compute_statistics(const AmbrelVector& vector, const LogicalType* /*logical*/,
                          const char* name, ColumnStatistics* out, const void* sorted_values,
                          uint32_t sorted_count) {
  Chunks none;
  return statistics_with_chunks(vector, name, out, sorted_values, sorted_count, &none);
}

Status statistics_internal::compute_statistics_with_chunks(const AmbrelVector& vector,
                                                           const char* name,
                                                           ColumnStatistics* out,
                                                           uint32_t chunk_rows,
                                                           int64_t* chunk_min, int64_t* chunk_max,
                                                           bool* chunks_complete) {
  Chunks chunks;
  chunks.rows = chunk_rows;
  chunks.min = chunk_min;
  chunks.max = chunk_max;
  const uint32_t count =
      static_cast<uint32_t>((uint64_t{vector.length} + chunk_rows - 1) / chunk_rows);
  for (uint32_t c = 0; c < count; ++c) {
    chunk_min[c] = INT64_MAX;
    chunk_max[c] = INT64_MIN;
  }
  RETURN_IF_ERROR(statistics_with_chunks(vector, name, out, nullptr, 0, &chunks));
  *chunks_complete = chunks.complete;
  return Status::OK();
}

namespace {

Status statistics_with_chunks(const AmbrelVector& vector, const char* name,
                              ColumnStatistics* out, const void* sorted_values,
                              uint32_t sorted_count, Chunks* chunks) {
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
  // disagrees with the ordinal order, and so does the slot order of long
  // strings. For the other types this is the first and the last value.
  Extremes extremes;
  bool from_sorted = false;
  if (has_min_max && sorted_values != nullptr && sorted_count > 0) {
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
      st = scan_rows(vector, name, values, has_sum, &sum, scan_extremes, chunks);
    });
    RETURN_IF_ERROR(st);
  }

  if (has_min_max && extremes.any && !extremes.missing) {
    stats.min_ordinal = extremes.min;
    stats.max_ordinal = extremes.max;
    stats.flags |= STAT_MIN | STAT_MAX;
  }
  if (has_sum) {
    stats.sum_low = sum.low();
    stats.sum_high = static_cast<int64_t>(sum.high());
    stats.flags |= STAT_SUM;
  }
  *out = stats;
  return Status::OK();
}

}  // namespace
}  // namespace tevra
