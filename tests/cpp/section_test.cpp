// Section emission: alignment and padding, checksums, the compression
// threshold and keep rule, the encoding choice of u32 streams and slot
// lanes, and the index-section slices.
#include "tevra/writer/section_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tevra/core/checksum.h"
#include "tevra/core/codec.h"
#include "support/parsed_file.h"
#include "tevra/writer/column_encoding.h"

namespace {

using namespace tevra;

// Codec and encoding identifiers as the tests pass them to SectionWriter and read them back from
// directory entries.
constexpr uint8_t kNone = 0, kZstd = 1, kLz4 = 2;
constexpr uint8_t kPlain = 0, kBitPacked = 1, kDelta = 2;

// Fixture that wires a SectionWriter to an output buffer and a directory it owns. `already`
// pre-fills that many 0xEE bytes, so emission starts mid-buffer. Because `w` holds pointers to the
// members `out` and `directory`, a Sections object must stay where it was built and must not be
// copied or moved.
struct Sections {
  explicit Sections(uint8_t codec = kNone, int32_t level = 0, size_t already = 0)
      : out(already, 0xEE) {
    w.out = &out;
    w.directory = &directory;
    w.codec = codec;
    w.zstd_level = level;
  }
  std::vector<uint8_t> out;
  std::vector<SectionDirectoryEntry> directory;
  SectionWriter w;
};

// Deterministic for a given seed: each byte is the low 8 bits of one mt19937 draw.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = uint8_t(rng());
  return b;
}

TEST(SectionWriter, EmitAlignsPadsAndChecksums) {
  // With 130 bytes already written, the section starts at the next multiple of 64, which is 192.
  // Bytes 130 to 191 must be zero padding, and the buffer ends at 192 + 5 = 197.
  Sections s(kNone, 0, 130);
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  s.w.emit(1, kPlain, kNone, bytes, 5, 5, 5);
  ASSERT_EQ(s.directory.size(), 1u);
  const SectionDirectoryEntry& e = s.directory[0];
  EXPECT_EQ(e.offset, 192u);
  for (size_t i = 130; i < 192; ++i) ASSERT_EQ(s.out[i], 0) << i;
  EXPECT_EQ(s.out.size(), 197u);
  // The checksum covers the section's own bytes only, not the padding before them.
  EXPECT_EQ(e.checksum, checksum_xxh3_64(bytes, 5));
  EXPECT_EQ(e.reserved, 0u);

  // Ending exactly on a boundary: no padding.
  Sections t(kNone, 0, 192);
  t.w.emit(3, kPlain, kNone, bytes, 5, 5, 5);
  EXPECT_EQ(t.directory[0].offset, 192u);

  // A section of zero bytes still gets an aligned offset and the checksum of
  // empty input.
  s.w.emit(6, kPlain, kNone, nullptr, 0, 0, 0);
  // After the first section the buffer ends at 197, so the next 64-byte boundary is 256. The
  // padding is written even for an empty payload, leaving the size at 256.
  EXPECT_EQ(s.directory[1].offset, 256u);
  EXPECT_EQ(s.directory[1].stored_bytes, 0u);
  EXPECT_EQ(s.directory[1].checksum, 0x2D06800538D394C2ull);
  EXPECT_EQ(s.out.size(), 256u);
}

// The threshold is 10240 bytes: a 10239-byte payload stays uncompressed and a 10240-byte one is
// compressed. All-zero input always shrinks.
TEST(SectionWriter, CompressionThreshold) {
  for (uint8_t codec : {kZstd, kLz4}) {
    const std::vector<uint8_t> zeros(10240, 0);
    Sections s(codec, codec == kZstd ? 3 : 0);
    s.w.write(1, kPlain, zeros.data(), 10239, 10239);
    EXPECT_EQ(s.directory[0].codec, kNone);
    EXPECT_EQ(s.directory[0].stored_bytes, 10239u);
    s.w.write(1, kPlain, zeros.data(), 10240, 10240);
    const SectionDirectoryEntry& e = s.directory[1];
    EXPECT_EQ(e.codec, codec);
    EXPECT_LT(e.stored_bytes, 10240u);
    EXPECT_EQ(e.encoded_bytes, 10240u);
    EXPECT_EQ(e.plain_bytes, 10240u);
    // The checksum is over the stored, compressed bytes, not the plain ones.
    EXPECT_EQ(e.checksum, checksum_xxh3_64(s.out.data() + e.offset, e.stored_bytes));
    // Bloom filters (256) and the unassigned 257 are never compressed; zone
    // maps (258) are.
    s.w.write(256, kPlain, zeros.data(), zeros.size(), zeros.size());
    s.w.write(257, kPlain, zeros.data(), zeros.size(), zeros.size());
    s.w.write(258, kPlain, zeros.data(), zeros.size(), zeros.size());
    EXPECT_EQ(s.directory[2].codec, kNone);
    EXPECT_EQ(s.directory[3].codec, kNone);
    EXPECT_EQ(s.directory[4].codec, codec);
  }
  // Without a codec nothing is compressed.
  const std::vector<uint8_t> zeros(50000, 0);
  Sections s(kNone);
  s.w.write(1, kPlain, zeros.data(), zeros.size(), zeros.size());
  EXPECT_EQ(s.directory[0].codec, kNone);
  EXPECT_EQ(s.directory[0].stored_bytes, s.directory[0].encoded_bytes);
}

// A 10240-byte payload whose lz4 block is exactly `target` bytes: random
// bytes followed by zeros, the split searched.
std::vector<uint8_t> payload_compressing_to(size_t target) {
  const std::vector<uint8_t> noise = random_bytes(10240, 7);
  for (size_t random_prefix = 7000; random_prefix <= 10240; ++random_prefix) {
    std::vector<uint8_t> p(10240, 0);
    std::copy(noise.begin(), noise.begin() + random_prefix, p.begin());
    CompressBuffer c;
    size_t written = 0;
    if (lz4_encode_into(p.data(), p.size(), &c, &written) && written == target) return p;
  }
  return {};
}

// A non-plain payload keeps its compression only if the stored size is at most 85 percent of
// encoded_bytes. The limit is measured against the 10240 encoded bytes, not the 40000 plain bytes
// passed alongside.
TEST(SectionWriter, KeepRuleForEncodedPayloads) {
  // 85 percent of 10240 is 8704: kept at 8704, refused at 8705.
  for (size_t target : {size_t{8704}, size_t{8705}}) {
    const std::vector<uint8_t> p = payload_compressing_to(target);
    ASSERT_EQ(p.size(), 10240u) << "no payload compresses to " << target;
    Sections s(kLz4);
    s.w.write(2, kBitPacked, p.data(), p.size(), 40000);
    const SectionDirectoryEntry& e = s.directory[0];
    EXPECT_EQ(e.encoding, kBitPacked);
    EXPECT_EQ(e.encoded_bytes, 10240u);
    EXPECT_EQ(e.plain_bytes, 40000u);
    if (target == 8704) {
      EXPECT_EQ(e.codec, kLz4);
      EXPECT_EQ(e.stored_bytes, 8704u);
    } else {
      EXPECT_EQ(e.codec, kNone);
      EXPECT_EQ(e.stored_bytes, 10240u);
    }
    // A PLAIN payload keeps any saving.
    s.w.write(1, kPlain, p.data(), p.size(), p.size());
    EXPECT_EQ(s.directory[1].codec, kLz4);
    EXPECT_EQ(s.directory[1].stored_bytes, target);
  }
}

struct StreamCase {
  const char* what;
  std::vector<uint32_t> words;
  uint8_t encoding;
};

std::vector<uint32_t> repeat(size_t n, uint32_t v) { return std::vector<uint32_t>(n, v); }

// write_u32_stream builds the plain, bit-packed and delta forms and keeps the smallest. On a tie
// it prefers delta over bit-packed.
TEST(SectionWriter, U32StreamChoosesSmallestForm) {
  std::vector<uint32_t> small(1000), noise(1000);
  std::mt19937 rng(3);
  // Values cycle through 15 down to 0. They fit 4 bits but descend, so bit packing beats delta.
  for (size_t i = 0; i < small.size(); ++i) small[i] = uint32_t((999 - i) % 16);
  // Setting the top bit forces full-width words, so neither packed form can beat plain.
  for (uint32_t& x : noise) x = rng() | 0x80000000u;
  const StreamCase cases[] = {
      // what, words, chosen encoding
      {"equal words above 2^28", repeat(1000, (1u << 28) + 12345), kDelta},
      {"small words, not ascending", small, kBitPacked},
      {"random full-width words", noise, kPlain},
      {"tie between delta and bit-packed keeps delta", repeat(10, 5), kDelta},
      {"empty", {}, kPlain},
      {"one word", {7}, kPlain},
  };
  for (const StreamCase& c : cases) {
    Sections s;
    write_u32_stream(s.w, 6, c.words);
    ASSERT_EQ(s.directory.size(), 1u);
    const SectionDirectoryEntry& e = s.directory[0];
    EXPECT_EQ(e.encoding, c.encoding) << c.what;
    EXPECT_EQ(e.kind, 6) << c.what;
    EXPECT_EQ(e.plain_bytes, 4 * c.words.size()) << c.what;
    EXPECT_EQ(e.codec, kNone) << c.what;
    // A plain stream stores the words byte for byte as they lie in memory.
    if (c.encoding == kPlain && !c.words.empty()) {
      EXPECT_EQ(std::memcmp(s.out.data() + e.offset, c.words.data(), 4 * c.words.size()), 0)
          << c.what;
    }
  }
}

// With a codec set, each candidate form is compressed before sizes are compared. The plain form
// compresses below 1000 bytes and therefore wins.
TEST(SectionWriter, U32StreamCompressesEachCandidate) {
  // 20000 words of a short repeating pattern: every form is compressible;
  // the plain form (80000 bytes) shrinks far below the bit-packed one.
  std::vector<uint32_t> words(20000);
  for (size_t i = 0; i < words.size(); ++i) words[i] = uint32_t((i % 4) * 1000003u);
  Sections s(kZstd, 3);
  write_u32_stream(s.w, 7, words);
  const SectionDirectoryEntry& e = s.directory[0];
  EXPECT_EQ(e.codec, kZstd);
  EXPECT_EQ(e.plain_bytes, 80000u);
  EXPECT_LT(e.stored_bytes, 1000u);
  // Decoding to encoded_bytes confirms the stored payload is a zstd frame of exactly the chosen
  // form's size.
  std::vector<uint8_t> encoded(e.encoded_bytes);
  ASSERT_TRUE(zstd_decode(s.out.data() + e.offset, e.stored_bytes, e.encoded_bytes,
                          encoded.data())
                  .ok());
}

// write_slot_lanes writes one section per 4-byte word of the slots, kinds 6 to 9. Each section
// holds one word per slot: 3 slots give 12 plain bytes.
TEST(SectionWriter, SlotLanes) {
  StringSlot slots[3] = {};
  slots[0].length = 3;
  std::memcpy(slots[0].prefix, "abc", 3);
  slots[1].length = 20;
  std::memcpy(slots[1].prefix, "long", 4);
  slots[1].word2 = 0xDEADBEEF;
  slots[1].offset = 40;
  slots[2].length = 12;
  std::memcpy(slots[2].prefix, "twelve bytes", 12);
  Sections s;
  s.w.write_slot_lanes(slots, 3);
  ASSERT_EQ(s.directory.size(), 4u);
  for (uint16_t k = 0; k < 4; ++k) {
    const SectionDirectoryEntry& e = s.directory[k];
    EXPECT_EQ(e.kind, 6 + k);
    EXPECT_EQ(e.plain_bytes, 12u);
    // The lengths 3, 20, 12 fit 5 bits; the other lanes hold full words.
    EXPECT_EQ(e.encoding, k == 0 ? kBitPacked : kPlain) << k;
    const std::vector<uint32_t> words = tevra_test::section_words(s.out, e);
    ASSERT_EQ(words.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      uint32_t expected;
      // Lane k of slot i is the k-th 4-byte word of that slot's in-memory layout.
      std::memcpy(&expected, reinterpret_cast<const uint8_t*>(&slots[i]) + 4 * k, 4);
      EXPECT_EQ(words[i], expected) << k << " " << i;
    }
  }
  // word2 of slot 1 is carried in the third lane.
  EXPECT_EQ(tevra_test::section_words(s.out, s.directory[2])[1], 0xDEADBEEFu);

  Sections empty;
  // No slots still yields all four lane sections, each empty and plain.
  empty.w.write_slot_lanes(nullptr, 0);
  ASSERT_EQ(empty.directory.size(), 4u);
  for (const SectionDirectoryEntry& e : empty.directory) {
    EXPECT_EQ(e.stored_bytes, 0u);
    EXPECT_EQ(e.encoding, kPlain);
  }
}

// write_index_sections appends a column's index sections, then its children's. Each column's entry
// records the directory index of its first index section and how many it has.
TEST(SectionWriter, IndexSectionSlices) {
  Sections s;
  const uint8_t data[4] = {1, 2, 3, 4};
  s.w.emit(1, kPlain, kNone, data, 4, 4, 4);  // a data section before them

  ColumnWriteState none;
  ColumnWriteState parent;
  parent.index_sections.push_back({258, std::vector<uint8_t>(24, 1)});
  parent.index_sections.push_back({256, std::vector<uint8_t>(40, 2)});
  parent.children.emplace_back();
  parent.children[0].index_sections.push_back({256, std::vector<uint8_t>(40, 3)});

  // A column with no index sections still records the current directory size, 1, as its first
  // index, with a count of 0.
  write_index_sections(s.w, &none);
  write_index_sections(s.w, &parent);
  EXPECT_EQ(none.entry.first_index_section, 1u);
  EXPECT_EQ(none.entry.index_section_count, 0u);
  EXPECT_EQ(parent.entry.first_index_section, 1u);
  EXPECT_EQ(parent.entry.index_section_count, 2u);
  EXPECT_EQ(parent.children[0].entry.first_index_section, 3u);
  EXPECT_EQ(parent.children[0].entry.index_section_count, 1u);
  ASSERT_EQ(s.directory.size(), 4u);
  EXPECT_EQ(s.directory[1].kind, 258);
  EXPECT_EQ(s.directory[2].kind, 256);
  EXPECT_EQ(s.directory[3].kind, 256);
  // The child's section, 40 bytes of value 3, comes after both of the parent's.
  EXPECT_EQ(s.out[s.directory[3].offset], 3);
}

}  // namespace
