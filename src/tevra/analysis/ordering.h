// Value ordering: decides whether a column pays to be stored as a sorted
// dictionary and, if so, produces it: the distinct values in ascending
// order and, per row, the rank of its value among them. Along the way it
// keeps the 1024 smallest distinct value hashes (XXH3-64, seed 0, over the
// value's bytes: item-width bytes as stored, or a string's payload), from
// which come a sketch of the 32 smallest and, for a high-cardinality string
// column left unordered, a distinct-count estimate.
#pragma once

#include <cstdint>
#include <vector>

#include "tevra/core/ambrel/vector.h"
#include "tevra/core/column_statistics.h"
#include "tevra/core/status.h"
#include "tevra/core/traced_alloc.h"

namespace tevra {

constexpr uint32_t kKmvHashes = 1024;        // smallest distinct hashes kept, of which
                                             // the sketch keeps kSketchHashes
constexpr uint32_t kOrderSampleRows = 4096;  // sample size; smaller columns skip it

// The result of order_column, zero when constructed; the caller owns it.
// `values` and `arena` come from traced_malloc and go back through
// traced_free when the record releases them.
struct OrderedColumn {
  // The column was ordered and the fields below describe it.
  bool present = false;
  // Distinct values in rank order: packed at the item width, or
  // `slot_count` StringSlots for a string type.
  TracedPtr<uint8_t> values;
  // Strings: the payloads longer than 12 bytes, in rank order; the slots'
  // bytes 12-15 are offsets into it. Null when there are none.
  TracedPtr<uint8_t> arena;
  uint64_t arena_bytes = 0;
  uint64_t slot_count = 0;  // strings: slots in `values` (the distinct count)
  // Per row: the rank of its value among `values`; 0 for a null row.
  std::vector<uint32_t> ordinals;
  uint32_t distinct_count = 0;  // distinct values referenced by the valid rows
  uint8_t flags = 0;            // flag byte of the ordered vector: 0x0C | (flags & 0x30)
  // Set only for a column left unordered for its cardinality (0 for a
  // fixed-width one); otherwise as the caller left it.
  double ndv_estimate = 0;
  // Up to kSketchHashes smallest distinct value hashes, ascending.
  std::vector<uint64_t> sketch;
};

// Orders `vector` into *out when that pays. Returns Ok with `present` false
// when the column is not ordered: a type without an order, a string vector
// without readable payloads (null header, elided payloads, or slots that do
// not lie within their arrays), no rows, every row null, referenced values all
// distinct over data that is not smaller than the rows, a column the sample
// or the estimate finds too varied, or string payloads whose repacked arena
// would not fit 32-bit offsets.
//
// `logical` is used only for the item width; `name` names the column in
// messages. `sketch` is filled whenever the values were hashed, also when the
// column is left unordered or a later step fails. A failure (Malformed for a
// valid row whose selection code is out of range, UnsupportedType, or
// OutOfMemory) leaves `present` false and `values`, `arena` and `ordinals` as
// they were.
Status order_column(const AmbrelVector& vector, const LogicalType* logical, const char* name,
                    OrderedColumn* out);

}  // namespace tevra
