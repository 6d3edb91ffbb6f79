// The vector model shared with the ambrel package.
//
// Every record here is a binary interface: its fields, their order and their
// widths are fixed, with natural alignment, and checked below with
// static_asserts. These types live in the global namespace.
//
//   AmbrelVector (40 bytes)
//     0 data          const uint8_t*
//     8 selection     const uint32_t*  (never null)
//    16 data_length   uint32           stored values
//    20 length        uint32           rows
//    24 validity      const uint8_t*   LSB-first, set = valid; null = all valid
//    32 type          uint32           AmbrelType
//    36 flags         uint8
//
//   StringData (56 bytes), at the start of a string vector's data
//     0 slots, 8 arena, 16 slot_count, 24 arena_used, 32 arena_capacity,
//    40 validity, 48 reserved (0), 49 payloads_elided, 52 type
//
//   StringSlot (16 bytes)
//     0 length; 4..15 payload when length <= 12 (zero padded), otherwise
//     4 first four payload bytes, 8 word2 (carried, never interpreted),
//    12 arena offset (kElidedTrap when payloads are elided)
//
//   LogicalType (12 bytes), identical in memory and in files
//     0 kind, 1 unit, 2 offset_minutes (int16), 4 precision, 5 scale,
//     6..7 not interpreted, 8 dimension (uint32)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tevra/core/traced_alloc.h"

enum AmbrelType : uint32_t {
  INT8 = 1,
  INT16 = 2,
  INT32 = 3,
  INT64 = 4,
  I64_5 = 5,
  FLOAT32 = 20,
  FLOAT64 = 21,
  I32_30 = 30,
  I64_40 = 40,
  I32_41 = 41,
  I64_42 = 42,
  INTERVAL = 43,
  BOOL = 50,
  STRING_60 = 60,
  STRING_63 = 63,
  STRING_64 = 64,
  STRING_65 = 65,
  ARRAY = 80,
  ALL_NULL = 101,
  FIXED_102 = 102,
  I128_103 = 103,
  UINT8 = 104,
  UINT16 = 105,
  UINT32 = 106,
  UINT64 = 107,
};

// AmbrelVector::flags bits.
constexpr uint8_t SEL_IDENTITY = 0x01;     // row i reads data position i
constexpr uint8_t SEL_PERMUTATION = 0x02;  // every row its own position; data_length == length

struct AmbrelVector {
  const uint8_t* data;
  const uint32_t* selection;
  uint32_t data_length;
  uint32_t length;
  const uint8_t* validity;
  uint32_t type;
  uint8_t flags;
};

constexpr uint32_t kSlotInlineBytes = 12;
constexpr uint32_t kElidedTrap = 0xFFFFFFFFu;

struct StringSlot {
  uint32_t length;
  uint8_t prefix[4];  // payload bytes 0..3 (inline payload continues below)
  uint32_t word2;
  uint32_t offset;

  // The 12 bytes behind the length: the whole payload of a short string.
  const uint8_t* inline_bytes() const { return prefix; }
  uint8_t* inline_bytes() { return prefix; }
};

struct StringData {
  const StringSlot* slots;
  const uint8_t* arena;
  uint64_t slot_count;
  uint64_t arena_used;
  uint64_t arena_capacity;
  const uint8_t* validity;  // set by the readers, read by nothing here
  uint8_t reserved;         // 0, never read
  uint8_t payloads_elided;
  uint32_t type;
};

struct LogicalType {
  uint8_t kind;
  uint8_t unit;
  int16_t offset_minutes;
  uint8_t precision;
  uint8_t scale;
  uint8_t reserved[2];  // not interpreted; written 0
  uint32_t dimension;
};

// Owner of one column's memory. Members are destroyed in reverse order of
// declaration, which is the release order the model requires: keep_alive,
// extra_buffer_2, child, extra_buffer_1, selection_buffer, validity_buffer,
// data_buffer. Every buffer goes back through traced_free.
struct VectorOwner {
  AmbrelVector vector{};
  TracedPtr<uint8_t> data_buffer;
  TracedPtr<uint8_t> validity_buffer;
  TracedPtr<uint8_t> selection_buffer;
  TracedPtr<uint8_t> extra_buffer_1;
  const LogicalType* logical = nullptr;  // interned; not owned
  std::unique_ptr<VectorOwner> child;    // an ARRAY column's element column
  TracedPtr<uint8_t> extra_buffer_2;
  std::shared_ptr<void> keep_alive;
};

struct OwnedVector {
  AmbrelVector vector;
  std::shared_ptr<VectorOwner> owner;
};

struct CxxMorsel {
  std::vector<OwnedVector> columns;
  std::vector<std::string> names;
  uint32_t row_count = 0;  // counts only when there are no columns
  uint8_t extra_flag = 0;

  uint32_t rows() const { return columns.empty() ? row_count : columns[0].vector.length; }
};

// Item widths indexed by type - 1 for codes 1..107; 0 where values are not
// fixed-width (FIXED_102 included: its width comes from the descriptor).
extern const uint8_t kFixedItemWidth[107];

// Bytes per value; 0 where there is no fixed width. FIXED_102 is
// 2 x dimension, computed in 64 bits.
uint64_t item_width(uint32_t type, const LogicalType* logical);

// The one process-wide copy of a descriptor. Bytes 6-7 take no part in the
// match. Returned addresses stay valid until the process ends.
const LogicalType* logical_type_intern(const LogicalType& d);

static_assert(sizeof(AmbrelVector) == 40);
static_assert(offsetof(AmbrelVector, data) == 0);
static_assert(offsetof(AmbrelVector, selection) == 8);
static_assert(offsetof(AmbrelVector, data_length) == 16);
static_assert(offsetof(AmbrelVector, length) == 20);
static_assert(offsetof(AmbrelVector, validity) == 24);
static_assert(offsetof(AmbrelVector, type) == 32);
static_assert(offsetof(AmbrelVector, flags) == 36);
static_assert(sizeof(StringSlot) == 16);
static_assert(offsetof(StringSlot, word2) == 8);
static_assert(offsetof(StringSlot, offset) == 12);
static_assert(sizeof(StringData) == 56);
static_assert(offsetof(StringData, slot_count) == 16);
static_assert(offsetof(StringData, arena_used) == 24);
static_assert(offsetof(StringData, arena_capacity) == 32);
static_assert(offsetof(StringData, validity) == 40);
static_assert(offsetof(StringData, reserved) == 48);
static_assert(offsetof(StringData, payloads_elided) == 49);
static_assert(offsetof(StringData, type) == 52);
static_assert(sizeof(LogicalType) == 12);
static_assert(offsetof(LogicalType, offset_minutes) == 2);
static_assert(offsetof(LogicalType, precision) == 4);
static_assert(offsetof(LogicalType, dimension) == 8);

// The owning records hold library types, so they are not standard-layout;
// their offsets are still fixed by the ABI and checked here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(TracedPtr<uint8_t>) == sizeof(void*));
static_assert(sizeof(VectorOwner) == 112);
static_assert(offsetof(VectorOwner, data_buffer) == 40);
static_assert(offsetof(VectorOwner, validity_buffer) == 48);
static_assert(offsetof(VectorOwner, selection_buffer) == 56);
static_assert(offsetof(VectorOwner, extra_buffer_1) == 64);
static_assert(offsetof(VectorOwner, logical) == 72);
static_assert(offsetof(VectorOwner, child) == 80);
static_assert(offsetof(VectorOwner, extra_buffer_2) == 88);
static_assert(offsetof(VectorOwner, keep_alive) == 96);
static_assert(sizeof(OwnedVector) == 56);
static_assert(offsetof(OwnedVector, owner) == 40);
static_assert(sizeof(CxxMorsel) == 56);
static_assert(offsetof(CxxMorsel, names) == 24);
static_assert(offsetof(CxxMorsel, row_count) == 48);
static_assert(offsetof(CxxMorsel, extra_flag) == 52);
#pragma GCC diagnostic pop
