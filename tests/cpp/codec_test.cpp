#include "tevra/core/checksum.h"
#include "tevra/core/codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace tevra {
namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Text-like bytes that both codecs shrink.
std::vector<uint8_t> compressible(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<uint8_t>("tevra column "[i % 13] + (i / 4096) % 3);
  }
  return v;
}

enum class Codec { Zstd, Lz4 };

bool encode_into(Codec c, const std::vector<uint8_t>& in, int level, CompressBuffer* buf,
                 size_t* written) {
  return c == Codec::Zstd ? zstd_encode_into(in.data(), in.size(), level, buf, written)
                          : lz4_encode_into(in.data(), in.size(), buf, written);
}

// The frame or block of `in` as a vector, through a buffer of its own; false
// (leaving *out as it was) when the encoder declines.
bool encode(Codec c, const std::vector<uint8_t>& in, int level, std::vector<uint8_t>* out) {
  CompressBuffer buf;
  size_t written = 0;
  if (!encode_into(c, in, level, &buf, &written)) return false;
  out->assign(buf.bytes.get(), buf.bytes.get() + written);
  return true;
}

Status decode(Codec c, const std::vector<uint8_t>& stored, size_t plain_bytes, uint8_t* dst) {
  return c == Codec::Zstd ? zstd_decode(stored.data(), stored.size(), plain_bytes, dst)
                          : lz4_decode(stored.data(), stored.size(), plain_bytes, dst);
}

TEST(Codec, EncoderDecidesAndRoundTrips) {
  struct Case {
    const char* what;
    Codec codec;
    std::vector<uint8_t> input;
    bool pays;
    bool refused_early;  // when it does not pay: refused before the codec runs, *buf not grown
  };
  const Case cases[] = {
      // what                          codec        input                   pays   early
      {"zstd, 1 MiB of zeros", Codec::Zstd, std::vector<uint8_t>(1 << 20, 0), true, false},
      {"zstd, text", Codec::Zstd, compressible(100000), true, false},
      {"zstd, 16 random bytes", Codec::Zstd, random_bytes(16, 1), false, false},
      {"zstd, 64 KiB random", Codec::Zstd, random_bytes(65536, 2), false, false},
      {"zstd, nothing", Codec::Zstd, {}, false, true},
      {"lz4, 1 MiB of zeros", Codec::Lz4, std::vector<uint8_t>(1 << 20, 0), true, false},
      {"lz4, text", Codec::Lz4, compressible(100000), true, false},
      {"lz4, one byte", Codec::Lz4, {7}, false, false},
      {"lz4, 64 KiB random", Codec::Lz4, random_bytes(65536, 3), false, false},
      {"lz4, nothing", Codec::Lz4, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompressBuffer buf;
    size_t written = 12345;
    const bool pays = encode_into(c.codec, c.input, 1, &buf, &written);
    ASSERT_EQ(pays, c.pays);
    if (!pays) {
      EXPECT_EQ(written, 12345u);
      EXPECT_EQ(buf.capacity == 0, c.refused_early);
      continue;
    }
    EXPECT_LT(written, c.input.size());
    const std::vector<uint8_t> out(buf.bytes.get(), buf.bytes.get() + written);
    std::vector<uint8_t> plain(c.input.size());  // exactly sized: ASan sees any overrun
    ASSERT_TRUE(decode(c.codec, out, plain.size(), plain.data()).ok());
    EXPECT_EQ(plain, c.input);
  }
  std::vector<uint8_t> zeros_frame;
  ASSERT_TRUE(encode(Codec::Zstd, std::vector<uint8_t>(1 << 20, 0), 1, &zeros_frame));
  EXPECT_LT(zeros_frame.size(), 1024u);
}

TEST(Codec, ZstdFrameOfNothingDecodesToZeroBytes) {
  // zstd_encode_into refuses empty input; the library itself makes the frame.
  uint8_t frame[64];
  const size_t n = ZSTD_compress(frame, sizeof frame, "", 0, 1);
  ASSERT_FALSE(ZSTD_isError(n));
  EXPECT_TRUE(zstd_decode(frame, n, 0, nullptr).ok());
}

TEST(Codec, DecoderErrors) {
  const std::vector<uint8_t> text = compressible(1000);
  std::vector<uint8_t> zframe, lblock;
  ASSERT_TRUE(encode(Codec::Zstd, text, 3, &zframe));
  ASSERT_TRUE(encode(Codec::Lz4, text, 1, &lblock));
  std::vector<uint8_t> zbroken = zframe;
  zbroken[0] ^= 0xFF;  // first byte of the zstd magic

  struct Case {
    const char* what;
    Codec codec;
    std::vector<uint8_t> stored;
    size_t plain_bytes;
    std::string message;
  };
  const Case cases[] = {
      // what                 codec        stored   plain   message
      {"zstd, bad magic", Codec::Zstd, zbroken, 1000,
       "zstd section failed to decode: Unknown frame descriptor"},
      {"zstd, one byte short", Codec::Zstd, zframe, 999,
       "zstd section failed to decode: Destination buffer is too small"},
      {"zstd, one byte long", Codec::Zstd, zframe, 1001,
       "zstd section decodes to 1000 bytes but the directory declares 1001"},
      {"zstd, nothing stored", Codec::Zstd, {}, 1000,
       "zstd section decodes to 0 bytes but the directory declares 1000"},
      {"lz4, one byte long", Codec::Lz4, lblock, 1001,
       "lz4 section decodes to 1000 bytes but the directory declares 1001"},
      {"lz4, zero plain bytes", Codec::Lz4, lblock, 0, "lz4 section declares zero plain bytes"},
      {"lz4, 2^31 plain bytes", Codec::Lz4, lblock, size_t{1} << 31,
       "lz4 section declares " + std::to_string(lblock.size()) +
           " stored / 2147483648 plain bytes, past the codec's 2GB block ceiling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sized to what the decoder may touch (one byte for the ceiling case,
    // which must fail before it writes anything).
    std::vector<uint8_t> dst(c.plain_bytes > 4096 ? 1 : c.plain_bytes + (c.plain_bytes == 0));
    Status s = decode(c.codec, c.stored, c.plain_bytes, dst.data());
    EXPECT_EQ(s.code, StatusCode::Malformed);
    EXPECT_EQ(s.message, c.message);
  }
}

// lz4 reports a damaged block by a negative position of its own choosing;
// the message carries it unchanged.
TEST(Codec, Lz4DamagedBlockReportsTheLibraryError) {
  const std::vector<uint8_t> text = compressible(1000);
  std::vector<uint8_t> block;
  ASSERT_TRUE(encode(Codec::Lz4, text, 1, &block));
  std::vector<uint8_t> truncated(block.begin(), block.begin() + block.size() / 2);
  const std::vector<uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* what;
    const std::vector<uint8_t>* stored;
    size_t plain_bytes;
  };
  const Case cases[] = {
      // what                 stored       plain
      {"one byte short", &block, 999},
      {"truncated block", &truncated, 1000},
      {"garbage", &garbage, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> dst(c.plain_bytes);
    Status s = lz4_decode(c.stored->data(), c.stored->size(), c.plain_bytes, dst.data());
    EXPECT_EQ(s.code, StatusCode::Malformed);
    int error = 0;
    char tail = 0;
    ASSERT_EQ(std::sscanf(s.message.c_str(), "lz4 section failed to decode (error %d%c", &error,
                          &tail),
              2)
        << s.message;
    EXPECT_LT(error, 0);
    EXPECT_EQ(s.message, "lz4 section failed to decode (error " + std::to_string(error) + ")");
  }
}

TEST(Checksum, KnownAnswerForEmptyInput) {
  EXPECT_EQ(checksum_xxh3_64(nullptr, 0), 0x2D06800538D394C2ull);
  const uint8_t byte = 0x61;
  EXPECT_EQ(checksum_xxh3_64(&byte, 0), 0x2D06800538D394C2ull);
}

TEST(Checksum, CoversExactlyTheGivenBytes) {
  std::vector<uint8_t> bytes = random_bytes(300, 9);
  const uint64_t h = checksum_xxh3_64(bytes.data(), 200);
  bytes[200] ^= 1;  // first byte past the range
  EXPECT_EQ(checksum_xxh3_64(bytes.data(), 200), h);
  bytes[199] ^= 1;  // last byte inside it
  EXPECT_NE(checksum_xxh3_64(bytes.data(), 200), h);
}

// Hashing while appending goes a chunk of 64 KiB at a time: lengths around
// the chunk size and its multiples give the one-shot hash, append exactly the
// input and leave what the output held before it.
TEST(Checksum, HashWhileAppendingMatchesTheOneShotHash) {
  const std::vector<uint8_t> input = random_bytes(200003, 4);
  const size_t chunk = size_t{64} << 10;
  for (size_t n : {size_t{0}, size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk, input.size()}) {
    std::vector<uint8_t> out = {0xAA, 0xBB, 0xCC};
    const uint64_t h = checksum_xxh3_64_and_append(n == 0 ? nullptr : input.data(), n, &out);
    EXPECT_EQ(h, checksum_xxh3_64(input.data(), n)) << n;
    ASSERT_EQ(out.size(), 3 + n) << n;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3),
              (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
    EXPECT_TRUE(std::equal(input.begin(), input.begin() + n, out.begin() + 3)) << n;
  }
}

// One CompressBuffer reused for payloads that grow and shrink gives each the
// bytes and the verdict of a fresh buffer.
TEST(Codec, ReusedBufferGivesTheFreshBufferResults) {
  CompressBuffer zbuf, lbuf;
  for (size_t n : {size_t{100000}, size_t{300}, size_t{500000}, size_t{16}, size_t{20000}}) {
    for (bool random : {false, true}) {
      const std::vector<uint8_t> in = random ? random_bytes(n, uint32_t(n)) : compressible(n);
      std::vector<uint8_t> z, l;
      size_t zn = 0, ln = 0;
      const bool zs = encode(Codec::Zstd, in, 3, &z);
      const bool ls = encode(Codec::Lz4, in, 1, &l);
      ASSERT_EQ(zstd_encode_into(in.data(), n, 3, &zbuf, &zn), zs) << n << random;
      ASSERT_EQ(lz4_encode_into(in.data(), n, &lbuf, &ln), ls) << n << random;
      if (zs) {
        EXPECT_EQ(std::vector<uint8_t>(zbuf.bytes.get(), zbuf.bytes.get() + zn), z) << n;
      }
      if (ls) {
        EXPECT_EQ(std::vector<uint8_t>(lbuf.bytes.get(), lbuf.bytes.get() + ln), l) << n;
      }
    }
  }
}

}  // namespace
}  // namespace tevra
