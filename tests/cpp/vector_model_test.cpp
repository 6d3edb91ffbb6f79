/*
 * Unit tests for the vector model: interning of logical type descriptors, the item width table,
 * the order in which nested VectorOwner levels are torn down, how CxxMorsel counts rows, the
 * fields each ambrel_vector_from_* constructor writes, and the process-wide selection and validity
 * buffers. The buffer tests depend on state shared across calls: capacities grow by doubling, a
 * buffer handed out earlier stays readable after growth, and selection_is_shared_identity
 * recognizes only the newest identity buffer.
 */
#include "tevra/core/ambrel/constructors.h"
#include "tevra/core/ambrel/vector.h"
#include "tevra/core/shared_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Interning keys on every field except the two reserved bytes: b differs only there and maps to
// a's address, while a changed dimension or offset_minutes yields a separate entry.
TEST(LogicalTypeIntern, SameDescriptorSameAddressBytesSixSevenIgnored) {
  LogicalType a{7, 3, -60, 18, 4, {0, 0}, 0};
  LogicalType b = a;
  b.reserved[0] = 9;
  b.reserved[1] = 1;
  const LogicalType* pa = logical_type_intern(a);
  EXPECT_EQ(logical_type_intern(a), pa);
  EXPECT_EQ(logical_type_intern(b), pa);
  EXPECT_EQ(pa->reserved[0], 0);  // the first one's bytes stay interned
  LogicalType c = a;
  c.dimension = 5;
  EXPECT_NE(logical_type_intern(c), pa);
  LogicalType d = a;
  d.offset_minutes = 60;
  EXPECT_NE(logical_type_intern(d), pa);
}

TEST(ItemWidth, Table) {
  LogicalType dim5{};
  dim5.dimension = 5;
  LogicalType huge{};
  // The largest dimension checks that the width is computed in 64 bits: FIXED_102 takes 2 bytes
  // per dimension, so 5 gives 10 and 0xFFFFFFFF gives 0x1FFFFFFFE rather than a wrapped 32-bit
  // value.
  huge.dimension = 0xFFFFFFFFu;
  struct Case {
    uint32_t type;
    const LogicalType* logical;
    uint64_t width;
  };
  // Width 0 is expected for BOOL, the string types, ARRAY, ALL_NULL, FIXED_102 without a
  // descriptor, and the raw codes 0, 108 and 6.
  const Case cases[] = {
      // type       descriptor  width
      {INT8, nullptr, 1},       {INT16, nullptr, 2},       {INT32, nullptr, 4},
      {INT64, nullptr, 8},      {I64_5, nullptr, 8},       {FLOAT32, nullptr, 4},
      {FLOAT64, nullptr, 8},    {I32_30, nullptr, 4},      {I64_40, nullptr, 8},
      {I32_41, nullptr, 4},     {I64_42, nullptr, 8},      {INTERVAL, nullptr, 16},
      {I128_103, nullptr, 16},  {UINT8, nullptr, 1},       {UINT16, nullptr, 2},
      {UINT32, nullptr, 4},     {UINT64, nullptr, 8},      {BOOL, nullptr, 0},
      {STRING_60, nullptr, 0},  {STRING_65, nullptr, 0},   {ARRAY, nullptr, 0},
      {ALL_NULL, nullptr, 0},   {FIXED_102, nullptr, 0},   {FIXED_102, &dim5, 10},
      {FIXED_102, &huge, 0x1FFFFFFFEull}, {0, nullptr, 0}, {108, nullptr, 0},
      {6, nullptr, 0},
  };
  // Streaming c.type names the failing row of the table.
  for (const Case& c : cases) EXPECT_EQ(item_width(c.type, c.logical), c.width) << c.type;
}

// Records the order in which traced buffers are released.
std::vector<uint8_t> g_release_order;

// Allocates one traced byte holding mark and hands it to a TracedPtr, so each level gets its own
// data buffer.
struct Marked {
  static TracedPtr<uint8_t> make(uint8_t mark) {
    auto* p = static_cast<uint8_t*>(traced_malloc(1));
    *p = mark;
    return TracedPtr<uint8_t>(p);
  }
};

TEST(VectorOwner, ReleasesChildrenBeforeOwnBuffersAcrossLevels) {
  // Wrap each buffer so that its destruction is observable: the mark is read
  // just before the owner frees it, via keep_alive's deleter on each level.
  auto owner = std::make_shared<VectorOwner>();
  owner->data_buffer = Marked::make(1);
  owner->child = std::make_unique<VectorOwner>();
  owner->child->data_buffer = Marked::make(2);
  owner->child->child = std::make_unique<VectorOwner>();
  owner->child->child->data_buffer = Marked::make(3);
  g_release_order.clear();
  // A shared_ptr built from nullptr with a deleter still runs that deleter when its last reference
  // goes, so it records a mark without owning any memory.
  auto note = [](uint8_t mark) {
    return std::shared_ptr<void>(nullptr, [mark](void*) { g_release_order.push_back(mark); });
  };
  // keep_alive is released first on each level, so it marks when that
  // level's destruction starts.
  owner->keep_alive = note(1);
  owner->child->keep_alive = note(2);
  owner->child->child->keep_alive = note(3);
  // Dropping the only reference starts the cascade; the order 1, 2, 3 means each level releases
  // its keep_alive before its child is destroyed.
  owner.reset();
  EXPECT_EQ(g_release_order, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(CxxMorsel, RowsComeFromFirstColumnOrRowCount) {
  // With no columns, rows() falls back to row_count.
  CxxMorsel empty;
  empty.row_count = 17;
  EXPECT_EQ(empty.rows(), 17u);
  CxxMorsel m;
  m.row_count = 99;
  OwnedVector col{};
  int64_t values[3] = {1, 2, 3};
  ambrel_vector_from_dense(&col.vector, reinterpret_cast<const uint8_t*>(values), 3, INT64,
                           nullptr);
  // Once a column exists, its length of 3 wins over row_count 99.
  m.columns.push_back(col);
  m.names.push_back("a");
  EXPECT_EQ(m.rows(), 3u);
}

TEST(Constructors, FieldsEachConstructorWrites) {
  int32_t values[4] = {5, 6, 7, 8};
  uint32_t codes[3] = {2, 0, 1};
  uint8_t validity[1] = {0x05};
  const uint8_t* data = reinterpret_cast<const uint8_t*>(values);

  AmbrelVector v;
  // Each constructor returns the vector it filled, and the dense one keeps the caller's data and
  // validity pointers.
  EXPECT_EQ(ambrel_vector_from_dense(&v, data, 4, INT32, validity), &v);
  EXPECT_EQ(v.data, data);
  EXPECT_EQ(v.data_length, 4u);
  EXPECT_EQ(v.length, 4u);
  // A dense vector carries flags 0x03, the value the writer records as SEL_IDENTITY |
  // SEL_PERMUTATION, and an identity selection 0..3.
  EXPECT_EQ(v.flags, 0x03);
  EXPECT_EQ(v.validity, validity);
  EXPECT_EQ(v.type, static_cast<uint32_t>(INT32));
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(v.selection[i], i);

  // A constant vector holds one item (data_length 1) whatever its length, has no selection flags,
  // and keeps a non-null selection even at length 0.
  ambrel_vector_from_constant(&v, data, 0, INT32, nullptr);
  EXPECT_EQ(v.data_length, 1u);
  EXPECT_EQ(v.length, 0u);
  EXPECT_EQ(v.flags, 0);
  EXPECT_NE(v.selection, nullptr);

  ambrel_vector_from_constant(&v, data, 3, INT32, nullptr);
  // Every row of a constant vector selects item 0.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(v.selection[i], 0u);

  // A dictionary vector uses the caller's codes as its selection: data_length is the 4 dictionary
  // items, length the 3 codes.
  ambrel_vector_from_dict(&v, data, 4, codes, 3, INT32, validity);
  EXPECT_EQ(v.selection, codes);
  EXPECT_EQ(v.data_length, 4u);
  EXPECT_EQ(v.length, 3u);
  EXPECT_EQ(v.flags, 0);

  // An empty dense vector keeps the identity flags and still gets a non-null selection.
  ambrel_vector_from_dense(&v, data, 0, INT32, nullptr);
  EXPECT_EQ(v.data_length, 0u);
  EXPECT_EQ(v.length, 0u);
  EXPECT_EQ(v.flags, 0x03);
  EXPECT_NE(v.selection, nullptr);
}

TEST(SharedBuffers, GrowByDoublingAndKeepOldBuffers) {
  const uint32_t* small = ambrel_identity_sel(10);
  const uint32_t* large = ambrel_identity_sel(2000);
  EXPECT_NE(small, large);
  // A request for 10 entries is served by a 1024-entry buffer and 2000 by 2048, the next doubling;
  // the 1024-entry buffer is still read after the growth.
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(small[i], i);
  for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(large[i], i);
  // Only the current identity buffer is told apart without reading it, and
  // only as far as it reaches; a replaced one, a copy or a part of it is not.
  EXPECT_TRUE(tevra::selection_is_shared_identity(large, 2048));
  EXPECT_FALSE(tevra::selection_is_shared_identity(large, 2049));
  EXPECT_FALSE(tevra::selection_is_shared_identity(small, 10));
  EXPECT_FALSE(tevra::selection_is_shared_identity(large + 1, 10));
  const std::vector<uint32_t> copy(large, large + 10);
  EXPECT_FALSE(tevra::selection_is_shared_identity(copy.data(), 10));

  const uint32_t* zeros = ambrel_zero_sel(5000);  // grows from nothing to 8192
  for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(zeros[i], 0u);

  const uint8_t* v1 = ambrel_zero_validity(1);
  const uint8_t* v65 = ambrel_zero_validity(65);
  EXPECT_EQ(v1, v65);  // both within the first 1024-byte buffer
  for (int i = 0; i < 16; ++i) EXPECT_EQ(v65[i], 0);

  // Requests of 0 entries come from the shared zero area.
  EXPECT_EQ(static_cast<const void*>(ambrel_identity_sel(0)),
            static_cast<const void*>(ambrel_zero_validity(0)));
}

TEST(SharedBuffers, RequestsBeyondDoublingFailLikeAllocation) {
  // Both counts exceed 2^31, the largest power of two a uint32_t holds, so no doubling covers
  // them; each is expected to throw std::bad_alloc as a failed allocation would.
  EXPECT_THROW(ambrel_identity_sel(0x80000001u), std::bad_alloc);
  EXPECT_THROW(ambrel_zero_sel(0xFFFFFFFFu), std::bad_alloc);
}

TEST(SharedBuffers, ConcurrentGrowthNeverShowsShortOrUnfilledBuffer) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads step through sizes below 40000 with strides 997 to 1000, so their requests
    // interleave and keep forcing growth while the others read.
    threads.emplace_back([t, &bad] {
      for (uint32_t n = 1; n < 40000; n += 997 + t) {
        const uint32_t* sel = ambrel_identity_sel(n);
        // The last and the middle entries must already hold their own index; a buffer handed out
        // before it was grown or filled would fail here.
        if (sel[n - 1] != n - 1 || sel[n / 2] != n / 2) bad = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
}

}  // namespace
