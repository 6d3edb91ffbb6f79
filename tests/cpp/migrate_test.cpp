// migrate_file: the known answer byte for byte, the order of its checks and
// what each refusal leaves in *out, row groups, identity and field
// identifiers carried from the source, the posture's choices, and row
// groups whose columns do not follow the schema.
#include "tevra/reader/migrate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tevra/core/endian.h"
#include "tevra/reader/reader.h"
#include "support/expectations.h"
#include "support/parsed_file.h"
#include "support/morsel_builder.h"
#include "support/v1_file_builder.h"
#include "support/vector_check.h"

namespace {

using namespace tevra;
using namespace tevra_test;

// What a refusal must leave alone.
const std::vector<uint8_t> kUntouched = {0xEE, 0xEE, 0xEE};

// The file a FileWriter makes of these morsels under these options.
std::vector<uint8_t> write_all(const std::vector<CxxMorsel>& morsels, const WriteOptions& o) {
  FileWriter writer;
  std::vector<uint8_t> out;
  Status s = writer.begin(o, &out);
  for (size_t i = 0; i < morsels.size() && s.ok(); ++i) s = writer.add_row_group(morsels[i]);
  if (s.ok()) s = writer.finish();
  EXPECT_TRUE(s.ok()) << s.message;
  return out;
}

std::vector<uint8_t> migrate_ok(const std::vector<uint8_t>& source, const WriteOptions& posture) {
  std::vector<uint8_t> out;
  const Status s = migrate_file(source.data(), source.size(), posture, &out);
  EXPECT_TRUE(s.ok()) << s.message;
  return out;
}

WriteOptions posture(bool read_acceleration, uint8_t codec, int32_t level = 0) {
  WriteOptions o;
  o.read_acceleration = read_acceleration;
  o.codec = codec;
  o.zstd_level = level;
  return o;
}

// Three columns of `rows` rows: an INT64 with nulls, strings read through
// codes, and an ARRAY of INT16.
CxxMorsel three_columns(uint32_t rows, int seed) {
  std::vector<int64_t> ids(rows);
  std::vector<bool> valid(rows);
  std::vector<uint32_t> codes(rows);
  std::vector<int32_t> offsets{0};
  std::vector<int16_t> elements;
  for (uint32_t i = 0; i < rows; ++i) {
    ids[i] = seed * 1000 + static_cast<int64_t>(i);
    valid[i] = i % 4 != 1;
    codes[i] = (i + static_cast<uint32_t>(seed)) % 3;
    for (uint32_t k = 0; k < i % 3; ++k) elements.push_back(static_cast<int16_t>(seed + i + k));
    offsets.push_back(static_cast<int32_t>(elements.size()));
  }
  return make_morsel({"id", "s", "arr"},
                     columns(dense<int64_t>(INT64, ids, valid),
                             strings({"a", "a payload longer than twelve", "b"}, codes),
                             array(offsets, dense<int16_t>(INT16, elements))));
}

v1::Options identity_options() {
  v1::Options o;
  o.file_uuid = {0x10, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  o.created_at_unix_us = 1700000000123456;
  o.writer_tag = "tevra 0.9 (v1)";
  o.field_ids = {7, 8, 9};
  o.statistics = true;
  return o;
}

// The options of the new file when the source carries identity_options().
WriteOptions carried(WriteOptions o) {
  const v1::Options src = identity_options();
  std::memcpy(o.file_uuid, src.file_uuid.data(), 16);
  o.created_at_unix_us = src.created_at_unix_us;
  o.writer_tag = src.writer_tag;
  o.field_ids = src.field_ids;
  return o;
}

TEST(Migration, KnownAnswerBecomesThe430ByteFile) {
  const std::vector<uint8_t> source = v1::known_answer_file();
  ASSERT_EQ(source.size(), 414u);
  const std::vector<uint8_t> out = migrate_ok(source, {});
  EXPECT_EQ(out.size(), 430u);
  // The writer's golden test pins these bytes to the hand-built layout.
  EXPECT_EQ(out, write_ok(v1::known_answer_morsel(), {}));
}

// Rebuilt row groups are written as their source morsels would be: the
// same bytes as the writer makes of them under the posture, with the
// source's identity and field identifiers.
TEST(Migration, RowGroupsIdentityAndFieldIdsAreCarried) {
  const std::vector<CxxMorsel> morsels = {three_columns(10, 1), three_columns(3, 2),
                                          three_columns(7, 3)};
  v1::File file = v1::build_file(morsels, identity_options());
  // The source gives its element column an identifier of its own; the new
  // file gives it its ARRAY's.
  for (v1::RowGroup& rg : file.row_groups) rg.columns[2].children[0].entry.field_id = 99;
  const std::vector<uint8_t> source = v1::serialize(file);

  // posture: read acceleration, codec, zstd level
  const WriteOptions postures[] = {posture(false, 0), posture(true, 0), posture(true, 1, 3),
                                   posture(false, 2)};
  for (const WriteOptions& p : postures) {
    SCOPED_TRACE(testing::Message() << "acceleration " << p.read_acceleration << " codec "
                                    << unsigned{p.codec});
    const std::vector<uint8_t> out = migrate_ok(source, p);
    EXPECT_EQ(out, write_all(morsels, carried(p)));

    FileMetadata m;
    ASSERT_TRUE(read_metadata(out.data(), out.size(), &m).ok());
    EXPECT_EQ(m.version, 2);
    EXPECT_EQ(std::memcmp(m.file_uuid, identity_options().file_uuid.data(), 16), 0);
    EXPECT_EQ(m.created_at_unix_us, 1700000000123456u);
    EXPECT_EQ(m.writer_tag, "tevra 0.9 (v1)");
    ASSERT_EQ(m.schema.size(), 3u);
    EXPECT_EQ(m.schema[0].field_id, 7u);
    EXPECT_EQ(m.schema[1].field_id, 8u);
    EXPECT_EQ(m.schema[2].field_id, 9u);
    EXPECT_EQ(m.schema[2].children.at(0).field_id, 9u);
    ASSERT_EQ(m.row_groups.size(), 3u);
    for (uint32_t g = 0; g < 3; ++g) {
      EXPECT_EQ(m.row_groups[g].row_count, morsels[g].rows());
      CxxMorsel back;
      ASSERT_TRUE(read_morsel(out.data(), out.size(), g, {}, &back).ok());
      ASSERT_EQ(back.names, morsels[g].names);
      for (size_t c = 0; c < back.columns.size(); ++c) {
        EXPECT_EQ(row_difference(morsels[g].columns[c].vector, morsels[g].columns[c].owner.get(),
                                 back.columns[c].vector, back.columns[c].owner.get()),
                  "")
            << "row group " << g << " column " << back.names[c];
      }
    }
    // The source's statistics are not carried: the spill posture stores none.
    if (!p.read_acceleration) {
      const ParsedFile parsed = parse_file(out);
      for (const auto& row_group : parsed.statistics) {
        for (const ColumnStatisticsEntry& entry : row_group) EXPECT_FALSE(entry.present);
      }
    }
  }
}

TEST(Migration, ChecksComeInOrderAndEarlyRefusalsLeaveOutUntouched) {
  const std::vector<uint8_t> v1_file = v1::known_answer_file();
  const std::vector<uint8_t> v2_file = write_ok(v1::known_answer_morsel(), {});
  std::vector<uint8_t> v2_damaged = v2_file;
  v2_damaged[300] ^= 0xFF;  // inside the file footer
  std::vector<uint8_t> v1_damaged = v1_file;
  v1_damaged[300] ^= 0xFF;  // inside the file footer
  std::vector<uint8_t> head_v0(v1_file.begin(), v1_file.begin() + 8);
  head_v0[4] = 0;
  std::vector<uint8_t> head_v3 = head_v0;
  head_v3[4] = 3;
  char advice_v0[448];
  char advice_v3[448];
  migration_advice(0, advice_v0, sizeof advice_v0);
  migration_advice(3, advice_v3, sizeof advice_v3);

  WriteOptions dated;
  dated.created_at_unix_us = 5;
  WriteOptions identified;
  identified.file_uuid[15] = 1;
  WriteOptions tagged_with_ids;
  tagged_with_ids.writer_tag = "t";
  tagged_with_ids.field_ids = {1};
  WriteOptions with_ids;
  with_ids.field_ids = {1};
  const std::string identity =
      "migrate_file: file_uuid / created_at_unix_us / writer_tag are carried from the source file; "
      "leave them unset on the posture";
  const std::string ids =
      "migrate_file: field_ids are carried from the source file's schema; leave them unset on the "
      "posture";
  const std::vector<uint8_t> none;

  // source, posture, code, message; every refusal here leaves *out as it was
  const struct {
    const char* label;
    std::vector<uint8_t> source;
    WriteOptions posture;
    StatusCode code;
    std::string message;
  } cases[] = {
      {"identity before the version", v2_file, dated, StatusCode::Malformed, identity},
      {"identity without a file", none, identified, StatusCode::Malformed, identity},
      {"identity before field ids", v1_file, tagged_with_ids, StatusCode::Malformed, identity},
      {"field ids before the probe", none, with_ids, StatusCode::Malformed, ids},
      {"7 bytes", std::vector<uint8_t>(v1_file.begin(), v1_file.begin() + 7), {},
       StatusCode::Truncated, "probe_version: need at least 8 bytes, got 7"},
      {"foreign", std::vector<uint8_t>(8, 'X'), {}, StatusCode::NotTevra,
       "probe_version: not a .tevra file (magic mismatch)"},
      {"version 2", v2_file, {}, StatusCode::Malformed,
       "file is already version 2; there is nothing to migrate"},
      {"version 2 from its head alone", v2_damaged, posture(true, 1, 0), StatusCode::Malformed,
       "file is already version 2; there is nothing to migrate"},
      {"version 0", head_v0, {}, StatusCode::UnsupportedVersion, advice_v0},
      {"version 3", head_v3, {}, StatusCode::UnsupportedVersion, advice_v3},
      {"damaged v1 footer", v1_damaged, {}, StatusCode::ChecksumMismatch, ""},
      {"begin refuses the posture", v1_file, posture(true, 1, 0), StatusCode::Malformed,
       "codec is zstd but zstd_level is 0 — zstd levels run 1 to 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> out = kUntouched;
    const Status s = migrate_file(c.source.empty() ? nullptr : c.source.data(), c.source.size(),
                                  c.posture, &out);
    EXPECT_EQ(s.code, c.code) << s.message;
    if (!c.message.empty()) {
      EXPECT_EQ(s.message, c.message);
    }
    EXPECT_EQ(out, kUntouched);
  }
  EXPECT_EQ(migrate_file(nullptr, 0, dated, nullptr).message, "migrate_file: out is null");
}

// After a refusal from the row groups on, *out holds the head and the row
// groups already added, and no tail.
void expect_partial(const std::vector<uint8_t>& out, size_t at_least) {
  ASSERT_GE(out.size(), at_least);
  EXPECT_EQ(std::memcmp(out.data(), "TEVR", 4), 0);
  FileMetadata m;
  EXPECT_FALSE(read_metadata(out.data(), out.size(), &m).ok());
}

TEST(Migration, RefusalsWhileRewritingLeaveAPartialImage) {
  // Row group 1's first row comes before row group 0's last on the key.
  const std::vector<CxxMorsel> unordered = {
      make_morsel("k", dense<int64_t>(INT64, {5, 6})),
      make_morsel("k", dense<int64_t>(INT64, {1, 2}))};
  const std::vector<uint8_t> one_row_group = write_all({unordered[0]}, {});
  {
    const std::vector<uint8_t> source = v1::serialize(v1::build_file(unordered));
    WriteOptions keyed;
    keyed.cluster_keys = {ClusterKey{0, 0, 1, 0}};
    std::vector<uint8_t> out;
    const Status s = migrate_file(source.data(), source.size(), keyed, &out);
    EXPECT_EQ(s.code, StatusCode::Malformed);
    EXPECT_EQ(s.message.rfind("cluster_keys declares an order the rows do not have", 0), 0u)
        << s.message;
    expect_partial(out, 16 + 72);
  }
  {
    // A damaged section in row group 1: the reader's refusal, unchanged.
    v1::File file = v1::build_file(unordered);
    v1::find_section(file.row_groups[1].columns[0], v1::kData).pin.checksum = 1;
    const std::vector<uint8_t> source = v1::serialize(file);
    std::vector<uint8_t> out;
    const Status s = migrate_file(source.data(), source.size(), {}, &out);
    EXPECT_EQ(s.code, StatusCode::ChecksumMismatch) << s.message;
    EXPECT_EQ(s.message.rfind("column 'k': section kind 1 fails its checksum", 0), 0u) << s.message;
    expect_partial(out, 16 + 72);
  }
}

// Field identifiers are given by schema position, so every row group's
// columns must follow the schema's order and names.
TEST(Migration, RowGroupsWhoseColumnsDoNotFollowTheSchemaAreRefused) {
  const CxxMorsel ab = make_morsel({"a", "b"}, columns(dense<int32_t>(INT32, {1, 2}),
                                                       dense<int32_t>(INT32, {3, 4})));
  const CxxMorsel ba = make_morsel({"b", "a"}, columns(dense<int32_t>(INT32, {3, 4}),
                                                       dense<int32_t>(INT32, {1, 2})));
  const CxxMorsel a = make_morsel("a", dense<int32_t>(INT32, {1, 2}));
  v1::Options ids;
  ids.field_ids = {1, 2};

  v1::File swapped_schema = v1::build_file({ab}, ids);
  swapped_schema.schema = v1::schema_of(v1::build_file({ba}, {}).row_groups[0].columns);
  v1::File later_swapped = v1::build_file({ab}, ids);
  later_swapped.row_groups.push_back(v1::build_row_group(ba));
  v1::File later_short = v1::build_file({ab}, ids);
  later_short.row_groups.push_back(v1::build_row_group(a));
  later_short.footer_trailer.assign(4, 0);  // the statistics item of its missing column

  // source, the message, the bytes *out holds at least
  const struct {
    const char* label;
    v1::File file;
    std::string message;
    size_t partial;
  } cases[] = {
      {"schema in another order", swapped_schema,
       "migrate_file: row group 0 column 0 is 'a' but the file's schema names 'b' there; field "
       "identifiers are assigned by schema position",
       16},
      {"a later row group in another order", later_swapped,
       "migrate_file: row group 1 column 0 is 'b' but the file's schema names 'a' there; field "
       "identifiers are assigned by schema position",
       16 + 64},
      {"a later row group with fewer columns", later_short,
       "migrate_file: row group 1 holds 1 columns but the file's schema has 2; field identifiers "
       "are assigned by schema position",
       16 + 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> source = v1::serialize(c.file);
    std::vector<uint8_t> out;
    const Status s = migrate_file(source.data(), source.size(), {}, &out);
    EXPECT_EQ(s.code, StatusCode::Malformed);
    EXPECT_EQ(s.message, c.message);
    expect_partial(out, c.partial);
  }
}

}  // namespace
