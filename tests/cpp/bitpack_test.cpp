#include "tevra/core/bitpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tevra {
namespace {

// Reference stream built one bit at a time, independent of the packer under
// test: bit k of the body is bit (k mod 8) of body byte (k div 8).
std::vector<uint8_t> reference_stream(const std::vector<uint32_t>& values, unsigned width) {
  std::vector<uint8_t> s(8 + (values.size() * width + 7) / 8, 0);
  const uint32_t count = static_cast<uint32_t>(values.size());
  for (int b = 0; b < 4; ++b) s[b] = static_cast<uint8_t>(count >> (8 * b));
  s[4] = static_cast<uint8_t>(width);
  for (size_t i = 0; i < values.size(); ++i) {
    for (unsigned j = 0; j < width; ++j) {
      if ((values[i] >> j) & 1u) {
        const size_t k = i * width + j;
        s[8 + k / 8] |= static_cast<uint8_t>(1u << (k % 8));
      }
    }
  }
  return s;
}

std::vector<uint32_t> random_values(size_t count, unsigned width, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t mask = width == 32 ? UINT32_MAX : (uint32_t{1} << width) - 1;
  std::vector<uint32_t> v(count);
  for (auto& x : v) x = rng() & mask;
  if (count > 0 && width > 0) v[count / 2] = mask;  // the widest value occurs
  return v;
}

TEST(BitsRequired, Table) {
  struct Case {
    uint64_t x;
    unsigned bits;
  };
  const Case cases[] = {
      // x                    bits
      {0, 0},
      {1, 1},
      {2, 2},
      {3, 2},
      {255, 8},
      {256, 9},
      {UINT32_MAX, 32},
      {uint64_t{1} << 32, 33},
      {uint64_t{1} << 63, 64},
      {UINT64_MAX, 64},
  };
  for (const Case& c : cases) EXPECT_EQ(bits_required(c.x), c.bits) << c.x;
}

TEST(Bitpack, KnownAnswerOneTwoThree) {
  const uint32_t values[] = {1, 2, 3};
  std::vector<uint8_t> out;
  ASSERT_TRUE(bitpack_encode_u32(values, 3, &out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0x03, 0, 0, 0, 0x02, 0, 0, 0, 0x39}));
  uint32_t decoded[3] = {};
  ASSERT_TRUE(bitpack_decode_codes(out.data(), out.size(), 3, decoded).ok());
  EXPECT_EQ(std::vector<uint32_t>(decoded, decoded + 3), std::vector<uint32_t>({1, 2, 3}));
}

// When the stream pays (size below 4 x count) and how large it is; a false
// result must leave the output untouched.
TEST(Bitpack, EncoderDecidesBySize) {
  struct Case {
    const char* what;
    bool codes;            // bitpack_encode_codes (else bitpack_encode_u32)
    unsigned cardinality;  // codes only
    unsigned count;
    unsigned value_width;  // values drawn below 2^value_width, the widest present
    bool pays;
    size_t size;  // when it pays
    unsigned width;
  };
  const Case cases[] = {
      // what                        codes card count  vw  pays  size  width
      {"cardinality 1, 3 codes", true, 1, 3, 0, true, 8, 0},
      {"cardinality 1, 2 codes", true, 1, 2, 0, false, 0, 0},
      {"cardinality 0, 3 codes", true, 0, 3, 0, true, 8, 0},
      {"no codes", true, 5, 0, 0, false, 0, 0},
      {"cardinality 5 -> width 3", true, 5, 100, 2, true, 8 + 38, 3},
      {"cardinality 2^31+1", true, 0x80000001u, 100, 31, false, 0, 0},
      {"no values", false, 0, 0, 0, false, 0, 0},
      {"1000 values below 16", false, 0, 1000, 4, true, 8 + 500, 4},
      {"all zero", false, 0, 3, 0, true, 8, 0},
      {"31 bits, 71 values", false, 0, 71, 31, false, 0, 0},
      {"31 bits, 72 values", false, 0, 72, 31, true, 8 + 279, 31},
      {"32 bits never pays", false, 0, 10000, 32, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint32_t> values = random_values(c.count, c.value_width, c.count);
    std::vector<uint8_t> out = {0xAB, 0xCD};
    const bool pays = c.codes ? bitpack_encode_codes(values.data(), c.count, c.cardinality, &out)
                              : bitpack_encode_u32(values.data(), c.count, &out);
    ASSERT_EQ(pays, c.pays);
    if (!pays) {
      EXPECT_EQ(out, (std::vector<uint8_t>{0xAB, 0xCD}));
      continue;
    }
    ASSERT_EQ(out.size(), c.size);
    EXPECT_EQ(out[4], c.width);
    EXPECT_EQ(out, reference_stream(values, c.width));
  }
}

TEST(Bitpack, CodesEncoderCutsToCardinalityWidth) {
  // Codes below cardinality 4 take 2 bits, whatever the values' own width.
  const uint32_t codes[] = {0, 1, 0, 1, 0, 1, 0, 1};
  std::vector<uint8_t> out;
  ASSERT_TRUE(bitpack_encode_codes(codes, 8, 4, &out));
  EXPECT_EQ(out, reference_stream({0, 1, 0, 1, 0, 1, 0, 1}, 2));
}

// The decoder against reference streams of every width, with counts that end
// the body on and off byte and 8-byte boundaries (the tail path), and the
// encoder against the same streams wherever it pays.
TEST(Bitpack, EveryWidthRoundTrips) {
  const size_t counts[] = {1, 2, 7, 8, 9, 63, 64, 65, 1001};
  for (unsigned width = 0; width <= 32; ++width) {
    for (size_t count : counts) {
      SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(count));
      const std::vector<uint32_t> values = random_values(count, width, width * 7919u + count);
      const std::vector<uint8_t> stream = reference_stream(values, width);
      std::vector<uint32_t> decoded(count, 0xDEADBEEF);
      ASSERT_TRUE(bitpack_decode_codes(stream.data(), stream.size(), static_cast<unsigned>(count),
                                       decoded.data())
                      .ok());
      ASSERT_EQ(decoded, values);
      std::vector<uint8_t> encoded;
      if (bitpack_encode_u32(values.data(), static_cast<unsigned>(count), &encoded)) {
        EXPECT_EQ(encoded, stream);
      } else {
        EXPECT_GE(stream.size(), 4 * count);
      }
    }
  }
}

// Ranges of a stream taken in pieces give the whole decode: pieces that
// start and end inside, on and across 64-value blocks, up to the last value
// (the body holds exactly its bytes, so a read past it shows under ASan).
TEST(Bitpack, RangesDecodeInPieces) {
  const size_t count = 1001;
  const size_t pieces[] = {1, 7, 63, 64, 65, 200, 1001};
  for (unsigned width = 0; width <= 32; ++width) {
    const std::vector<uint32_t> values = random_values(count, width, width * 31u + 5);
    const std::vector<uint8_t> stream = reference_stream(values, width);
    unsigned checked_width = 99;
    ASSERT_TRUE(bitpack_check_stream(stream.data(), stream.size(), count, &checked_width).ok());
    ASSERT_EQ(checked_width, width);
    for (size_t piece : pieces) {
      SCOPED_TRACE("width " + std::to_string(width) + " piece " + std::to_string(piece));
      std::vector<uint32_t> decoded(count, 0xDEADBEEF);
      for (size_t first = 0; first < count; first += piece) {
        const size_t n = std::min(piece, count - first);
        bitpack_decode_range(stream.data(), stream.size(), checked_width, first, n,
                             decoded.data() + first);
      }
      ASSERT_EQ(decoded, values);
    }
  }
}

// The block paths against the value-by-value rule for one value type:
// pack gives the rule's body byte for byte (every byte written, over two
// different fills), unpack of [first, first + n) gives value_at's values.
template <typename T>
void expect_fast_paths_match_the_rule(unsigned width, uint64_t count, uint64_t first, uint64_t n) {
  std::mt19937_64 rng(width * 1000003u + count);
  std::vector<T> values(count);
  for (T& v : values) v = static_cast<T>(rng());
  const size_t bytes = static_cast<size_t>(bitpack_body::body_bytes(count, width));
  std::vector<uint8_t> rule(bytes, 0xEE), fast(bytes, 0x11);  // exactly sized: ASan sees overruns
  bitpack_body::pack_one_by_one(values.data(), count, width, rule.data());
  bitpack_body::pack(values.data(), count, width, fast.data());
  ASSERT_EQ(fast, rule);
  std::vector<T> unpacked(n + 1, 0x5A);
  bitpack_body::unpack(rule.data(), bytes, first, n, width, unpacked.data());
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    ASSERT_EQ(bitpack_body::value_at(rule.data(), bytes, first + k, width),
              static_cast<uint64_t>(values[first + k]) & mask)
        << k;
    ASSERT_EQ(unpacked[k], static_cast<T>(values[first + k] & mask)) << k;
  }
  EXPECT_EQ(unpacked[n], T{0x5A});  // nothing written past the range
}

TEST(BitpackBody, FastPathsMatchTheRule) {
  struct Case {
    uint64_t count;  // values packed
    uint64_t first;  // range unpacked: [first, first + n)
    uint64_t n;
  };
  const Case cases[] = {
      // count  first   n
      {1, 0, 1},       {63, 0, 63},    {64, 0, 64},    {65, 0, 65},   {200, 0, 200},
      {1001, 0, 1001}, {1001, 1, 127}, {1001, 63, 2},  {1001, 64, 128}, {1001, 100, 901},
      {1001, 1000, 1}, {1001, 500, 0}, {1001, 960, 41},
  };
  for (unsigned width = 1; width <= 64; ++width) {
    for (const Case& c : cases) {
      SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(c.count) +
                   " first " + std::to_string(c.first) + " n " + std::to_string(c.n));
      if (width <= 32) expect_fast_paths_match_the_rule<uint32_t>(width, c.count, c.first, c.n);
      expect_fast_paths_match_the_rule<uint64_t>(width, c.count, c.first, c.n);
    }
  }
}

TEST(Bitpack, DecoderIgnoresReservedHeaderBytesAndTrailingBytes) {
  std::vector<uint8_t> stream = reference_stream({5, 6, 7, 1, 0}, 3);
  stream[5] = 0xFF;  // header bytes 5-7 are not checked
  stream[7] = 0x12;
  stream.insert(stream.end(), {0xFF, 0xFF, 0xFF});
  uint32_t decoded[5];
  ASSERT_TRUE(bitpack_decode_codes(stream.data(), stream.size(), 5, decoded).ok());
  EXPECT_EQ(std::vector<uint32_t>(decoded, decoded + 5), std::vector<uint32_t>({5, 6, 7, 1, 0}));
}

TEST(Bitpack, WidthZeroWritesZerosWithoutABody) {
  const uint8_t stream[] = {4, 0, 0, 0, 0, 0, 0, 0};
  uint32_t decoded[4] = {9, 9, 9, 9};
  ASSERT_TRUE(bitpack_decode_codes(stream, sizeof stream, 4, decoded).ok());
  EXPECT_EQ(std::vector<uint32_t>(decoded, decoded + 4), std::vector<uint32_t>(4, 0));
}

TEST(Bitpack, DecoderErrors) {
  struct Case {
    std::vector<uint8_t> stream;
    unsigned expected_count;
    const char* message;
  };
  const Case cases[] = {
      // stream                                   expected  message
      {{}, 0, "bit-packed section is too short for its header"},
      {{1, 0, 0, 0, 1, 0, 0}, 1, "bit-packed section is too short for its header"},
      {{5, 0, 0, 0, 1, 0, 0, 0, 0}, 6,
       "bit-packed section holds 5 values but the column declares 6"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 0,
       "bit-packed section holds 4294967295 values but the column declares 0"},
      {{1, 0, 0, 0, 33, 0, 0, 0, 0, 0, 0, 0, 0}, 1,
       "bit-packed selection declares a width above 32 bits"},
      // 9 values x 7 bits = 63 bits need 8 body bytes; 7 are present.
      {{9, 0, 0, 0, 7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}, 9,
       "bit-packed body is shorter than its declared count and width"},
      // Count 2^32 - 1 at width 32: the body size is computed without wrapping.
      {{0xFF, 0xFF, 0xFF, 0xFF, 32, 0, 0, 0, 1, 2, 3, 4}, 0xFFFFFFFFu,
       "bit-packed body is shorter than its declared count and width"},
  };
  for (const Case& c : cases) {
    uint32_t out[16];
    Status s = bitpack_decode_codes(c.stream.data(), c.stream.size(), c.expected_count, out);
    EXPECT_EQ(s.code, StatusCode::Malformed) << c.message;
    EXPECT_EQ(s.message, c.message);
  }
}

}  // namespace
}  // namespace tevra
