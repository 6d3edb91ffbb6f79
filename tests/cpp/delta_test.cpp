#include "tevra/core/delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tevra {
namespace {

// Reference stream built one bit at a time from explicit differences,
// independent of the encoder under test.
std::vector<uint8_t> reference_stream(uint32_t count, unsigned item_bytes, unsigned width,
                                      uint64_t first, const std::vector<uint64_t>& diffs) {
  std::vector<uint8_t> s(8 + item_bytes + (diffs.size() * width + 7) / 8, 0);
  for (int b = 0; b < 4; ++b) s[b] = static_cast<uint8_t>(count >> (8 * b));
  s[4] = static_cast<uint8_t>(item_bytes);
  s[5] = static_cast<uint8_t>(width);
  for (unsigned b = 0; b < item_bytes; ++b) s[8 + b] = static_cast<uint8_t>(first >> (8 * b));
  uint8_t* body = s.data() + 8 + item_bytes;
  for (size_t i = 0; i < diffs.size(); ++i) {
    for (unsigned j = 0; j < width; ++j) {
      if ((diffs[i] >> j) & 1u) {
        const size_t k = i * width + j;
        body[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
      }
    }
  }
  return s;
}

template <typename T>
std::vector<uint8_t> as_bytes(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST(Delta, KnownAnswerHundredConsecutiveValues) {
  std::vector<uint32_t> values(100);
  for (uint32_t i = 0; i < 100; ++i) values[i] = 1000 + i;
  std::vector<uint8_t> out;
  ASSERT_TRUE(delta_bitpack_encode(values.data(), 100, 4, &out));
  // The 25-byte stream: a 12-byte header with the first value 1000, then 99
  // deltas of 1 packed at width 1.
  const std::vector<uint8_t> expected = {0x64, 0,    0,    0,    0x04, 0x01, 0,    0,    0xE8,
                                         0x03, 0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07};
  EXPECT_EQ(out, expected);
  std::vector<uint32_t> decoded(100);
  ASSERT_TRUE(delta_bitpack_decode(out.data(), out.size(), 100, 4, decoded.data()).ok());
  EXPECT_EQ(decoded, values);
}

TEST(Delta, TypeSupportsDeltaExactlyForFourAndEightByteIntegers) {
  struct Case {
    AmbrelType type;
    bool supported;
  };
  const Case cases[] = {
      // type      supported
      {INT8, false},      {INT16, false},    {INT32, true},      {INT64, true},
      {I64_5, true},      {FLOAT32, false},  {FLOAT64, false},   {I32_30, true},
      {I64_40, true},     {I32_41, true},    {I64_42, true},     {INTERVAL, false},
      {BOOL, false},      {STRING_60, false}, {STRING_63, false}, {STRING_64, false},
      {STRING_65, false}, {ARRAY, false},    {ALL_NULL, false},  {FIXED_102, false},
      {I128_103, false},  {UINT8, false},    {UINT16, false},    {UINT32, true},
      {UINT64, true},
  };
  for (const Case& c : cases) EXPECT_EQ(type_supports_delta(c.type), c.supported) << c.type;
}

// The 8-byte input values of each case, cut to 4 bytes for item_bytes 4.
struct EncodeCase {
  const char* what;
  std::vector<uint64_t> values;
  unsigned item_bytes;
  bool pays;
  unsigned width;  // when it pays
};

std::vector<uint64_t> ramp(uint64_t first, int64_t step, size_t n) {
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<uint64_t>(step) * i;
  return v;
}

// When the stream pays, at which width, and that every paying stream decodes
// back to its input; a false result leaves the output untouched.
TEST(Delta, EncoderDecidesAndRoundTrips) {
  const EncodeCase cases[] = {
      // what                                values                         bytes pays  width
      {"no values", {}, 4, false, 0},
      {"one value", {7}, 4, false, 0},
      {"two 4-byte values", {1, 2}, 4, false, 0},
      {"two 8-byte values", {1, 2}, 8, false, 0},
      {"2-byte items", ramp(0, 1, 100), 2, false, 0},
      {"constant 4-byte column", std::vector<uint64_t>(1000, 42), 4, true, 0},
      {"constant 8-byte column", std::vector<uint64_t>(1000, 1ull << 40), 8, true, 0},
      {"ascending by 3", ramp(5, 3, 500), 4, true, 2},
      {"wraps past 2^32", ramp(0xFFFFFFF0u, 1, 64), 4, true, 1},
      {"negative to positive", ramp(static_cast<uint64_t>(-50), 1, 100), 8, true, 1},
      {"descending 4-byte: width 32", ramp(1000, -2, 100), 4, false, 0},
      {"descending 8-byte: width 64", ramp(1000, -1, 100), 8, false, 0},
      {"8-byte steps of 2^40", ramp(0, int64_t{1} << 40, 100), 8, true, 41},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned count = static_cast<unsigned>(c.values.size());
    std::vector<uint8_t> input;
    if (c.item_bytes == 8) {
      input = as_bytes(c.values);
    } else if (c.item_bytes == 4) {
      input = as_bytes(std::vector<uint32_t>(c.values.begin(), c.values.end()));
    } else {
      input = as_bytes(std::vector<uint16_t>(c.values.begin(), c.values.end()));
    }
    std::vector<uint8_t> out = {0xAB};
    const bool pays = delta_bitpack_encode(input.data(), count, c.item_bytes, &out);
    ASSERT_EQ(pays, c.pays);
    if (!pays) {
      EXPECT_EQ(out, std::vector<uint8_t>{0xAB});
      continue;
    }
    EXPECT_EQ(out[5], c.width);
    EXPECT_EQ(out.size(), 8 + c.item_bytes + ((count - 1) * c.width + 7) / 8);
    EXPECT_LT(out.size(), input.size());
    std::vector<uint8_t> decoded(input.size(), 0xEE);
    ASSERT_TRUE(
        delta_bitpack_decode(out.data(), out.size(), count, c.item_bytes, decoded.data()).ok());
    EXPECT_EQ(decoded, input);
  }
}

// The decoder against reference streams of every width from 0 to 64 for both
// item sizes, wrapping sums included (widths at and above the item width
// never pay for the encoder, so only hand-built streams reach them).
TEST(Delta, DecoderHandlesEveryWidth) {
  std::mt19937_64 rng(12345);
  for (unsigned item_bytes : {4u, 8u}) {
    for (unsigned width = 0; width <= 64; ++width) {
      for (uint32_t count : {1u, 2u, 9u, 65u, 300u}) {
        SCOPED_TRACE("item_bytes " + std::to_string(item_bytes) + " width " +
                     std::to_string(width) + " count " + std::to_string(count));
        const uint64_t mask = width == 64 ? UINT64_MAX : (uint64_t{1} << width) - 1;
        std::vector<uint64_t> diffs(count - 1);
        for (auto& d : diffs) d = rng() & mask;
        if (!diffs.empty()) diffs.back() = mask;
        const uint64_t first = rng();
        const std::vector<uint8_t> stream =
            reference_stream(count, item_bytes, width, first, diffs);
        std::vector<uint8_t> expected(size_t{count} * item_bytes);
        uint64_t v = first;
        for (uint32_t i = 0; i < count; ++i) {
          if (i > 0) v += diffs[i - 1];
          std::memcpy(expected.data() + size_t{i} * item_bytes, &v, item_bytes);  // low bytes
        }
        std::vector<uint8_t> decoded(expected.size(), 0xEE);
        ASSERT_TRUE(delta_bitpack_decode(stream.data(), stream.size(), count, item_bytes,
                                         decoded.data())
                        .ok());
        ASSERT_EQ(decoded, expected);
      }
    }
  }
}

// The encoder's streams byte for byte against reference streams, at every
// width an encoder can pay at for both item sizes, with bodies that end on
// and off byte and 8-byte boundaries (the packer flushes 8 bytes at a time).
TEST(Delta, EncoderMatchesReferenceStreamAtEveryWidth) {
  std::mt19937_64 rng(777);
  for (unsigned item_bytes : {4u, 8u}) {
    for (unsigned width = 1; width < 8 * item_bytes; ++width) {
      for (uint32_t count : {3u, 10u, 66u, 301u}) {
        SCOPED_TRACE("item_bytes " + std::to_string(item_bytes) + " width " +
                     std::to_string(width) + " count " + std::to_string(count));
        const uint64_t mask = (uint64_t{1} << width) - 1;
        std::vector<uint64_t> diffs(count - 1);
        for (auto& d : diffs) d = rng() & mask;
        diffs[count / 2] = mask;  // the widest difference occurs
        const uint64_t item_mask = item_bytes == 8 ? UINT64_MAX : UINT32_MAX;
        const uint64_t first = rng() & item_mask;
        std::vector<uint8_t> input(size_t{count} * item_bytes);
        uint64_t v = first;
        for (uint32_t i = 0; i < count; ++i) {
          if (i > 0) v += diffs[i - 1];
          std::memcpy(input.data() + size_t{i} * item_bytes, &v, item_bytes);  // low bytes
        }
        const std::vector<uint8_t> expected =
            reference_stream(count, item_bytes, width, first, diffs);
        std::vector<uint8_t> out(3, 0xEE);
        const bool pays = delta_bitpack_encode(input.data(), count, item_bytes, &out);
        ASSERT_EQ(pays, expected.size() < input.size());
        if (pays) {
          ASSERT_EQ(out, expected);
        }
      }
    }
  }
}

// 4-byte items taken in pieces, carrying the last item from piece to
// piece, give the whole decode at every width, wrapping sums included.
TEST(Delta, U32RangesDecodeInPieces) {
  std::mt19937_64 rng(4242);
  const uint32_t count = 1001;
  const uint32_t pieces[] = {1, 2, 63, 64, 65, 300, 1001};
  for (unsigned width = 0; width <= 32; ++width) {
    const uint64_t mask = (uint64_t{1} << width) - 1;
    std::vector<uint64_t> diffs(count - 1);
    for (auto& d : diffs) d = rng() & mask;
    const uint32_t first_value = static_cast<uint32_t>(rng());
    const std::vector<uint8_t> stream = reference_stream(count, 4, width, first_value, diffs);
    unsigned checked_width = 99;
    ASSERT_TRUE(
        delta_bitpack_check_stream(stream.data(), stream.size(), count, 4, &checked_width).ok());
    ASSERT_EQ(checked_width, width);
    std::vector<uint32_t> expected(count);
    ASSERT_TRUE(
        delta_bitpack_decode(stream.data(), stream.size(), count, 4, expected.data()).ok());
    for (uint32_t piece : pieces) {
      SCOPED_TRACE("width " + std::to_string(width) + " piece " + std::to_string(piece));
      std::vector<uint32_t> decoded(count, 0xEEEEEEEE);
      uint32_t carry = 0;
      for (uint32_t first = 0; first < count; first += piece) {
        const uint32_t n = std::min(piece, count - first);
        delta_bitpack_decode_u32_range(stream.data(), stream.size(), checked_width, first, n,
                                       &carry, decoded.data() + first);
        ASSERT_EQ(carry, expected[first + n - 1]);
      }
      ASSERT_EQ(decoded, expected);
    }
  }
}

TEST(Delta, WidthZeroRepeatsTheFirstValueAndTrailingBytesAreIgnored) {
  std::vector<uint8_t> stream = reference_stream(1000, 4, 0, 0x01020304u, {});
  ASSERT_EQ(stream.size(), 12u);
  stream.insert(stream.end(), {0xFF, 0xFF});
  std::vector<uint32_t> decoded(1000, 0);
  ASSERT_TRUE(delta_bitpack_decode(stream.data(), stream.size(), 1000, 4, decoded.data()).ok());
  EXPECT_EQ(decoded, std::vector<uint32_t>(1000, 0x01020304u));
}

TEST(Delta, DecoderErrors) {
  struct Case {
    std::vector<uint8_t> stream;
    unsigned expected_count;
    size_t item_bytes;
    const char* message;
  };
  const Case cases[] = {
      // stream                                     count  bytes  message
      {{}, 0, 4, "delta section is too short for its header"},
      {{1, 0, 0, 0, 4, 0, 0}, 1, 4, "delta section is too short for its header"},
      {{5, 0, 0, 0, 4, 0, 0, 0}, 6, 4, "delta section holds 5 values but the column declares 6"},
      {{2, 0, 0, 0, 8, 0, 0, 0}, 2, 4,
       "delta section declares 8-byte items but the column's type is 4-byte"},
      {{2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 1}, 2, 2,
       "delta section declares 2-byte items; only 4- and 8-byte items are delta-encoded"},
      // Width 65 is refused before the (absent) first value and body.
      {{2, 0, 0, 0, 4, 65, 0, 0}, 2, 4, "delta section declares a width above 64 bits"},
      {{2, 0, 0, 0, 8, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7}, 2, 8,
       "delta section is too short to hold its first value"},
      // 10 differences x 7 bits need 9 body bytes; 8 are present.
      {{11, 0, 0, 0, 4, 7, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 11, 4,
       "bit-packed body is shorter than its declared count and width"},
      // Count 2^32 - 1 at width 64: the body size is computed without wrapping.
      {{0xFF, 0xFF, 0xFF, 0xFF, 8, 64, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9}, 0xFFFFFFFFu, 8,
       "bit-packed body is shorter than its declared count and width"},
  };
  for (const Case& c : cases) {
    // Sized for one item so that ASan sees any write past what a failing
    // stream may touch.
    std::vector<uint8_t> out(8);
    Status s = delta_bitpack_decode(c.stream.data(), c.stream.size(), c.expected_count,
                                    c.item_bytes, out.data());
    EXPECT_EQ(s.code, StatusCode::Malformed) << c.message;
    EXPECT_EQ(s.message, c.message);
  }
}

TEST(Delta, EmptyStreamWritesNothing) {
  const uint8_t stream[] = {0, 0, 0, 0, 8, 0, 0, 0};
  EXPECT_TRUE(delta_bitpack_decode(stream, sizeof stream, 0, 8, nullptr).ok());
}

}  // namespace
}  // namespace tevra
