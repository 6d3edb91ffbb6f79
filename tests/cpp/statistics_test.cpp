#include "tevra/analysis/statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "tevra/analysis/ordering.h"
#include "tevra/analysis/ordinals.h"
#include "support/analysis_columns.h"

namespace {

using tevra::ColumnStatistics;
using tevra_test::FixedColumn;
using tevra_test::StringColumn;

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

ColumnStatistics stats_of(const AmbrelVector& v, const void* sorted = nullptr,
                          uint32_t sorted_count = 0) {
  ColumnStatistics s;
  std::memset(&s, 0xAB, sizeof s);  // every byte must be overwritten
  tevra::Status st = tevra::compute_statistics(v, nullptr, "c", &s, sorted, sorted_count);
  EXPECT_TRUE(st.ok()) << st.message;
  return s;
}

struct Expected {
  uint32_t flags;
  int64_t min, max;
  uint64_t nulls, sum_low;
  int64_t sum_high;
};

void expect_stats(const ColumnStatistics& s, const Expected& e) {
  EXPECT_EQ(s.flags, e.flags);
  EXPECT_EQ(s.reserved, 0u);
  EXPECT_EQ(s.min_ordinal, e.min);
  EXPECT_EQ(s.max_ordinal, e.max);
  EXPECT_EQ(s.null_count, e.nulls);
  EXPECT_EQ(s.sum_low, e.sum_low);
  EXPECT_EQ(s.sum_high, e.sum_high);
  EXPECT_EQ(s.ndv, 0u);
}

TEST(Statistics, SmallColumns) {
  {  // ALL_NULL: the length is the null count, whatever the validity says
    FixedColumn c;
    c.type = ALL_NULL;
    c.selection.assign(5, 0);
    expect_stats(stats_of(c.view()), {0x004, 0, 0, 5, 0, 0});
  }
  {  // INT8 -1, -1: a negative 128-bit sum
    FixedColumn c;
    FixedColumn::fill<int8_t>(&c, INT8, {-1, -1});
    expect_stats(stats_of(c.view()), {0x00F, -1, -1, 0, ~uint64_t{0} - 1, -1});
  }
  {  // UINT64 2^64-1 and 1: the carry reaches the high word
    FixedColumn c;
    FixedColumn::fill<uint64_t>(&c, UINT64, {~uint64_t{0}, 1});
    expect_stats(stats_of(c.view()), {0x00F, kI64Min + 1, kI64Max, 0, 0, 1});
  }
  {  // INT32 with every row null: a sum of 0, no extremes
    FixedColumn c;
    FixedColumn::fill<int32_t>(&c, INT32, {1, 2, 3, 4});
    c.validity = {0x00};
    expect_stats(stats_of(c.view()), {0x00C, 0, 0, 4, 0, 0});
  }
  {  // BOOL 0, 1, 1: extremes, no sum
    FixedColumn c;
    c.type = BOOL;
    c.data = {0b110};
    c.data_length = 3;
    c.selection = tevra_test::identity(3);
    expect_stats(stats_of(c.view()), {0x007, 0, 1, 0, 0, 0});
  }
  {  // FLOAT64 1.0 and a positive NaN: the NaN is the maximum
    FixedColumn c;
    FixedColumn::fill<double>(&c, FLOAT64, {1.0, std::numeric_limits<double>::quiet_NaN()});
    const ColumnStatistics s = stats_of(c.view());
    EXPECT_EQ(s.flags, 0x007u);
    EXPECT_EQ(s.min_ordinal, std::bit_cast<int64_t>(1.0));
    EXPECT_GT(s.max_ordinal, std::bit_cast<int64_t>(std::numeric_limits<double>::infinity()));
  }
  {  // I128_103: only the null count
    FixedColumn c;
    FixedColumn::fill<uint64_t>(&c, I128_103, {1, 2});
    c.data_length = 1;
    c.selection = {0};
    expect_stats(stats_of(c.view()), {0x004, 0, 0, 0, 0, 0});
  }
}

TEST(Statistics, FlagBitsMirrorVectorFlags) {
  // vector flags, expected statistics flag bits beyond 0x004
  const struct {
    uint8_t vector_flags;
    uint32_t mirrored;
  } cases[] = {{0x10, 0x10}, {0x30, 0x30}, {0x20, 0x00}, {0xCF, 0x00}, {0xFF, 0x30}};
  for (const auto& t : cases) {
    FixedColumn c;
    c.type = ALL_NULL;
    c.selection.assign(1, 0);
    c.flags = t.vector_flags;
    EXPECT_EQ(stats_of(c.view()).flags, 0x004u | t.mirrored) << int{t.vector_flags};
  }
}

TEST(Statistics, NullCountReadsOnlyTheRowsBits) {
  // 130 rows, every third one null; the bits past the last row are set to
  // catch a count that reads them.
  FixedColumn c;
  std::vector<int16_t> values(130);
  std::vector<bool> valid(130);
  int64_t sum = 0;
  for (int i = 0; i < 130; ++i) {
    values[i] = static_cast<int16_t>(i * 37 - 2000);
    valid[i] = i % 3 != 0;
    if (valid[i]) sum += values[i];
  }
  FixedColumn::fill<int16_t>(&c, INT16, values);
  c.validity = tevra_test::validity_bits(valid);
  c.validity.back() |= 0xFC;  // rows 130..135 do not exist
  const ColumnStatistics s = stats_of(c.view());
  EXPECT_EQ(s.null_count, 44u);
  EXPECT_EQ(s.min_ordinal, 1 * 37 - 2000);
  EXPECT_EQ(s.max_ordinal, 128 * 37 - 2000);
  EXPECT_EQ(static_cast<int64_t>(s.sum_low), sum);
  EXPECT_EQ(s.sum_high, sum < 0 ? -1 : 0);
}

TEST(Statistics, SumsWrapAt128Bits) {
  {  // 3 x INT64_MIN = -3 x 2^63
    FixedColumn c;
    FixedColumn::fill<int64_t>(&c, INT64, {kI64Min, kI64Min, kI64Min});
    const ColumnStatistics s = stats_of(c.view());
    EXPECT_EQ(s.sum_low, uint64_t{1} << 63);
    EXPECT_EQ(s.sum_high, -2);
  }
  {  // a value selected five times counts five times: 5 x (2^64 - 1)
    FixedColumn c;
    FixedColumn::fill<uint64_t>(&c, UINT64, {~uint64_t{0}});
    c.selection.assign(5, 0);
    const ColumnStatistics s = stats_of(c.view());
    EXPECT_EQ(s.sum_low, ~uint64_t{0} - 4);
    EXPECT_EQ(s.sum_high, 4);
  }
  {  // mixed signs cancel exactly
    FixedColumn c;
    FixedColumn::fill<int64_t>(&c, I64_5, {kI64Max, kI64Min, 1});
    const ColumnStatistics s = stats_of(c.view());
    EXPECT_EQ(s.sum_low, 0u);
    EXPECT_EQ(s.sum_high, 0);
  }
  {  // unsigned narrow types zero-extend
    FixedColumn c;
    FixedColumn::fill<uint8_t>(&c, UINT8, {0xFF, 0xFF});
    const ColumnStatistics s = stats_of(c.view());
    EXPECT_EQ(s.sum_low, 510u);
    EXPECT_EQ(s.sum_high, 0);
  }
}

TEST(Statistics, SortedValuesGiveTheExtremes) {
  FixedColumn c;
  FixedColumn::fill<int32_t>(&c, INT32, {5, 3, 5});
  const int32_t sorted[] = {3, 5};
  expect_stats(stats_of(c.view(), sorted, 2), {0x00F, 3, 5, 0, 13, 0});
  // A count of 0 means no sorted values: the scan decides.
  const int32_t wrong[] = {-100, 100};
  expect_stats(stats_of(c.view(), wrong, 0), {0x00F, 3, 5, 0, 13, 0});
  // With sorted values given, they alone decide the extremes.
  expect_stats(stats_of(c.view(), wrong, 2), {0x00F, -100, 100, 0, 13, 0});
  // Length 0 with sorted values: extremes from them, sum 0.
  FixedColumn empty;
  FixedColumn::fill<int32_t>(&empty, INT32, {});
  expect_stats(stats_of(empty.view(), sorted, 2), {0x00F, 3, 5, 0, 0, 0});
}

// Float columns: the sorted order (NaN last whatever its sign, -0.0 tied
// with +0.0) is not the ordinal order, so extremes from the sorted values
// must still match a plain scan.
template <typename T>
void check_float_sorted_matches_scan(uint32_t type, std::vector<T> values) {
  FixedColumn c;
  FixedColumn::fill<T>(&c, type, values);
  tevra::OrderedColumn ordered;
  ASSERT_TRUE(tevra::order_column(c.view(), nullptr, "f", &ordered).ok());
  ASSERT_TRUE(ordered.present);
  const ColumnStatistics scanned = stats_of(c.view());
  const ColumnStatistics from_sorted =
      stats_of(c.view(), ordered.values.get(), ordered.distinct_count);
  EXPECT_EQ(std::memcmp(&scanned, &from_sorted, sizeof scanned), 0)
      << "scan [" << scanned.min_ordinal << ", " << scanned.max_ordinal << "] sorted ["
      << from_sorted.min_ordinal << ", " << from_sorted.max_ordinal << "]";
}

TEST(Statistics, FloatExtremesFromSortedValuesMatchTheScan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  check_float_sorted_matches_scan<double>(FLOAT64, {0.0, -0.0, 0.0});
  check_float_sorted_matches_scan<double>(FLOAT64, {1.0, -nan, 2.0, nan, -0.0, 0.0, -3.0, 1.0});
  check_float_sorted_matches_scan<double>(FLOAT64, {-nan, -nan, 5.0});
  check_float_sorted_matches_scan<float>(FLOAT32, {0.0f, -0.0f, 0.0f});
  check_float_sorted_matches_scan<float>(FLOAT32, {nanf, -nanf, -0.0f, 7.0f, 0.0f, -1.0f, nanf});

  FixedColumn c;
  FixedColumn::fill<double>(&c, FLOAT64, {0.0, -0.0, 0.0});
  tevra::OrderedColumn ordered;
  ASSERT_TRUE(tevra::order_column(c.view(), nullptr, "f", &ordered).ok());
  const ColumnStatistics s = stats_of(c.view(), ordered.values.get(), ordered.distinct_count);
  EXPECT_EQ(s.min_ordinal, -1);
  EXPECT_EQ(s.max_ordinal, 0);
}

// The scan's extremes equal the minimum and maximum of column_ordinal_at
// over the valid rows, for every kind of value access.
void expect_extremes_match_ordinals(const AmbrelVector& v) {
  int64_t lo = std::numeric_limits<int64_t>::max();
  int64_t hi = std::numeric_limits<int64_t>::min();
  for (uint32_t r = 0; r < v.length; ++r) {
    if (v.validity != nullptr && ((v.validity[r / 8] >> (r % 8)) & 1) == 0) continue;
    int64_t o;
    ASSERT_TRUE(tevra::column_ordinal_at(v, nullptr, v.selection[r], &o));
    lo = std::min(lo, o);
    hi = std::max(hi, o);
  }
  const ColumnStatistics s = stats_of(v);
  EXPECT_EQ(s.flags & 0x3, 0x3u) << v.type;
  EXPECT_EQ(s.min_ordinal, lo) << v.type;
  EXPECT_EQ(s.max_ordinal, hi) << v.type;
}

TEST(Statistics, ExtremesMatchOrdinalsForEveryAccessKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<bool> valid = {true, false, true, true, true, true};
  const std::vector<uint32_t> selection = {5, 0, 1, 2, 3, 2};
  FixedColumn f32, f64, i30, u64, i8, interval, boolean;
  FixedColumn::fill<float>(&f32, FLOAT32, {-1e30f, -0.0f, float(-nan), 0.0f, 2.5f, -3.0f});
  FixedColumn::fill<double>(&f64, FLOAT64, {-1e300, -0.0, nan, 0.0, -nan, 7.0});
  FixedColumn::fill<int32_t>(&i30, I32_30, {-7, 1 << 30, -(1 << 30), 5, 0, 4});
  FixedColumn::fill<uint64_t>(&u64, UINT64, {0, ~uint64_t{0}, 1ull << 63, 5, 9, 1});
  FixedColumn::fill<int8_t>(&i8, INT8, {-128, 127, 0, -1, 1, 2});
  struct Interval {
    int64_t months, micros;
  };
  FixedColumn::fill<Interval>(&interval, INTERVAL,
                              {{1, 0}, {-1, 5}, {0, 7}, {std::numeric_limits<int64_t>::max(), 1},
                               {3, -4}, {2, 2}});
  boolean.type = BOOL;
  boolean.data = {0b010110};
  boolean.data_length = 6;
  for (FixedColumn* c : {&f32, &f64, &i30, &u64, &i8, &interval, &boolean}) {
    c->selection = selection;
    c->validity = tevra_test::validity_bits(valid);
    expect_extremes_match_ordinals(c->view());
  }
  StringColumn strings({"kiwi", "a long string with an arena payload", "", "kiwi2", "b", "zz"});
  strings.selection = selection;
  strings.validity = tevra_test::validity_bits(valid);
  expect_extremes_match_ordinals(strings.view());
}

TEST(Statistics, Strings) {
  StringColumn c({"pear", "apple", "a somewhat longer fig", "zebra"}, STRING_63);
  c.validity = tevra_test::validity_bits({true, true, true, false});
  ColumnStatistics s = stats_of(c.view());
  EXPECT_EQ(s.flags, 0x007u);
  EXPECT_EQ(s.null_count, 1u);
  EXPECT_EQ(s.min_ordinal, static_cast<int64_t>(0x6120736f6d657768ull >> 1));  // "a somewh"
  EXPECT_EQ(s.max_ordinal, static_cast<int64_t>(0x7065617200000000ull >> 1));  // "pear"

  // Elided payloads, or a type without an order: the null count alone.
  const AmbrelVector v = c.view();
  c.header.payloads_elided = 1;
  expect_stats(stats_of(v), {0x004, 0, 0, 1, 0, 0});
  StringColumn unordered({"x", "y"}, STRING_65);
  expect_stats(stats_of(unordered.view()), {0x004, 0, 0, 0, 0, 0});
}

// A string dictionary comes as a StringData header over its sorted slots
// and repacked arena. Long payloads sort by their prefix word as stored
// (little-endian), not by their ordinals, so the extremes must be taken over
// every distinct value; they equal those of the scan over the rows.
TEST(Statistics, StringExtremesFromTheDictionaryMatchTheScan) {
  StringColumn c;
  const std::vector<std::string> values = {
      "b-long payload past twelve", "a-long payload past twelve", "zz", "", "ab",
      "c-long payload past twelve", "ab", "zz", "b-long payload past twelve"};
  for (const std::string& v : values) c.add(v);
  c.selection = {0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 2, 0};
  c.validity = tevra_test::validity_bits(
      {true, true, true, false, true, true, true, true, true, true, false, true});
  tevra::OrderedColumn ordered;
  ASSERT_TRUE(tevra::order_column(c.view(), nullptr, "s", &ordered).ok());
  ASSERT_TRUE(ordered.present);
  StringData dictionary{};
  dictionary.slots = reinterpret_cast<const StringSlot*>(ordered.values.get());
  dictionary.arena = ordered.arena.get();
  dictionary.slot_count = ordered.slot_count;
  dictionary.arena_used = ordered.arena_bytes;
  const ColumnStatistics scanned = stats_of(c.view());
  const ColumnStatistics from_sorted = stats_of(c.view(), &dictionary, ordered.distinct_count);
  EXPECT_EQ(scanned.flags, 0x007u);
  EXPECT_EQ(std::memcmp(&scanned, &from_sorted, sizeof scanned), 0)
      << "scan [" << scanned.min_ordinal << ", " << scanned.max_ordinal << "] sorted ["
      << from_sorted.min_ordinal << ", " << from_sorted.max_ordinal << "]";
}

// The zone map taken with the statistics, chunk by chunk against
// column_ordinal_at over the valid rows, for every kind of value access.
// Each column is read once densely (an ordinal computed for every row) and
// once through a dictionary at most half the rows' size (ordinals looked up
// in a table); both give the same chunks and the same statistics as
// compute_statistics.
constexpr uint32_t kZoneRows = 16;
constexpr uint32_t kChunkRows = 5;  // chunks [0, 5), [5, 10), [10, 15), [15, 16)
// Rows 5 to 9 are all null: that chunk holds the empty range.
const std::vector<bool> kZoneValid = {true,  false, true,  true,  true,  false, false, false,
                                      false, false, true,  true,  false, true,  true,  true};
uint32_t pool_index(uint32_t row) { return (row * 5 + row / 3) % 6; }

void expect_zone_map_matches_ordinals(const AmbrelVector& v, const char* shape) {
  std::vector<tevra::OrdinalRange> zone_map;
  ColumnStatistics s;
  const tevra::Status st =
      tevra::compute_statistics_and_zone_map(v, "c", kChunkRows, &s, &zone_map);
  ASSERT_TRUE(st.ok()) << st.message;
  std::vector<tevra::OrdinalRange> expected((kZoneRows + kChunkRows - 1) / kChunkRows);
  for (uint32_t r = 0; r < v.length; ++r) {
    if (!kZoneValid[r]) continue;
    int64_t o;
    ASSERT_TRUE(tevra::column_ordinal_at(v, nullptr, v.selection[r], &o));
    expected[r / kChunkRows].take(o);
  }
  ASSERT_EQ(zone_map.size(), expected.size()) << v.type << " " << shape;
  for (size_t c = 0; c < expected.size(); ++c) {
    EXPECT_EQ(zone_map[c].min, expected[c].min) << v.type << " " << shape << " chunk " << c;
    EXPECT_EQ(zone_map[c].max, expected[c].max) << v.type << " " << shape << " chunk " << c;
  }
  EXPECT_EQ(zone_map[1].min, kI64Max);
  EXPECT_EQ(zone_map[1].max, kI64Min);
  const ColumnStatistics plain = stats_of(v);
  EXPECT_EQ(std::memcmp(&s, &plain, sizeof s), 0) << v.type << " " << shape;
}

template <typename T>
void check_zone_map_both_ways(uint32_t type, const std::vector<T>& pool) {
  FixedColumn dense, dictionary;
  std::vector<T> rows(kZoneRows);
  for (uint32_t r = 0; r < kZoneRows; ++r) rows[r] = pool[pool_index(r)];
  FixedColumn::fill<T>(&dense, type, rows);
  FixedColumn::fill<T>(&dictionary, type, pool);
  dictionary.selection.resize(kZoneRows);
  for (uint32_t r = 0; r < kZoneRows; ++r) dictionary.selection[r] = pool_index(r);
  for (FixedColumn* c : {&dense, &dictionary}) c->validity = tevra_test::validity_bits(kZoneValid);
  expect_zone_map_matches_ordinals(dense.view(), "dense");
  expect_zone_map_matches_ordinals(dictionary.view(), "dictionary");
}

TEST(Statistics, ZoneMapMatchesOrdinalsPerChunkBothWays) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  check_zone_map_both_ways<double>(FLOAT64, {-1e300, -0.0, nan, 0.0, -nan, 7.0});
  check_zone_map_both_ways<float>(FLOAT32, {-1e30f, -0.0f, float(-nan), 0.0f, 2.5f, -3.0f});
  check_zone_map_both_ways<int32_t>(I32_30, {-7, 1 << 30, -(1 << 30), 5, 0, 4});
  check_zone_map_both_ways<uint64_t>(UINT64, {0, ~uint64_t{0}, 1ull << 63, 5, 9, 1});
  check_zone_map_both_ways<int8_t>(INT8, {-128, 127, 0, -1, 1, 2});
  struct Interval {
    int64_t months, micros;
  };
  check_zone_map_both_ways<Interval>(INTERVAL, {{1, 0}, {-1, 5}, {0, 7}, {kI64Max, 1}, {3, -4},
                                                {2, 2}});

  const std::vector<bool> bool_pool = {true, false, false, true, false, true};
  FixedColumn dense, dictionary;
  std::vector<bool> dense_bits(kZoneRows);
  for (uint32_t r = 0; r < kZoneRows; ++r) dense_bits[r] = bool_pool[pool_index(r)];
  for (auto [c, bits] : {std::pair{&dense, dense_bits}, std::pair{&dictionary, bool_pool}}) {
    c->type = BOOL;
    c->data = tevra_test::validity_bits(bits);
    c->data_length = static_cast<uint32_t>(bits.size());
    c->selection = tevra_test::identity(c->data_length);
    c->validity = tevra_test::validity_bits(kZoneValid);
  }
  dictionary.selection.resize(kZoneRows);
  for (uint32_t r = 0; r < kZoneRows; ++r) dictionary.selection[r] = pool_index(r);
  expect_zone_map_matches_ordinals(dense.view(), "dense");
  expect_zone_map_matches_ordinals(dictionary.view(), "dictionary");

  const std::vector<std::string> words = {"kiwi", "a long string with an arena payload", "",
                                          "kiwi2", "b", "zz"};
  StringColumn dense_strings, dictionary_strings(words);
  for (uint32_t r = 0; r < kZoneRows; ++r) dense_strings.add(words[pool_index(r)]);
  dense_strings.selection = tevra_test::identity(kZoneRows);
  dictionary_strings.selection.resize(kZoneRows);
  for (uint32_t r = 0; r < kZoneRows; ++r) dictionary_strings.selection[r] = pool_index(r);
  for (StringColumn* c : {&dense_strings, &dictionary_strings}) {
    c->validity = tevra_test::validity_bits(kZoneValid);
  }
  expect_zone_map_matches_ordinals(dense_strings.view(), "dense");
  expect_zone_map_matches_ordinals(dictionary_strings.view(), "dictionary");
}

// A valid row whose value has no ordinal: no zone map and no minimum and
// maximum. A stored value without one that no valid row reads changes
// nothing.
TEST(Statistics, ZoneMapWithoutOrdinals) {
  const std::vector<std::string> words = {"a long string with an arena payload", "b", "c"};
  StringColumn c(words);
  c.selection = {1, 2, 1, 2, 1, 2, 0};
  c.validity = tevra_test::validity_bits({true, true, true, true, true, true, false});
  c.slots[0].offset = 1;  // ends one byte past the arena in use
  std::vector<tevra::OrdinalRange> zone_map;
  ColumnStatistics s;
  ASSERT_TRUE(tevra::compute_statistics_and_zone_map(c.view(), "c", 4, &s, &zone_map).ok());
  ASSERT_EQ(zone_map.size(), 2u);
  EXPECT_EQ(s.flags, 0x007u);
  const int64_t b = static_cast<int64_t>(0x6200000000000000ull >> 1);
  const int64_t cc = static_cast<int64_t>(0x6300000000000000ull >> 1);
  EXPECT_EQ(zone_map[0].min, b);
  EXPECT_EQ(zone_map[0].max, cc);
  EXPECT_EQ(zone_map[1].min, b);
  EXPECT_EQ(zone_map[1].max, cc);

  c.validity.clear();  // row 6 reads the broken slot
  zone_map.assign(1, tevra::OrdinalRange{});
  ASSERT_TRUE(tevra::compute_statistics_and_zone_map(c.view(), "c", 4, &s, &zone_map).ok());
  EXPECT_TRUE(zone_map.empty());
  EXPECT_EQ(s.flags, 0x004u);
}

TEST(Statistics, ValidRowWithOutOfRangeCodeFailsAndLeavesOutputAlone) {
  FixedColumn c;
  FixedColumn::fill<int32_t>(&c, INT32, {1, 2});
  c.selection = {0, 7, 1, 9};
  c.validity = tevra_test::validity_bits({true, false, true, true});
  ColumnStatistics s;
  std::memset(&s, 0x11, sizeof s);
  const ColumnStatistics before = s;
  const tevra::Status st = tevra::compute_statistics(c.view(), nullptr, "c", &s, nullptr, 0);
  EXPECT_EQ(st.code, tevra::StatusCode::Malformed);
  EXPECT_EQ(st.message, "column 'c': selection[3] == 9 is out of range for data_length 2");
  EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
  // The null row's code alone is never read.
  c.validity = tevra_test::validity_bits({true, false, true, false});
  expect_stats(stats_of(c.view()), {0x00F, 1, 2, 2, 3, 0});
}

}  // namespace
