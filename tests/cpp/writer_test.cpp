// FileWriter: the golden files, begin/finish/add_row_group in every state,
// the file footer, determinism, and the one-shot write_morsel.
#include "tevra/writer/file_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/byte_image.h"
#include "support/expectations.h"
#include "support/parsed_file.h"
#include "support/morsel_builder.h"

namespace {

using namespace tevra;
using namespace tevra_test;

// The expected file is assembled byte by byte: a 16-byte head, zeros up to the first section at
// 64, the 24 data bytes, the row-group footer, the file footer and a 24-byte tail (430 − 265 −
// 141).
TEST(GoldenFile, OneInt64ColumnOfThreeRowsIs430Bytes) {
  const std::vector<int64_t> values = {-7, 0, 1234567890123};
  const std::vector<uint8_t> file = write_ok(make_morsel("x", dense<int64_t>(INT64, values)));

  Image f;
  f.file_head(2);
  f.zeros(48);  // padding to the first section at 64
  for (int64_t v : values) f.u64(uint64_t(v));
  // The checksum covers only the data section, bytes 64 to 88, and goes into that section's entry.
  const uint64_t data_checksum = f.xxh3(64, 24);

  const size_t rg_footer_at = f.b.size();
  ASSERT_EQ(rg_footer_at, 88u);
  f.row_group_footer_header(3, 1, 1);  // rows, columns, sections
  // INT64, SEL_IDENTITY | SEL_PERMUTATION, IDENTITY; no index sections.
  f.column_entry({.type = 4, .vector_flags = 3, .selection_kind = 1, .length = 3,
                  .data_length = 3, .section_count = 1, .first_index_section = 1, .name = "x"});
  f.plain_section_entry(2, 1, 64, 24, data_checksum);  // kData
  const size_t rg_footer_bytes = f.b.size() - rg_footer_at;
  ASSERT_EQ(rg_footer_bytes, 177u);
  // The row-group checksum covers the whole 177-byte footer and is stored in the file footer's
  // row-group entry.
  const uint64_t rg_checksum = f.xxh3(rg_footer_at, rg_footer_bytes);

  const size_t footer_at = f.b.size();
  ASSERT_EQ(footer_at, 265u);
  f.file_footer_header(2, 3, 1, 1);  // rows, row groups, columns
  // rows, first_row, byte_offset, byte_bytes, footer_offset and footer_bytes
  f.row_group_entry(3, 0, 16, 72, 88, rg_checksum, 177);
  f.schema_entry(0, 4, "x");
  f.u16(0);  // cluster spec
  f.u16(0);
  f.u32(0);  // statistics table: one absent item
  // A 56-byte footer header, a 56-byte row-group entry, a 21-byte schema entry for "x" and 8 bytes
  // of cluster spec and statistics give 141.
  ASSERT_EQ(f.b.size() - footer_at, 141u);
  f.file_tail(2, footer_at);

  ASSERT_EQ(f.b.size(), 430u);
  EXPECT_EQ(file, f.b);
}

// Without columns there are no sections and no padding, so the 48-byte row-group footer header
// starts right after the 16-byte head.
TEST(GoldenFile, MorselWithoutColumnsIs204Bytes) {
  const std::vector<uint8_t> file = write_ok(empty_morsel(5));

  Image f;
  f.file_head(2);
  const size_t rg_footer_at = f.b.size();
  f.row_group_footer_header(5, 0, 0);
  const uint64_t rg_checksum = f.xxh3(rg_footer_at, 48);
  const size_t footer_at = f.b.size();
  ASSERT_EQ(footer_at, 64u);
  f.file_footer_header(2, 5, 1, 0);
  // byte_bytes 0 and footer_offset 16: the group has no data bytes before its footer.
  f.row_group_entry(5, 0, 16, 0, 16, rg_checksum, 48);
  f.u32(0);  // empty cluster spec; no statistics items
  // The same 112 bytes of header and row-group entry, plus one u32 of zeros, give 116; no schema
  // entry is written.
  ASSERT_EQ(f.b.size() - footer_at, 116u);
  f.file_tail(2, footer_at);

  // 64 + 116 + the 24-byte tail = 204.
  ASSERT_EQ(f.b.size(), 204u);
  EXPECT_EQ(file, f.b);
}

// A morsel that reaches most of the writer: strings long and short, nulls,
// a dictionary column, an ARRAY, a BOOL and a column of 9000 rows.
CxxMorsel rich_morsel() {
  std::vector<int64_t> big(9000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = int64_t(i % 17) * 1000;
  std::vector<std::string> words;
  std::vector<uint32_t> codes;
  const std::vector<std::string> vocabulary = {"alpha", "a considerably longer payload", "",
                                               "mid-length-x", "thirteen-byte"};
  // i * 7 mod 5 cycles through all five words, the empty string included.
  for (size_t i = 0; i < 9000; ++i) codes.push_back(uint32_t(i * 7 % vocabulary.size()));
  Valid valid(9000, true);
  // Every 11th row is null, starting with row 0.
  for (size_t i = 0; i < 9000; i += 11) valid[i] = false;
  std::vector<bool> flags(9000);
  for (size_t i = 0; i < 9000; ++i) flags[i] = i % 3 == 0;
  std::vector<int32_t> offsets(9001);
  // offsets[i] = i / 2 alternates empty and one-element lists, using offsets[9000] = 4500
  // elements, exactly the size of elements.
  for (size_t i = 0; i <= 9000; ++i) offsets[i] = int32_t(i / 2);
  std::vector<double> elements(4500, 2.5);
  return make_morsel({"big", "words", "flags", "lists"},
                     columns(dense<int64_t>(INT64, big), strings(vocabulary, codes, valid),
                             bools(flags), array(offsets, dense<double>(FLOAT64, elements))));
}

// Each codec (0, 1, 2) is written with acceleration off and on. The test expects two writes to
// give identical bytes, then reads the tag, uuid byte and timestamp back from both the footer and
// the row-group header.
TEST(FileWriter, SameMorselTwiceGivesIdenticalBytes) {
  const CxxMorsel m = rich_morsel();
  for (uint8_t codec : {0, 1, 2}) {
    for (bool acceleration : {false, true}) {
      WriteOptions o;
      o.codec = codec;
      // zstd_level is set only for codec 1, because begin refuses a level on any other codec and
      // level 0 on zstd.
      o.zstd_level = codec == 1 ? 3 : 0;
      o.read_acceleration = acceleration;
      o.bloom_columns = {"words"};
      o.writer_tag = "tests";
      o.created_at_unix_us = 1700000000000000ull;
      o.file_uuid[0] = 0xAB;
      const std::vector<uint8_t> a = write_ok(m, o);
      const std::vector<uint8_t> b = write_ok(m, o);
      EXPECT_EQ(a, b) << int(codec) << acceleration;
      const ParsedFile p = parse_file(a);
      EXPECT_TRUE(p.problems.empty()) << p.problems.front();
      EXPECT_EQ(p.writer_tag, "tests");
      EXPECT_EQ(p.row_groups.at(0).writer_tag, "tests");
      EXPECT_EQ(p.footer.file_uuid[0], 0xAB);
      EXPECT_EQ(p.row_groups.at(0).header.file_uuid[0], 0xAB);
      EXPECT_EQ(p.footer.created_at_unix_us, 1700000000000000ull);
    }
  }
}

// One begin() attempt: the options it varies and the exact malformed message expected.
struct BeginCase {
  const char* what;
  uint8_t codec;
  int32_t level;
  std::vector<ClusterKey> keys;
  const char* message;  // null: accepted
};

// The cases also fix the order of checks: cluster keys before the codec, reserved bytes before the
// sort rule, and the first failing key by index. ClusterKey fields are column_ordinal, descending,
// nulls_first and reserved, and any non-zero byte counts as true.
TEST(FileWriter, BeginChecksPostureInOrder) {
  const BeginCase cases[] = {
      // what, codec, level, cluster keys, message
      {"zstd level 0", 1, 0, {}, "codec is zstd but zstd_level is 0 — zstd levels run 1 to 22"},
      {"zstd level 1", 1, 1, {}, nullptr},
      {"zstd level 22", 1, 22, {}, nullptr},
      {"zstd level 23", 1, 23, {}, "codec is zstd but zstd_level is 23 — zstd levels run 1 to 22"},
      {"zstd level -1", 1, -1, {}, "codec is zstd but zstd_level is -1 — zstd levels run 1 to 22"},
      {"lz4 level 3", 2, 3, {},
       "zstd_level is 3 but the selected codec is not zstd — the level would be ignored"},
      {"none level 1", 0, 1, {},
       "zstd_level is 1 but the selected codec is not zstd — the level would be ignored"},
      {"codec 3", 3, 0, {}, "unknown section codec 3"},
      {"descending nulls first", 0, 0, {{0, 1, 1, 0}},
       "cluster key 0: nulls_first=1 with descending=1 violates ambrel's sort rule (NULLS FIRST "
       "ascending, LAST descending)"},
      {"ascending nulls last", 0, 0, {{0, 0, 0, 0}},
       "cluster key 0: nulls_first=0 with descending=0 violates ambrel's sort rule (NULLS FIRST "
       "ascending, LAST descending)"},
      {"reserved before sort rule", 0, 0, {{0, 1, 1, 1}}, "cluster key 0: reserved bytes are 1, not 0"},
      {"second key", 0, 0, {{0, 0, 1, 0}, {5, 0, 0, 0}, {0, 0, 0, 9}},
       "cluster key 1: nulls_first=0 with descending=0 violates ambrel's sort rule (NULLS FIRST "
       "ascending, LAST descending)"},
      {"keys before codec", 9, 0, {{0, 0, 0, 7}}, "cluster key 0: reserved bytes are 7, not 0"},
      {"non-zero bytes count as true", 0, 0, {{0, 7, 0, 0}, {0, 0, 200, 0}}, nullptr},
  };
  for (const BeginCase& c : cases) {
    WriteOptions o;
    o.codec = c.codec;
    o.zstd_level = c.level;
    o.cluster_keys = c.keys;
    // out starts with 3 bytes, so success must replace them with exactly the file head and failure
    // must leave them untouched.
    std::vector<uint8_t> out = {1, 2, 3};
    FileWriter w;
    const Status s = w.begin(o, &out);
    if (c.message == nullptr) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.message;
      EXPECT_EQ(out.size(), kFileHeadBytes) << c.what;
    } else {
      expect_malformed(s, c.message);
      EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << c.what;
      // A failed begin changes nothing; a corrected one succeeds.
      EXPECT_TRUE(w.begin(WriteOptions{}, &out).ok()) << c.what;
    }
  }
}

TEST(FileWriter, LifecycleRefusals) {
  FileWriter w;
  std::vector<uint8_t> out = {9, 9};
  // A null out is refused before any state changes, so finish and add_row_group still report that
  // begin has not run.
  expect_malformed(w.begin(WriteOptions{}, nullptr), "FileWriter::begin: out is null");
  expect_malformed(w.finish(), "FileWriter::finish before begin()");
  expect_malformed(w.add_row_group(empty_morsel(1)), "FileWriter::add_row_group before begin()");
  EXPECT_EQ(w.row_group_count(), 0u);

  ASSERT_TRUE(w.begin(WriteOptions{}, &out).ok());
  EXPECT_EQ(out.size(), kFileHeadBytes);  // earlier content discarded
  expect_malformed(w.begin(WriteOptions{}, &out), "FileWriter::begin called twice");
  expect_malformed(w.finish(),
                   "FileWriter::finish with no row groups — a .tevra file with nothing in it "
                   "describes no data and would read back as a schema-less object");
  EXPECT_EQ(out.size(), kFileHeadBytes);

  ASSERT_TRUE(w.add_row_group(empty_morsel(2)).ok());
  ASSERT_TRUE(w.finish().ok());
  // This snapshot of the finished file lets the test check that each refused call below leaves it
  // byte for byte unchanged.
  const std::vector<uint8_t> finished = out;
  EXPECT_EQ(w.row_group_count(), 1u);
  expect_malformed(w.begin(WriteOptions{}, &out), "FileWriter::begin called twice");
  expect_malformed(w.finish(), "FileWriter::finish called twice");
  expect_malformed(w.add_row_group(empty_morsel(1)), "FileWriter::add_row_group after finish()");
  EXPECT_EQ(w.row_group_count(), 1u);
  EXPECT_EQ(out, finished);
}

TEST(FileWriter, ClusterKeysStoredAsGivenUpTo65535) {
  WriteOptions o;
  // Non-zero flags such as 7 and 3 are expected back as given, not folded to 1.
  o.cluster_keys = {{0, 7, 0, 0}, {1, 0, 3, 0}};
  const ParsedFile p = parse_file(write_ok(
      make_morsel({"a", "b"}, columns(dense<int32_t>(INT32, {1}), dense<int32_t>(INT32, {2}))), o));
  ASSERT_EQ(p.cluster_keys.size(), 2u);
  EXPECT_EQ(p.cluster_keys[0].descending, 7);
  EXPECT_EQ(p.cluster_keys[1].nulls_first, 3);
  EXPECT_EQ(p.cluster_keys[1].column_ordinal, 1u);

  const CxxMorsel m = make_morsel("a", dense<int32_t>(INT32, {1, 2}));
  // 65535 keys is the most a 16-bit count holds.
  o.cluster_keys.assign(65535, ClusterKey{0, 0, 1, 0});
  const std::vector<uint8_t> file = write_ok(m, o);
  const ParsedFile big = parse_file(file);
  EXPECT_EQ(big.cluster_keys.size(), 65535u);
  // The footer is a 56-byte header, a 56-byte row-group entry, a 21-byte schema entry, a 4-byte
  // cluster spec head, 65535 keys of 8 bytes (524280) and the 4-byte statistics table.
  EXPECT_EQ(big.tail.footer_bytes, 56u + 56 + 21 + 4 + 524280 + 4);

  // With one key more, begin and add_row_group still accept the options; only finish counts the
  // keys.
  o.cluster_keys.push_back(ClusterKey{0, 0, 1, 0});
  FileWriter w;
  std::vector<uint8_t> out;
  ASSERT_TRUE(w.begin(o, &out).ok());
  ASSERT_TRUE(w.add_row_group(m).ok());
  expect_malformed(w.finish(), "65536 cluster keys exceed the 16-bit key count");
  // Refused after part of the footer was appended; a retry appends again.
  const size_t after_first = out.size();
  EXPECT_GT(after_first, 0u);
  expect_malformed(w.finish(), "65536 cluster keys exceed the 16-bit key count");
  EXPECT_GT(out.size(), after_first);
}

TEST(FileWriter, FooterRecordsRowGroupsSchemaAndEmptyStatistics) {
  FileWriter w;
  std::vector<uint8_t> out;
  WriteOptions o;
  // As checked below, 11 lands on "a" and 12 on "list.element"; the list node's own id is not
  // checked.
  o.field_ids = {11, 12};
  ASSERT_TRUE(w.begin(o, &out).ok());
  auto morsel = [](std::vector<int64_t> a) {
    std::vector<int32_t> offsets(a.size() + 1);
    for (size_t i = 0; i <= a.size(); ++i) offsets[i] = int32_t(i);
    return make_morsel({"a", "list"},
                       columns(dense<int64_t>(INT64, a),
                               array(offsets, dense<int64_t>(INT64, a))));
  };
  ASSERT_TRUE(w.add_row_group(morsel({1, 2, 3})).ok());
  // An empty row group is accepted and gets a directory entry with 0 rows, so the third group's
  // first_row is 3 again.
  ASSERT_TRUE(w.add_row_group(morsel({})).ok());
  ASSERT_TRUE(w.add_row_group(morsel({4, 5})).ok());
  ASSERT_TRUE(w.finish().ok());

  const ParsedFile p = parse_file(out);
  ASSERT_TRUE(p.problems.empty()) << p.problems.front();
  EXPECT_EQ(p.footer.row_count, 5u);
  ASSERT_EQ(p.directory.size(), 3u);
  const uint64_t first_rows[] = {0, 3, 3};
  const uint64_t rows[] = {3, 0, 2};
  for (size_t g = 0; g < 3; ++g) {
    EXPECT_EQ(p.directory[g].first_row, first_rows[g]);
    EXPECT_EQ(p.directory[g].row_count, rows[g]);
    EXPECT_EQ(p.row_groups[g].header.row_count, rows[g]);
    // Each group's footer directly follows its data bytes.
    EXPECT_EQ(p.directory[g].footer_offset,
              p.directory[g].byte_offset + p.directory[g].byte_bytes);
    // Three schema nodes, none with statistics: 4 zero bytes each.
    ASSERT_EQ(p.statistics[g].size(), 3u);
    for (const ColumnStatisticsEntry& e : p.statistics[g]) EXPECT_FALSE(e.present);
  }
  // Groups are contiguous: group 1's data starts where group 0's footer ends.
  EXPECT_EQ(p.directory[1].byte_offset, p.directory[0].footer_offset + p.directory[0].footer_bytes);
  ASSERT_EQ(p.schema.size(), 2u);
  EXPECT_EQ(p.schema[0].header.field_id, 11u);
  EXPECT_EQ(p.schema[1].name, "list");
  EXPECT_EQ(p.schema[1].header.type, uint32_t(ARRAY));
  ASSERT_EQ(p.schema[1].children.size(), 1u);
  // The element child is named by appending ".element" to the list's name.
  EXPECT_EQ(p.schema[1].children[0].name, "list.element");
  EXPECT_EQ(p.schema[1].children[0].header.field_id, 12u);
  EXPECT_EQ(p.schema[1].children[0].header.type, uint32_t(INT64));
}

TEST(FileWriter, DescriptorsInSchemaHaveZeroPadBytes) {
  LogicalType l{};
  l.kind = 9;
  l.unit = 2;
  l.offset_minutes = -90;
  l.precision = 18;
  l.scale = 3;
  l.reserved[0] = 0x5A;  // not interpreted; never written
  l.dimension = 0;
  const LogicalType* interned = logical_type_intern(l);
  const ParsedFile p =
      parse_file(write_ok(make_morsel("t", dense<int64_t>(I64_40, {1, 2}, {}, interned))));
  ASSERT_EQ(p.schema.size(), 1u);
  EXPECT_EQ(p.schema[0].header.has_logical, 1);
  EXPECT_EQ(p.schema[0].logical.kind, 9);
  EXPECT_EQ(p.schema[0].logical.offset_minutes, -90);
  EXPECT_EQ(p.schema[0].logical.scale, 3);
  // The pad bytes read back as 0 in both the schema entry and the column entry, whatever the
  // reserved byte held.
  EXPECT_EQ(p.schema[0].logical.pad[0], 0);
  EXPECT_EQ(p.row_groups[0].columns[0].logical.pad[0], 0);
  EXPECT_EQ(p.row_groups[0].columns[0].logical.precision, 18);
}

}  // namespace
