// Layout version 1 read in place: file metadata (no cluster spec, raw
// statistics, no sketches) against the version-2 file of the same data,
// every column kind under every version-1 encoding rebuilt as the
// version-2 reader rebuilds the same data, zone maps and bloom filters,
// the version-1 section entry checks and string slots kept whole, one
// field of a file broken at a time, and the bounds decided for both
// layouts.
#include "tevra/reader/v1_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tevra/analysis/statistics.h"
#include "tevra/core/endian.h"
#include "tevra/reader/layout_reader.h"
#include "tevra/reader/migrate.h"
#include "tevra/reader/reader.h"
#include "tevra/reader/validation.h"
#include "support/expectations.h"
#include "support/file_patch.h"
#include "support/morsel_builder.h"
#include "support/v1_file_builder.h"
#include "support/vector_check.h"
#include "support/wide_morsel.h"
#include "tevra/writer/file_writer.h"

namespace {

using namespace tevra;
using namespace tevra_test;
// The builder of version-1 files (tevra::v1 is the reader).
namespace v1f = tevra_test::v1;

// Every section under `encoding` where it applies, the others PLAIN.
v1f::Options encoded(uint16_t encoding) {
  using v1f::Encodings;
  // Bit-packing and delta bit-packing apply only to some sections, so they are set per column by
  // wide_morsel's column names: data of small integers and array elements, and the selection codes
  // of the dictionary columns. The other encodings apply to every section role and go in the
  // defaults.
  v1f::Options o;
  if (encoding == v1f::kBitPacked || encoding == v1f::kDeltaBitpack) {
    const uint16_t e = encoding;
    const uint16_t p = v1f::kPlain;
    o.column_encodings = {{"int32 small", Encodings{e}},
                          {"uint32 small", Encodings{e}},
                          {"array int32.element", Encodings{e}},
                          {"dict rising", Encodings{p, e}},
                          {"dict strings rising", Encodings{p, e}}};
    if (encoding == v1f::kBitPacked) {
      // Codes that fall bit-pack but would not delta bit-pack.
      for (const char* name : {"dict", "dict strings", "elided"}) {
        o.column_encodings.push_back({name, Encodings{p, e}});
      }
    }
    if (encoding == v1f::kDeltaBitpack) {
      // Delta bit-packing of 8-byte values and of float bit patterns.
      for (const char* name : {"int64 seq", "float32 repeated", "float64 repeated"}) {
        o.column_encodings.push_back({name, Encodings{e}});
      }
    }
  } else {
    // Six positions, one per section role, all set to the same encoding. The index encoding keeps
    // its default.
    o.encodings = Encodings{encoding, encoding, encoding, encoding, encoding, encoding};
  }
  return o;
}

// Records a failure with its message but still returns what was read, so the caller goes on after
// a failure.
RowGroupMetadata row_group_ok(const std::vector<uint8_t>& file, uint32_t row_group = 0) {
  RowGroupMetadata m;
  const Status s = read_row_group_metadata(file.data(), file.size(), row_group, &m);
  EXPECT_TRUE(s.ok()) << s.message;
  return m;
}

// Compares recursively, children included, and compares the logical descriptor byte for byte. The
// caller passes the version-1 read as b, whose sketch must be empty because statistics are read
// raw without sketches.
void expect_same_column(const ColumnMetadata& a, const ColumnMetadata& b) {
  SCOPED_TRACE(a.name);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.field_id, b.field_id);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.has_logical, b.has_logical);
  EXPECT_EQ(std::memcmp(&a.logical, &b.logical, sizeof a.logical), 0);
  EXPECT_EQ(a.length, b.length);
  EXPECT_EQ(a.data_length, b.data_length);
  EXPECT_EQ(a.vector_flags, b.vector_flags);
  EXPECT_EQ(a.selection_kind, b.selection_kind);
  EXPECT_EQ(a.value_order, b.value_order);
  EXPECT_TRUE(b.sketch.empty());
  ASSERT_EQ(a.children.size(), b.children.size());
  for (size_t i = 0; i < a.children.size(); ++i) expect_same_column(a.children[i], b.children[i]);
}

// The version-1 read of every column equals the version-2 read of the same
// morsel: rows, view shape and column metadata; migrated, the file is the
// version-2 file of the morsel.
void expect_reads_as_v2(const CxxMorsel& source, const v1f::Options& options) {
  // The writer's version-2 file of the same morsel is the reference for both the reads and the
  // migration.
  const std::vector<uint8_t> v2 = write_ok(source);
  const std::vector<uint8_t> v1_file = v1f::serialize(v1f::build_file({source}, options));
  std::vector<uint8_t> migrated;
  // Migration must reproduce the writer's bytes exactly, which fixes every field it derives.
  const Status migration = migrate_file(v1_file.data(), v1_file.size(), {}, &migrated);
  ASSERT_TRUE(migration.ok()) << migration.message;
  EXPECT_EQ(migrated, v2);
  const CxxMorsel expected = read_ok(v2);
  const CxxMorsel got = read_ok(v1_file);
  ASSERT_EQ(got.names, expected.names);
  for (size_t c = 0; c < got.columns.size(); ++c) {
    SCOPED_TRACE(got.names[c]);
    const AmbrelVector& e = expected.columns[c].vector;
    const AmbrelVector& a = got.columns[c].vector;
    // vector_problem returns "" for a well-formed vector, and row_difference returns "" when the
    // rows agree.
    EXPECT_EQ(vector_problem(a, got.columns[c].owner.get()), "");
    EXPECT_EQ(row_difference(e, expected.columns[c].owner.get(), a, got.columns[c].owner.get()),
              "");
    EXPECT_EQ(a.type, e.type);
    EXPECT_EQ(a.length, e.length);
    EXPECT_EQ(a.data_length, e.data_length);
    EXPECT_EQ(a.flags, e.flags);
    EXPECT_EQ(got.columns[c].owner->logical, expected.columns[c].owner->logical);
  }
  const RowGroupMetadata m2 = row_group_ok(v2);
  const RowGroupMetadata m1 = row_group_ok(v1_file);
  EXPECT_EQ(m1.row_count, m2.row_count);
  ASSERT_EQ(m1.columns.size(), m2.columns.size());
  for (size_t c = 0; c < m1.columns.size(); ++c) expect_same_column(m2.columns[c], m1.columns[c]);
}

// wide_morsel(300) holds columns of many kinds. Each encoding goes through build, migration and
// both reads.
TEST(V1Columns, EveryKindUnderEveryEncodingReadsAsVersion2Does) {
  const CxxMorsel source = wide_morsel(300);
  for (uint16_t encoding : {v1f::kPlain, v1f::kBitPacked, v1f::kDeltaBitpack, v1f::kZstdPlain,
                            v1f::kLz4Plain}) {
    SCOPED_TRACE(testing::Message() << "encoding " << encoding);
    expect_reads_as_v2(source, encoded(encoding));
  }
}

TEST(V1Columns, ColumnsWithoutRows) {
  // An lz4 block never declares zero plain bytes, so only PLAIN and zstd
  // hold the empty sections.
  const CxxMorsel source = wide_morsel(0);
  for (uint16_t encoding : {v1f::kPlain, v1f::kZstdPlain}) {
    SCOPED_TRACE(testing::Message() << "encoding " << encoding);
    expect_reads_as_v2(source, encoded(encoding));
  }
  // A string column without slots: a kStringSlots section of 0 bytes and a
  // 72-byte block whose slots start behind the header.
  const std::vector<uint8_t> file =
      v1f::serialize(v1f::build_file({make_morsel("s", strings({}))}));
  const CxxMorsel m = read_ok(file);
  ASSERT_EQ(m.columns.size(), 1u);
  const StringData* h = reinterpret_cast<const StringData*>(m.columns[0].vector.data);
  EXPECT_EQ(h->slot_count, 0u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(h->slots),
            m.columns[0].vector.data + sizeof(StringData));
  EXPECT_EQ(h->arena, nullptr);
}

TEST(V1Columns, ZoneMapsAndBloomFiltersUnderEveryEncoding) {
  const uint32_t rows = 8193;  // two zone-map chunks
  std::vector<int16_t> v(rows);
  std::vector<bool> valid(rows);
  std::vector<std::string> t(rows);
  for (uint32_t i = 0; i < rows; ++i) {
    // Values repeat every 300 rows and every fifth row is null, so both chunks have valid rows.
    v[i] = static_cast<int16_t>(i % 300 - 100);
    valid[i] = i % 5 != 2;
    t[i] = wide_text(i);
  }
  const CxxMorsel source = make_morsel(std::vector<std::string>{"v", "t"},
                                       columns(dense<int16_t>(INT16, v, valid), strings(t)));
  WriteOptions accelerated;
  accelerated.read_acceleration = true;
  // The version-2 writer with read_acceleration produces the reference chunks.
  const RowGroupMetadata expected = row_group_ok(write_ok(source, accelerated));
  for (uint16_t encoding : {v1f::kPlain, v1f::kZstdPlain, v1f::kLz4Plain}) {
    SCOPED_TRACE(testing::Message() << "encoding " << encoding);
    v1f::Options o;
    o.zone_maps = true;
    o.bloom_columns = {"t"};
    // Only the index sections change encoding; zone maps and the bloom filter must read the same
    // under each.
    o.encodings.index = encoding;
    const RowGroupMetadata got = row_group_ok(v1f::serialize(v1f::build_file({source}, o)));
    ASSERT_EQ(got.columns.size(), 2u);
    for (size_t c = 0; c < 2; ++c) {
      SCOPED_TRACE(got.columns[c].name);
      EXPECT_EQ(got.columns[c].chunk_rows, expected.columns[c].chunk_rows);
      ASSERT_EQ(got.columns[c].chunks.size(), expected.columns[c].chunks.size());
      for (size_t k = 0; k < got.columns[c].chunks.size(); ++k) {
        EXPECT_EQ(got.columns[c].chunks[k].min_ordinal, expected.columns[c].chunks[k].min_ordinal);
        EXPECT_EQ(got.columns[c].chunks[k].max_ordinal, expected.columns[c].chunks[k].max_ordinal);
      }
    }
    EXPECT_EQ(got.columns[0].chunks.size(), 2u);
    ASSERT_FALSE(got.columns[1].bloom.empty());
    // A bloom filter has no false negatives, so each of the first 60 inserted strings must be
    // reported as maybe present.
    for (uint32_t i = 0; i < 60; ++i) {
      bool may = false;
      const std::string value = wide_text(i);
      ASSERT_TRUE(bloom_may_contain(got.columns[1], value.data(),
                                    static_cast<uint32_t>(value.size()), &may)
                      .ok());
      EXPECT_TRUE(may) << value;
    }
  }
}

void expect_same_schema(const std::vector<SchemaField>& a, const std::vector<SchemaField>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(a[i].name);
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].field_id, b[i].field_id);
    EXPECT_EQ(a[i].type, b[i].type);
    EXPECT_EQ(a[i].has_logical, b[i].has_logical);
    EXPECT_EQ(std::memcmp(&a[i].logical, &b[i].logical, sizeof a[i].logical), 0);
    expect_same_schema(a[i].children, b[i].children);
  }
}

TEST(V1Metadata, MatchesTheVersion2FileOfTheSameDataButForItsVersion) {
  // Two row groups of 5 and 3 rows.
  const std::vector<CxxMorsel> morsels = {wide_morsel(5), wide_morsel(3)};
  v1f::Options o;
  o.file_uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  o.created_at_unix_us = 99;
  o.writer_tag = "old";
  // Field ids from 100 upward, one per top-level column.
  for (uint32_t i = 0; i < morsels[0].columns.size(); ++i) o.field_ids.push_back(100 + i);
  const std::vector<uint8_t> v1_file = v1f::serialize(v1f::build_file(morsels, o));

  // A version-2 file with the same uuid, timestamp, tag and field ids, so only layout differences
  // remain.
  WriteOptions w;
  std::memcpy(w.file_uuid, o.file_uuid.data(), 16);
  w.created_at_unix_us = o.created_at_unix_us;
  w.writer_tag = o.writer_tag;
  w.field_ids = o.field_ids;
  FileWriter writer;
  std::vector<uint8_t> v2_file;
  ASSERT_TRUE(writer.begin(w, &v2_file).ok());
  for (const CxxMorsel& m : morsels) ASSERT_TRUE(writer.add_row_group(m).ok());
  ASSERT_TRUE(writer.finish().ok());

  FileMetadata a;
  ASSERT_TRUE(read_metadata(v2_file.data(), v2_file.size(), &a).ok());
  // A reused result whose sort keys came from another file.
  FileMetadata b;
  // A non-empty key list on input; the version-1 read must clear it.
  b.cluster_keys = {uint64_t{1} << 40};
  ASSERT_TRUE(read_metadata(v1_file.data(), v1_file.size(), &b).ok());

  EXPECT_EQ(a.version, 2);
  EXPECT_EQ(b.version, 1);
  EXPECT_TRUE(b.cluster_keys.empty());
  EXPECT_EQ(b.row_count, a.row_count);
  EXPECT_EQ(std::memcmp(b.file_uuid, a.file_uuid, 16), 0);
  EXPECT_EQ(b.created_at_unix_us, 99u);
  EXPECT_EQ(b.writer_tag, "old");
  expect_same_schema(a.schema, b.schema);
  ASSERT_EQ(b.row_groups.size(), 2u);
  for (size_t g = 0; g < 2; ++g) {
    EXPECT_EQ(b.row_groups[g].row_count, a.row_groups[g].row_count);
    EXPECT_EQ(b.row_groups[g].first_row, a.row_groups[g].first_row);
    // Only the number of statistics entries is compared.
    EXPECT_EQ(b.row_groups[g].column_statistics.size(), a.row_groups[g].column_statistics.size());
  }
}

// The layout-version-1 reader called directly with a reused result: sort
// keys of an earlier read do not survive.
TEST(V1Metadata, TheVersionReaderClearsStaleClusterKeys) {
  const std::vector<uint8_t> file = v1f::known_answer_file();
  uint16_t version = 0;
  uint64_t footer_offset = 0;
  uint32_t footer_bytes = 0;
  // Gives the version and where the footer lies. These go straight to the version-1 reader,
  // bypassing dispatch.
  ASSERT_TRUE(
      check_head_and_tail(file.data(), file.size(), &version, &footer_offset, &footer_bytes).ok());
  ASSERT_EQ(version, 1);
  FileMetadata m;
  // Stale values from an earlier read: the keys must be cleared and the tag replaced by the file's
  // empty one.
  m.cluster_keys = {uint64_t{1} << 40, 7};
  m.writer_tag = "stale";
  ASSERT_TRUE(tevra::v1::read_metadata(file.data(), file.size(), footer_offset, footer_bytes, &m).ok());
  EXPECT_TRUE(m.cluster_keys.empty());
  EXPECT_EQ(m.writer_tag, "");
  EXPECT_EQ(m.version, 1);
  ASSERT_EQ(m.schema.size(), 1u);
  EXPECT_EQ(m.schema[0].name, "x");
}

// Stores a record into a block filled with 0xAB and cuts it to length. Blocks longer than 56 bytes
// keep 0xAB after the record, and shorter ones keep only its start. flags comes first, then
// reserved, so an 8-byte block holds just those two.
std::vector<uint8_t> statistics_block(uint32_t flags, size_t length) {
  ColumnStatistics s{};
  s.flags = flags;
  s.reserved = 0x11223344;
  s.min_ordinal = -5;
  s.max_ordinal = 9;
  s.null_count = 2;
  s.ndv = 4;
  std::vector<uint8_t> block(length < 56 ? 56 : length, 0xAB);
  store_record(block.data(), s);
  block.resize(length);
  return block;
}

// Raw blocks in the file footer and the row-group footer alike: the first
// 56 bytes at most, no sketch, STAT_SKETCH kept and checked nowhere.
TEST(V1Metadata, StatisticsBlocksAreReadRaw) {
  const uint32_t flags = STAT_MIN | STAT_MAX | STAT_NULL_COUNT | STAT_NDV;
  // block length, flags stored, expected min, max, null count, ndv
  const struct {
    size_t length;
    uint32_t flags;
    int64_t min, max;
    uint64_t null_count, ndv;
  } cases[] = {
      {100, flags, -5, 9, 2, 4},                 // 44 bytes past the record skipped
      {56, flags | STAT_SKETCH, -5, 9, 2, 4},   // a sketch flag without a sketch
      {8, flags | STAT_SKETCH, 0, 0, 0, 0},     // the flags and the 4 bytes after them
  };
  // serialize writes the block both in row group 0's footer and in the file footer's table, so
  // each reader sees it.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes");
    v1f::File f = v1f::build_file({v1f::known_answer_morsel()});
    f.row_groups[0].columns[0].statistics = statistics_block(c.flags, c.length);
    const std::vector<uint8_t> file = v1f::serialize(f);

    FileMetadata m;
    ASSERT_TRUE(read_metadata(file.data(), file.size(), &m).ok());
    const ColumnStatisticsEntry& entry = m.row_groups.at(0).column_statistics.at(0);
    const RowGroupMetadata rg = row_group_ok(file);
    const ColumnMetadata& column = rg.columns.at(0);
    // A block of any length marks the statistics present; fields past its end read as zero.
    EXPECT_TRUE(entry.present);
    EXPECT_TRUE(column.has_statistics);
    for (const ColumnStatistics* s : {&entry.statistics, &column.statistics}) {
      EXPECT_EQ(s->flags, c.flags);
      EXPECT_EQ(s->reserved, 0x11223344u);
      EXPECT_EQ(s->min_ordinal, c.min);
      EXPECT_EQ(s->max_ordinal, c.max);
      EXPECT_EQ(s->null_count, c.null_count);
      EXPECT_EQ(s->ndv, c.ndv);
    }
    EXPECT_TRUE(entry.sketch.empty());
    EXPECT_TRUE(column.sketch.empty());
  }
}

// ---------------------------------------------------------------------------
// One field of a file broken at a time.

enum class Read { kMetadata, kRowGroup, kMorsel };

// The files the cases break: "x" is the known answer (one INT64 column of
// 3 rows, its data region [16, 88)); "s" is one string column of 4 slots
// with 41 arena bytes and a bloom filter; "short" holds two short strings;
// "empty" is an INT64 column without rows; "arr" an ARRAY of 2 rows.
enum class Base { kX, kS, kShort, kEmpty, kArray };

v1f::File base_file(Base base) {
  switch (base) {
    case Base::kX:
      return v1f::build_file({v1f::known_answer_morsel()});
    case Base::kS: {
      v1f::Options o;
      o.bloom_columns = {"s"};
      return v1f::build_file(
          {make_morsel("s", strings({"a", "a much longer payload", "b", "another long string!"}))},
          o);
    }
    case Base::kShort:
      return v1f::build_file({make_morsel("s", strings({"a", "b"}))});
    case Base::kEmpty:
      return v1f::build_file({make_morsel("x", dense<int64_t>(INT64, {}))});
    case Base::kArray:
      return v1f::build_file({make_morsel("a", array({0, 1, 2}, dense<int32_t>(INT32, {1, 2})))});
  }
  // Reached only for a value outside the enumeration.
  return {};
}

// Row group 0's first column; at() throws when there is none.
v1f::Column& first(v1f::File& f) { return f.row_groups.at(0).columns.at(0); }

// Removes only the first data section of that kind, and leaves the column unchanged when there is
// none.
void erase_kind(v1f::Column& c, uint16_t kind) {
  for (size_t i = 0; i < c.data.size(); ++i) {
    if (c.data[i].kind == kind) {
      c.data.erase(c.data.begin() + static_cast<long>(i));
      return;
    }
  }
}

// A morsel with one column already in it: failures must leave it so.
CxxMorsel sentinel_morsel() { return make_morsel("kept", dense<int32_t>(INT32, {9})); }

// Runs one entry point and returns its status. The morsel read starts from a one-column morsel. On
// failure its names, column count and owner pointer must be unchanged, so a failed read must
// neither fill nor reset the output.
Status read_as(Read read, const std::vector<uint8_t>& file) {
  switch (read) {
    case Read::kMetadata: {
      FileMetadata m;
      return read_metadata(file.data(), file.size(), &m);
    }
    case Read::kRowGroup: {
      RowGroupMetadata m;
      return read_row_group_metadata(file.data(), file.size(), 0, &m);
    }
    case Read::kMorsel: {
      CxxMorsel m = sentinel_morsel();
      const VectorOwner* owner = m.columns[0].owner.get();
      const Status s = read_morsel(file.data(), file.size(), 0, {}, &m);
      if (!s.ok()) {
        EXPECT_EQ(m.names, std::vector<std::string>{"kept"});
        EXPECT_EQ(m.columns.size(), 1u);
        EXPECT_EQ(m.columns[0].owner.get(), owner);
      }
      return s;
    }
  }
  return Status::OK();
}

struct BrokenCase {
  const char* label;
  Base base;
  void (*tweak)(v1f::File& f);
  Read read;
  StatusCode code;
  // The refusal is checked in expect_refused against code and message.
  std::string message;  // the whole message, or its beginning when it ends in "..."
};

// Builds the base file, applies the tweak, serialises it and reads it the chosen way. The code
// must match, and the message must match exactly or, when it ends in "...", by prefix: "lz4
// section of ..." checks its first 15 characters.
void expect_refused(const BrokenCase& c) {
  SCOPED_TRACE(c.label);
  v1f::File f = base_file(c.base);
  c.tweak(f);
  const Status s = read_as(c.read, v1f::serialize(f));
  EXPECT_EQ(s.code, c.code) << s.message;
  const std::string& m = c.message;
  if (m.size() > 3 && m.compare(m.size() - 3, 3, "...") == 0) {
    EXPECT_EQ(s.message.substr(0, m.size() - 3), m.substr(0, m.size() - 3));
  } else {
    EXPECT_EQ(s.message, m);
  }
}

TEST(V1Footers, EachBrokenFieldIsRefusedWithItsMessage) {
  // Each case breaks one field of a valid file and names the entry point that must catch it. In
  // the wrap case the end is 2^64 - 8 + 24, which wraps to 16, and the span still fails the region
  // check. The PLAIN case keeps 24 stored bytes while declaring 26.
  const BrokenCase cases[] = {
      {"file footer of layout version 2", Base::kX,
       [](v1f::File& f) { f.footer.layout_version = 2; }, Read::kMetadata,
       StatusCode::UnsupportedVersion,
       "file footer declares layout version 2; the v1 reader implements 1"},
      {"row counts that overflow 64 bits", Base::kX,
       [](v1f::File& f) {
         // Two copies of the 3-row group. The first claims UINT64_MAX rows and the second starts
         // at UINT64_MAX, so adding its 3 rows overflows.
         f.row_groups.push_back(f.row_groups[0]);
         f.row_groups[0].pin.row_count = UINT64_MAX;
         f.row_groups[1].pin.first_row = UINT64_MAX;
       },
       Read::kMetadata, StatusCode::Malformed,
       "row group 1 holds 3 rows, which overflow a 64-bit row count after the "
       "18446744073709551615 rows before it"},
      {"two 36-byte entries in 71 bytes", Base::kX,
       [](v1f::File& f) {
         // After the header and the column entry, 36 + 35 = 71 bytes remain, one short of two
         // 36-byte entries.
         f.row_groups[0].pin.section_count = 2;
         f.row_groups[0].footer_trailer.assign(35, 0);
       },
       Read::kRowGroup, StatusCode::Malformed,
       "row group 0 claims 2 sections, which cannot fit in its remaining 71 footer bytes"},
      {"a data slice past the directory", Base::kX,
       [](v1f::File& f) { first(f).pin.section_count = 2; }, Read::kMorsel, StatusCode::Malformed,
       "column 'x' references sections [0, 2) but only 1 exist"},
      {"PLAIN with stored and plain sizes apart", Base::kX,
       [](v1f::File& f) { v1f::find_section(first(f), v1f::kData).plain_bytes = 26; },
       Read::kMorsel, StatusCode::Malformed,
       "column 'x': section kind 1 is PLAIN but declares 24 stored bytes and 26 plain bytes"},
      {"data encoding 5", Base::kX,
       [](v1f::File& f) { v1f::find_section(first(f), v1f::kData).encoding = 5; }, Read::kMorsel,
       StatusCode::UnsupportedEncoding,
       "column 'x': section kind 1 uses encoding 5, which this build does not implement"},
      {"bloom filter encoding 5", Base::kS,
       [](v1f::File& f) { v1f::find_section(first(f), v1f::kBloomFilter).encoding = 5; },
       Read::kRowGroup, StatusCode::UnsupportedEncoding,
       "column 's': section kind 256 uses encoding 5, which this build does not implement"},
      {"a section outside the data region", Base::kX,
       [](v1f::File& f) { v1f::find_section(first(f), v1f::kData).pin.offset = 8; }, Read::kMorsel,
       StatusCode::Malformed,
       "column 'x': section kind 1 spans [8, 32) which is outside this row group's region [16, "
       "88)"},
      {"a section whose end would wrap", Base::kX,
       [](v1f::File& f) { v1f::find_section(first(f), v1f::kData).pin.offset = ~uint64_t{0} - 7; },
       Read::kMorsel, StatusCode::Malformed,
       "column 'x': section kind 1 spans [18446744073709551608, 16) which is outside this row "
       "group's region [16, 88)"},
      {"a section checksum", Base::kX,
       [](v1f::File& f) { v1f::find_section(first(f), v1f::kData).pin.checksum = 1; }, Read::kMorsel,
       StatusCode::ChecksumMismatch,
       "column 'x': section kind 1 fails its checksum (recorded 1, computed ..."},
      {"two data sections, the first good", Base::kX,
       [](v1f::File& f) { first(f).data.push_back(first(f).data[0]); }, Read::kMorsel,
       StatusCode::Malformed, "column 'x' has two sections of kind 1"},
      {"kStringSlots in the index slice", Base::kS,
       [](v1f::File& f) {
         // An empty PLAIN slot section is appended to the index slice.
         first(f).index.push_back(v1f::make_section(v1f::kStringSlots, v1f::kPlain, {}));
       },
       Read::kRowGroup, StatusCode::Malformed,
       "column 's': required section kind 4 appears in the index slice, where an unknown kind "
       "would be skipped"},
  };
  for (const BrokenCase& c : cases) expect_refused(c);
}

TEST(V1Footers, SectionDirectoryThatJustFits) {
  v1f::File f = base_file(Base::kX);
  // With 36 trailer bytes, 72 bytes remain, so two entries now fit exactly.
  f.row_groups[0].pin.section_count = 2;
  f.row_groups[0].footer_trailer.assign(36, 0);  // a second entry of kind 0, in no slice
  const std::vector<uint8_t> file = v1f::serialize(f);
  const RowGroupMetadata m = row_group_ok(file);
  ASSERT_EQ(m.columns.size(), 1u);
  // The column's byte range is its one data section, [64, 88), not the whole region from 16.
  EXPECT_EQ(m.columns[0].byte_offset, 64u);
  EXPECT_EQ(m.columns[0].byte_bytes, 24u);
  EXPECT_EQ(read_ok(file).rows(), 3u);
}

TEST(V1Columns, EachBrokenColumnIsRefusedAndTheMorselKept) {
  const BrokenCase cases[] = {
      {"a version-2 slot lane", Base::kS,
       [](v1f::File& f) { v1f::find_section(first(f), v1f::kStringSlots).kind = 6; }, Read::kMorsel,
       StatusCode::UnsupportedSection,
       "column 's' carries required section kind 6, which this build does not implement; the "
       "column cannot be reconstructed without it"},
      {"kind 0", Base::kX,
       [](v1f::File& f) { first(f).data.push_back(v1f::make_section(0, v1f::kPlain, {})); },
       Read::kMorsel, StatusCode::UnsupportedSection,
       "column 'x' carries required section kind 0, which this build does not implement; the "
       "column cannot be reconstructed without it"},
      {"no slot section", Base::kS,
       [](v1f::File& f) { erase_kind(first(f), v1f::kStringSlots); }, Read::kMorsel,
       StatusCode::Malformed, "column 's' is string-typed but has no slot section"},
      {"two slot sections", Base::kS,
       [](v1f::File& f) {
         // Appends a copy of the existing slot section, so kind 4 appears twice.
         first(f).data.push_back(v1f::find_section(first(f), v1f::kStringSlots));
       },
       Read::kMorsel, StatusCode::Malformed, "column 's' has two sections of kind 4"},
      {"a slot section of one slot too many", Base::kS,
       [](v1f::File& f) {
         v1f::Section& s = v1f::find_section(first(f), v1f::kStringSlots);
         // 16 more bytes make 80, one slot beyond the 64 that 4 slots need.
         s.stored.resize(s.stored.size() + 16);
         s.plain_bytes += 16;
       },
       Read::kMorsel, StatusCode::Malformed,
       "column 's': slot section is 80 bytes but 4 slots require 64"},
      // Compared before decoding: a terabyte declared never sizes a buffer.
      {"a compressed slot section declaring a terabyte", Base::kS,
       [](v1f::File& f) {
         v1f::Section& s = v1f::find_section(first(f), v1f::kStringSlots);
         std::vector<uint8_t> plain(s.stored);
         s = v1f::make_section(v1f::kStringSlots, v1f::kLz4Plain, plain);
         // 2^40 bytes declared, checked against the 64 that 4 slots need.
         s.plain_bytes = uint64_t{1} << 40;
       },
       Read::kMorsel, StatusCode::Malformed,
       "column 's': slot section is 1099511627776 bytes but 4 slots require 64"},
      {"2^32 slots, refused before the lookup", Base::kS,
       [](v1f::File& f) {
         // The slot section is removed as well, so the refusal must come from the slot-count
         // check, which runs before the section is looked up.
         first(f).entry.slot_count = uint64_t{1} << 32;
         erase_kind(first(f), v1f::kStringSlots);
       },
       Read::kMorsel, StatusCode::Malformed,
       "column 's': 4294967296 slots exceed the 32-bit code space that addresses them"},
      {"a bit-packed slot section that holds values", Base::kShort,
       [](v1f::File& f) {
         v1f::Section& s = v1f::find_section(first(f), v1f::kStringSlots);
         std::vector<uint8_t> plain(s.stored);
         s = v1f::make_section(v1f::kStringSlots, v1f::kBitPacked, plain);
       },
       Read::kMorsel, StatusCode::Malformed,
       "bit-packed section holds 8 values but the column declares 0"},
      {"a zstd arena whose frame says otherwise", Base::kS,
       [](v1f::File& f) {
         v1f::Section& s = v1f::find_section(first(f), v1f::kArena);
         std::vector<uint8_t> plain(s.stored);
         s = v1f::make_section(v1f::kArena, v1f::kZstdPlain, plain);
         // The frame records 41 bytes and 42 are declared, so the sizes disagree before decoding.
         s.plain_bytes = 42;
       },
       Read::kMorsel, StatusCode::Malformed,
       "zstd section's frames record 41 bytes but the directory declares 42"},
      {"a zstd arena whose frame records more than declared", Base::kS,
       [](v1f::File& f) {
         v1f::Section& s = v1f::find_section(first(f), v1f::kArena);
         std::vector<uint8_t> plain(s.stored);
         s = v1f::make_section(v1f::kArena, v1f::kZstdPlain, plain);
         // 40 declared is below the frame's 41, so the refusal carries zstd's own error text.
         s.plain_bytes = 40;
       },
       Read::kMorsel, StatusCode::Malformed,
       "zstd section failed to decode: Destination buffer is too small"},
      {"an lz4 arena declaring more than its bytes can expand to", Base::kS,
       [](v1f::File& f) {
         v1f::Section& s = v1f::find_section(first(f), v1f::kArena);
         std::vector<uint8_t> plain(s.stored);
         s = v1f::make_section(v1f::kArena, v1f::kLz4Plain, plain);
         // 2^30 bytes declared for 41 bytes of input; only the message's start is fixed.
         s.plain_bytes = uint64_t{1} << 30;
       },
       Read::kMorsel, StatusCode::Malformed, "lz4 section of ..."},
      {"an lz4 data section of no rows", Base::kEmpty,
       [](v1f::File& f) {
         v1f::Section& s = v1f::find_section(first(f), v1f::kData);
         s.encoding = v1f::kLz4Plain;
         s.stored = {0x00};  // the block lz4 makes of no bytes
       },
       Read::kMorsel, StatusCode::Malformed, "lz4 section declares zero plain bytes"},
      {"a shape that overflows 64 bits", Base::kX,
       [](v1f::File& f) {
         v1f::Column& c = first(f);
         c.entry.type = FIXED_102;
         c.entry.has_logical = 1;
         // FIXED_102 with dimension UINT32_MAX makes each value 8589934590 bytes, and UINT32_MAX
         // such values overflow 64 bits.
         c.logical.dimension = UINT32_MAX;
         // A dictionary of more values than the column's 3 rows.
         c.entry.selection_kind = to_raw(SelectionKind::STORED);
         c.entry.vector_flags = 0;
         c.entry.data_length = UINT32_MAX;
       },
       Read::kMorsel, StatusCode::Malformed,
       "column 'x': 4294967295 values of 8589934590 bytes each overflow a 64-bit size"},
      {"a STORED ARRAY with more values than rows", Base::kArray,
       [](v1f::File& f) {
         v1f::Column& c = first(f);
         c.entry.selection_kind = to_raw(SelectionKind::STORED);
         c.entry.vector_flags = 0;
         // 3 stored values for 2 rows: the ARRAY has 3 offsets, so value 2 would need offsets 2
         // and 3.
         c.entry.data_length = 3;
       },
       Read::kMorsel, StatusCode::Malformed,
       "column 'a': ARRAY with selection_kind 2 stores 3 values for 2 rows; values past the rows "
       "address no pair of offsets"},
  };
  for (const BrokenCase& c : cases) expect_refused(c);
}

TEST(V1Columns, ToleratedOddities) {
  {
    // kStringSlots on a column that is not string-typed is ignored.
    v1f::File f = base_file(Base::kX);
    // The rows must still match the known-answer morsel.
    first(f).data.push_back(v1f::make_section(v1f::kStringSlots, v1f::kPlain,
                                             std::vector<uint8_t>(16, 0xCC)));
    const CxxMorsel m = read_ok(v1f::serialize(f));
    const CxxMorsel source = v1f::known_answer_morsel();
    ASSERT_EQ(m.columns.size(), 1u);
    EXPECT_EQ(row_difference(source.columns[0].vector, source.columns[0].owner.get(),
                             m.columns[0].vector, m.columns[0].owner.get()),
              "");
  }
  {
    // The stored arena_capacity is not used: the block holds arena_used.
    v1f::File f = base_file(Base::kS);
    first(f).entry.arena_capacity = 1000;
    const CxxMorsel m = read_ok(v1f::serialize(f));
    ASSERT_EQ(m.columns.size(), 1u);
    const StringData* h = reinterpret_cast<const StringData*>(m.columns[0].vector.data);
    EXPECT_EQ(h->arena_used, 41u);
    // Capacity is set to arena_used, 41, rather than the stored 1000.
    EXPECT_EQ(h->arena_capacity, 41u);
    EXPECT_EQ(vector_problem(m.columns[0].vector, m.columns[0].owner.get()), "");
  }
  {
    // A CONSTANT column of no rows storing no value reads one zeroed value.
    v1f::File f = base_file(Base::kEmpty);
    first(f).entry.selection_kind = to_raw(SelectionKind::CONSTANT);
    first(f).entry.vector_flags = 0;
    const CxxMorsel m = read_ok(v1f::serialize(f));
    ASSERT_EQ(m.columns.size(), 1u);
    const AmbrelVector& v = m.columns[0].vector;
    EXPECT_EQ(v.length, 0u);
    // One value is materialised for the constant even without rows, and it reads as zero because
    // none was stored.
    EXPECT_EQ(v.data_length, 1u);
    EXPECT_EQ(load_u64(v.data), 0u);
    EXPECT_EQ(vector_problem(v, m.columns[0].owner.get()), "");
  }
  {
    // A zstd data section of no rows holds an empty frame.
    v1f::File f = base_file(Base::kEmpty);
    v1f::Section& s = v1f::find_section(first(f), v1f::kData);
    // An empty zstd frame, which PLAIN-sized zero bytes allow, unlike lz4.
    s = v1f::make_section(v1f::kData, v1f::kZstdPlain, {});
    EXPECT_EQ(read_ok(v1f::serialize(f)).columns.size(), 1u);
  }
}

// An ARRAY holds length + 1 offsets whatever its selection, so a value past
// its rows addresses no pair of them. A CONSTANT ARRAY of no rows is read,
// whatever data_length it declares, as the column of no rows and no values
// over its one offset as stored, in either layout, and migrates as the
// writer writes that column; any other ARRAY that stores more values than
// rows is refused, by both readers and by migration.
TEST(V1Columns, ArrayValuesAgainstRowsInEitherLayout) {
  // Columns: label, rows (0: its one offset stored as 2; 2: offsets 0 1 2;
  // both over 2 elements), selection kind, data_length, refusal ("": read).
  const struct {
    const char* label;
    uint32_t rows;
    SelectionKind kind;
    uint32_t data_length;
    std::string refusal;
  } cases[] = {
      {"CONSTANT of no rows storing no value", 0, SelectionKind::CONSTANT, 0, ""},
      {"CONSTANT of no rows storing one value", 0, SelectionKind::CONSTANT, 1, ""},
      {"CONSTANT of no rows storing five values", 0, SelectionKind::CONSTANT, 5, ""},
      {"STORED of no rows storing one value", 0, SelectionKind::STORED, 1,
       "column 'a': ARRAY with selection_kind 2 stores 1 values for 0 rows; values past the rows "
       "address no pair of offsets"},
      {"STORED of 2 rows storing three values", 2, SelectionKind::STORED, 3,
       "column 'a': ARRAY with selection_kind 2 stores 3 values for 2 rows; values past the rows "
       "address no pair of offsets"},
  };
  // The little-endian bytes of int32 2.
  const std::vector<uint8_t> offset_two = {2, 0, 0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // With no rows the array has one offset, 0, over two elements; with 2 rows its offsets are 0,
    // 1 and 2.
    const CxxMorsel source =
        c.rows == 0 ? make_morsel("a", array({0}, dense<int32_t>(INT32, {1, 2})))
                    : make_morsel("a", array({0, 1, 2}, dense<int32_t>(INT32, {1, 2})));

    // Version 2: the writer's file with the entry (and the offset) patched.
    std::vector<uint8_t> v2 = write_ok(source);
    const FileMap map = map_file(v2);
    const RowGroupAt& rg = map.row_groups.at(0);
    const uint64_t entry = rg.column("a").entry;
    // Patches the writer's column entry in place at ColumnDirectoryEntry field offsets. reseal
    // follows, since the CONSTANT cases must still read.
    put_u8(v2, entry + offsetof(ColumnDirectoryEntry, selection_kind), to_raw(c.kind));
    put_u8(v2, entry + offsetof(ColumnDirectoryEntry, vector_flags), 0);
    put_u32(v2, entry + offsetof(ColumnDirectoryEntry, data_length), c.data_length);
    if (c.rows == 0) {
      // The ARRAY's data slice holds its one section, the offsets.
      const uint32_t first = get_u32(v2, entry + offsetof(ColumnDirectoryEntry, first_section));
      // The u64 at +8 of the section entry is the data offset; the one offset there is overwritten
      // with 2.
      const uint64_t data = get_u64(v2, rg.section(first) + 8);
      for (size_t i = 0; i < offset_two.size(); ++i) put_u8(v2, data + i, offset_two[i]);
    }
    reseal(v2);

    // Version 1: the same column as its builder describes it.
    v1f::File f = v1f::build_file({source});
    first(f).entry.selection_kind = to_raw(c.kind);
    first(f).entry.vector_flags = 0;
    first(f).entry.data_length = c.data_length;
    if (c.rows == 0) {
      v1f::find_section(first(f), v1f::kData) = v1f::make_section(v1f::kData, v1f::kPlain,
                                                                  offset_two);
    }
    const std::vector<uint8_t> v1_file = v1f::serialize(f);
    const std::vector<uint8_t>* images[] = {&v2, &v1_file};

    std::vector<uint8_t> migrated = {0xEE};
    // Migration runs in every case: refusals are compared below, and successful migrations after
    // the reads.
    const Status migration = migrate_file(v1_file.data(), v1_file.size(), {}, &migrated);
    if (!c.refusal.empty()) {
      for (const std::vector<uint8_t>* file : images) {
        const Status s = read_as(Read::kMorsel, *file);
        EXPECT_EQ(s.code, StatusCode::Malformed);
        EXPECT_EQ(s.message, c.refusal);
      }
      EXPECT_EQ(migration.code, StatusCode::Malformed);
      EXPECT_EQ(migration.message, c.refusal);
      continue;
    }
    for (const std::vector<uint8_t>* file : images) {
      const CxxMorsel m = read_ok(*file);
      ASSERT_EQ(m.columns.size(), 1u);
      const AmbrelVector& v = m.columns[0].vector;
      EXPECT_EQ(v.length, 0u);
      EXPECT_EQ(v.data_length, 0u);
      EXPECT_EQ(v.flags, 0);
      // The one offset reads as stored, 2, and the child keeps both elements.
      EXPECT_EQ(load_i32(v.data), 2);
      ASSERT_NE(m.columns[0].owner->child, nullptr);
      EXPECT_EQ(m.columns[0].owner->child->vector.length, 2u);
      EXPECT_EQ(vector_problem(v, m.columns[0].owner.get()), "");
    }
    ASSERT_TRUE(migration.ok()) << migration.message;
    // Migration must equal writing back what the version-1 reader produced; whatever data_length
    // said, that reads as no rows and no values.
    EXPECT_EQ(migrated, write_ok(read_ok(v1_file)));
    const CxxMorsel back = read_ok(migrated);
    ASSERT_EQ(back.columns.size(), 1u);
    EXPECT_EQ(back.columns[0].vector.length, 0u);
    EXPECT_EQ(back.columns[0].vector.data_length, 0u);
  }
}

// The three entry points dispatch a version-1 file to its reader, and each
// refuses a damaged file footer.
TEST(V1Dispatch, EntryPointsAndFooterDamage) {
  const std::vector<uint8_t> file = v1f::known_answer_file();
  EXPECT_EQ(read_ok(file).rows(), 3u);
  EXPECT_EQ(row_group_ok(file).row_count, 3u);

  std::vector<uint8_t> footer_damaged = file;
  footer_damaged[300] ^= 0x01;  // inside the file footer (253-389)
  std::vector<uint8_t> data_damaged = file;
  data_damaged[70] ^= 0x01;  // inside the kData section (64-87)
  for (Read read : {Read::kMetadata, Read::kRowGroup, Read::kMorsel}) {
    const Status s = read_as(read, footer_damaged);
    EXPECT_EQ(s.code, StatusCode::ChecksumMismatch) << s.message;
    // rfind with position 0 returns 0 only when the message begins with the phrase.
    EXPECT_EQ(s.message.rfind("footer checksum mismatch", 0), 0u) << s.message;
  }
  // The section checksum is checked only when the section is read for a morsel, so the metadata
  // reads pass and only the morsel read fails.
  EXPECT_TRUE(read_as(Read::kMetadata, data_damaged).ok());
  EXPECT_TRUE(read_as(Read::kRowGroup, data_damaged).ok());
  EXPECT_EQ(read_as(Read::kMorsel, data_damaged).code, StatusCode::ChecksumMismatch);
}

}  // namespace
