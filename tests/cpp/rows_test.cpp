#include "tevra/core/ambrel/rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tevra::bitmap_bytes;
using tevra::count_nulls;
using tevra::has_null_row;
using tevra::row_is_valid;

TEST(Rows, BitmapBytesCoverEveryBitWithoutWrapping) {
  struct Case {
    uint64_t bits;
    uint64_t bytes;
  };
  const Case cases[] = {
      // bits                 bytes
      {0, 0},
      {1, 1},
      {7, 1},
      {8, 1},
      {9, 2},
      {64, 8},
      {65, 9},
      {UINT32_MAX, 536870912},  // n + 7 past 2^32 in 32 bits would wrap to 0
      {UINT64_MAX - 7, UINT64_MAX / 8},
  };
  for (const Case& c : cases) EXPECT_EQ(bitmap_bytes(c.bits), c.bytes) << c.bits;
}

// A bitmap of `length` rows, exactly bitmap_bytes(length) bytes long (at
// least one, so that it is never null), so that the sanitizer catches a read
// past it. Bits past the last row are set to `beyond`.
using Pattern = bool (*)(uint32_t row, uint32_t length);

std::vector<uint8_t> make_bitmap(uint32_t length, Pattern valid, bool beyond) {
  std::vector<uint8_t> bits(bitmap_bytes(length) == 0 ? 1 : bitmap_bytes(length), 0);
  for (uint64_t i = 0; i < 8 * uint64_t{bits.size()}; ++i) {
    const bool set = i < length ? valid(static_cast<uint32_t>(i), length) : beyond;
    if (set) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return bits;
}

// The bulk forms against row_is_valid, the rule they stand for, row by row:
// every length around the byte and word edges, every pattern, and bits past
// the last row both clear and set (never to be counted).
TEST(Rows, BulkValidityFormsAgreeWithTheRowRule) {
  struct PatternCase {
    const char* name;
    Pattern valid;
  };
  const PatternCase patterns[] = {
      {"all set", [](uint32_t, uint32_t) { return true; }},
      {"all clear", [](uint32_t, uint32_t) { return false; }},
      {"first clear", [](uint32_t r, uint32_t) { return r != 0; }},
      {"last clear", [](uint32_t r, uint32_t n) { return r + 1 != n; }},
      {"only first set", [](uint32_t r, uint32_t) { return r == 0; }},
      {"only last set", [](uint32_t r, uint32_t n) { return r + 1 == n; }},
      {"one clear at bit 63", [](uint32_t r, uint32_t) { return r != 63; }},
      {"one clear at bit 64", [](uint32_t r, uint32_t) { return r != 64; }},
      {"every third clear", [](uint32_t r, uint32_t) { return r % 3 != 0; }},
      {"mixed", [](uint32_t r, uint32_t) { return ((r * 2654435761u) >> 7) % 5 != 0; }},
  };
  const uint32_t lengths[] = {0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 129, 4099, 100003};
  for (const PatternCase& p : patterns) {
    for (uint32_t length : lengths) {
      for (bool beyond : {false, true}) {
        const std::vector<uint8_t> bits = make_bitmap(length, p.valid, beyond);
        uint64_t nulls = 0;
        for (uint32_t r = 0; r < length; ++r) nulls += row_is_valid(bits.data(), r) ? 0 : 1;
        const std::string where = std::string(p.name) + ", " + std::to_string(length) +
                                  " rows, bits beyond " + (beyond ? "set" : "clear");
        EXPECT_EQ(count_nulls(bits.data(), length), nulls) << where;
        EXPECT_EQ(has_null_row(bits.data(), length), nulls > 0) << where;
      }
    }
  }
  // Without a bitmap every row is valid.
  EXPECT_EQ(count_nulls(nullptr, 4099), 0u);
}

}  // namespace
