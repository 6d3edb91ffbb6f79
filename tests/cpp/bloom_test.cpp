#include "tevra/analysis/bloom.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tevra/core/endian.h"
#include "support/analysis_columns.h"

namespace {

using tevra_test::FixedColumn;
using tevra_test::StringColumn;

TEST(BloomSizing, BitsPerValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // rate, expected bits per value
  const struct {
    double rate, bits;
  } cases[] = {
      {0.001, 17.4}, {0.0001, 17.4}, {0.005, 12.9}, {0.01, 10.7}, {0.02, 9.0},
      {0.05, 7.3},   {0.1, 6.1},     {0.25, 4.5},   {0.5, 4.5},   {0.0, 7.3},
      {1.0, 7.3},    {-0.5, 7.3},    {nan, 7.3},
      // 0.03 lies between 0.02 and 0.05: 9.0 - 1.7 * ln(1.5) / ln(2.5)
      {0.03, 9.0 - 1.7 * std::log(1.5) / std::log(2.5)},
  };
  for (const auto& t : cases) {
    EXPECT_NEAR(tevra::bloom_bits_per_value(t.rate), t.bits, 1e-12) << t.rate;
  }
  EXPECT_NEAR(tevra::bloom_bits_per_value(0.03), 8.2477, 1e-4);
}

TEST(BloomSizing, BlockCounts) {
  // distinct values, rate, blocks
  const struct {
    uint64_t n;
    double rate;
    uint32_t blocks;
  } cases[] = {
      {2, 0.05, 1}, {0, 0.05, 1}, {1000, 0.01, 42}, {1000, 0.05, 29},
      {35, 0.05, 1}, {36, 0.05, 2},  // 35 x 7.3 = 255.5 bits, 36 x 7.3 = 262.8
      {1000000, 0.001, 67969},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(tevra::bloom_block_count(t.n, t.rate), t.blocks) << t.n << " @ " << t.rate;
  }
}

std::vector<uint8_t> build(const AmbrelVector& v, double rate = 0.05) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(tevra::bloom_build(v, rate, &out));
  return out;
}

bool may_contain(const std::vector<uint8_t>& filter, const std::string& value) {
  bool out = false;
  const tevra::Status st =
      tevra::bloom_probe(filter.data(), filter.size(), value.data(), value.size(), &out);
  EXPECT_TRUE(st.ok()) << st.message;
  return out;
}

TEST(BloomBuild, ThreeValuesOneBlockWithTheParquetBitLayout) {
  StringColumn c({"a", "b", "a"});
  const std::vector<uint8_t> f = build(c.view());
  ASSERT_EQ(f.size(), 40u);
  EXPECT_EQ(tevra::load_u64(f.data()), 1u);
  EXPECT_TRUE(may_contain(f, "a"));
  EXPECT_TRUE(may_contain(f, "b"));
  // Word i of the one block holds bit (key * salt[i]) >> 27 of each value.
  uint32_t expected[8] = {};
  for (const char* s : {"a", "b"}) {
    const uint32_t key = static_cast<uint32_t>(XXH64(s, 1, 0));
    for (int i = 0; i < 8; ++i) expected[i] |= 1u << ((key * tevra::kBloomSalt[i]) >> 27);
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tevra::load_u32(f.data() + 8 + 4 * i), expected[i]) << i;
}

TEST(BloomBuild, NoFalseNegativesAndFewFalsePositives) {
  std::mt19937 rng(5);
  std::vector<std::string> values;
  for (int i = 0; i < 5000; ++i) {
    std::string s("v");
    s += std::to_string(rng());
    if (i % 3 == 0) s += std::string(12 + i % 40, 'x');  // long payloads from the arena
    values.push_back(s);
  }
  values.push_back("");  // the empty payload is a value too
  StringColumn c(values);
  // Rows select only the first value; the filter covers every stored one,
  // whatever the selection and validity say.
  c.selection.assign(3, 0);
  c.validity = tevra_test::validity_bits({false, true, false});
  const std::vector<uint8_t> f = build(c.view(), 0.01);
  EXPECT_EQ(f.size(), 8 + 32 * size_t{tevra::bloom_block_count(values.size(), 0.01)});
  for (const std::string& v : values) ASSERT_TRUE(may_contain(f, v)) << v;
  int false_positives = 0;
  for (int i = 0; i < 20000; ++i) false_positives += may_contain(f, "absent" + std::to_string(i));
  EXPECT_LT(false_positives, 20000 * 0.03);
}

TEST(BloomBuild, ColumnsWithoutAFilter) {
  FixedColumn ints;
  FixedColumn::fill<int32_t>(&ints, INT32, {1, 2});
  StringColumn empty(std::vector<std::string>{});
  StringColumn elided({"a", "b"});
  const AmbrelVector elided_view = elided.view();
  elided.header.payloads_elided = 1;
  StringColumn outside({"a payload of twenty b"});
  outside.slots[0].offset = 1;  // ends one byte past the arena in use
  StringColumn no_arena({"a payload of twenty b"});
  const AmbrelVector no_arena_view = no_arena.view();
  no_arena.header.arena = nullptr;
  StringColumn few_slots({"a", "b"});
  const AmbrelVector few_slots_view = few_slots.view();
  few_slots.header.slot_count = 1;
  StringColumn no_header({"a"});
  AmbrelVector null_data = no_header.view();
  null_data.data = nullptr;
  for (const AmbrelVector& v : {ints.view(), empty.view(), elided_view, outside.view(),
                                no_arena_view, few_slots_view, null_data}) {
    std::vector<uint8_t> out = {9, 9};
    EXPECT_FALSE(tevra::bloom_build(v, 0.05, &out));
    EXPECT_EQ(out, (std::vector<uint8_t>{9, 9}));
  }
  // STRING_65 has no order, but it does get a filter.
  StringColumn unordered({"x"}, STRING_65);
  EXPECT_TRUE(may_contain(build(unordered.view()), "x"));
}

TEST(BloomProbe, MalformedFilters) {
  std::vector<uint8_t> one_block(40, 0);
  tevra::store_u64(one_block.data(), 1);
  std::vector<uint8_t> high_word(40, 0);
  tevra::store_u64(high_word.data(), 0x700000001ull);  // only the low 32 bits count
  std::vector<uint8_t> zero_blocks(40, 0);
  std::vector<uint8_t> too_long(41, 0);
  tevra::store_u64(too_long.data(), 1);
  // filter bytes, size, value, length, expected message ("" = Ok)
  const struct {
    const uint8_t* bytes;
    size_t size;
    const char* value;
    uint32_t len;
    const char* message;
  } cases[] = {
      {one_block.data(), 7, "a", 1, "bloom filter is too small to hold its header"},
      {zero_blocks.data(), 40, "a", 1,
       "bloom filter declares zero blocks, so it has no bitset to probe"},
      {too_long.data(), 41, "a", 1, "bloom filter length disagrees with its declared block count"},
      {one_block.data(), 40, nullptr, 3, "bloom probe: value bytes are null"},
      {high_word.data(), 40, "a", 1, ""},
      {one_block.data(), 40, nullptr, 0, ""},
  };
  for (const auto& t : cases) {
    bool out = true;
    const tevra::Status st = tevra::bloom_probe(t.bytes, t.size, t.value, t.len, &out);
    if (t.message[0] == '\0') {
      EXPECT_TRUE(st.ok()) << st.message;
      EXPECT_FALSE(out);  // an all-zero bitset holds nothing
    } else {
      EXPECT_EQ(st.code, tevra::StatusCode::Malformed);
      EXPECT_EQ(st.message, t.message);
      EXPECT_TRUE(out);  // untouched
    }
  }
  // A null value with length 0 is the empty input.
  StringColumn c({""});
  const std::vector<uint8_t> f = build(c.view());
  bool out = false;
  ASSERT_TRUE(tevra::bloom_probe(f.data(), f.size(), nullptr, 0, &out).ok());
  EXPECT_TRUE(out);
}

TEST(BloomHash, IsXxh64SeedZero) {
  uint64_t h = 1;
  EXPECT_TRUE(tevra::bloom_hash_value("abc", 3, &h));
  EXPECT_EQ(h, XXH64("abc", 3, 0));
  EXPECT_TRUE(tevra::bloom_hash_value(nullptr, 0, &h));
  EXPECT_EQ(h, 0xEF46DB3751D8E999ull);  // XXH64 of the empty input, seed 0
  h = 5;
  EXPECT_FALSE(tevra::bloom_hash_value(nullptr, 1, &h));
  EXPECT_EQ(h, 5u);
}

TEST(GrelinSet, GrowsAndKeepsEveryHash) {
  tevra::GrelinSet set(0);
  EXPECT_EQ(set.capacity(), 16u);
  EXPECT_EQ(tevra::GrelinSet(17).capacity(), 32u);
  EXPECT_EQ(tevra::GrelinSet(1024).capacity(), 1024u);

  // Hashes that share a home slot and control byte, hashes homed at the
  // last slots (their probes wrap through the mirrored control bytes), and
  // random ones; several rebuilds happen on the way.
  std::vector<uint64_t> hashes;
  for (uint64_t i = 0; i < 40; ++i) hashes.push_back((i << 20) | 0x5);
  for (uint64_t i = 0; i < 40; ++i) hashes.push_back((i << 20) | 0xFFFFF);
  std::mt19937_64 rng(9);
  for (int i = 0; i < 3000; ++i) hashes.push_back(rng());
  std::set<uint64_t> seen;
  for (uint64_t h : hashes) {
    EXPECT_EQ(set.insert(h), seen.insert(h).second) << h;
    EXPECT_EQ(set.size(), seen.size());
    EXPECT_LE(set.size(), set.capacity() * 4 / 5);
  }
  EXPECT_EQ(set.capacity(), 4096u);
  for (uint64_t h : hashes) EXPECT_TRUE(set.contains(h)) << h;
  for (uint64_t h : hashes) EXPECT_FALSE(set.insert(h)) << h;
  EXPECT_FALSE(set.contains(0x12345));
}

// A group of control bytes scanned by two SSE2 compares against the rule
// byte by byte. Control bytes other than 0x80 with the top bit set never
// occur in a set (a tag is h >> 57) but must still read as neither empty
// nor a match; the group lies one byte off alignment.
TEST(GrelinSet, VectorGroupScanAgreesWithTheRule) {
  using Bytes = std::array<uint8_t, 16>;
  constexpr uint8_t E = tevra::GrelinSet::kEmpty;
  // Columns: label, control bytes, tag, empty mask, match mask.
  struct Case {
    const char* label;
    Bytes ctrl;
    uint8_t tag;
    uint32_t empty;
    uint32_t match;
  };
  const Case cases[] = {
      {"all empty", {E, E, E, E, E, E, E, E, E, E, E, E, E, E, E, E}, 5, 0xFFFF, 0},
      {"full, no match", {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 5, 0, 0},
      {"every byte matches", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 5, 0, 0xFFFF},
      {"first and last bytes", {127, E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127}, 127, 0x0002,
       0x8001},
      {"matches on both sides of an empty byte",
       {9, 3, 9, E, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1, E, 9}, 9, 0x4008, 0x8015},
      {"tag 0 among zero bytes", {0, 0, E, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, E}, 0, 0x8004,
       0x5553},
      {"top bit set, not empty", {0x81, 0xFF, 0xC0, E, 0x7F, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       0x7F, 0x0008, 0x0010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    uint8_t buffer[17] = {};
    std::memcpy(buffer + 1, c.ctrl.data(), 16);
    const tevra::ControlGroup by_rule = tevra::scan_control_group_by_rule(buffer + 1, c.tag);
    const tevra::ControlGroup vector = tevra::scan_control_group(buffer + 1, c.tag);
    EXPECT_EQ(by_rule.empty, c.empty);
    EXPECT_EQ(by_rule.match, c.match);
    EXPECT_EQ(vector.empty, c.empty);
    EXPECT_EQ(vector.match, c.match);
  }
}

TEST(BloomBuild, FilterSurvivesAGrelinSetRebuild) {
  // 1000 stored values start the set at capacity 1024; the 820th distinct
  // payload finds it holding floor(0.8 x 1024) = 819 and rebuilds it.
  std::vector<std::string> values;
  for (int i = 0; i < 1000; ++i) values.push_back("value " + std::to_string(i));
  StringColumn c(values);
  const std::vector<uint8_t> f = build(c.view());
  EXPECT_EQ(f.size(), 8 + 32 * size_t{29});
  for (const std::string& v : values) EXPECT_TRUE(may_contain(f, v)) << v;
}

}  // namespace
