// Row-group assembly: morsel checks, cluster-key checks and order within and
// across row groups, schema sharing, failed row groups, and validation of
// the morsel before anything is appended.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tevra/core/ambrel/constructors.h"
#include "support/expectations.h"
#include "support/parsed_file.h"
#include "support/morsel_builder.h"
#include "tevra/writer/file_writer.h"

namespace {

using namespace tevra;
using namespace tevra_test;

// A begun writer with its output.
struct Writer {
  // The writer is begun at construction, so out already holds the file head of kFileHeadBytes. The
  // refusal checks compare out.size() with that size to show nothing was appended.
  explicit Writer(const WriteOptions& o = {}) { EXPECT_TRUE(w.begin(o, &out).ok()); }
  FileWriter w;
  std::vector<uint8_t> out;
};

TEST(AddRowGroup, MorselShapeChecks) {
  {
    Writer t;
    CxxMorsel m = make_morsel({"a", "b"}, columns(dense<int32_t>(INT32, {1}),
                                                  dense<int32_t>(INT32, {1}),
                                                  dense<int32_t>(INT32, {1})));
    expect_malformed(t.w.add_row_group(m), "3 columns but 2 names");
    // Three columns against two names is refused, and nothing past the head is written.
    EXPECT_EQ(t.out.size(), kFileHeadBytes);
  }
  {
    WriteOptions o;
    // Field ids are all or nothing: two ids for three columns is refused rather than leaving one
    // column unassigned.
    o.field_ids = {1, 2};
    Writer t(o);
    CxxMorsel m = make_morsel({"a", "b", "c"}, columns(dense<int32_t>(INT32, {1}),
                                                       dense<int32_t>(INT32, {1}),
                                                       dense<int32_t>(INT32, {1})));
    expect_malformed(t.w.add_row_group(m),
                     "2 field_ids for 3 columns — a partially assigned schema is worse than an "
                     "unassigned one");
  }
}

// Describes one cluster-key check. The key names column `ordinal`, and `column` builds the column
// placed at ordinal 0 under the name "k".
struct KeyColumnCase {
  const char* what;
  uint32_t ordinal;
  std::function<Owner()> column;
  const char* message;  // null: accepted
};

TEST(AddRowGroup, ClusterKeyColumnChecks) {
  // Each morsel has three columns, "k" at ordinal 0 plus two INT32 fillers, so ordinal 3 is
  // exactly one past the end. Types 102, 103, 65 and ARRAY (reported as 80) are refused as
  // unordered. A length-only string column is refused because its values cannot be compared. BOOL
  // and ordinary strings pass.
  const KeyColumnCase cases[] = {
      // what, key's column ordinal, column at ordinal 0, message
      {"ordinal past the columns", 3, [] { return dense<int32_t>(INT32, {1}); },
       "cluster key 0 names column ordinal 3 but the morsel has 3 columns"},
      {"FIXED_102", 0,
       [] { return dense<uint16_t>(FIXED_102, {1}, {}, logical(1, 1)); },
       "cluster key 0 ('k') has physical type 102, which has no defined order — it cannot be a "
       "cluster key"},
      {"I128_103", 0,
       [] { return fixed_column(I128_103, "0123456789abcdef", 16, 1, {}, {}, logical(2)); },
       "cluster key 0 ('k') has physical type 103, which has no defined order — it cannot be a "
       "cluster key"},
      {"STRING_65", 0, [] { return strings({"x"}, {}, {}, STRING_65); },
       "cluster key 0 ('k') has physical type 65, which has no defined order — it cannot be a "
       "cluster key"},
      {"ARRAY", 0, [] { return array({0, 1}, dense<int32_t>(INT32, {1})); },
       "cluster key 0 ('k') has physical type 80, which has no defined order — it cannot be a "
       "cluster key"},
      {"elided strings", 0,
       [] {
         Owner o = strings({"x"});
         string_header(*o)->payloads_elided = 1;
         return o;
       },
       "cluster key 0 ('k') is a length-only string column; its values cannot be compared"},
      {"BOOL", 0, [] { return bools({true}); }, nullptr},
      {"string", 0, [] { return strings({"x"}); }, nullptr},
  };
  for (const KeyColumnCase& c : cases) {
    WriteOptions o;
    // The key uses the same trailing fields as kAsc0, with the case's column ordinal in front.
    o.cluster_keys = {{c.ordinal, 0, 1, 0}};
    Writer t(o);
    CxxMorsel m = make_morsel({"k", "b", "c"}, columns(c.column(), dense<int32_t>(INT32, {1}),
                                                       dense<int32_t>(INT32, {1})));
    const Status s = t.w.add_row_group(m);
    if (c.message == nullptr) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.message;
    } else {
      expect_malformed(s, c.message);
      // A refusal must leave out holding the file head alone.
      EXPECT_EQ(t.out.size(), kFileHeadBytes) << c.what;
    }
  }
  // A morsel without columns has no column for any key.
  WriteOptions o;
  o.cluster_keys = {{0, 0, 1, 0}};
  Writer t(o);
  // empty_morsel(3) has rows but no columns, so even ordinal 0 is out of range.
  expect_malformed(t.w.add_row_group(empty_morsel(3)),
                   "cluster key 0 names column ordinal 0 but the morsel has 0 columns");
}

const Valid kNoNulls;

struct OrderCase {
  const char* what;
  std::vector<ClusterKey> keys;
  std::function<CxxMorsel()> morsel;
  const char* message;  // null: in order
};

// kAsc0 and kDesc0 both name column 0 and differ only in their middle fields. kAsc1 is kAsc0
// pointed at column 1.
constexpr ClusterKey kAsc0{0, 0, 1, 0};
constexpr ClusterKey kDesc0{0, 1, 0, 0};
constexpr ClusterKey kAsc1{1, 0, 1, 0};

// Builds a single INT32 column named "k". When valid is given, rows marked false are null.
CxxMorsel ints(std::vector<int32_t> v, Valid valid = {}) {
  return make_morsel("k", dense<int32_t>(INT32, v, valid));
}

CxxMorsel texts(std::vector<std::string> v) { return make_morsel("s", strings(v)); }

TEST(AddRowGroup, ClusterKeyOrderWithinRowGroup) {
  // Ascending puts nulls first and descending puts them last. A null may open an ascending run but
  // not follow a value, and the reverse holds for descending. The message names the first adjacent
  // pair out of order: in "desc late break", 9, 9, 5 is fine and 5, 6 is rows 2 and 3.
  const OrderCase cases[] = {
      // what, keys, morsel, message
      {"asc 1 1 2", {kAsc0}, [] { return ints({1, 1, 2}); }, nullptr},
      {"asc 2 1", {kAsc0}, [] { return ints({2, 1}); },
       "cluster_keys declares an order the rows do not have: row group 0 rows 0 and 1 are out of "
       "order on key 0 ('k')"},
      {"asc null 1", {kAsc0}, [] { return ints({0, 1}, {false, true}); }, nullptr},
      {"asc 1 null", {kAsc0}, [] { return ints({1, 0}, {true, false}); },
       "cluster_keys declares an order the rows do not have: row group 0 rows 0 and 1 are out of "
       "order on key 0 ('k')"},
      {"desc 3 1 null", {kDesc0}, [] { return ints({3, 1, 0}, {true, true, false}); }, nullptr},
      {"desc null 3", {kDesc0}, [] { return ints({0, 3}, {false, true}); },
       "cluster_keys declares an order the rows do not have: row group 0 rows 0 and 1 are out of "
       "order on key 0 ('k')"},
      {"desc late break", {kDesc0}, [] { return ints({9, 9, 5, 6}); },
       "cluster_keys declares an order the rows do not have: row group 0 rows 2 and 3 are out of "
       "order on key 0 ('k')"},
      {"second key decides", {kAsc0, kAsc1},
       [] {
         // Equal first keys (1, 1) hand the decision to key 1, where 5 then 3 is out of order. In
         // the next case, 1 < 2 on key 0 settles the order, so the descending 5, 3 on key 1 does
         // not matter.
         return make_morsel({"a", "b"}, columns(dense<int32_t>(INT32, {1, 1}),
                                                dense<int32_t>(INT32, {5, 3})));
       },
       "cluster_keys declares an order the rows do not have: row group 0 rows 0 and 1 are out of "
       "order on key 1 ('b')"},
      {"first key decides", {kAsc0, kAsc1},
       [] {
         return make_morsel({"a", "b"}, columns(dense<int32_t>(INT32, {1, 2}),
                                                dense<int32_t>(INT32, {5, 3})));
       },
       nullptr},
      {"strings ab abc", {kAsc0}, [] { return texts({"ab", "abc"}); }, nullptr},
      {"strings abc ab", {kAsc0}, [] { return texts({"abc", "ab"}); },
       "cluster_keys declares an order the rows do not have: row group 0 rows 0 and 1 are out of "
       "order on key 0 ('s')"},
      {"strings past 8 bytes", {kAsc0},
       [] { return texts({"abcdefgh-a", "abcdefgh-b", "abcdefgh-b and a long tail"}); }, nullptr},
      {"strings past 8 bytes reversed", {kAsc0},
       [] { return texts({"abcdefgh-b", "abcdefgh-a"}); },
       "cluster_keys declares an order the rows do not have: row group 0 rows 0 and 1 are out of "
       "order on key 0 ('s')"},
      {"long payloads in the arena", {kDesc0},
       [] { return texts({"zzzzzzzzzzzzzzzzzz-2", "zzzzzzzzzzzzzzzzzz-1", "zzzzzzzzzzzzzzzz"}); },
       nullptr},
      {"through a selection", {kAsc0},
       [] { return make_morsel("k", dict<int64_t>(INT64, {30, 10, 20}, {1, 2, 2, 0})); }, nullptr},
      {"UINT64 by ordinal", {kAsc0},
       [] { return make_morsel("k", dense<uint64_t>(UINT64, {1, 1ull << 63, ~0ull})); }, nullptr},
  };
  // Strings compare bytewise, with a prefix sorting before its extensions ("ab" < "abc"). The
  // "past 8 bytes" cases differ only after their first eight bytes. The selection case reads data
  // {30, 10, 20} through {1, 2, 2, 0}, giving rows 10, 20, 20, 30, which is ascending although the
  // stored data is not. The UINT64 case 1, 2^63, 2^64 - 1 ascends only when compared unsigned.
  for (const OrderCase& c : cases) {
    WriteOptions o;
    o.cluster_keys = c.keys;
    Writer t(o);
    const Status s = t.w.add_row_group(c.morsel());
    if (c.message == nullptr) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.message;
    } else {
      expect_malformed(s, c.message);
      EXPECT_EQ(t.out.size(), kFileHeadBytes) << c.what;
    }
  }
}

TEST(AddRowGroup, ClusterKeyOrderAcrossRowGroups) {
  WriteOptions o;
  o.cluster_keys = {kAsc0};
  {
    Writer t(o);
    ASSERT_TRUE(t.w.add_row_group(ints({5, 10})).ok());
    // 9 sorts before row group 0's last row, 10. The refused group takes no number, so the next
    // accepted group is still row group 1.
    expect_malformed(t.w.add_row_group(ints({9, 11})),
                     "cluster_keys declares an order the rows do not have: row group 1 row 0 "
                     "sorts before the previous row group's last row on key 0 ('k')");
    // A first row equal to the previous last row (10) is allowed. This group's last row, 11,
    // becomes the one kept.
    EXPECT_TRUE(t.w.add_row_group(ints({10, 11})).ok());
    // A row group of 0 rows checks nothing and keeps the last row (11).
    EXPECT_TRUE(t.w.add_row_group(ints({})).ok());
    // Reported as row group 3 because groups 0, 1 and the empty group 2 were recorded. 10 is below
    // the kept last row, 11.
    expect_malformed(t.w.add_row_group(ints({10})),
                     "cluster_keys declares an order the rows do not have: row group 3 row 0 "
                     "sorts before the previous row group's last row on key 0 ('k')");
    EXPECT_TRUE(t.w.add_row_group(ints({11})).ok());
    // Four groups were accepted: {5, 10}, {10, 11}, the empty one and {11}. The two refused ones
    // do not count.
    EXPECT_EQ(t.w.row_group_count(), 4u);
  }
  {
    // String payloads past the shared ordinal, and a null last row.
    Writer t(o);
    ASSERT_TRUE(t.w.add_row_group(texts({"abcdefgh-b"})).ok());
    // "abcdefgh-a" differs from "abcdefgh-b" only in its tenth byte, so the cross-group check also
    // compares whole payloads.
    expect_malformed(t.w.add_row_group(texts({"abcdefgh-a"})),
                     "cluster_keys declares an order the rows do not have: row group 1 row 0 "
                     "sorts before the previous row group's last row on key 0 ('s')");
    // A group whose first row equals the previous last row is accepted.
    ASSERT_TRUE(t.w.add_row_group(texts({"abcdefgh-b", "abcdefgh-c"})).ok());
  }
  {
    WriteOptions d;
    d.cluster_keys = {kDesc0};
    Writer t(d);
    // The second row of this group is null (valid false), so the kept last row is a null.
    ASSERT_TRUE(t.w.add_row_group(ints({7, 0}, {true, false})).ok());
    // Descending, nulls last: only nulls may follow a null.
    expect_malformed(t.w.add_row_group(ints({1})),
                     "cluster_keys declares an order the rows do not have: row group 1 row 0 "
                     "sorts before the previous row group's last row on key 0 ('k')");
    // A null first row is accepted after a null last row.
    EXPECT_TRUE(t.w.add_row_group(ints({0}, {false})).ok());
  }
}

TEST(AddRowGroup, FailedRowGroupDoesNotMoveLastKeys) {
  WriteOptions o;
  o.cluster_keys = {kAsc0};
  Writer t(o);
  // two(k) builds a one-row morsel with the same two-column schema as the first group.
  auto two = [](int32_t k) {
    return make_morsel({"k", "bad"}, columns(dense<int32_t>(INT32, {k}), dense<int32_t>(INT32, {0})));
  };
  // Row group 0 has keys 1 and 2. Its last key, 2, is what later groups are checked against.
  ASSERT_TRUE(t.w.add_row_group(make_morsel({"k", "bad"}, columns(dense<int32_t>(INT32, {1, 2}),
                                                                  dense<int32_t>(INT32, {0, 0}))))
                  .ok());
  // Passes the order check, then fails while its second column is encoded:
  // an identity selection over 2 rows with data_length 3.
  Owner bad = dense<int32_t>(INT32, {0, 0, 0});
  bad->vector.length = 2;
  bad->vector.flags = 0;
  CxxMorsel failing = make_morsel({"k", "bad"}, columns(dense<int32_t>(INT32, {100, 101}),
                                                        std::move(bad)));
  const size_t before = t.out.size();
  expect_malformed(t.w.add_row_group(failing),
                   "column 'bad': selection is the identity but data_length (3) != length (2)");
  EXPECT_GT(t.out.size(), before);  // the first column's bytes stay, uncovered
  // Checked against row group 0's last row (2), not the failed one's (101).
  const size_t resume_at = t.out.size();
  ASSERT_TRUE(t.w.add_row_group(two(3)).ok());
  ASSERT_TRUE(t.w.add_row_group(two(50)).ok());
  ASSERT_TRUE(t.w.finish().ok());
  const ParsedFile p = parse_file(t.out);
  ASSERT_TRUE(p.problems.empty()) << p.problems.front();
  // The failed group has no directory entry, so there are three groups. Group 1 begins where the
  // failed group's stray bytes end. first_row counts only accepted rows: 2 for group 1 after group
  // 0's two rows, 3 for group 2, and 4 rows in all.
  ASSERT_EQ(p.directory.size(), 3u);
  EXPECT_EQ(p.directory[1].byte_offset, resume_at);
  EXPECT_EQ(p.directory[1].first_row, 2u);
  EXPECT_EQ(p.directory[2].first_row, 3u);
  EXPECT_EQ(p.footer.row_count, 4u);
}

TEST(AddRowGroup, SchemaSharedAcrossRowGroups) {
  auto one = [](Owner a) { return make_morsel("a", std::move(a)); };
  {
    Writer t;
    ASSERT_TRUE(t.w.add_row_group(one(dense<int32_t>(INT32, {1}))).ok());
    // Per this message, INT64 is type 4 and INT32 is type 3. The first accepted group fixed the
    // schema.
    expect_malformed(t.w.add_row_group(one(dense<int64_t>(INT64, {1}))),
                     "row group 1: column 'a' is type 4 but the file's schema says 3");
    // Columns are matched by position, so a different name at the same position is refused even
    // though the type matches.
    expect_malformed(t.w.add_row_group(make_morsel({"b"}, columns(dense<int64_t>(INT64, {1})))),
                     "row group 1 has column 'b' where the file's schema has 'a' — every row "
                     "group in a file must share one schema");
    expect_malformed(
        t.w.add_row_group(make_morsel({"a", "b"}, columns(dense<int32_t>(INT32, {1}),
                                                          dense<int32_t>(INT32, {1})))),
        "row group 1 has 2 columns but the file's schema has 1 — every row group in a file must "
        "share one schema");
    // empty_morsel(2) has rows but no columns, which is also a schema mismatch.
    expect_malformed(t.w.add_row_group(empty_morsel(2)),
                     "row group 1 has 0 columns but the file's schema has 1 — every row group in "
                     "a file must share one schema");
    // After four refusals, the next group is still row group 1. It is accepted, with a different
    // row count than group 0.
    EXPECT_TRUE(t.w.add_row_group(one(dense<int32_t>(INT32, {2, 3}))).ok());
  }
  {
    Writer t;
    ASSERT_TRUE(t.w.add_row_group(one(dense<int64_t>(I64_5, {1}, {}, logical(3)))).ok());
    // Same physical type with a different descriptor, logical(4) against logical(3), is refused. A
    // repeat of logical(3) is accepted.
    expect_malformed(t.w.add_row_group(one(dense<int64_t>(I64_5, {1}, {}, logical(4)))),
                     "row group 1: column 'a' carries a different logical type descriptor than "
                     "the file's schema");
    ASSERT_TRUE(t.w.add_row_group(one(dense<int64_t>(I64_5, {1}, {}, logical(3)))).ok());
  }
  {
    Writer t;
    ASSERT_TRUE(t.w.add_row_group(one(dense<int32_t>(INT32, {1}))).ok());
    // A descriptor where the schema has none is refused as well.
    expect_malformed(t.w.add_row_group(one(dense<int32_t>(INT32, {1}, {}, logical(3)))),
                     "row group 1: column 'a' carries a logical type descriptor but the file's "
                     "schema does not one");
  }
  {
    Writer t;
    ASSERT_TRUE(t.w.add_row_group(one(array({0, 1}, dense<int32_t>(INT32, {1})))).ok());
    // Element columns are checked too, under their dotted name "a.element".
    expect_malformed(t.w.add_row_group(one(array({0, 1}, dense<int64_t>(INT64, {1})))),
                     "row group 1: column 'a.element' is type 4 but the file's schema says 3");
  }
  {
    Writer t;
    // A morsel with 5 rows and no columns fixes a schema of zero columns. Another empty morsel,
    // with 0 rows, matches it.
    ASSERT_TRUE(t.w.add_row_group(empty_morsel(5)).ok());
    ASSERT_TRUE(t.w.add_row_group(empty_morsel(0)).ok());
    expect_malformed(t.w.add_row_group(one(dense<int32_t>(INT32, {1}))),
                     "row group 2 has 1 columns but the file's schema has 0 — every row group in "
                     "a file must share one schema");
    ASSERT_TRUE(t.w.finish().ok());
    const ParsedFile p = parse_file(t.out);
    ASSERT_EQ(p.directory.size(), 2u);
    // The empty group records its 5 rows, no data bytes and a 48-byte footer. The refused group is
    // absent from the directory.
    EXPECT_EQ(p.directory[0].row_count, 5u);
    EXPECT_EQ(p.directory[0].byte_bytes, 0u);
    EXPECT_EQ(p.directory[0].footer_bytes, 48u);
    EXPECT_EQ(p.footer.column_count, 0u);
  }
}

TEST(AddRowGroup, FirstRowGroupFailureLeavesNoSchema) {
  Writer t;
  Owner bad = dense<int32_t>(INT32, {0, 0, 0});
  bad->vector.length = 2;
  bad->vector.flags = 0;
  // A failure in the first row group must not fix a schema from column "a".
  ASSERT_FALSE(t.w.add_row_group(make_morsel("a", std::move(bad))).ok());
  // The next row group is the first one recorded and sets the schema.
  ASSERT_TRUE(t.w.add_row_group(make_morsel("z", dense<int64_t>(INT64, {1}))).ok());
  ASSERT_TRUE(t.w.finish().ok());
  const ParsedFile p = parse_file(t.out);
  ASSERT_EQ(p.schema.size(), 1u);
  EXPECT_EQ(p.schema[0].name, "z");
}

TEST(AddRowGroup, FieldIds) {
  WriteOptions o;
  o.field_ids = {7, 8};
  const CxxMorsel m = make_morsel({"a", "b"}, columns(dense<int32_t>(INT32, {1}),
                                                      dense<int32_t>(INT32, {1})));
  std::vector<uint8_t> out;
  ASSERT_TRUE(write_morsel(m, o, &out).ok());
  ParsedFile p = parse_file(out);
  EXPECT_EQ(p.row_groups[0].columns[0].entry.field_id, 7u);
  EXPECT_EQ(p.row_groups[0].columns[1].entry.field_id, 8u);
  // Without field_ids, every column entry and schema header records 0.
  ASSERT_TRUE(write_morsel(m, WriteOptions{}, &out).ok());
  p = parse_file(out);
  EXPECT_EQ(p.row_groups[0].columns[0].entry.field_id, 0u);
  EXPECT_EQ(p.schema[1].header.field_id, 0u);
}

TEST(WriteMorsel, RefusalLeavesHeadAndWhatWasWritten) {
  std::vector<uint8_t> out;
  Owner bad = dense<int32_t>(INT32, {0, 0, 0});
  bad->vector.length = 2;
  bad->vector.flags = 0;
  const Status s = write_morsel(
      make_morsel({"ok", "bad"}, columns(dense<int64_t>(INT64, {1, 2}), std::move(bad))),
      WriteOptions{}, &out);
  expect_malformed(s, "column 'bad': selection is the identity but data_length (3) != length (2)");
  // The refusal comes while encoding the second column. The head, which starts with "TEVR", stays
  // in out along with whatever was written before the failure.
  ASSERT_GE(out.size(), 64u + 16);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "TEVR");
  WriteOptions zstd0;
  zstd0.codec = 1;
  // out is set to {1} first. The option check runs before the writer touches out, so the refused
  // zstd level leaves it neither cleared nor given a head.
  out = {1};
  expect_malformed(write_morsel(ints({1}), zstd0, &out),
                   "codec is zstd but zstd_level is 0 — zstd levels run 1 to 22");
  EXPECT_EQ(out, std::vector<uint8_t>{1});
}

// A column tree nested `depth` levels below its top-level ARRAY.
Owner nested(uint32_t depth) {
  Owner o = dense<int32_t>(INT32, {1});
  // Each loop wraps the previous column as the single element of a one-row ARRAY with offsets {0,
  // 1}. Depth 0 returns the INT32 leaf itself.
  for (uint32_t i = 0; i < depth; ++i) o = array({0, 1}, std::move(o));
  return o;
}

struct RefusalCase {
  const char* what;
  std::function<CxxMorsel()> morsel;
  bool read_acceleration;
  StatusCode code;
  const char* message;
};

// Each refusal happens before the row group appends anything: the output
// still holds the head alone.
TEST(AddRowGroup, RefusesBrokenMorselsBeforeAppending) {
  const RefusalCase cases[] = {
      // what, morsel, read_acceleration, code, message
      {"lengths differ", [] {
         return make_morsel({"a", "b"}, columns(dense<int32_t>(INT32, {1, 2}),
                                                dense<int32_t>(INT32, {1, 2, 3})));
       }, false, StatusCode::Malformed,
       "column 'b' has 3 rows but the row group has 2 — every column of a morsel must have the "
       "same length"},
      {"code out of range on a null row", [] {
         // Row 1 is null, but its selection entry 5 is still range-checked against data_length 2.
         return make_morsel("a", dict<int32_t>(INT32, {1, 2}, {0, 5, 1}, {true, false, true}));
       }, true, StatusCode::Malformed,
       "column 'a': selection[1] == 5 is out of range for data_length 2"},
      {"code out of range in a later column", [] {
         // Validation reaches column "b" after "a" passes. Selection {1, 2} over 2 values fails at
         // index 1.
         return make_morsel({"a", "b"}, columns(dense<int32_t>(INT32, {1, 2}),
                                                dict<int32_t>(INT32, {1, 2}, {1, 2})));
       }, false, StatusCode::Malformed,
       "column 'b': selection[1] == 2 is out of range for data_length 2"},
      {"null selection", [] {
         Owner o = dense<int32_t>(INT32, {1});
         o->vector.selection = nullptr;
         return make_morsel("a", std::move(o));
       }, false, StatusCode::Malformed,
       "column 'a': selection is null; the unified vector model guarantees it is never null"},
      {"SEL_IDENTITY on a stored selection", [] {
         Owner o = dict<int32_t>(INT32, {1, 2}, {1, 0});
         o->vector.flags = SEL_IDENTITY;
         return make_morsel("a", std::move(o));
       }, true, StatusCode::Malformed,
       "column 'a': flags carry SEL_IDENTITY but the selection is not the identity"},
      {"SEL_IDENTITY on a constant", [] {
         Owner o = constant<int32_t>(INT32, 4, 3);
         // A constant's selection is not the identity, so SEL_IDENTITY on it is refused whatever
         // other flag bits are set.
         o->vector.flags = SEL_IDENTITY | 0x10;
         return make_morsel("a", std::move(o));
       }, false, StatusCode::Malformed,
       "column 'a': flags carry SEL_IDENTITY but the selection is not the identity"},
      {"SEL_PERMUTATION with data_length != length", [] {
         Owner o = dict<int32_t>(INT32, {1, 2, 3}, {2, 0});
         o->vector.flags = SEL_PERMUTATION;
         return make_morsel("a", std::move(o));
       }, false, StatusCode::Malformed,
       "column 'a': flags carry SEL_PERMUTATION but data_length (3) != length (2)"},
      {"null data with values", [] {
         Owner o = dense<int64_t>(INT64, {1, 2});
         o->vector.data = nullptr;
         return make_morsel("a", std::move(o));
       }, true, StatusCode::Malformed, "column 'a': data is null but data_length is 2"},
      {"null BOOL data", [] {
         Owner o = bools({true});
         // BOOL columns get the same null-data check as fixed-width ones.
         o->vector.data = nullptr;
         return make_morsel("a", std::move(o));
       }, false, StatusCode::Malformed, "column 'a': data is null but data_length is 1"},
      {"descriptor missing", [] { return make_morsel("a", dense<int64_t>(I64_42, {1})); }, false,
       StatusCode::Malformed,
       "column 'a': physical type 42 requires a LogicalType descriptor and has none — the stored "
       "bits would be uninterpretable"},
      {"FIXED_102 without descriptor", [] { return make_morsel("f", dense<uint16_t>(FIXED_102, {1})); },
       false, StatusCode::Malformed,
       "column 'f': physical type 102 requires a LogicalType descriptor and has none — the stored "
       "bits would be uninterpretable"},
      {"FIXED_102 of dimension 0", [] {
         // A descriptor of dimension 0 gives no item width. It is reported as UnsupportedType,
         // like an unknown type.
         return make_morsel("f", dense<uint16_t>(FIXED_102, {1}, {}, logical(1, 0)));
       }, false, StatusCode::UnsupportedType,
       "column 'f': no fixed item width for physical type 102"},
      {"unknown type", [] { return make_morsel("u", dense<int32_t>(7, {1})); }, false,
       StatusCode::UnsupportedType, "column 'u': no fixed item width for physical type 7"},
      {"size past any buffer", [] {
         // One row reading the last of 2^31 values: STORED, so the size is
         // the column's only fault.
         static const uint32_t kLast[] = {0x7FFFFFFFu};
         // The descriptor's 0xFFFFFFFF gives an item width of 8589934590 bytes, twice that value.
         // 0x80000000 such values overflow any size. The single row selects value 0x7FFFFFFF, the
         // last index, so the selection itself is in range.
         Owner o = dense<uint16_t>(FIXED_102, {1}, {}, logical(1, 0xFFFFFFFFu));
         o->vector.data_length = 0x80000000u;
         o->vector.selection = kLast;
         o->vector.flags = 0;
         return make_morsel("f", std::move(o));
       }, false, StatusCode::Malformed,
       "column 'f': 2147483648 values of 8589934590 bytes exceed the largest representable size"},
      {"ARRAY data null", [] {
         Owner o = array({0, 1}, dense<int32_t>(INT32, {1}));
         // One row needs length + 1 = 2 offsets, so a null data pointer is refused.
         o->vector.data = nullptr;
         return make_morsel("l", std::move(o));
       }, false, StatusCode::Malformed, "column 'l': ARRAY data is null but 1 rows need 2 offsets"},
      {"STORED ARRAY with more values than rows", [] {
         Owner o = array({0, 1, 1, 1}, dense<int32_t>(INT32, {1}));
         make_stored(o.get(), 3, {2, 0});
         return make_morsel("l", std::move(o));
       }, false, StatusCode::Malformed,
       "column 'l': ARRAY data_length (3) exceeds its length (2); its data holds length + 1 "
       "offsets, so values past its rows address no pair of offsets"},
      {"element ARRAY with more values than rows", [] {
         // The same data_length check applies to an ARRAY nested as an element, reported under
         // "l.element".
         Owner inner = array({0, 1, 1, 1}, dense<int32_t>(INT32, {1}));
         make_stored(inner.get(), 3, {2, 0});
         return make_morsel("l", array({0, 2}, std::move(inner)));
       }, true, StatusCode::Malformed,
       "column 'l.element': ARRAY data_length (3) exceeds its length (2); its data holds "
       "length + 1 offsets, so values past its rows address no pair of offsets"},
      {"ARRAY negative offset", [] { return make_morsel("l", array({-1, 1}, dense<int32_t>(INT32, {1}))); },
       false, StatusCode::Malformed, "column 'l': ARRAY offset[0] is -1, which is negative"},
      {"ARRAY decreasing offsets", [] {
         return make_morsel("l", array({0, 2, 1}, dense<int32_t>(INT32, {1, 2})));
       }, false, StatusCode::Malformed,
       "column 'l': ARRAY offset[2] == 1 is below offset[1] == 2 — offsets never decrease"},
      {"ARRAY offsets past the elements", [] {
         // The last offset, 3, may not exceed the element column's 2 values.
         return make_morsel("l", array({0, 1, 3}, dense<int32_t>(INT32, {1, 2})));
       }, false, StatusCode::Malformed,
       "column 'l': ARRAY offset[2] == 3 exceeds the element column's length 2"},
      {"ARRAY of no rows past its elements", [] {
         // Even with no rows, the single offset is checked against the element length.
         return make_morsel("l", array({2}, dense<int32_t>(INT32, {1})));
       }, false, StatusCode::Malformed,
       "column 'l': ARRAY offset[0] == 2 exceeds the element column's length 1"},
      {"ARRAY without child", [] {
         Owner o = array({0, 0}, dense<int32_t>(INT32, {}));
         // Dropping the child owner leaves the ARRAY with no reachable elements, which is refused.
         o->child.reset();
         return make_morsel("l", std::move(o));
       }, false, StatusCode::Malformed,
       "column 'l': ARRAY column has no child owner; its elements are unreachable"},
      {"broken element column", [] {
         Owner e = dict<int32_t>(INT32, {1}, {0, 1});
         return make_morsel("l", array({0, 2}, std::move(e)));
       }, true, StatusCode::Malformed,
       "column 'l.element': selection[1] == 1 is out of range for data_length 1"},
      {"string slot past the arena (ordered posture)", [] {
         Owner o = strings({"a long payload of 26 bytes", "b"}, {0, 1, 0});
         // Offset 5 plus the 26-byte length gives [5, 31), past the 26 used arena bytes. The
         // selection {0, 1, 0} reuses slot 0.
         string_slots(*o)[0].offset = 5;
         return make_morsel("s", std::move(o));
       }, true, StatusCode::Malformed,
       "column 's': slot 0 spans arena bytes [5, 31) but only 26 bytes are used"},
      {"string slot past the arena, no rows", [] {
         Owner o = strings({"a long payload of 26 bytes"});
         // With no rows selected, the slot is still checked: [1, 27) runs past the arena.
         make_stored(o.get(), 0, {});
         string_slots(*o)[0].offset = 1;
         return make_morsel("s", std::move(o));
       }, true, StatusCode::Malformed,
       "column 's': slot 0 spans arena bytes [1, 27) but only 26 bytes are used"},
      {"string null data", [] {
         Owner o = strings({"a"});
         o->vector.data = nullptr;
         return make_morsel("s", std::move(o));
       }, true, StatusCode::Malformed, "column 's': string vector has null data"},
      {"fewer slots than data_length", [] {
         Owner o = strings({"a", "b"});
         string_header(*o)->slot_count = 1;
         return make_morsel("s", std::move(o));
       }, true, StatusCode::Malformed, "column 's': data_length 2 exceeds slot count 1"},
      {"null slot array", [] {
         Owner o = strings({"a"});
         string_header(*o)->slots = nullptr;
         return make_morsel("s", std::move(o));
       }, true, StatusCode::Malformed, "column 's': 1 slots but null slot array"},
      {"elided without trap", [] {
         Owner o = strings({"short", "twenty bytes payload"});
         string_header(*o)->payloads_elided = 1;
         string_header(*o)->arena_used = 0;
         // payloads_elided with arena_used 0 passes the arena check, so the slot check refuses it:
         // slot 1's offset 0 is not kElidedTrap.
         string_slots(*o)[1].offset = 0;
         return make_morsel("s", std::move(o));
       }, false, StatusCode::Malformed,
       "column 's': payloads_elided is set but slot 1 carries arena offset 0, not the elided trap "
       "value"},
      {"elided with an arena", [] {
         Owner o = strings({"twenty bytes payload"});
         string_header(*o)->payloads_elided = 1;
         // Slot 0 carries the trap value here, so the remaining fault is the 20 arena bytes still
         // counted as used.
         string_slots(*o)[0].offset = kElidedTrap;
         return make_morsel("s", std::move(o));
       }, false, StatusCode::Malformed,
       "column 's': payloads_elided is set but arena_used is 20"},
      {"null arena", [] {
         Owner o = strings({"twenty bytes payload"});
         string_header(*o)->arena = nullptr;
         return make_morsel("s", std::move(o));
       }, false, StatusCode::Malformed, "column 's': arena_used is 20 but the arena is null"},
      {"slot offset near 2^32", [] {
         Owner o = strings({"twenty bytes payload"});
         // The end, 0xFFFFFFF0 + 20 = 4294967300, is reported in full. The span is computed wider
         // than 32 bits and does not wrap to a small value.
         string_slots(*o)[0].offset = 0xFFFFFFF0u;
         return make_morsel("s", std::move(o));
       }, false, StatusCode::Malformed,
       "column 's': slot 0 spans arena bytes [4294967280, 4294967300) but only 20 bytes are used"},
  };
  for (const RefusalCase& c : cases) {
    WriteOptions o;
    o.read_acceleration = c.read_acceleration;
    o.bloom_columns = {"s"};
    Writer t(o);
    const Status s = t.w.add_row_group(c.morsel());
    // Both the code and the exact message are compared, so a refusal from a different check with
    // the same code still fails the case.
    EXPECT_EQ(s.code, c.code) << c.what << ": " << s.message;
    EXPECT_EQ(s.message, c.message) << c.what;
    EXPECT_EQ(t.out.size(), kFileHeadBytes) << c.what;
  }
}

// The order check reads key columns through their selections and slots, so
// they are validated first.
TEST(AddRowGroup, KeyColumnsValidatedBeforeOrderCheck) {
  WriteOptions o;
  o.cluster_keys = {kAsc0};
  {
    Writer t(o);
    // Selection entry 9 over 2 values is refused during validation, before the order check would
    // read through it.
    expect_malformed(t.w.add_row_group(make_morsel("k", dict<int32_t>(INT32, {1, 2}, {0, 9}))),
                     "column 'k': selection[1] == 9 is out of range for data_length 2");
    EXPECT_EQ(t.out.size(), kFileHeadBytes);
  }
  {
    Writer t(o);
    Owner s = strings({"a long payload of 26 bytes", "zz"});
    // The string comparison would read slot 0 at offset 1000, outside the 26-byte arena.
    // Validation refuses it first.
    string_slots(*s)[0].offset = 1000;
    expect_malformed(t.w.add_row_group(make_morsel("s", std::move(s))),
                     "column 's': slot 0 spans arena bytes [1000, 1026) but only 26 bytes are "
                     "used");
    EXPECT_EQ(t.out.size(), kFileHeadBytes);
  }
}

TEST(AddRowGroup, NestingLimit) {
  std::string name = "n";
  // Thirty-three ".element" suffixes name the leaf of nested(33), the column 33 levels below "n".
  for (int i = 0; i < 33; ++i) name += ".element";
  {
    Writer t;
    expect_malformed(t.w.add_row_group(make_morsel("n", nested(33))),
                     "column '" + name +
                         "' lies 33 levels below its top-level column; the format allows at "
                         "most 32");
    EXPECT_EQ(t.out.size(), kFileHeadBytes);
  }
  // 32 levels below the top-level column is the deepest the readers take.
  std::vector<uint8_t> out;
  // Exactly 32 levels are accepted and survive the write and the parse.
  const Status s = write_morsel(make_morsel("n", nested(32)), WriteOptions{}, &out);
  ASSERT_TRUE(s.ok()) << s.message;
  const ParsedFile p = parse_file(out);
  ASSERT_TRUE(p.problems.empty());
  const ParsedSchema* node = &p.schema[0];
  uint32_t depth = 0;
  // Walking first children down to the leaf counts the levels written, 32, and ends on the INT32
  // leaf.
  while (!node->children.empty()) {
    node = &node->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, 32u);
  EXPECT_EQ(node->header.type, uint32_t(INT32));
}

}  // namespace
