// The statistics record of one column, shared by the analysis that fills it,
// the file format that stores it and the readers that load it. It is stored
// in files byte for byte as it is in memory (little-endian):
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
// A field whose flag is clear holds zero. With STAT_SKETCH, a sketch of at
// most kSketchHashes value hashes follows the record on disk.
#pragma once

#include <cstdint>

namespace tevra {

constexpr uint32_t STAT_MIN = 0x001;         // min_ordinal valid; always with STAT_MAX
constexpr uint32_t STAT_MAX = 0x002;         // max_ordinal valid
constexpr uint32_t STAT_NULL_COUNT = 0x004;  // always set by compute_statistics
constexpr uint32_t STAT_SUM = 0x008;         // set for every summable type, even sum 0
// 0x010 and 0x020 mirror the vector flag bits 0x10 and 0x20 (0x20 only with 0x10).
constexpr uint32_t STAT_NDV = 0x040;         // set by the writer: ndv valid
constexpr uint32_t STAT_NDV_EXACT = 0x080;   // set by the writer: ndv exact (ordered column)
constexpr uint32_t STAT_SKETCH = 0x100;      // set by the writer: a KMV sketch follows on disk

// The most hashes a sketch holds: value ordering keeps this many of the
// smallest distinct value hashes, and every stored sketch records it as its
// capacity.
constexpr uint32_t kSketchHashes = 32;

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

}  // namespace tevra
