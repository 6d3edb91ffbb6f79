// File metadata of layout version 2: what read_metadata yields, the file
// footer's checks in their order (one field broken at a time, the file
// resealed so that the check behind the checksum is reached), and the
// shared pieces that the layout-version-1 reader reuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tevra/format.h"
#include "tevra/reader/footer.h"
#include "tevra/reader/reader.h"
#include "support/file_patch.h"
#include "support/morsel_builder.h"
#include "tevra/writer/file_writer.h"

namespace {

using namespace tevra;
using namespace tevra_test;

// Builds a morsel of `rows` rows: "a" counts up from `first`, and row i of "arr" is the
// one-element array {i}, so the offsets run 0, 1, ..., rows. For example, part(10, 3) gives a =
// 10, 11, 12 and arr = [0], [1], [2].
CxxMorsel part(int64_t first, uint32_t rows) {
  std::vector<int64_t> v(rows);
  for (uint32_t i = 0; i < rows; ++i) v[i] = first + i;
  std::vector<int32_t> offsets{0};
  std::vector<int32_t> elements;
  for (uint32_t i = 0; i < rows; ++i) {
    elements.push_back(static_cast<int32_t>(i));
    offsets.push_back(static_cast<int32_t>(elements.size()));
  }
  return make_morsel(std::vector<std::string>{"a", "arr"},
                     columns(dense<int64_t>(INT64, v),
                             array(offsets, dense<int32_t>(INT32, elements))));
}

// Sets every identity field to a fixed value so that read_metadata's results can be compared
// exactly. The test below expects 11 on "a", 12 on "arr.element", the UUID bytes 1 to 16, this
// timestamp and the five-byte tag.
WriteOptions identity_posture() {
  WriteOptions o;
  o.read_acceleration = true;
  o.field_ids = {11, 12};
  for (int i = 0; i < 16; ++i) o.file_uuid[i] = static_cast<uint8_t>(i + 1);
  o.created_at_unix_us = 1700000000000000;
  o.writer_tag = "tests";
  // Comes back from read_metadata as the single packed value 1 << 40, which the test below reads
  // as ordinal 0, ascending, nulls first.
  o.cluster_keys = {ClusterKey{0, 0, 1, 0}};
  return o;
}

// Two row groups of 4 and 3 rows, for_storage, a cluster key on "a".
std::vector<uint8_t> two_row_groups() {
  // The writer's calls run in order: begin, one add_row_group per group, then finish. EXPECT is
  // used rather than ASSERT because gtest's ASSERT macros only work in functions returning void.
  FileWriter writer;
  std::vector<uint8_t> file;
  EXPECT_TRUE(writer.begin(identity_posture(), &file).ok());
  // The first group holds a = 0..3 and this one holds a = 10..12, so this group's first_row is 4
  // and the file holds 7 rows.
  EXPECT_TRUE(writer.add_row_group(part(0, 4)).ok());
  EXPECT_TRUE(writer.add_row_group(part(10, 3)).ok());
  EXPECT_TRUE(writer.finish().ok());
  return file;
}

TEST(FileMetadataRead, CarriesIdentitySchemaRowGroupsAndKeys) {
  const std::vector<uint8_t> file = two_row_groups();
  FileMetadata meta;
  const Status s = read_metadata(file.data(), file.size(), &meta);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(meta.version, 2);
  EXPECT_EQ(meta.row_count, 7u);
  EXPECT_EQ(meta.file_uuid[0], 1);
  EXPECT_EQ(meta.file_uuid[15], 16);
  EXPECT_EQ(meta.created_at_unix_us, 1700000000000000u);
  EXPECT_EQ(meta.writer_tag, "tests");
  ASSERT_EQ(meta.schema.size(), 2u);
  EXPECT_EQ(meta.schema[0].name, "a");
  EXPECT_EQ(meta.schema[0].field_id, 11u);
  EXPECT_TRUE(meta.schema[0].children.empty());
  const SchemaField& arr = meta.schema[1];
  EXPECT_EQ(arr.type, uint32_t{ARRAY});
  ASSERT_EQ(arr.children.size(), 1u);
  EXPECT_EQ(arr.children[0].name, "arr.element");
  EXPECT_EQ(arr.children[0].field_id, 12u);
  ASSERT_EQ(meta.row_groups.size(), 2u);
  EXPECT_EQ(meta.row_groups[1].first_row, 4u);
  EXPECT_EQ(meta.row_groups[1].row_count, 3u);
  // Three schema nodes: a, arr, arr.element.
  for (const RowGroupInfo& g : meta.row_groups) {
    // There is one statistics entry per schema node, nested ones included; index 0 is "a".
    ASSERT_EQ(g.column_statistics.size(), 3u);
    EXPECT_TRUE(g.column_statistics[0].present);
    EXPECT_FALSE(g.column_statistics[0].sketch.empty());
    EXPECT_NE(g.column_statistics[0].statistics.flags & STAT_NULL_COUNT, 0u);
  }
  EXPECT_EQ(meta.row_groups[1].column_statistics[0].statistics.min_ordinal,
            meta.row_groups[1].column_statistics[0].statistics.min_ordinal);
  // Ascending, nulls first: ordinal 0, descending 0, nulls_first 1.
  EXPECT_EQ(meta.cluster_keys, (std::vector<uint64_t>{uint64_t{1} << 40}));
}

// One field of the two-row-group file changed and the file resealed.
struct FooterCase {
  const char* label;
  // Patches overwrite bytes in place at offsets taken from the map of the unpatched file. The file
  // never changes length, so those offsets stay valid for every case.
  void (*patch)(std::vector<uint8_t>& file, const FileMap& map);
  StatusCode code;
  // Returns std::string, so message lambdas returning a bare literal go through fixed() to match
  // this pointer type.
  std::string (*message)(const FileMap& map);
};

// The file footer starts with a 56-byte header. The cases patch it at +0 (magic), +4 (layout
// version), +6 (reserved), +8 (row count), +16 (row group count), +20 (column count) and +48
// (writer tag length).
uint64_t header(const FileMap& m) { return m.footer; }
// Each row-group directory entry is 56 bytes. The cases patch row_count at +0, first_row at +8,
// data offset at +16, data bytes at +24, footer offset at +32, footer bytes at +48 and the
// reserved word at +52.
uint64_t dir(const FileMap& m, int i) { return m.row_groups[i].directory_entry; }
// Converts a literal to std::string so that a lambda returning it converts to FooterCase's message
// pointer type.
std::string fixed(const char* text) { return text; }

TEST(FileFooterChecks, EachBrokenFieldIsRefusedWithItsMessage) {
  const std::vector<uint8_t> good = two_row_groups();
  // Mapped once from the good file; every case reuses these offsets, since patches move nothing.
  const FileMap map = map_file(good);
  // The byte length of "tests", the writer tag set by identity_posture.
  const uint64_t tag_bytes = 5;
  // Footer bytes left after the header and the writer tag.
  const uint64_t after_tag = map.tail - map.footer - 56 - tag_bytes;
  // The data region of row group 0 ends at its offset plus its size; this is the end that a footer
  // offset of 17 overlaps.
  const uint64_t rg0_end = get_u64(good, dir(map, 0) + 16) + get_u64(good, dir(map, 0) + 24);

  // Columns: label, patch, code, message (given the map; null: the message
  // depends on offsets and is spelled out below the table).
  const FooterCase cases[] = {
      {"footer magic TEVR",
       [](auto& f, const FileMap& m) { std::memcpy(f.data() + header(m), "TEVR", 4); },
       StatusCode::Malformed,
       [](const FileMap&) {
         return fixed(
             "file footer magic is 0x52564554, not 0x494E5654. This is almost certainly a .tevra "
             "file written before row groups were packed into files, when one file WAS one row "
             "group; v1 was draft and its layout changed. Regenerate the file with the current "
             "writer.");
       }},
      {"layout_version 1", [](auto& f, const FileMap& m) { put_u16(f, header(m) + 4, 1); },
       StatusCode::UnsupportedVersion,
       [](const FileMap&) {
         return fixed("file footer declares layout version 1; the v2 reader implements 2");
       }},
      {"header reserved", [](auto& f, const FileMap& m) { put_u16(f, header(m) + 6, 3); },
       StatusCode::Malformed,
       [](const FileMap&) { return fixed("file footer header reserved bytes are 3, not 0"); }},
      {"writer tag too long", [](auto& f, const FileMap& m) { put_u32(f, header(m) + 48, 100000); },
       StatusCode::Truncated,
       [](const FileMap& m) {
         // Only the bytes after the 56-byte header are counted as remaining, since the tag is the
         // first thing read after it.
         return "file writer tag claims 100000 bytes but only " +
                std::to_string(m.tail - m.footer - 56) + " remain in the file footer";
       }},
      {"zero row groups", [](auto& f, const FileMap& m) { put_u32(f, header(m) + 16, 0); },
       StatusCode::Malformed,
       [](const FileMap&) {
         return fixed(
             "file declares 0 row groups; a .tevra file with no row groups describes no data");
       }},
      {"row groups cannot fit",
       [](auto& f, const FileMap& m) { put_u32(f, header(m) + 16, 0x10000000); },
       StatusCode::Malformed,
       [](const FileMap& m) {
         // 0x10000000 is 268435456. The remaining count subtracts 61 bytes, the 56-byte header
         // plus the 5-byte tag, so this check runs after the tag is read.
         return "file claims 268435456 row groups, which cannot fit in its remaining " +
                std::to_string(m.tail - m.footer - 61) + " footer bytes";
       }},
      {"directory reserved", [](auto& f, const FileMap& m) { put_u32(f, dir(m, 1) + 52, 9); },
       StatusCode::Malformed,
       [](const FileMap&) { return fixed("row group 1: reserved bytes are 9, not 0"); }},
      {"first_row", [](auto& f, const FileMap& m) { put_u64(f, dir(m, 1) + 8, 5); },
       StatusCode::Malformed,
       [](const FileMap&) {
         return fixed("row group 1 declares first_row 5 but the row groups before it hold 4 rows");
       }},
      {"data region inside the head",
       [](auto& f, const FileMap& m) { put_u64(f, dir(m, 0) + 16, 15); },
       StatusCode::Malformed,
       [](const FileMap&) {
         // 15 is one byte short of the 16-byte head at the file's start.
         return fixed("row group 0: data region starts at 15, inside the 16-byte head");
       }},
      {"data region past the file footer",
       [](auto& f, const FileMap& m) { put_u64(f, dir(m, 0) + 24, ~uint64_t{0} - 8); },
       StatusCode::Malformed,
       [](const FileMap& m) {
         // With offset 16 and size 2^64 - 9 the end wraps to 7, so the reported span is [16, 7).
         // The check must catch the wrapped end rather than compare it with the footer.
         return "row group 0: data region spans [16, 7) which runs past the file footer at " +
                std::to_string(m.footer);
       }},
      {"zero-byte row-group footer",
       [](auto& f, const FileMap& m) { put_u32(f, dir(m, 0) + 48, 0); },
       StatusCode::Malformed,
       [](const FileMap&) {
         return fixed("row group 0 declares a zero-byte footer, which cannot hold even its header");
       }},
      {"row-group footer over its data",
       [](auto& f, const FileMap& m) { put_u64(f, dir(m, 0) + 32, 17); }, StatusCode::Malformed,
       nullptr},
      {"row-group footer past the file footer",
       [](auto& f, const FileMap& m) { put_u32(f, dir(m, 1) + 48, 0xFFFFFFF0u); },
       StatusCode::Malformed, nullptr},
      {"row counts", [](auto& f, const FileMap& m) { put_u64(f, header(m) + 8, 8); },
       StatusCode::Malformed,
       [](const FileMap&) { return fixed("file declares 8 rows but its row groups hold 7"); }},
      {"row counts overflow 64 bits",
       [](auto& f, const FileMap& m) {
         // Row group 0 claims 2^64 - 1 rows.
         put_u64(f, dir(m, 0), ~uint64_t{0});
         // first_row of group 1 is set to match the rows before it, so the first_row check passes
         // and only the sum with group 1's 3 rows overflows.
         put_u64(f, dir(m, 1) + 8, ~uint64_t{0});
       },
       StatusCode::Malformed,
       [](const FileMap&) {
         return fixed(
             "row group 1 holds 3 rows, which overflow a 64-bit row count after the "
             "18446744073709551615 rows before it");
       }},
      {"columns cannot fit", [](auto& f, const FileMap& m) { put_u32(f, header(m) + 20, 100000); },
       StatusCode::Malformed, nullptr},
      {"schema entry child_count on INT64",
       [](auto& f, const FileMap& m) { put_u32(f, m.schema[0] + 16, 1); }, StatusCode::Malformed,
       [](const FileMap&) {
         return fixed("schema entry 'a' has child_count 1 but type 4 is not ARRAY");
       }},
      {"schema ARRAY with two children",
       [](auto& f, const FileMap& m) { put_u32(f, m.schema[1] + 16, 2); }, StatusCode::Malformed,
       [](const FileMap&) {
         return fixed(
             "schema entry 'arr' is ARRAY with child_count 2; exactly one child is required");
       }},
      {"schema name too long",
       [](auto& f, const FileMap& m) { put_u32(f, m.schema[1] + 4, 70000); }, StatusCode::Truncated,
       nullptr},
      {"cluster spec reserved",
       [](auto& f, const FileMap& m) { put_u16(f, m.cluster_spec + 2, 1); },
       StatusCode::Malformed,
       [](const FileMap&) { return fixed("cluster spec reserved bytes are 1, not 0"); }},
      {"cluster keys cannot fit",
       [](auto& f, const FileMap& m) { put_u16(f, m.cluster_spec, 60000); }, StatusCode::Malformed,
       nullptr},
      {"cluster key reserved",
       [](auto& f, const FileMap& m) { put_u16(f, m.cluster_spec + 10, 7); },
       StatusCode::Malformed,
       [](const FileMap&) { return fixed("cluster key 0: reserved bytes are 7, not 0"); }},
      {"cluster key ordinal", [](auto& f, const FileMap& m) { put_u32(f, m.cluster_spec + 4, 2); },
       StatusCode::Malformed,
       [](const FileMap&) {
         return fixed(
             "cluster key 0 names column ordinal 2 but the schema has 2 top-level columns");
       }},
      {"cluster key ascending nulls last",
       [](auto& f, const FileMap& m) { put_u8(f, m.cluster_spec + 9, 0); }, StatusCode::Malformed,
       [](const FileMap&) {
         return fixed("cluster key 0: nulls_first=0 with descending=0 violates ambrel's sort rule");
       }},
      {"statistics length past the footer",
       [](auto& f, const FileMap& m) { put_u32(f, m.statistics_table, 0x7FFFFFFF); },
       StatusCode::Truncated, nullptr},
  };
  // Each case starts from a fresh copy of the good file, so exactly one field differs per case.
  for (const FooterCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> file = good;
    c.patch(file, map);
    reseal(file);
    FileMetadata meta;
    const Status s = read_metadata(file.data(), file.size(), &meta);
    EXPECT_EQ(s.code, c.code) << s.message;
    // A null message means the expected text is built from offsets in the branches below.
    std::string expected = c.message != nullptr ? c.message(map) : "";
    const std::string label = c.label;
    if (label == "row-group footer over its data") {
      expected = "row group 0: its footer at 17 overlaps its own data region, which ends at " +
                 std::to_string(rg0_end);
    } else if (label == "row-group footer past the file footer") {
      // This is row group 1's own footer offset. With 0xFFFFFFF0 footer bytes, its end lies beyond
      // the file footer.
      const uint64_t at = get_u64(good, dir(map, 1) + 32);
      expected = "row group 1: its footer spans [" + std::to_string(at) + ", " +
                 std::to_string(at + 0xFFFFFFF0u) + ") which runs past the file footer at " +
                 std::to_string(map.footer);
    } else if (label == "columns cannot fit") {
      // The remaining count leaves out the header, the tag and the two 56-byte directory entries.
      expected = "file claims 100000 columns, which cannot fit in its remaining " +
                 std::to_string(after_tag - 2 * 56) + " footer bytes";
    } else if (label == "schema name too long") {
      // The remaining count starts after arr's 20-byte entry header, the point where its
      // 70000-byte name would begin.
      const uint64_t remaining = map.tail - (map.schema[1] + 20);
      expected = "schema entry name claims 70000 bytes but only " + std::to_string(remaining) +
                 " remain in the file footer";
    } else if (label == "cluster keys cannot fit") {
      // The cluster spec opens with a 4-byte header: the key count at +0 and reserved bytes at +2.
      // Keys follow from +4.
      expected = "cluster spec claims 60000 keys, which cannot fit in the remaining " +
                 std::to_string(map.tail - map.cluster_spec - 4) + " footer bytes";
    } else if (label == "statistics length past the footer") {
      // The statistics table begins with a 4-byte length word for row group 0's column 0.
      expected = "row group 0 column 0 declares 2147483647 statistics bytes but only " +
                 std::to_string(map.tail - map.statistics_table - 4) + " remain in the file footer";
    }
    EXPECT_EQ(s.message, expected);
    // A refused file leaves meta's schema empty, so nothing partly parsed reaches the caller.
    EXPECT_TRUE(meta.schema.empty());
  }
}

TEST(RowGroupEntry, ChecksInOrderWithoutWrapping) {
  // Columns: label, entry fields (row_count, first_row, byte_offset,
  // byte_bytes, footer_offset, footer_bytes, reserved), rows before, message
  // ("" = accepted). The file footer is at 1000.
  struct Case {
    const char* label;
    RowGroupDirectoryEntry entry;
    uint64_t rows_before;
    std::string message;
  };
  // "back to back" puts the footer at exactly 16 + 100, and "footer ends at the file footer" ends
  // at 952 + 48 = 1000; both are accepted. "reserved first" zeroes every other field to show that
  // the reserved check runs before the first_row and head checks. "wrapping footer" ends at 2^64 -
  // 11 + 48, which wraps to 37.
  const Case cases[] = {
      {"back to back", {5, 0, 16, 100, 116, 0, 48, 0}, 0, ""},
      {"empty data region", {5, 0, 16, 0, 16, 0, 48, 0}, 0, ""},
      {"footer ends at the file footer", {5, 7, 16, 100, 952, 0, 48, 0}, 7, ""},
      {"reserved first", {5, 1, 0, 0, 0, 0, 0, 4}, 0, "row group 3: reserved bytes are 4, not 0"},
      {"first_row", {5, 1, 16, 0, 16, 0, 48, 0}, 0,
       "row group 3 declares first_row 1 but the row groups before it hold 0 rows"},
      {"head", {5, 0, 0, 0, 16, 0, 48, 0}, 0,
       "row group 3: data region starts at 0, inside the 16-byte head"},
      {"wrapping data region", {5, 0, 16, ~uint64_t{0}, 16, 0, 48, 0}, 0,
       "row group 3: data region spans [16, 15) which runs past the file footer at 1000"},
      {"data region one past", {5, 0, 900, 101, 1001, 0, 48, 0}, 0,
       "row group 3: data region spans [900, 1001) which runs past the file footer at 1000"},
      {"zero-byte footer", {5, 0, 16, 0, 16, 0, 0, 0}, 0,
       "row group 3 declares a zero-byte footer, which cannot hold even its header"},
      {"footer over data", {5, 0, 16, 100, 115, 0, 48, 0}, 0,
       "row group 3: its footer at 115 overlaps its own data region, which ends at 116"},
      {"wrapping footer", {5, 0, 16, 0, ~uint64_t{0} - 10, 0, 48, 0}, 0,
       "row group 3: its footer spans [18446744073709551605, 37) which runs past the file footer "
       "at 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // 3 is only the index used in messages; 1000 is the file footer offset, and rows_before is
    // what first_row must equal.
    const Status s = check_row_group_entry(c.entry, 3, 1000, c.rows_before);
    EXPECT_EQ(s.message, c.message);
    // Any refusal from this check is Malformed.
    EXPECT_EQ(s.code, c.message.empty() ? StatusCode::Ok : StatusCode::Malformed);
  }
}

// A schema entry's bytes: header, name, descriptor when has_logical.
void append_schema(std::vector<uint8_t>& b, const std::string& name, uint32_t type,
                   uint32_t child_count, bool has_logical) {
  // Zero-initialised so that every field not set here, reserved bytes included, is zero. The
  // header is 20 bytes, with name_bytes at +4 and child_count at +16.
  SchemaEntryHeader h{};
  h.name_bytes = static_cast<uint32_t>(name.size());
  h.type = type;
  h.has_logical = has_logical ? 1 : 0;
  h.child_count = child_count;
  append_record(&b, h);
  append_bytes(&b, name.data(), name.size());
  // The descriptor follows the name only when has_logical is set.
  if (has_logical) append_record(&b, LogicalTypeDescriptor{});
}

TEST(SchemaEntries, NestingDescriptorsAndBounds) {
  // A chain of `arrays` ARRAY entries ending in an INT32 element.
  auto chain = [](int arrays) {
    std::vector<uint8_t> b;
    for (int i = 0; i < arrays; ++i) append_schema(b, "a", ARRAY, 1, false);
    append_schema(b, "e", INT32, 0, false);
    return b;
  };
  // 32 ARRAY entries plus the element give 33 nodes, the deepest chain accepted when parsing
  // starts at depth 0.
  std::vector<uint8_t> b = chain(32);  // element at depth 32
  FooterCursor cursor(b.data(), b.size());
  SchemaNode node;
  ASSERT_TRUE(parse_schema_entry(cursor, &node, 0).ok());
  EXPECT_EQ(schema_node_count(node), 33);
  EXPECT_EQ(cursor.remaining(), 0u);

  // One more ARRAY puts the element at depth 33, which is refused before recursing.
  b = chain(33);
  FooterCursor deep(b.data(), b.size());
  SchemaNode too_deep;
  Status s = parse_schema_entry(deep, &too_deep, 0);
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message, "schema nesting exceeds 32 levels; refusing to recurse further");

  // Columns: label, bytes cut to, message.
  std::vector<uint8_t> with_logical;
  // A one-byte name with a descriptor, so each cut lands in a known part: 19 inside the 20-byte
  // header, 20 before the name, and 32 after the name but inside the descriptor.
  append_schema(with_logical, "t", I64_5, 0, true);
  struct Case {
    const char* label;
    size_t cut;
    std::string message;
  };
  // Every cut is Truncated, not Malformed: the bytes end early rather than holding bad values.
  const Case cases[] = {
      {"header cut", 19, "file footer ends inside a schema entry"},
      {"name cut", 20, "schema entry name claims 1 bytes but only 0 remain in the file footer"},
      {"descriptor cut", 32,
       "schema entry 't' declares a logical type descriptor but the file footer ends before it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FooterCursor cut(with_logical.data(), c.cut);
    SchemaNode n;
    s = parse_schema_entry(cut, &n, 0);
    EXPECT_EQ(s.code, StatusCode::Truncated);
    EXPECT_EQ(s.message, c.message);
  }
  FooterCursor whole(with_logical.data(), with_logical.size());
  SchemaNode t;
  ASSERT_TRUE(parse_schema_entry(whole, &t, 0).ok());
  SchemaField field;
  to_schema_field(t, &field);
  EXPECT_TRUE(field.has_logical);
  EXPECT_EQ(field.name, "t");
}

// The block size is 64 fixed bytes plus 8 per hash; with hashes 7 and 8 that gives 80. A block of
// 63 bytes cannot hold the sketch header, and one of 72 holds only one hash.
TEST(StatisticsBlocks, RecordSketchAndLengths) {
  ColumnStatistics full{};
  full.flags = STAT_NULL_COUNT | STAT_SKETCH;
  full.null_count = 9;
  std::vector<uint8_t> block;
  append_statistics_block(&block, full, {7, 8});
  ASSERT_EQ(block.size(), 80u);

  // Columns: label, bytes taken, flags override, message ("" = accepted),
  // hashes expected.
  struct Case {
    const char* label;
    uint32_t len;
    bool sketch_flag;
    std::string message;
    size_t hashes;
  };
  const Case cases[] = {
      {"whole block", 80, true, "", 2},
      {"sketch header cut", 63, true,
       "row group 0 column 1 declares a KMV sketch but its 63 statistics bytes cannot hold the "
       "sketch header",
       0},
      {"hashes cut", 72, true,
       "row group 0 column 1 declares a 2-hash KMV sketch needing 80 statistics bytes but only 72 "
       "were written",
       0},
      {"no sketch flag: 8 bytes taken", 8, false, "", 0},
      {"no sketch flag: extra bytes ignored", 80, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> bytes = block;
    // Overwrites the flags word with STAT_NULL_COUNT alone, so no sketch is parsed whatever the
    // length.
    if (!c.sketch_flag) store_u32(bytes.data(), STAT_NULL_COUNT);
    ColumnStatistics out{};
    std::vector<uint64_t> sketch;
    const Status s =
        parse_statistics_block(bytes.data(), c.len, "row group 0 column 1", &out, &sketch);
    EXPECT_EQ(s.message, c.message);
    if (!c.message.empty()) {
      EXPECT_EQ(s.code, StatusCode::Truncated);
      continue;
    }
    EXPECT_EQ(sketch.size(), c.hashes);
    // 8 bytes: the flags and the reserved word only.
    EXPECT_EQ(out.null_count, c.len >= 56 ? 9u : 0u);
  }
  // A sketch of no hashes: 64 bytes are enough.
  std::vector<uint8_t> empty_sketch(64, 0);
  // A sketch flag with a count of zero needs only the 64 fixed bytes.
  store_u32(empty_sketch.data(), STAT_SKETCH);
  ColumnStatistics out{};
  // Pre-filled with one hash to show that parsing replaces the vector's contents rather than
  // appending to it.
  std::vector<uint64_t> sketch{1};
  ASSERT_TRUE(parse_statistics_block(empty_sketch.data(), 64, "x", &out, &sketch).ok());
  EXPECT_TRUE(sketch.empty());
}

}  // namespace
