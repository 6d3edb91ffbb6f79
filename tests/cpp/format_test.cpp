// Record images of the format header: every field lands at its offset,
// little-endian, and loads back unchanged.
#include "tevra/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace tevra;

// Fills a record's image with the distinct bytes 1, 2, 3, ... so that a field
// stored at the wrong offset or width shows, then checks that loading and
// storing gives the same image back.
template <typename R>
void expect_image_round_trip() {
  // The image holds bytes 1, 2, 3, ... so that loading it fills every field with a value that can
  // be told apart from its neighbours.
  uint8_t image[sizeof(R)];
  for (size_t i = 0; i < sizeof(R); ++i) image[i] = uint8_t(i + 1);
  R r;
  load_record(image, &r);
  uint8_t again[sizeof(R)];
  // again starts zeroed, so any byte that store_record leaves unwritten stays 0 and makes the
  // memcmp fail.
  std::memset(again, 0, sizeof again);
  store_record(again, r);
  // The record's size is printed on failure, which tells which of the types below broke the round
  // trip.
  EXPECT_EQ(std::memcmp(image, again, sizeof(R)), 0) << sizeof(R);
}

TEST(Format, EveryRecordImageRoundTrips) {
  expect_image_round_trip<FileHead>();
  expect_image_round_trip<FileTail>();
  expect_image_round_trip<FileFooterHeader>();
  expect_image_round_trip<RowGroupDirectoryEntry>();
  expect_image_round_trip<SchemaEntryHeader>();
  expect_image_round_trip<LogicalTypeDescriptor>();
  expect_image_round_trip<ClusterKey>();
  expect_image_round_trip<RowGroupFooterHeader>();
  expect_image_round_trip<ColumnDirectoryEntry>();
  expect_image_round_trip<SectionDirectoryEntry>();
  expect_image_round_trip<ZoneMapChunk>();
  expect_image_round_trip<ColumnStatistics>();
}

TEST(Format, FieldsLandAtTheirOffsets) {
  // 80 bytes covers the widest record stored here; the ColumnDirectoryEntry checks read up to byte
  // 79.
  uint8_t b[80];

  FileTail tail{};
  tail.footer_bytes = 0x11223344;
  tail.footer_checksum = 0x0102030405060708ull;
  tail.version = 2;
  std::memcpy(tail.magic, "TEVR", 4);
  store_record(b, tail);
  EXPECT_EQ(load_u32(b), 0x11223344u);
  EXPECT_EQ(load_u64(b + 4), 0x0102030405060708ull);  // checksum at offset 4
  EXPECT_EQ(load_u16(b + 12), 2);
  // The magic sits at offset 20, so bytes 14 to 19 lie between the version and the magic.
  EXPECT_EQ(std::memcmp(b + 20, "TEVR", 4), 0);

  ColumnDirectoryEntry e{};
  e.type = 60;
  e.vector_flags = 0x0C;
  e.selection_kind = 2;
  e.value_order = 1;
  e.statistics_bytes = 56;
  e.slot_count = 0x0A0B0C0D0E0F1011ull;
  e.payloads_elided = 1;
  e.first_index_section = 9;
  e.index_section_count = 3;
  // Filling with 0xFF first means the zero checks below prove that store_record writes those
  // bytes, not that they happened to be zero.
  std::memset(b, 0xFF, sizeof b);
  store_record(b, e);
  // type sits at offset 8; bytes 0 to 7 and byte 13 go unchecked here.
  EXPECT_EQ(load_u32(b + 8), 60u);
  EXPECT_EQ(b[12], 0x0C);
  EXPECT_EQ(b[14], 2);
  EXPECT_EQ(b[15], 1);
  EXPECT_EQ(load_u32(b + 36), 56u);
  // slot_count is stored little-endian, so b[40] holds 0x11 and b[47] holds 0x0A.
  EXPECT_EQ(load_u64(b + 40), 0x0A0B0C0D0E0F1011ull);
  EXPECT_EQ(b[64], 1);
  EXPECT_EQ(b[65], 0);  // pad written as zero
  EXPECT_EQ(load_u32(b + 68), 9u);
  EXPECT_EQ(load_u32(b + 72), 3u);
  // This word is left value-initialised in e, so it must come out as zero over the 0xFF fill.
  EXPECT_EQ(load_u32(b + 76), 0u);

  SectionDirectoryEntry s{};
  // 258 is 0x0102, so a 16-bit little-endian store puts 0x02 at b[0] and 0x01 at b[1]; load_u16
  // must read back 258.
  s.kind = 258;
  s.encoding = 2;
  s.codec = 1;
  s.offset = 64;
  s.checksum = 0xFEDCBA9876543210ull;
  store_record(b, s);
  EXPECT_EQ(load_u16(b), 258);
  EXPECT_EQ(b[2], 2);
  EXPECT_EQ(b[3], 1);
  // These bytes overwrite the previous entry's image, and only this record's own offsets are
  // checked.
  EXPECT_EQ(load_u64(b + 8), 64u);
  EXPECT_EQ(load_u64(b + 40), 0xFEDCBA9876543210ull);
}

TEST(Format, DescriptorPadIsZeroedFromLogicalType) {
  LogicalType l{};
  l.kind = 1;
  l.unit = 2;
  l.offset_minutes = -300;
  l.precision = 4;
  l.scale = 5;
  l.reserved[0] = 0xAA;
  l.reserved[1] = 0xBB;
  l.dimension = 77;
  uint8_t b[12];
  store_record(b, descriptor_from_logical(l));
  // -300 is 0xFED4 in 16-bit two's complement, stored low byte first as 0xD4, 0xFE; the reserved
  // bytes 0xAA and 0xBB come out as 0 and dimension 77 lands at offset 8, followed by three zero
  // bytes.
  const uint8_t expected[12] = {1, 2, 0xD4, 0xFE, 4, 5, 0, 0, 77, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b, expected, 12), 0);
}

TEST(Format, StatisticsBlocks) {
  ColumnStatistics st{};
  st.flags = STAT_NULL_COUNT;
  st.null_count = 3;
  std::vector<uint8_t> out;
  append_statistics_block(&out, st, {});
  // Without STAT_SKETCH the block is the fixed 56 bytes and the empty hash list adds nothing;
  // null_count sits at offset 24.
  ASSERT_EQ(out.size(), 56u);
  EXPECT_EQ(out.size(), statistics_block_bytes(0));
  EXPECT_EQ(load_u64(out.data() + 24), 3u);

  out.clear();
  st.flags |= STAT_SKETCH;
  append_statistics_block(&out, st, {5, 6});
  // With STAT_SKETCH and two hashes, the block grows by an 8-byte capacity and count header plus 8
  // bytes per hash: 56 + 8 + 2 × 8 = 80.
  ASSERT_EQ(out.size(), 80u);
  EXPECT_EQ(out.size(), statistics_block_bytes(2));
  // The recorded capacity is 32 even though only two hashes are passed.
  EXPECT_EQ(load_u32(out.data() + 56), 32u);  // sketch_capacity
  EXPECT_EQ(load_u32(out.data() + 60), 2u);   // hash_count
  EXPECT_EQ(load_u64(out.data() + 64), 5u);
  EXPECT_EQ(load_u64(out.data() + 72), 6u);
}

}  // namespace
