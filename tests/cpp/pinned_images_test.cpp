// The bytes the writer produces for one varied morsel, pinned by their
// XXH3-64 and length in both postures and with every codec. The encoders,
// analysis passes and section emission may be restructured for speed, but a
// given input must keep producing the same file; the pinned values were taken
// from the writer before it was tuned.
//
// The morsel reaches: value ordering both ways (hash first over a
// dictionary-like column, sort first over data smaller than its rows) and a
// string column left unordered for its cardinality; floats with NaNs and
// signed zeros; zone maps of three chunks, one of them all null; statistics
// with 128-bit sums; string lanes whose winners are PLAIN, bit-packed and
// delta-bit-packed, an arena, elided payloads, a bloom filter; BOOL,
// INTERVAL, ARRAY with its element column, ALL_NULL and a constant column;
// sections above the compression threshold.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/parsed_file.h"
#include "support/morsel_builder.h"
#include "tevra/writer/file_writer.h"

namespace {

using namespace tevra;
using namespace tevra_test;

constexpr uint32_t kRows = 20000;

// Only raw mt19937 output is used (its sequence is fixed by the standard;
// the library's distributions are not).
struct Draw {
  std::mt19937 rng{20240601};
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }
  // Lower-case letters and, at `high_percent`, a byte with its top bit set.
  std::string word(uint32_t min_len, uint32_t max_len, uint32_t high_percent = 0) {
    std::string s(min_len + below(max_len - min_len + 1), ' ');
    for (char& c : s) c = static_cast<char>(chance(high_percent) ? 0xE9 : 'a' + below(26));
    return s;
  }
};

CxxMorsel varied_morsel() {
  Draw d;
  NamedColumns cols;
  auto validity = [&](uint32_t null_percent) {
    Valid v(kRows);
    for (uint32_t r = 0; r < kRows; ++r) v[r] = !d.chance(null_percent);
    return v;
  };

  // Dense ascending keys: all distinct, left unordered.
  std::vector<int64_t> ids(kRows);
  int64_t id = 1000000000;
  for (auto& x : ids) x = id += 1 + d.below(3);
  cols.add("id", dense<int64_t>(INT64, ids));

  // 50 values over dense data: dictionary-like, ordered through the hash set.
  std::vector<int32_t> code(kRows);
  for (auto& x : code) x = static_cast<int32_t>(d.below(50)) - 7;
  cols.add("code", dense<int32_t>(INT32, code, validity(10)));

  // 3000 stored values under 20000 codes: data smaller than the rows, not
  // dictionary-like by the sample, ordered by sorting every position.
  std::vector<int16_t> small(3000);
  for (auto& x : small) x = static_cast<int16_t>(d.below(65536) - 32768);
  std::vector<uint32_t> small_codes(kRows);
  for (auto& c : small_codes) c = d.below(3000);
  cols.add("small", dict<int16_t>(INT16, small, small_codes));

  // Floats with NaNs, infinities and both zeros; mostly distinct.
  std::vector<double> f64(kRows);
  for (uint32_t r = 0; r < kRows; ++r) {
    switch (d.below(50)) {
      case 0: f64[r] = std::numeric_limits<double>::quiet_NaN(); break;
      case 1: f64[r] = -std::numeric_limits<double>::quiet_NaN(); break;
      case 2: f64[r] = -0.0; break;
      case 3: f64[r] = 0.0; break;
      case 4: f64[r] = -std::numeric_limits<double>::infinity(); break;
      default: f64[r] = (static_cast<double>(d.rng()) - 2147483648.0) / 1024.0;
    }
  }
  cols.add("f64", dense<double>(FLOAT64, f64, validity(5)));

  // A small float dictionary with NaN and signed zeros: ordered.
  const std::vector<float> f32 = {1.5f, -0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(),
                                  -2.25f, 1e30f, -1e-30f, 7.0f};
  std::vector<uint32_t> f32_codes(kRows);
  for (auto& c : f32_codes) c = d.below(8);
  cols.add("f32", dict<float>(FLOAT32, f32, f32_codes));

  // Full-width unsigned values: 128-bit sums with carries.
  std::vector<uint64_t> u64(kRows);
  // Draws in a fixed order (high word first, as when the bytes were
  // pinned): the operands of | are evaluated in an order the compiler picks.
  for (auto& x : u64) {
    const uint64_t high = d.rng();
    x = (high << 32) | d.rng();
  }
  cols.add("u64", dense<uint64_t>(UINT64, u64));

  // Rows 8192 to 16383 all null: a zone-map chunk holding the sentinel.
  std::vector<int32_t> sparse(kRows);
  Valid sparse_valid(kRows);
  for (uint32_t r = 0; r < kRows; ++r) {
    sparse[r] = static_cast<int32_t>(d.below(1000000));
    sparse_valid[r] = r < 8192 || r >= 16384;
  }
  cols.add("sparse", dense<int32_t>(INT32, sparse, sparse_valid));

  std::vector<bool> bits(kRows);
  for (uint32_t r = 0; r < kRows; ++r) bits[r] = d.chance(30);
  cols.add("flag", bools(bits, validity(5)));

  // 700 strings of 0 to 30 bytes (inline and arena payloads) under codes:
  // an ordered string column with a repacked arena. Bytes with the top bit
  // set make full-width words, so some lanes stay PLAIN.
  std::vector<std::string> category(700);
  for (auto& s : category) s = d.word(0, 30, 10);
  std::vector<uint32_t> category_codes(kRows);
  for (auto& c : category_codes) c = d.below(700);
  cols.add("cat", strings(category, category_codes, validity(5), STRING_63));

  // Distinct strings of 13 to 48 bytes with a few shared prefixes, dense
  // and without nulls: left unordered for its estimated cardinality; a
  // large arena whose offsets rise steadily (a delta-bit-packed lane).
  const char* prefixes[] = {"order/", "user/", "session/", "ref="};
  std::vector<std::string> text(kRows);
  for (auto& s : text) {
    const std::string word = d.word(9, 40);  // before the prefix, as pinned
    s = prefixes[d.below(4)] + word;
  }
  cols.add("text", strings(text, {}, {}, STRING_60));

  // The same short strings again, with payloads elided.
  Owner elided = strings(category, category_codes, {}, STRING_64);
  string_header(*elided)->payloads_elided = 1;
  string_header(*elided)->arena_used = 0;
  for (uint64_t i = 0; i < string_header(*elided)->slot_count; ++i) {
    StringSlot& s = string_slots(*elided)[i];
    if (s.length > kSlotInlineBytes) s.offset = kElidedTrap;
  }
  cols.add("elided", std::move(elided));

  cols.add("const", constant<int32_t>(INT32, 42, kRows));

  std::vector<int32_t> offsets(kRows + 1, 0);
  std::vector<int32_t> elements;
  for (uint32_t r = 0; r < kRows; ++r) {
    const uint32_t n = d.below(4);
    for (uint32_t i = 0; i < n; ++i) elements.push_back(static_cast<int32_t>(d.below(100)));
    offsets[r + 1] = static_cast<int32_t>(elements.size());
  }
  cols.add("arr", array(offsets, dense<int32_t>(INT32, elements)));

  std::vector<int64_t> intervals(2 * 40);
  for (auto& x : intervals) x = d.below(1000);
  std::vector<uint32_t> interval_codes(kRows);
  for (auto& c : interval_codes) c = d.below(40);
  cols.add("iv", fixed_column(INTERVAL, intervals.data(), 16, 40, interval_codes));

  cols.add("nothing", all_null(kRows));
  return cols.morsel();
}

struct PinnedCase {
  bool read_acceleration;
  uint8_t codec;  // 0 none, 1 zstd (level 1), 2 lz4
  uint64_t xxh3;  // of the whole file
  size_t bytes;
};

TEST(PinnedImages, VariedMorselKeepsItsBytes) {
  const CxxMorsel m = varied_morsel();
  const PinnedCase cases[] = {
      // acceleration  codec  xxh3 of the file  bytes
      {false, 0, 0x38894df5119e9006ull, 1707050},
      {false, 1, 0xc4025cd5aac49e45ull, 980266},
      {false, 2, 0xf3c3efc014c1dc60ull, 1360042},
      {true, 0, 0xfbb64007a2f9b78cull, 1668994},
      {true, 1, 0xf17e065291fad72cull, 999426},
      {true, 2, 0x484eee15bbec5d43ull, 1368258},
  };
  for (const PinnedCase& c : cases) {
    WriteOptions o;
    o.read_acceleration = c.read_acceleration;
    o.codec = c.codec;
    o.zstd_level = c.codec == 1 ? 1 : 0;
    o.bloom_columns = {"cat", "text", "arr.element"};
    std::vector<uint8_t> out;
    const Status s = write_morsel(m, o, &out);
    ASSERT_TRUE(s.ok()) << s.message;
    const ParsedFile p = parse_file(out);
    EXPECT_TRUE(p.problems.empty()) << p.problems.front();
    char actual[64];
    std::snprintf(actual, sizeof actual, "0x%016llxull, %zu",
                  static_cast<unsigned long long>(XXH3_64bits(out.data(), out.size())),
                  out.size());
    char pinned[64];
    std::snprintf(pinned, sizeof pinned, "0x%016llxull, %zu",
                  static_cast<unsigned long long>(c.xxh3), c.bytes);
    EXPECT_STREQ(actual, pinned) << "acceleration " << c.read_acceleration << " codec "
                                 << int(c.codec);
  }
}

}  // namespace
