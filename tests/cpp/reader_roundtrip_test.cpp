// Writer-to-reader round trips: every physical type, selection kind,
// validity, strings (short, long, elided, no slots), nested ARRAYs, both
// postures and all codecs, over one and several row groups; columns as the
// readers rebuild them written back, also through migration; column
// choice; reading after the image is freed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tevra/core/ambrel/types.h"
#include "tevra/reader/migrate.h"
#include "tevra/reader/reader.h"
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

constexpr uint32_t kRows = 9000;  // past one zone-map chunk and the compression threshold

WriteOptions posture(bool read_acceleration, uint8_t codec) {
  WriteOptions o;
  o.read_acceleration = read_acceleration;
  o.codec = codec;
  o.zstd_level = codec == 1 ? 3 : 0;
  if (read_acceleration) o.bloom_columns = {"strings", "dict strings"};
  return o;
}

void expect_same_morsel(const CxxMorsel& expected, const CxxMorsel& actual) {
  ASSERT_EQ(actual.columns.size(), expected.columns.size());
  EXPECT_EQ(actual.names, expected.names);
  for (size_t c = 0; c < expected.columns.size(); ++c) {
    const OwnedVector& e = expected.columns[c];
    const OwnedVector& a = actual.columns[c];
    EXPECT_EQ(vector_problem(a.vector, a.owner.get()), "") << expected.names[c];
    EXPECT_EQ(row_difference(e.vector, e.owner.get(), a.vector, a.owner.get()), "")
        << expected.names[c];
  }
}

struct Posture {
  const char* label;
  bool read_acceleration;
  uint8_t codec;
};

class RoundTrip : public ::testing::TestWithParam<Posture> {};

TEST_P(RoundTrip, EveryColumnKindReadsBackRowForRow) {
  const Posture p = GetParam();
  const CxxMorsel source = wide_morsel(kRows);
  std::vector<uint8_t> file;
  ASSERT_TRUE(write_morsel(source, posture(p.read_acceleration, p.codec), &file).ok());

  FileMetadata meta;
  Status s = read_metadata(file.data(), file.size(), &meta);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(meta.version, 2);
  EXPECT_EQ(meta.row_count, kRows);
  ASSERT_EQ(meta.schema.size(), source.columns.size());
  ASSERT_EQ(meta.row_groups.size(), 1u);

  RowGroupMetadata rg;
  s = read_row_group_metadata(file.data(), file.size(), 0, &rg);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(rg.row_count, kRows);
  ASSERT_EQ(rg.columns.size(), source.columns.size());

  CxxMorsel read;
  s = read_morsel(file.data(), file.size(), 0, {}, &read);
  ASSERT_TRUE(s.ok()) << s.message;
  expect_same_morsel(source, read);
  EXPECT_EQ(read.rows(), kRows);

  if (!p.read_acceleration) return;
  // for_storage: statistics, zone maps of two chunks, bloom filters.
  for (const ColumnMetadata& c : rg.columns) {
    EXPECT_TRUE(c.has_statistics) << c.name;
  }
  const ColumnMetadata& i64 = rg.columns[3];
  ASSERT_EQ(i64.name, "int64 nulls");
  EXPECT_EQ(i64.chunk_rows, kZoneMapChunkRows);
  EXPECT_EQ(i64.chunks.size(), 2u);
  const ColumnMetadata& text = rg.columns[12];
  ASSERT_EQ(text.name, "strings");
  ASSERT_FALSE(text.bloom.empty());
  bool may = false;
  const std::string present = wide_text(9);
  ASSERT_TRUE(bloom_may_contain(text, present.data(), static_cast<uint32_t>(present.size()), &may)
                  .ok());
  EXPECT_TRUE(may);
}

INSTANTIATE_TEST_SUITE_P(Postures, RoundTrip,
                         ::testing::Values(Posture{"spill_none", false, 0},
                                           Posture{"spill_zstd", false, 1},
                                           Posture{"spill_lz4", false, 2},
                                           Posture{"storage_none", true, 0},
                                           Posture{"storage_zstd", true, 1},
                                           Posture{"storage_lz4", true, 2}),
                         [](const ::testing::TestParamInfo<Posture>& info) {
                           return std::string(info.param.label);
                         });

// Small and edge-shaped columns: a table of morsels, each read back whole.
// Columns: label, morsel.
TEST(RoundTripShapes, SmallColumnsReadBack) {
  struct Case {
    const char* label;
    CxxMorsel morsel;
  };
  std::vector<Case> cases;
  cases.push_back({"no rows", make_morsel(std::vector<std::string>{"i", "s", "a"},
                                          columns(dense<int64_t>(INT64, {}), strings({}),
                                                  array({0}, dense<int32_t>(INT32, {}))))});
  cases.push_back({"one row", make_morsel("i", dense<int32_t>(INT32, {77}))});
  cases.push_back({"one null row", make_morsel("i", dense<int32_t>(INT32, {77}, {false}))});
  cases.push_back(
      {"exactly twelve bytes", make_morsel("s", strings({"123456789012", "1234567890123"}))});
  cases.push_back({"empty strings", make_morsel("s", strings({"", "", "x"}))});
  cases.push_back({"constant string", [] {
                     Owner o = strings({"a constant long payload"});
                     make_constant(o.get(), 5, {});
                     return make_morsel("s", std::move(o));
                   }()});
  cases.push_back({"elided payloads", [] {
                     Owner o = strings({"short", "twenty bytes payload", "x"});
                     string_header(*o)->payloads_elided = 1;
                     string_header(*o)->arena_used = 0;
                     string_header(*o)->arena = nullptr;
                     string_slots(*o)[1].offset = kElidedTrap;
                     return make_morsel("s", std::move(o));
                   }()});
  cases.push_back({"unused slots", [] {
                     Owner o = strings({"a", "b", "a long payload number one", "unused long one"},
                                       {0, 2});
                     o->vector.data_length = 3;
                     return make_morsel("s", std::move(o));
                   }()});
  cases.push_back({"array of empty arrays",
                   make_morsel("a", array({0, 0, 0}, dense<int32_t>(INT32, {})))});
  cases.push_back({"stored array", [] {
                     Owner o = array({0, 2, 3, 3}, dense<int32_t>(INT32, {1, 2, 3}));
                     // Rows read the three arrays through codes 2, 0, 1.
                     auto* codes = static_cast<uint32_t*>(traced_malloc(12));
                     codes[0] = 2;
                     codes[1] = 0;
                     codes[2] = 1;
                     o->selection_buffer.reset(reinterpret_cast<uint8_t*>(codes));
                     o->vector.selection = codes;
                     o->vector.flags = 0;
                     return make_morsel("a", std::move(o));
                   }()});
  cases.push_back({"no columns", empty_morsel(12)});
  for (const Case& c : cases) {
    for (bool acceleration : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (acceleration ? " for_storage" : " spill"));
      std::vector<uint8_t> file;
      Status s = write_morsel(c.morsel, posture(acceleration, 0), &file);
      ASSERT_TRUE(s.ok()) << s.message;
      CxxMorsel read;
      s = read_morsel(file.data(), file.size(), 0, {}, &read);
      ASSERT_TRUE(s.ok()) << s.message;
      expect_same_morsel(c.morsel, read);
      EXPECT_EQ(read.rows(), c.morsel.rows());
      EXPECT_EQ(read.row_count, c.morsel.columns.empty() ? c.morsel.row_count : 0u);
    }
  }
}

// Three stored values of every physical type; an ARRAY holds offsets for
// five rows, as an ARRAY vector holds length + 1 offsets whatever its
// selection.
std::vector<std::pair<std::string, Owner>> three_values_of_every_type() {
  std::vector<std::pair<std::string, Owner>> out;
  for (const FixedType& f : every_fixed_type()) {
    std::vector<uint8_t> bytes(3 * f.width);
    for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<uint8_t>(b * 37 + f.type);
    out.emplace_back("type " + std::to_string(f.type),
                     fixed_column(f.type, bytes.data(), f.width, 3, {}, {}, f.logical));
  }
  out.emplace_back("bool", bools({true, false, true}));
  out.emplace_back("string", strings({"x", "a payload longer than twelve", ""}));
  out.emplace_back("unordered string", strings({"b", "a", "a second long payload"}, {}, {},
                                                STRING_65));
  Owner arrays = array({0, 2, 2, 3, 3, 3}, dense<int16_t>(INT16, {4, -5, 6}));
  arrays->vector.data_length = 3;
  out.emplace_back("array", std::move(arrays));
  Owner nested = array({0, 1, 3, 3, 3, 3}, array({0, 2, 2, 3}, dense<int8_t>(INT8, {1, 2, 3})));
  nested->vector.data_length = 3;
  out.emplace_back("array of arrays", std::move(nested));
  out.emplace_back("all null", all_null(3));
  return out;
}

// The columns of every type in one selection shape.
enum class Shape { kDictionary, kConstant, kNoRows, kConstantOfNoRows };

CxxMorsel every_type_as(Shape shape) {
  NamedColumns cols;
  for (auto& [name, column] : three_values_of_every_type()) {
    // A null row among the five (ALL_NULL rows are null without one).
    const bool null_typed = column->vector.type == ALL_NULL;
    auto nulls = [null_typed](Valid valid) { return null_typed ? Valid{} : valid; };
    switch (shape) {
      case Shape::kDictionary:
        make_stored(column.get(), 3, {2, 0, 2, 1, 0}, nulls({true, true, false, true, true}));
        break;
      case Shape::kConstant:
        make_constant(column.get(), 5, nulls({true, false, true, true, true}));
        break;
      case Shape::kNoRows:
        make_stored(column.get(), 0, {});
        break;
      case Shape::kConstantOfNoRows:
        make_constant(column.get(), 0, {});
        break;
    }
    cols.add(name, std::move(column));
  }
  return cols.morsel();
}

// Columns as the readers rebuild them are written back: dictionaries and
// constants of every type (ARRAYs among them, their offsets padded to
// length + 1), columns of no rows, and the constant views that a file's
// CONSTANT columns of no rows become. Each gives the same values through
// read -> write -> read and through a version-1 file and its migration.
TEST(RoundTripShapes, ReaderBuiltColumnsWriteBack) {
  for (Shape shape : {Shape::kDictionary, Shape::kConstant, Shape::kNoRows,
                      Shape::kConstantOfNoRows}) {
    const CxxMorsel source = every_type_as(shape);
    for (bool acceleration : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(shape)) +
                   (acceleration ? " for_storage" : " spill"));
      const WriteOptions options = posture(acceleration, 0);
      const CxxMorsel once = read_ok(write_ok(source, options));
      expect_same_morsel(source, once);
      expect_same_morsel(source, read_ok(write_ok(once, options)));
      const std::vector<uint8_t> v1 = v1::serialize(v1::build_file({source}));
      std::vector<uint8_t> migrated;
      const Status s = migrate_file(v1.data(), v1.size(), options, &migrated);
      ASSERT_TRUE(s.ok()) << s.message;
      expect_same_morsel(source, read_ok(migrated));
    }
  }
  // CONSTANT columns of no rows that store no value, as a file may hold
  // them (the writer stores such a column as IDENTITY): every type reads
  // back as a view that writes back, in either layout version. A string
  // column keeps the slots it was written with (none for a column without
  // data), and one without slots reads the zeroed slot behind its header.
  for (Shape shape : {Shape::kNoRows, Shape::kConstantOfNoRows}) {
    SCOPED_TRACE(static_cast<int>(shape));
    const uint64_t string_slots = shape == Shape::kNoRows ? 3 : 1;
    const CxxMorsel empty = every_type_as(shape);
    std::vector<uint8_t> file = write_ok(empty, {});
    const FileMap map = map_file(file);
    for (const ColumnAt& c : map.row_groups[0].columns) {
      put_u8(file, c.entry + offsetof(ColumnDirectoryEntry, selection_kind),
             to_raw(SelectionKind::CONSTANT));
      put_u8(file, c.entry + offsetof(ColumnDirectoryEntry, vector_flags), 0);
    }
    reseal(file);
    v1::File v1_file = v1::build_file({empty});
    for (v1::Column& c : v1_file.row_groups[0].columns) {
      c.entry.selection_kind = to_raw(SelectionKind::CONSTANT);
      c.entry.vector_flags = 0;
    }
    const std::vector<uint8_t> v1 = v1::serialize(v1_file);
    std::vector<uint8_t> migrated;
    const Status s = migrate_file(v1.data(), v1.size(), {}, &migrated);
    ASSERT_TRUE(s.ok()) << s.message;
    expect_same_morsel(empty, read_ok(migrated));
    for (const std::vector<uint8_t>* image : {&std::as_const(file), &v1}) {
      const CxxMorsel read = read_ok(*image);
      ASSERT_EQ(read.columns.size(), empty.columns.size());
      for (size_t i = 0; i < read.columns.size(); ++i) {
        const AmbrelVector& v = read.columns[i].vector;
        SCOPED_TRACE(read.names[i]);
        EXPECT_EQ(v.length, 0u);
        // FIXED_102's one item would be as wide as its descriptor says, and
        // an ARRAY's one value would read an offset past its one: their view
        // is the dense one of no rows.
        EXPECT_EQ(v.data_length, v.type == FIXED_102 || v.type == ARRAY ? 0u : 1u);
        EXPECT_EQ(vector_problem(v, read.columns[i].owner.get()), "");
        if (type_is_string(v.type)) {
          EXPECT_EQ(reinterpret_cast<const StringData*>(v.data)->slot_count, string_slots);
        }
      }
      expect_same_morsel(empty, read_ok(write_ok(read, {})));
    }
  }
}

TEST(RoundTripRowGroups, EachRowGroupOfAStreamReadsBack) {
  std::vector<CxxMorsel> parts;
  for (uint32_t rows : {10u, 3u, 0u, 7u}) {
    std::vector<int64_t> v(rows);
    std::vector<std::string> t(rows);
    for (uint32_t i = 0; i < rows; ++i) {
      v[i] = rows * 100 + i;
      t[i] = wide_text(i + rows);
    }
    parts.push_back(make_morsel(std::vector<std::string>{"v", "t"},
                                columns(dense<int64_t>(INT64, v), strings(t))));
  }
  FileWriter writer;
  std::vector<uint8_t> file;
  ASSERT_TRUE(writer.begin(posture(true, 2), &file).ok());
  for (const CxxMorsel& m : parts) ASSERT_TRUE(writer.add_row_group(m).ok());
  ASSERT_TRUE(writer.finish().ok());

  FileMetadata meta;
  ASSERT_TRUE(read_metadata(file.data(), file.size(), &meta).ok());
  ASSERT_EQ(meta.row_groups.size(), parts.size());
  EXPECT_EQ(meta.row_count, 20u);
  uint64_t first_row = 0;
  for (uint32_t g = 0; g < parts.size(); ++g) {
    SCOPED_TRACE(g);
    EXPECT_EQ(meta.row_groups[g].first_row, first_row);
    first_row += meta.row_groups[g].row_count;
    ASSERT_EQ(meta.row_groups[g].column_statistics.size(), 2u);
    CxxMorsel read;
    const Status s = read_morsel(file.data(), file.size(), g, {}, &read);
    ASSERT_TRUE(s.ok()) << s.message;
    expect_same_morsel(parts[g], read);
  }
}

TEST(RoundTripColumns, ChosenColumnsComeInRequestOrder) {
  const CxxMorsel source = make_morsel(
      std::vector<std::string>{"a", "b", "c"},
      columns(dense<int32_t>(INT32, {1, 2}), strings({"x", "a long payload xxxx"}),
              dense<int64_t>(INT64, {5, 6})));
  std::vector<uint8_t> file;
  ASSERT_TRUE(write_morsel(source, {}, &file).ok());

  ReadOptions options;
  options.columns = {"c", "a", "c"};
  CxxMorsel read;
  Status s = read_morsel(file.data(), file.size(), 0, options, &read);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(read.names, (std::vector<std::string>{"c", "a", "c"}));
  ASSERT_EQ(read.columns.size(), 3u);
  // The name asked twice is rebuilt twice, into separate buffers.
  EXPECT_NE(read.columns[0].vector.data, read.columns[2].vector.data);
  EXPECT_EQ(row_difference(source.columns[2].vector, source.columns[2].owner.get(),
                           read.columns[2].vector, read.columns[2].owner.get()),
            "");
  EXPECT_EQ(row_difference(source.columns[0].vector, source.columns[0].owner.get(),
                           read.columns[1].vector, read.columns[1].owner.get()),
            "");
}

TEST(RoundTripOwnership, VectorsOutliveTheImage) {
  const CxxMorsel source = wide_morsel(300);
  CxxMorsel read;
  {
    auto file = std::make_unique<std::vector<uint8_t>>();
    ASSERT_TRUE(write_morsel(source, posture(true, 1), file.get()).ok());
    ASSERT_TRUE(read_morsel(file->data(), file->size(), 0, {}, &read).ok());
    // Overwrite, then free the image: nothing read may point into it.
    std::memset(file->data(), 0xA5, file->size());
  }
  expect_same_morsel(source, read);
}

}  // namespace
