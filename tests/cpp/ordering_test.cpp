/*
 * Tests the ordering of a column view into a dictionary of distinct values, sorted by the type's
 * comparator and then by bytes, with one ordinal per row, a sketch of the smallest value hashes
 * and, for some unordered columns, a distinct-count estimate. The order helper calls the internal
 * entry with a chosen DedupPath and presets ndv_estimate to -1, so a test can see when the
 * estimate is left alone. Cases cover fixed-width and string columns, selections and validity,
 * floats told apart by their bytes, and views that stay unordered. They also cover the table of
 * when a dictionary is built, agreement of the hash-first and sort-first paths with a brute force,
 * the sketch against the smallest-k hashes, and an arena too large for 32-bit offsets.
 */
#include "tevra/analysis/ordering.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tevra/analysis/ordering_internal.h"
#include "tevra/analysis/ordinals.h"
#include "support/analysis_columns.h"

namespace {

using tevra::OrderedColumn;
using tevra::ordering_internal::DedupPath;
using tevra_test::FixedColumn;
using tevra_test::StringColumn;

// Orders through the internal entry with a null second argument and the column name "col"; a
// non-ok status fails the test, but out is still returned.
OrderedColumn order(const AmbrelVector& v, DedupPath path = DedupPath::kAsSampled) {
  OrderedColumn out;
  out.ndv_estimate = -1;  // "left as the caller set it" is visible
  const tevra::Status st =
      tevra::ordering_internal::order_column_using(v, nullptr, "col", &out, path);
  EXPECT_TRUE(st.ok()) << st.message;
  return out;
}

template <typename T>
std::vector<T> values_of(const OrderedColumn& oc) {
  // Copies distinct_count values of type T out of the dictionary; when the count is 0 the memcpy
  // is skipped, so a null buffer is never read.
  std::vector<T> v(oc.distinct_count);
  if (!v.empty()) std::memcpy(v.data(), oc.values.get(), v.size() * sizeof(T));
  return v;
}

template <typename T>
uint64_t hash_of(T value) {
  // XXH3-64 over the value's in-memory bytes, which is what the sketch expectations compare
  // against for fixed-width columns.
  return XXH3_64bits(&value, sizeof value);
}

TEST(OrderColumn, SmallIntegerColumns) {
  {  // 5, 3, 5: ordered into 3, 5
    FixedColumn c;
    FixedColumn::fill<int32_t>(&c, INT32, {5, 3, 5});
    const OrderedColumn oc = order(c.view());
    ASSERT_TRUE(oc.present);
    EXPECT_EQ(values_of<int32_t>(oc), (std::vector<int32_t>{3, 5}));
    // The ranks are 3 → 0 and 5 → 1, so the rows 5, 3, 5 get the ordinals 1, 0, 1.
    EXPECT_EQ(oc.ordinals, (std::vector<uint32_t>{1, 0, 1}));
    EXPECT_EQ(oc.distinct_count, 2u);
    EXPECT_EQ(oc.flags, 0x0C);
    EXPECT_EQ(oc.ndv_estimate, -1);
    const uint64_t h3 = hash_of<int32_t>(3), h5 = hash_of<int32_t>(5);
    // The sketch holds the distinct values' hashes in ascending order.
    EXPECT_EQ(oc.sketch, (std::vector<uint64_t>{std::min(h3, h5), std::max(h3, h5)}));
  }
  {  // 7, 8, 9 dense: all distinct, data not smaller than rows: left alone
    FixedColumn c;
    FixedColumn::fill<int32_t>(&c, INT32, {7, 8, 9});
    const OrderedColumn oc = order(c.view());
    // Although no dictionary is built, the sketch still receives all three hashes.
    EXPECT_FALSE(oc.present);
    EXPECT_EQ(oc.sketch.size(), 3u);
    EXPECT_TRUE(std::is_sorted(oc.sketch.begin(), oc.sketch.end()));
    EXPECT_EQ(oc.ndv_estimate, -1);
    EXPECT_EQ(oc.values, nullptr);
  }
  {  // 9, 8, 7 read through 0, 1, 2, 2, 1; vector flags 0x01 | 0x02 | 0x10
    FixedColumn c;
    FixedColumn::fill<int32_t>(&c, INT32, {9, 8, 7});
    c.selection = {0, 1, 2, 2, 1};
    c.flags = 0x13;
    const OrderedColumn oc = order(c.view());
    ASSERT_TRUE(oc.present);
    EXPECT_EQ(values_of<int32_t>(oc), (std::vector<int32_t>{7, 8, 9}));
    // Sorted as 7, 8, 9, the positions 0, 1, 2 hold the ranks 2, 1, 0, so the selection 0, 1, 2,
    // 2, 1 maps to 2, 1, 0, 0, 1.
    EXPECT_EQ(oc.ordinals, (std::vector<uint32_t>{2, 1, 0, 0, 1}));
    // The input flags 0x13 come out as 0x1C, where the plain dense column above gave 0x0C.
    EXPECT_EQ(oc.flags, 0x1C);
  }
  {  // null rows get ordinal 0; their values take no part
    FixedColumn c;
    FixedColumn::fill<int64_t>(&c, INT64, {40, -1, 30, 40});
    c.selection = {0, 1, 2, 3, 1};
    // Rows 1 and 4 are null and are the only rows that select position 1 (value -1), so -1 never
    // reaches the dictionary or the sketch.
    c.validity = tevra_test::validity_bits({true, false, true, true, false});
    const OrderedColumn oc = order(c.view());
    ASSERT_TRUE(oc.present);
    EXPECT_EQ(values_of<int64_t>(oc), (std::vector<int64_t>{30, 40}));
    EXPECT_EQ(oc.ordinals, (std::vector<uint32_t>{1, 0, 0, 1, 0}));
    EXPECT_EQ(oc.sketch.size(), 2u);
  }
}

TEST(OrderColumn, FloatsAreDistinctByTheirBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // This is a quiet NaN with its lowest mantissa bit set: the same kind of value, with a different
  // bit pattern.
  const double other_nan = std::bit_cast<double>(std::bit_cast<uint64_t>(nan) | 1);
  FixedColumn c;
  // 0.0 and -0.0 compare equal as doubles but differ in bytes, so they become two dictionary
  // entries.
  FixedColumn::fill<double>(&c, FLOAT64, {0.0, -0.0, 0.0});
  OrderedColumn oc = order(c.view());
  ASSERT_TRUE(oc.present);
  ASSERT_EQ(oc.distinct_count, 2u);
  EXPECT_EQ(std::bit_cast<uint64_t>(values_of<double>(oc)[0]), 0u);  // +0.0: smaller bytes
  EXPECT_TRUE(std::signbit(values_of<double>(oc)[1]));
  EXPECT_EQ(oc.ordinals, (std::vector<uint32_t>{0, 1, 0}));

  FixedColumn n;
  // There are six values and five distinct byte patterns: -1.0, 2.0 (which repeats) and three NaN
  // patterns.
  FixedColumn::fill<double>(&n, FLOAT64, {other_nan, 2.0, nan, -nan, 2.0, -1.0});
  oc = order(n.view());
  ASSERT_TRUE(oc.present);
  const std::vector<double> v = values_of<double>(oc);
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0], -1.0);
  EXPECT_EQ(v[1], 2.0);
  // The NaNs last, among themselves by their bytes (first byte first).
  std::vector<uint64_t> nan_bits = {std::bit_cast<uint64_t>(nan),
                                    std::bit_cast<uint64_t>(other_nan),
                                    std::bit_cast<uint64_t>(-nan)};
  // memcmp over the eight bytes mirrors the byte tie-break the dictionary applies among the NaNs.
  std::sort(nan_bits.begin(), nan_bits.end(), [](uint64_t a, uint64_t b) {
    return std::memcmp(&a, &b, 8) < 0;
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::bit_cast<uint64_t>(v[2 + i]), nan_bits[i]) << i;
}

TEST(OrderColumn, StringsRepackTheArenaInRankOrder) {
  StringColumn c;
  const std::string b13(13, 'b');
  const std::string a20(20, 'a');
  c.add(b13, 0x11111111);
  c.add("short");
  c.add(a20, 0xDEADBEEF);
  c.add(b13, 0x11111111);
  // Slots 0 and 3 hold the same string, so the six rows select only three distinct values.
  c.selection = {0, 1, 2, 3, 3, 1};
  const OrderedColumn oc = order(c.view());
  ASSERT_TRUE(oc.present);
  EXPECT_EQ(oc.distinct_count, 3u);
  EXPECT_EQ(oc.slot_count, 3u);
  // Only payloads longer than 12 bytes live in the arena: 20 + 13 = 33 bytes, repacked in rank
  // order, so a20 sits at offset 0 and b13 at offset 20.
  ASSERT_EQ(oc.arena_bytes, 33u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(oc.arena.get()), 33), a20 + b13);
  StringSlot slots[3];
  std::memcpy(slots, oc.values.get(), sizeof slots);
  // Long keys are bytes 4-7 little-endian: "aaaa" < "bbbb" < "shor".
  EXPECT_EQ(slots[0].length, 20u);
  EXPECT_EQ(slots[0].word2, 0xDEADBEEFu);
  EXPECT_EQ(slots[0].offset, 0u);
  EXPECT_EQ(slots[1].length, 13u);
  EXPECT_EQ(slots[1].word2, 0x11111111u);
  EXPECT_EQ(slots[1].offset, 20u);
  // "short" fits inline and has no payload to move, so its slot comes back byte for byte.
  EXPECT_EQ(std::memcmp(&slots[2], &c.slots[1], sizeof(StringSlot)), 0);
  // With the ranks a20 → 0, b13 → 1 and "short" → 2, the selection 0, 1, 2, 3, 3, 1 becomes 1, 2,
  // 0, 1, 1, 2.
  EXPECT_EQ(oc.ordinals, (std::vector<uint32_t>{1, 2, 0, 1, 1, 2}));
}

TEST(OrderColumn, ColumnsThatAreNeverOrdered) {
  std::vector<std::unique_ptr<FixedColumn>> fixed;
  for (uint32_t type : std::vector<uint32_t>{BOOL, FIXED_102, ARRAY, ALL_NULL}) {
    auto c = std::make_unique<FixedColumn>();
    FixedColumn::fill<uint32_t>(c.get(), type, {1, 1, 1, 1});
    fixed.push_back(std::move(c));
  }
  auto all_null = std::make_unique<FixedColumn>();
  FixedColumn::fill<int32_t>(all_null.get(), INT32, {1, 1, 2});
  // A single validity byte of zero marks all three rows null.
  all_null->validity = {0};
  fixed.push_back(std::move(all_null));
  auto no_rows = std::make_unique<FixedColumn>();
  FixedColumn::fill<int32_t>(no_rows.get(), INT32, {1, 1});
  // An empty selection gives a column of zero rows.
  no_rows->selection.clear();
  fixed.push_back(std::move(no_rows));
  for (const auto& c : fixed) {
    const OrderedColumn oc = order(c->view());
    // The type is printed so that a failure names which of these columns was ordered.
    EXPECT_FALSE(oc.present) << c->type;
    EXPECT_TRUE(oc.sketch.empty()) << c->type;
    EXPECT_TRUE(oc.ordinals.empty()) << c->type;
  }

  StringColumn unordered({"a", "a", "b"}, STRING_65);
  StringColumn elided({"a", "a", "a payload of twenty b"});
  AmbrelVector elided_view = elided.view();
  elided.header.payloads_elided = 1;
  StringColumn outside({"a payload of twenty b", "a payload of twenty b"});
  outside.slots[1].offset = 30;  // 21 bytes from 30 run past the 42 in use
  StringColumn short_slots({"a", "a"});
  AmbrelVector short_view = short_slots.view();
  short_slots.header.slot_count = 1;  // fewer slots than data positions
  AmbrelVector null_data = unordered.view();
  // The type is switched to STRING_60 with a null data pointer.
  null_data.type = STRING_60;
  null_data.data = nullptr;
  const AmbrelVector views[] = {unordered.view(), elided_view, outside.view(), short_view,
                                null_data};
  for (const AmbrelVector& v : views) {
    // Each view comes back with an ok status (order would otherwise fail the test) but with no
    // dictionary and no sketch.
    const OrderedColumn oc = order(v);
    EXPECT_FALSE(oc.present);
    EXPECT_TRUE(oc.sketch.empty());
  }
}

TEST(OrderColumn, SelectionCodesOfValidRowsAreChecked) {
  FixedColumn c;
  FixedColumn::fill<int32_t>(&c, INT32, {1, 2});
  c.selection = {1, 5, 0, 2};
  c.validity = tevra_test::validity_bits({true, false, true, true});
  OrderedColumn out;
  out.ordinals = {77};
  // This goes through the public order_column, which reports the first valid row whose code
  // reaches data_length.
  tevra::Status st = tevra::order_column(c.view(), nullptr, "col", &out);
  EXPECT_EQ(st.code, tevra::StatusCode::Malformed);
  EXPECT_EQ(st.message, "column 'col': selection[3] == 2 is out of range for data_length 2");
  EXPECT_FALSE(out.present);
  // On refusal, out keeps what the caller put there: present stays false and the preset ordinal 77
  // is untouched.
  EXPECT_EQ(out.ordinals, std::vector<uint32_t>{77});
  // The null row's code (5) alone is ignored.
  c.validity = tevra_test::validity_bits({true, false, true, false});
  const OrderedColumn oc = order(c.view());
  ASSERT_TRUE(oc.present);
  // Row 0 selects value 2 (rank 1), row 2 selects value 1 (rank 0), and the null rows 1 and 3 get
  // 0.
  EXPECT_EQ(oc.ordinals, (std::vector<uint32_t>{1, 0, 0, 0}));
}

// ---------------------------------------------------------------- decisions

enum class Kind { kInt64, kString };

struct DecisionCase {
  const char* label;
  Kind kind;
  uint32_t rows;
  uint32_t data_length;  // dense (selection = identity) when equal to rows
  uint32_t distinct;     // value of data position p: p % distinct
  uint32_t valid_rows;   // the first valid_rows rows are valid
  // Whether a dictionary is expected.
  bool present;
  double estimate;       // -1: left as the caller set it
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, FollowsTheTable) {
  const DecisionCase& t = GetParam();
  std::vector<uint32_t> selection(t.rows);
  // With data_length equal to rows this is the identity; with 5000 rows over 4999 positions, row
  // 4999 reuses position 0.
  for (uint32_t r = 0; r < t.rows; ++r) selection[r] = r % t.data_length;
  std::vector<bool> valid(t.rows);
  for (uint32_t r = 0; r < t.rows; ++r) valid[r] = r < t.valid_rows;
  OrderedColumn oc;
  if (t.kind == Kind::kInt64) {
    FixedColumn c;
    std::vector<int64_t> data(t.data_length);
    // Values are spread by a large multiplier, and position 0's value is -7, so they are not small
    // consecutive integers.
    for (uint32_t p = 0; p < t.data_length; ++p) data[p] = int64_t{p % t.distinct} * 1000003 - 7;
    FixedColumn::fill<int64_t>(&c, INT64, data);
    c.selection = selection;
    // A validity bitmap is attached only when some row is null.
    if (t.valid_rows < t.rows) c.validity = tevra_test::validity_bits(valid);
    oc = order(c.view());
  } else {
    StringColumn c;
    for (uint32_t p = 0; p < t.data_length; ++p) c.add("value-" + std::to_string(p % t.distinct));
    c.selection = selection;
    if (t.valid_rows < t.rows) c.validity = tevra_test::validity_bits(valid);
    oc = order(c.view());
  }
  EXPECT_EQ(oc.present, t.present);
  // In the table, 2048 distinct of 4096 rows is ordered and 2049 is not, and 1000 strings over
  // 2001 valid rows are ordered but over 1500 are not. The 4095-row columns keep -1, unordered
  // 4096-plus integer columns report 0, and the unordered strings report 1000.
  EXPECT_EQ(oc.ndv_estimate, t.estimate);
  if (oc.present) {
    // The first valid_rows rows select positions 0 to valid_rows - 1, which hold min(distinct,
    // valid_rows) values.
    EXPECT_EQ(oc.distinct_count, std::min(t.distinct, t.valid_rows));
  }
}

// Large dense string estimates come from the 1024th smallest hash and are
// checked against a brute force in KmvSketch below; here k < 1024 is exact.
INSTANTIATE_TEST_SUITE_P(
    OrderColumn, Decision,
    ::testing::Values(
        // label, kind, rows, data_length, distinct, valid rows, present, estimate
        DecisionCase{"few_rows_all_distinct", Kind::kInt64, 4095, 4095, 4095, 4095, false, -1},
        DecisionCase{"few_rows_repeating", Kind::kInt64, 4095, 4095, 10, 4095, true, -1},
        DecisionCase{"data_smaller_than_rows", Kind::kInt64, 5000, 4999, 4999, 5000, true, -1},
        DecisionCase{"sample_exactly_half_distinct", Kind::kInt64, 4096, 4096, 2048, 4096, true,
                     -1},
        DecisionCase{"sample_over_half_distinct", Kind::kInt64, 4096, 4096, 2049, 4096, false, 0},
        DecisionCase{"dense_5000_distinct", Kind::kInt64, 5000, 5000, 5000, 5000, false, 0},
        DecisionCase{"dense_8192_ten_values", Kind::kInt64, 8192, 8192, 10, 8192, true, -1},
        DecisionCase{"strings_few_values", Kind::kString, 4096, 4096, 10, 4096, true, -1},
        DecisionCase{"strings_1000_values", Kind::kString, 4096, 4096, 1000, 4096, true, -1},
        DecisionCase{"strings_1000_values_1500_valid", Kind::kString, 4096, 4096, 1000, 1500,
                     false, 1000},
        DecisionCase{"strings_1000_values_2001_valid", Kind::kString, 4096, 4096, 1000, 2001,
                     true, -1},
        DecisionCase{"strings_data_smaller", Kind::kString, 5000, 4999, 4999, 5000, true, -1}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return info.param.label; });

// ---------------------------------------------------------------- both ways

void expect_same(const OrderedColumn& a, const OrderedColumn& b, uint64_t value_bytes) {
  ASSERT_EQ(a.present, b.present);
  ASSERT_TRUE(a.present);
  ASSERT_EQ(a.distinct_count, b.distinct_count);
  // value_bytes comes from the caller because the dictionary's width depends on the type: distinct
  // × sizeof(T) for fixed columns, slot_count × sizeof(StringSlot) for strings.
  EXPECT_EQ(std::memcmp(a.values.get(), b.values.get(), value_bytes), 0);
  ASSERT_EQ(a.arena_bytes, b.arena_bytes);
  // Fixed-width columns have no arena, so their possibly null buffers are not passed to memcmp.
  if (a.arena_bytes > 0) {
    EXPECT_EQ(std::memcmp(a.arena.get(), b.arena.get(), a.arena_bytes), 0);
  }
  EXPECT_EQ(a.slot_count, b.slot_count);
  EXPECT_EQ(a.ordinals, b.ordinals);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.sketch, b.sketch);
}

// A random column of `rows` rows over `data_length` values drawn by `draw`,
// every fifth row null on average; ordered both ways, and checked against a
// brute force: distinct byte patterns among the valid rows' values, sorted by
// the comparator and then by bytes.
template <typename T, typename Draw>
void check_both_ways(uint32_t type, int (*compare)(const void*, uint32_t, uint32_t), Draw draw,
                     uint32_t seed) {
  // A fixed seed keeps each run's column, and so any failure, reproducible.
  std::mt19937 rng(seed);
  const uint32_t rows = 3000;
  const uint32_t data_length = 2000;
  std::vector<T> data(data_length);
  for (T& v : data) v = draw(rng);
  FixedColumn c;
  FixedColumn::fill<T>(&c, type, data);
  // 3000 rows over 2000 positions make the data shorter than the rows, which the decision table
  // shows always gets a dictionary, hence the ASSERT on present below.
  c.selection.resize(rows);
  std::vector<bool> valid(rows);
  for (uint32_t r = 0; r < rows; ++r) {
    c.selection[r] = rng() % data_length;
    valid[r] = rng() % 5 != 0;
  }
  c.validity = tevra_test::validity_bits(valid);
  c.flags = 0x31;

  const OrderedColumn hashed = order(c.view(), DedupPath::kHashFirst);
  const OrderedColumn sorted = order(c.view(), DedupPath::kSortFirst);
  ASSERT_TRUE(hashed.present);
  expect_same(hashed, sorted, uint64_t{hashed.distinct_count} * sizeof(T));
  // Input flags 0x31 come out as 0x3C on this path.
  EXPECT_EQ(hashed.flags, 0x3C);

  // Brute force.
  std::vector<T> distinct;
  for (uint32_t r = 0; r < rows; ++r) {
    if (valid[r]) distinct.push_back(data[c.selection[r]]);
  }
  auto less = [&](const T& a, const T& b) {
    // The comparator takes a buffer and two indices, so both values are placed side by side and
    // compared as elements 0 and 1.
    const T pair[2] = {a, b};
    const int cmp = compare(pair, 0, 1);
    if (cmp != 0) return cmp < 0;
    return std::memcmp(&a, &b, sizeof(T)) < 0;
  };
  // Equality is by bytes, so values the comparator calls equal but whose bytes differ (0.0 and
  // -0.0, or the two interval spellings) stay separate, as the dictionary keeps them.
  auto same = [](const T& a, const T& b) { return std::memcmp(&a, &b, sizeof(T)) == 0; };
  std::sort(distinct.begin(), distinct.end(), less);
  // less breaks ties by bytes, so identical patterns end up adjacent and unique can merge them.
  distinct.erase(std::unique(distinct.begin(), distinct.end(), same), distinct.end());
  ASSERT_EQ(hashed.distinct_count, distinct.size());
  EXPECT_EQ(std::memcmp(hashed.values.get(), distinct.data(), distinct.size() * sizeof(T)), 0);
  for (uint32_t r = 0; r < rows; ++r) {
    // lower_bound with the same ordering yields the value's rank; null rows expect 0 whatever they
    // select.
    const auto at = std::lower_bound(distinct.begin(), distinct.end(), data[c.selection[r]], less);
    const uint32_t expected = valid[r] ? static_cast<uint32_t>(at - distinct.begin()) : 0;
    ASSERT_EQ(hashed.ordinals[r], expected) << r;
  }
}

TEST(OrderColumn, BothDeduplicationWaysAgreeOnRandomColumns) {
  check_both_ways<int32_t>(
      INT32, tevra::compare_i32,
      [](std::mt19937& g) { return static_cast<int32_t>(g() % 300) - 150; }, 1);
  check_both_ways<uint64_t>(UINT64, tevra::compare_u64,
                            [](std::mt19937& g) { return (uint64_t{g()} << 32) | (g() % 4); }, 2);
  // Half the draws come from a pool of zeros, NaN patterns and infinity, and half are quarter
  // steps from 0 to 24.75.
  check_both_ways<double>(
      FLOAT64, tevra::compare_f64,
      [](std::mt19937& g) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double pool[] = {0.0, -0.0, nan, -nan,
                               std::bit_cast<double>(std::bit_cast<uint64_t>(nan) | 5), 1.5,
                               -2.25, std::numeric_limits<double>::infinity()};
        return g() % 2 == 0 ? pool[g() % 8] : static_cast<double>(g() % 100) / 4;
      },
      3);
  check_both_ways<float>(
      FLOAT32, tevra::compare_f32,
      [](std::mt19937& g) {
        // Five pool entries give five byte patterns, though the comparator sees only three kinds
        // of value.
        const float pool[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN(), 3.0f};
        return pool[g() % 5];
      },
      4);
  struct Interval {
    int64_t months, micros;
  };
  check_both_ways<Interval>(
      INTERVAL, tevra::compare_interval,
      [](std::mt19937& g) {
        // Equal keys with different bytes: {1, 0} and {0, kMicrosPerMonth}.
        const int64_t m = g() % 4;
        return g() % 2 == 0 ? Interval{m, 0} : Interval{0, m * tevra::kMicrosPerMonth};
      },
      5);
  struct I128 {
    uint64_t low;
    int64_t high;
  };
  // Because g() % 3 × 2^63 wraps to 0 for 2, low is 0 or 2^63 and high is -1, 0 or 1, giving at
  // most six distinct values.
  check_both_ways<I128>(
      I128_103, tevra::compare_i128,
      [](std::mt19937& g) { return I128{g() % 3 * 0x8000000000000000ull, int64_t(g() % 3) - 1}; },
      6);
}

TEST(OrderColumn, BothDeduplicationWaysAgreeOnRandomStrings) {
  std::mt19937 rng(7);
  StringColumn c;
  const uint32_t data_length = 2500;
  for (uint32_t p = 0; p < data_length; ++p) {
    // Short and long payloads sharing prefixes; repeated long payloads sit
    // at different arena offsets but carry the same word2.
    const uint32_t n = rng() % 400;
    // Strings get 0 to 6 'k's and then the number, so many share prefixes; when n % 3 == 0, 10 to
    // 14 letters are added, pushing the length past 12.
    std::string s = std::string(n % 7, 'k') + std::to_string(n);
    if (n % 3 == 0) s += std::string(10 + n % 5, char('a' + n % 26));
    // word2 is derived from the string itself, so equal payloads always carry equal word2.
    c.add(s, static_cast<uint32_t>(std::hash<std::string>{}(s)));
  }
  const uint32_t rows = 3500;
  c.selection.resize(rows);
  std::vector<bool> valid(rows);
  for (uint32_t r = 0; r < rows; ++r) {
    c.selection[r] = rng() % data_length;
    valid[r] = rng() % 7 != 0;
  }
  c.validity = tevra_test::validity_bits(valid);
  const AmbrelVector v = c.view();
  const OrderedColumn hashed = order(v, DedupPath::kHashFirst);
  const OrderedColumn sorted = order(v, DedupPath::kSortFirst);
  ASSERT_TRUE(hashed.present);
  expect_same(hashed, sorted, hashed.slot_count * sizeof(StringSlot));
  // The ranks follow compare_string_slots and every payload survives.
  const auto* slots = reinterpret_cast<const StringSlot*>(hashed.values.get());
  for (uint32_t i = 1; i < hashed.slot_count; ++i) {
    // The order is strictly increasing: no two dictionary slots compare equal.
    EXPECT_LT(tevra::compare_string_slots(slots[i - 1], slots[i], hashed.arena.get()), 0) << i;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    if (!valid[r]) continue;
    const StringSlot& mine = c.slots[c.selection[r]];
    const StringSlot& ranked = slots[hashed.ordinals[r]];
    // Length, prefix and word2 as stored; the payload from the new arena.
    ASSERT_EQ(std::memcmp(&mine, &ranked, mine.length <= 12 ? 16 : 12), 0) << r;
    if (mine.length > 12) {
      ASSERT_EQ(std::memcmp(c.arena.data() + mine.offset, hashed.arena.get() + ranked.offset,
                            mine.length),
                0)
          << r;
    }
  }
}

// ---------------------------------------------------------------- sketch

std::vector<uint64_t> brute_smallest(std::vector<uint64_t> hashes, size_t k) {
  std::sort(hashes.begin(), hashes.end());
  // Repeated hashes count once, and at most k are kept.
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  hashes.resize(std::min(hashes.size(), k));
  return hashes;
}

TEST(KmvSketch, MatchesBruteForceBeyond1024DistinctValues) {
  // 6000 rows over 5000 stored values (about 3000 distinct), stored so that
  // their hashes arrive in descending order, the hardest order for a
  // smallest-k set. Positions that only null rows select take no part.
  std::mt19937 rng(11);
  std::vector<int64_t> data(5000);
  for (int64_t& v : data) v = rng() % 3000;
  // Stored values are arranged by descending hash, so each new hash is smaller than every hash
  // kept so far.
  std::sort(data.begin(), data.end(),
            [](int64_t a, int64_t b) { return hash_of(a) > hash_of(b); });
  FixedColumn c;
  FixedColumn::fill<int64_t>(&c, INT64, data);
  c.selection.resize(6000);
  std::vector<bool> valid(6000);
  std::vector<uint64_t> hashes;
  for (uint32_t r = 0; r < 6000; ++r) {
    c.selection[r] = rng() % 5000;
    valid[r] = rng() % 4 != 0;
    // Only valid rows contribute hashes to the brute force.
    if (valid[r]) hashes.push_back(hash_of(data[c.selection[r]]));
  }
  c.validity = tevra_test::validity_bits(valid);
  const OrderedColumn oc = order(c.view());
  // The sketch holds the 32 smallest distinct hashes.
  EXPECT_EQ(oc.sketch, brute_smallest(hashes, 32));
}

TEST(KmvSketch, StringEstimateFromThe1024thSmallestHash) {
  // 5000 valid rows, all distinct: left unordered with an estimate near 5000.
  std::vector<std::string> values;
  std::vector<uint64_t> hashes;
  for (int i = 0; i < 5000; ++i) {
    // Even i gives a short inline string and odd i gives one longer than 12 bytes, so both kinds
    // are hashed.
    values.push_back((i % 2 == 0 ? "s" : "a longer string number ") + std::to_string(i));
    hashes.push_back(XXH3_64bits(values.back().data(), values.back().size()));
  }
  StringColumn c(values);
  const OrderedColumn oc = order(c.view());
  EXPECT_FALSE(oc.present);
  const std::vector<uint64_t> smallest = brute_smallest(hashes, 1024);
  EXPECT_EQ(oc.sketch, brute_smallest(hashes, 32));
  // The 1024th smallest hash as a fraction of the 2^64 range is about 1024/5000, so 1023 divided
  // by it comes out near 5000.
  EXPECT_EQ(oc.ndv_estimate, 1023 / (static_cast<double>(smallest.back()) * 0x1p-64));
  EXPECT_GT(oc.ndv_estimate, 2500);
  EXPECT_LT(oc.ndv_estimate, 10000);
}

TEST(OrderColumn, ArenaBeyond32BitOffsetsStaysUnordered) {
  // 65537 long values sharing one 64 KiB payload but differing in slot
  // bytes 4-7 (so they are distinct values); repacked, their arena would
  // need 2^32 + 2^16 bytes. Each is selected twice (data smaller than rows).
  constexpr uint32_t kLen = 1u << 16;
  constexpr uint32_t kValues = (1u << 16) + 1;
  StringColumn c;
  c.add(std::string(kLen, 'p'));
  for (uint32_t p = 1; p < kValues; ++p) {
    // Each copy keeps the first slot's length and arena offset, and only the four bytes written
    // from p change.
    StringSlot s = c.slots[0];
    std::memcpy(s.prefix, &p, 4);
    c.slots.push_back(s);
  }
  c.selection.resize(2 * kValues);
  // Row r selects position r / 2, so 131074 rows cover 65537 positions and the data is shorter
  // than the rows.
  for (uint32_t r = 0; r < 2 * kValues; ++r) c.selection[r] = r / 2;
  const OrderedColumn oc = order(c.view());
  // 65537 × 65536 = 2^32 + 2^16 arena bytes would not fit 32-bit offsets, so no dictionary is
  // built even though the rows repeat.
  EXPECT_FALSE(oc.present);
  EXPECT_EQ(oc.values, nullptr);
  EXPECT_TRUE(oc.ordinals.empty());
  EXPECT_EQ(oc.sketch.size(), 1u);  // one payload, one hash
}

}  // namespace
