/*
 * Tests how tevra maps values of each column type to 64-bit ordinals that keep their order, which
 * type codes allow ordering, min/max or sums, and the comparators for fixed-width values and
 * string slots. Most ordinal checks go through ordinal_of or string_ordinal, which build a one-row
 * column and read its ordinal at position 0 through column_ordinal_at. The tests that pass a wrong
 * type or a damaged string header call ordinal_at directly, and they require that a refused lookup
 * leaves the output untouched. The comparator tests show where comparators and ordinals disagree:
 * signed zeros, NaN signs and trailing NULs.
 */
#include "tevra/analysis/ordinals.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "support/analysis_columns.h"

namespace {

using tevra_test::FixedColumn;
using tevra_test::StringColumn;

// Every code from 0 to 300 is checked, so a code missing from a set must report false. The sets
// differ: 103 is orderable but has no min/max, 50 has min/max but is not orderable, and the sum
// set lies inside both.
TEST(TypePredicates, EveryCode) {
  const std::set<uint32_t> orderable = {1,  2,  3,  4,  5,  20,  21,  30,  40,  41,
                                        42, 43, 60, 63, 64, 103, 104, 105, 106, 107};
  const std::set<uint32_t> min_max = {1,  2,  3,  4,  5,  20, 21,  30,  40,  41,
                                      42, 43, 50, 60, 63, 64, 104, 105, 106, 107};
  const std::set<uint32_t> sum = {1, 2, 3, 4, 5, 104, 105, 106, 107};
  for (uint32_t code = 0; code <= 300; ++code) {
    const auto t = static_cast<AmbrelType>(code);
    EXPECT_EQ(tevra::type_is_orderable(t), orderable.count(code) == 1) << code;
    EXPECT_EQ(tevra::type_has_min_max(t), min_max.count(code) == 1) << code;
    EXPECT_EQ(tevra::type_has_sum(t), sum.count(code) == 1) << code;
  }
}

// Wraps one value in a single-row column. out starts at a sentinel, so a call that returns true
// without writing shows up as a wrong value; on failure the expectation is recorded and the
// sentinel is returned.
template <typename T>
int64_t ordinal_of(uint32_t type, T value) {
  FixedColumn c;
  FixedColumn::fill(&c, type, std::vector<T>{value});
  int64_t out = 0x5A5A;
  EXPECT_TRUE(tevra::column_ordinal_at(c.view(), nullptr, 0, &out)) << type;
  return out;
}

// UINT64 maps by subtracting 2^63, so 0 goes to kMin, 2^63 to 0 and the maximum to kMax. Narrower
// unsigned types and every signed type keep their own value.
TEST(Ordinal, IntegerBoundaries) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(ordinal_of<uint64_t>(UINT64, 0), kMin);
  EXPECT_EQ(ordinal_of<uint64_t>(UINT64, uint64_t{1} << 63), 0);
  EXPECT_EQ(ordinal_of<uint64_t>(UINT64, ~uint64_t{0}), kMax);
  EXPECT_EQ(ordinal_of<uint64_t>(UINT64, 1), kMin + 1);
  EXPECT_EQ(ordinal_of<uint32_t>(UINT32, 0xFFFFFFFFu), 4294967295LL);
  EXPECT_EQ(ordinal_of<uint16_t>(UINT16, 0xFFFF), 65535);
  EXPECT_EQ(ordinal_of<uint8_t>(UINT8, 0xFF), 255);
  EXPECT_EQ(ordinal_of<int8_t>(INT8, -128), -128);
  EXPECT_EQ(ordinal_of<int16_t>(INT16, -32768), -32768);
  for (uint32_t t : {INT32, I32_30, I32_41}) {
    EXPECT_EQ(ordinal_of<int32_t>(t, std::numeric_limits<int32_t>::min()), -2147483648LL) << t;
  }
  for (uint32_t t : {INT64, I64_5, I64_40, I64_42}) {
    EXPECT_EQ(ordinal_of<int64_t>(t, kMin), kMin) << t;
    EXPECT_EQ(ordinal_of<int64_t>(t, kMax), kMax) << t;
  }
}

TEST(Ordinal, FloatsFollowNumericOrderWithSignedZerosAndNaNsOutside) {
  const double inf = std::numeric_limits<double>::infinity();
  // The bit pattern of 1.0 is held as a double, so the check on -1.0 below compares at double
  // precision.
  const double one_bits = static_cast<double>(std::bit_cast<int64_t>(1.0));
  // Non-negative floats map to their own bits; a negative one maps to -1 minus the bits of its
  // magnitude, so -0.0 gives -1 and sorts just below +0.0.
  EXPECT_EQ(ordinal_of<double>(FLOAT64, -0.0), -1);
  EXPECT_EQ(ordinal_of<double>(FLOAT64, 0.0), 0);
  EXPECT_EQ(ordinal_of<double>(FLOAT64, 1.0), std::bit_cast<int64_t>(1.0));
  EXPECT_EQ(static_cast<double>(ordinal_of<double>(FLOAT64, -1.0)), -1 - one_bits);
  // A float maps to the same ordinal as the equal double.
  EXPECT_EQ(ordinal_of<float>(FLOAT32, 1.0f), ordinal_of<double>(FLOAT64, 1.0));
  EXPECT_EQ(ordinal_of<float>(FLOAT32, -0.0f), -1);

  // Ascending distinct numbers map to strictly ascending ordinals, in both
  // widths; NaNs sit outside the infinities by their sign.
  const auto ascending = [](auto inf_value) {
    using T = decltype(inf_value);
    using L = std::numeric_limits<T>;
    return std::vector<T>{-inf_value, -L::max(), T(-1.5), T(-1), -L::denorm_min(), T(-0.0),
                          T(0),       L::denorm_min(), T(1), T(1.5), L::max(), inf_value};
  };
  const std::vector<double> f64 = ascending(inf);
  const std::vector<float> f32 = ascending(std::numeric_limits<float>::infinity());
  // Each neighbouring pair must rise strictly, so -0.0 and 0.0 and both denormals get distinct
  // ordinals.
  for (size_t i = 1; i < f64.size(); ++i) {
    EXPECT_LT(ordinal_of<double>(FLOAT64, f64[i - 1]), ordinal_of<double>(FLOAT64, f64[i])) << i;
    EXPECT_LT(ordinal_of<float>(FLOAT32, f32[i - 1]), ordinal_of<float>(FLOAT32, f32[i])) << i;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  EXPECT_GT(ordinal_of<double>(FLOAT64, nan), ordinal_of<double>(FLOAT64, inf));
  EXPECT_LT(ordinal_of<double>(FLOAT64, -nan), ordinal_of<double>(FLOAT64, -inf));
  EXPECT_GT(ordinal_of<float>(FLOAT32, nanf), ordinal_of<float>(FLOAT32, static_cast<float>(inf)));
  EXPECT_LT(ordinal_of<float>(FLOAT32, -nanf),
            ordinal_of<float>(FLOAT32, -static_cast<float>(inf)));
}

// Laid out as the INTERVAL column stores an element: months first, then microseconds.
struct Interval {
  int64_t months;
  int64_t micros;
};

// The key is months * kMicrosPerMonth + micros. The second case shows kMicrosPerMonth equals
// 2592000000000, so one month and that many microseconds share a key.
TEST(Ordinal, IntervalKeyWrapsWithoutOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(ordinal_of<Interval>(INTERVAL, {1, 0}), tevra::kMicrosPerMonth);
  EXPECT_EQ(ordinal_of<Interval>(INTERVAL, {0, 2592000000000LL}), tevra::kMicrosPerMonth);
  EXPECT_EQ(ordinal_of<Interval>(INTERVAL, {-2, 5}), -2 * tevra::kMicrosPerMonth + 5);
  // Products and sums beyond 64 bits wrap modulo 2^64 (UBSan would trap on
  // signed overflow here).
  const auto wrapped = [](int64_t m, int64_t us) {
    // Computed in unsigned arithmetic, where wrapping is defined, and cast back.
    return static_cast<int64_t>(static_cast<uint64_t>(m) * 2592000000000ull +
                                static_cast<uint64_t>(us));
  };
  for (const Interval v : {Interval{kMax, kMax}, Interval{kMin, kMin}, Interval{kMax, kMin},
                           Interval{kMin, -1}}) {
    EXPECT_EQ(ordinal_of<Interval>(INTERVAL, v), wrapped(v.months, v.micros));
  }
  const Interval pair[] = {{1, 0}, {0, 2592000000000LL}};
  // compare_interval orders by the same key, so equal keys compare as 0 even when the fields
  // differ.
  EXPECT_EQ(tevra::compare_interval(pair, 0, 1), 0);
  const Interval huge[] = {{kMax, kMax}, {kMin, kMin}};
  // The huge pair is ordered by wrapped keys, not by true magnitude.
  EXPECT_EQ(tevra::compare_interval(huge, 0, 1),
            wrapped(kMax, kMax) < wrapped(kMin, kMin) ? -1 : 1);
}

// BOOL values are packed one per bit from the lowest bit up: 0b00000100 sets only bit 2, so only
// position 2 gives 1. data_length counts values, not bytes.
TEST(Ordinal, BoolBits) {
  FixedColumn c;
  c.type = BOOL;
  c.data = {0b00000100};
  c.data_length = 4;
  c.selection = tevra_test::identity(4);
  const int64_t expected[] = {0, 0, 1, 0};
  for (uint32_t p = 0; p < 4; ++p) {
    int64_t out = -7;
    ASSERT_TRUE(tevra::column_ordinal_at(c.view(), nullptr, p, &out));
    EXPECT_EQ(out, expected[p]) << p;
  }
}

// Includes codes with no type at all (0, 6, 200). A readable buffer is passed, so the refusal
// comes from the type alone.
TEST(Ordinal, TypesWithoutOrdinalLeaveOutputAlone) {
  uint8_t bytes[32] = {1, 2, 3};
  const std::vector<uint32_t> types = {STRING_65, ARRAY, ALL_NULL, FIXED_102, I128_103, 0, 6, 200};
  for (uint32_t type : types) {
    int64_t out = 42;
    EXPECT_FALSE(tevra::ordinal_at(bytes, static_cast<AmbrelType>(type), 0, &out)) << type;
    EXPECT_EQ(out, 42);
  }
}

int64_t string_ordinal(const std::string& s) {
  StringColumn c({s});
  int64_t out = -1;
  EXPECT_TRUE(tevra::column_ordinal_at(c.view(), nullptr, 0, &out)) << s;
  return out;
}

// A string's ordinal is its first 8 bytes read big-endian, zero-padded, then shifted right by one.
// "\x80" gives 0x8000000000000000 >> 1 = 0x4000000000000000. A trailing NUL reads like a missing
// byte. "h" and "i" differ only in the bit the shift drops; "j" differs in a kept bit. Eight 0xFF
// bytes give kMax.
TEST(Ordinal, StringsKeepFirstSixtyThreeBits) {
  EXPECT_EQ(string_ordinal(""), 0);
  EXPECT_EQ(string_ordinal(std::string("\x80", 1)), 0x4000000000000000LL);
  EXPECT_EQ(string_ordinal("ab"), static_cast<int64_t>(0x6162000000000000ull >> 1));
  EXPECT_EQ(string_ordinal("ab"), string_ordinal(std::string("ab\0", 3)));
  EXPECT_EQ(string_ordinal("abcdefgh"), string_ordinal("abcdefgi"));  // lowest bit of byte 8
  EXPECT_LT(string_ordinal("abcdefgh"), string_ordinal("abcdefgj"));
  EXPECT_EQ(string_ordinal(std::string(8, '\xff')), std::numeric_limits<int64_t>::max());
  // A 20-byte payload is read from the arena, not from the slot's prefix.
  StringColumn c;
  c.add("zzzzzzzz");
  const uint32_t p = c.add("abcdefghijklmnopqrst");
  // The slot's prefix is overwritten, yet the result still matches "abcdefgh".
  std::memcpy(c.slots[p].prefix, "QQQQ", 4);
  int64_t out = 0;
  ASSERT_TRUE(tevra::column_ordinal_at(c.view(), nullptr, p, &out));
  EXPECT_EQ(out, string_ordinal("abcdefgh"));
}

// Each case breaks one thing the lookup needs: a null header, payloads marked elided, a slot whose
// payload ends past the arena, a null arena, and a position past the last slot. view() runs before
// the field is overwritten, so that field alone differs. out must keep 9 throughout.
TEST(Ordinal, StringsWithoutReadablePayloadHaveNone) {
  StringColumn elided({"short", "a payload of twenty b"});
  elided.view();
  elided.header.payloads_elided = 1;
  StringColumn beyond({"a payload of twenty b"});
  beyond.slots[0].offset = 5;  // ends 5 bytes past the arena in use
  beyond.view();
  StringColumn no_arena({"a payload of twenty b"});
  no_arena.view();
  no_arena.header.arena = nullptr;
  int64_t out = 9;
  EXPECT_FALSE(tevra::ordinal_at(nullptr, STRING_60, 0, &out));
  EXPECT_FALSE(tevra::ordinal_at(&elided.header, STRING_63, 0, &out));
  EXPECT_FALSE(tevra::ordinal_at(&beyond.header, STRING_64, 0, &out));
  EXPECT_FALSE(tevra::ordinal_at(&no_arena.header, STRING_60, 0, &out));
  EXPECT_FALSE(tevra::ordinal_at(&beyond.header, STRING_60, 1, &out));  // no slot 1
  EXPECT_EQ(out, 9);
}

// Unlike ordinals, compare_f64 treats -0.0 and 0.0 as equal and puts every NaN after every number,
// whatever its sign, with any two NaNs equal.
TEST(Comparators, FixedWidthCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double f64[] = {nan, -inf, -nan, -0.0, 0.0, 1.0};
  EXPECT_EQ(tevra::compare_f64(f64, 0, 1), 1);   // NaN after -inf
  EXPECT_EQ(tevra::compare_f64(f64, 2, 1), 1);   // a negative NaN too
  EXPECT_EQ(tevra::compare_f64(f64, 1, 2), -1);
  EXPECT_EQ(tevra::compare_f64(f64, 0, 2), 0);   // two NaNs, different bits
  EXPECT_EQ(tevra::compare_f64(f64, 3, 4), 0);   // -0.0 and +0.0
  EXPECT_EQ(tevra::compare_f64(f64, 4, 5), -1);
  const float f32[] = {std::numeric_limits<float>::quiet_NaN(), -1.0f, 2.0f};
  EXPECT_EQ(tevra::compare_f32(f32, 0, 2), 1);
  EXPECT_EQ(tevra::compare_f32(f32, 1, 2), -1);

  struct I128 {
    uint64_t low;
    int64_t high;
  };
  // The high word is compared signed and the low word unsigned: {0, -1} is -2^64 and sorts below
  // {2^64 - 1, 0}.
  const I128 wide[] = {{0, -1}, {~uint64_t{0}, 0}, {1, 0}};
  EXPECT_EQ(tevra::compare_i128(wide, 0, 1), -1);
  EXPECT_EQ(tevra::compare_i128(wide, 1, 2), 1);  // low words unsigned
  EXPECT_EQ(tevra::compare_i128(wide, 2, 2), 0);

  // The same bit patterns order differently by signedness: all-ones is the largest unsigned and -1
  // signed.
  const uint64_t u64[] = {~uint64_t{0}, 1};
  EXPECT_EQ(tevra::compare_u64(u64, 0, 1), 1);
  const int64_t i64[] = {-1, 1};
  EXPECT_EQ(tevra::compare_i64(i64, 0, 1), -1);
  const uint8_t u8[] = {0xFF, 1};
  const int8_t i8[] = {-1, 1};
  EXPECT_EQ(tevra::compare_u8(u8, 0, 1), 1);
  EXPECT_EQ(tevra::compare_i8(i8, 0, 1), -1);
  const uint16_t u16[] = {0xFFFF, 1};
  const int16_t i16[] = {-1, 1};
  EXPECT_EQ(tevra::compare_u16(u16, 0, 1), 1);
  EXPECT_EQ(tevra::compare_i16(i16, 0, 1), -1);
  const uint32_t u32[] = {0xFFFFFFFFu, 1};
  const int32_t i32[] = {-1, 1};
  EXPECT_EQ(tevra::compare_u32(u32, 0, 1), 1);
  EXPECT_EQ(tevra::compare_i32(i32, 0, 1), -1);
}

// Unlike ordinals, "ab" sorts before "ab\0": equal bytes, then the shorter comes first. The same
// rule puts 20 'a's before 21; the 20-byte pair differs only at byte 19.
TEST(Comparators, StringSlots) {
  StringColumn c;
  const uint32_t ab = c.add("ab");
  const uint32_t ab0 = c.add(std::string("ab\0", 3));
  const uint32_t abc = c.add("abc");
  const uint32_t abd = c.add("abd");
  // Long slots compare by bytes 4-7 read little-endian first: "\x02\x01..."
  // sorts before "\x01\x02..." although it is larger byte by byte.
  const uint32_t long12 = c.add(std::string("\x01\x02") + std::string(14, 'x'));
  const uint32_t long21 = c.add(std::string("\x02\x01") + std::string(14, 'x'));
  const uint32_t long_a = c.add(std::string(20, 'a'));
  const uint32_t long_a_longer = c.add(std::string(21, 'a'));
  const uint32_t long_b = c.add(std::string(19, 'a') + "b");
  // view() builds the column before any slots and arena are read.
  c.view();
  const auto cmp = [&](uint32_t a, uint32_t b) {
    return tevra::compare_string_slots(c.slots[a], c.slots[b], c.arena.data());
  };
  // a, b, expected
  const struct {
    uint32_t a, b;
    int expected;
  } cases[] = {
      {ab, ab0, -1},        {ab0, ab, 1},           {abc, abd, -1},
      {abd, abc, 1},        {abc, abc, 0},          {long21, long12, -1},
      {long12, long21, 1},  {long_a, long_a_longer, -1}, {long_a, long_b, -1},
      {long_b, long_a, 1},  {long_a, long_a, 0},
  };
  for (const auto& t : cases) EXPECT_EQ(cmp(t.a, t.b), t.expected) << t.a << " vs " << t.b;
}

}  // namespace
