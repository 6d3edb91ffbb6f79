#include "tevra/analysis/statistics.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "tevra/analysis/ordinal_access.h"
#include "tevra/analysis/ordinals.h"
#include "tevra/core/ambrel/rows.h"
#include "tevra/core/status_macros.h"

namespace tevra {

namespace {

using ordinal_access::Sum128;
using ordinal_access::with_values;

// Takes into *range the ordinals of the `count` values of `type` at `data`
// (for strings, behind a StringData header); false when one has no ordinal.
bool range_of_values(uint32_t type, const void* data, uint32_t count, OrdinalRange* range) {
  bool complete = true;
  with_values(type, data, [&](const auto& values) {
    for (uint32_t i = 0; i < count && complete; ++i) {
      int64_t o;
      complete = values.ordinal(i, &o);
      if (complete) range->take(o);
    }
  });
  return complete;
}

// What the pass over the rows gathers.
struct RowScan {
  Sum128 sum;
  OrdinalRange range;
  bool ordinal_missing = false;  // a valid row's value has no ordinal: no range at all
  uint32_t chunk_rows = 0;       // > 0: the range of each chunk is kept in `chunks`
  std::vector<OrdinalRange> chunks;
};

// Rows [first, last): checks each valid row's code, adds its value to the
// sum (kSum) and takes its ordinal into `range` (kRange). Returns the row at
// which it stopped: `last`, a row whose code is out of range, or (kRange) a
// row whose value has no ordinal, which sets ordinal_missing (its code was
// checked and its value summed). The flags are template arguments, so the
// loop holds no test that is the same for every row.
template <bool kValidity, bool kSum, bool kRange, typename Values>
uint32_t scan_rows(const AmbrelVector& v, const Values& values, uint32_t first, uint32_t last,
                   RowScan* scan, OrdinalRange* range) {
  const uint32_t* selection = v.selection;
  const uint32_t data_length = v.data_length;
  // Accumulators in locals, so that they stay in registers across the loop.
  Sum128 sum = scan->sum;
  OrdinalRange taken = *range;
  uint32_t row = first;
  for (; row < last; ++row) {
    if constexpr (kValidity) {
      if (!bitmap_bit(v.validity, row)) continue;
    }
    const uint32_t p = selection[row];
    if (p >= data_length) break;
    if constexpr (kSum) values.add(p, &sum);
    if constexpr (kRange) {
      int64_t o;
      if (!values.ordinal(p, &o)) {
        scan->ordinal_missing = true;
        break;
      }
      taken.take(o);
    }
  }
  scan->sum = sum;
  *range = taken;
  return row;
}

// Every row, chunk by chunk when the chunks are kept; once an ordinal is
// missing, the rest of the rows only for the sum and the code checks.
template <bool kValidity, bool kSum, typename Values>
Status scan_all_rows(const AmbrelVector& v, const char* name, const Values& values,
                     bool take_range, RowScan* scan) {
  uint32_t row = 0;
  if (take_range) {
    const uint64_t step = scan->chunk_rows != 0 ? scan->chunk_rows : v.length;
    for (uint64_t first = 0; first < v.length; first += step) {
      const auto last = static_cast<uint32_t>(std::min<uint64_t>(first + step, v.length));
      OrdinalRange chunk;
      row = scan_rows<kValidity, kSum, true>(v, values, row, last, scan, &chunk);
      if (row < last) break;
      if (scan->chunk_rows != 0) scan->chunks.push_back(chunk);
      scan->range.take(chunk);
    }
    if (scan->ordinal_missing) {
      row = scan_rows<kValidity, kSum, false>(v, values, row + 1, v.length, scan, &scan->range);
    }
  } else {
    row = scan_rows<kValidity, kSum, false>(v, values, 0, v.length, scan, &scan->range);
  }
  if (row < v.length) return selection_out_of_range(name, row, v.selection[row], v.data_length);
  return Status::OK();
}

// scan_all_rows with the validity test and the sum compiled in or out.
Status scan_column(const AmbrelVector& v, const char* name, bool has_sum, bool take_range,
                   RowScan* scan) {
  Status st;
  with_values(v.type, v.data, [&](const auto& values) {
    const bool validity = v.validity != nullptr;
    if constexpr (std::decay_t<decltype(values)>::kSummable) {
      if (has_sum) {
        st = validity ? scan_all_rows<true, true>(v, name, values, take_range, scan)
                      : scan_all_rows<false, true>(v, name, values, take_range, scan);
        return;
      }
    }
    st = validity ? scan_all_rows<true, false>(v, name, values, take_range, scan)
                  : scan_all_rows<false, false>(v, name, values, take_range, scan);
  });
  return st;
}

// compute_statistics; with scan->chunk_rows > 0 and no sorted values, the
// scan also keeps the range of every chunk.
Status statistics_of(const AmbrelVector& vector, const char* name, const void* sorted_values,
                     uint32_t sorted_count, RowScan* scan, ColumnStatistics* out) {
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
  const bool from_sorted = has_min_max && sorted_values != nullptr && sorted_count > 0;
  if (from_sorted) {
    scan->ordinal_missing = !range_of_values(type, sorted_values, sorted_count, &scan->range);
  }

  // The scan reads values through the selection, so it checks each valid
  // row's code first; with nothing to read it is skipped.
  const bool take_range = has_min_max && !from_sorted;
  if (vector.length > 0 && (has_sum || take_range)) {
    TEVRA_RETURN_IF_ERROR(
        scan_column(vector, name != nullptr ? name : "", has_sum, take_range, scan));
  }

  if (has_min_max && !scan->range.empty() && !scan->ordinal_missing) {
    stats.min_ordinal = scan->range.min;
    stats.max_ordinal = scan->range.max;
    stats.flags |= STAT_MIN | STAT_MAX;
  }
  if (has_sum) {
    stats.sum_low = scan->sum.low();
    stats.sum_high = static_cast<int64_t>(scan->sum.high());
    stats.flags |= STAT_SUM;
  }
  *out = stats;
  return Status::OK();
}

}  // namespace

Status compute_statistics(const AmbrelVector& vector, const LogicalType* /*logical*/,
                          const char* name, ColumnStatistics* out, const void* sorted_values,
                          uint32_t sorted_count) {
  RowScan scan;
  return statistics_of(vector, name, sorted_values, sorted_count, &scan, out);
}

Status compute_statistics_and_zone_map(const AmbrelVector& vector, const char* name,
                                       uint32_t chunk_rows, ColumnStatistics* out,
                                       std::vector<OrdinalRange>* zone_map) {
  RowScan scan;
  scan.chunk_rows = chunk_rows;
  if (chunk_rows != 0) scan.chunks.reserve((uint64_t{vector.length} + chunk_rows - 1) / chunk_rows);
  TEVRA_RETURN_IF_ERROR(statistics_of(vector, name, nullptr, 0, &scan, out));
  if (scan.ordinal_missing) scan.chunks.clear();
  zone_map->swap(scan.chunks);
  return Status::OK();
}

}  // namespace tevra
