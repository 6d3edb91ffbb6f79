// Column encoding as it shows in written files: selection kinds, the order
// of a column's refusals, columns of no rows, value ordering, statistics,
// zone maps, bloom filters, strings, validity and ARRAY element columns.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tevra/analysis/bloom.h"
#include "tevra/core/ambrel/constructors.h"
#include "tevra/core/ambrel/types.h"
#include "tevra/core/checksum.h"
#include "tevra/core/endian.h"
#include "tevra/reader/migrate.h"
#include "tevra/reader/reader.h"
#include "support/parsed_file.h"
#include "support/morsel_builder.h"
#include "support/v1_file_builder.h"
#include "tevra/writer/file_writer.h"

namespace {

using namespace tevra;
using namespace tevra_test;

constexpr uint16_t kData = 1, kSelection = 2, kValidity = 3, kArena = 5, kLane0 = 6;
constexpr uint16_t kBloom = 256, kZone = 258;

struct Written {
  std::vector<uint8_t> file;
  ParsedFile parsed;
  const ParsedRowGroup& rg() const { return parsed.row_groups.at(0); }
  const ParsedColumn& col(size_t i = 0) const { return rg().columns.at(i); }
  std::vector<SectionDirectoryEntry> data(const ParsedColumn& c) const { return data_sections(rg(), c); }
  std::vector<SectionDirectoryEntry> index(const ParsedColumn& c) const { return index_sections(rg(), c); }
};

Written write(const CxxMorsel& m, const WriteOptions& o = {}) {
  Written w;
  const Status s = write_morsel(m, o, &w.file);
  EXPECT_TRUE(s.ok()) << s.message;
  if (!s.ok()) throw std::runtime_error(s.message);
  w.parsed = parse_file(w.file);
  EXPECT_TRUE(w.parsed.problems.empty()) << w.parsed.problems.front();
  return w;
}

WriteOptions storage() {
  WriteOptions o;
  o.read_acceleration = true;
  return o;
}

template <typename T>
std::vector<T> values_of(const std::vector<uint8_t>& plain) {
  std::vector<T> v(plain.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), plain.data(), plain.size());
  return v;
}

struct SelectionCase {
  const char* what;
  std::vector<int32_t> data;
  std::vector<uint32_t> codes;  // empty: dense
  uint32_t rows;                // rows when codes are empty and data_length differs
  SelectionKind kind;           // expected when message is null
  uint32_t data_length;         // expected data_length
  const char* message;
};

TEST(ColumnEncoding, SelectionKinds) {
  const SelectionCase cases[] = {
      // what, data, codes, rows, kind, stored data_length, message
      {"0 rows", {}, {}, 0, SelectionKind::IDENTITY, 0, nullptr},
      {"0 rows over one value", {9}, {}, 0, SelectionKind::IDENTITY, 0, nullptr},
      {"one row code 0", {4}, {0}, 1, SelectionKind::IDENTITY, 1, nullptr},
      {"constant", {4}, {0, 0, 0}, 3, SelectionKind::CONSTANT, 1, nullptr},
      {"zeros over 2 values", {4, 5}, {0, 0, 0}, 3, SelectionKind::CONSTANT, 0,
       "column 'c': every selection code is 0 but data_length is 2, so 1 data values are "
       "unreachable"},
      {"identity over 5 values", {1, 2, 3, 4, 5}, {0, 1, 2, 3}, 4, SelectionKind::IDENTITY, 0,
       "column 'c': selection is the identity but data_length (5) != length (4)"},
      {"stored", {1, 2, 3}, {0, 2, 1}, 3, SelectionKind::STORED, 3, nullptr},
      {"stored after identity prefix", {1, 2, 3}, {0, 1, 2, 0, 0}, 5, SelectionKind::STORED, 3,
       nullptr},
      {"identity past data_length", {1, 2}, {0, 1, 2}, 3, SelectionKind::IDENTITY, 0,
       "column 'c': selection[2] == 2 is out of range for data_length 2"},
      {"zeros then out of range", {1}, {0, 0, 4}, 3, SelectionKind::CONSTANT, 0,
       "column 'c': selection[2] == 4 is out of range for data_length 1"},
      {"first code out of range", {1}, {3, 0}, 2, SelectionKind::STORED, 0,
       "column 'c': selection[0] == 3 is out of range for data_length 1"},
      {"identity of 40 rows", std::vector<int32_t>(40, 7), {}, 40, SelectionKind::IDENTITY, 40,
       nullptr},
  };
  for (const SelectionCase& c : cases) {
    Owner o = c.codes.empty() ? dense<int32_t>(INT32, c.data) : dict<int32_t>(INT32, c.data, c.codes);
    if (c.codes.empty() && c.rows != c.data.size()) {
      make_constant(o.get(), c.rows, {});  // an empty constant vector claims data_length 1
    }
    // Codes that read the identity give the same outcome, to the byte, when
    // they are the shared identity buffer, which is not read.
    const AmbrelVector view = o->vector;
    bool identity = view.length > 0;
    for (uint32_t r = 0; identity && r < view.length; ++r) identity = view.selection[r] == r;
    std::vector<uint8_t> shared_out;
    Status shared;
    if (identity) {
      Owner again = c.codes.empty() ? dense<int32_t>(INT32, c.data)
                                    : dict<int32_t>(INT32, c.data, c.codes);
      again->vector.selection = ambrel_identity_sel(view.length);
      shared = write_morsel(make_morsel("c", std::move(again)), WriteOptions{}, &shared_out);
    }
    std::vector<uint8_t> out;
    const Status s = write_morsel(make_morsel("c", std::move(o)), WriteOptions{}, &out);
    if (identity) {
      EXPECT_EQ(shared.code, s.code) << c.what;
      EXPECT_EQ(shared.message, s.message) << c.what;
      EXPECT_EQ(shared_out, out) << c.what;
    }
    if (c.message != nullptr) {
      EXPECT_EQ(s.code, StatusCode::Malformed) << c.what;
      EXPECT_EQ(s.message, c.message) << c.what;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.message;
    const ParsedFile p = parse_file(out);
    const ParsedRowGroup& rg = p.row_groups[0];
    const ParsedColumn& col = rg.columns[0];
    EXPECT_EQ(col.entry.selection_kind, to_raw(c.kind)) << c.what;
    EXPECT_EQ(col.entry.data_length, c.data_length) << c.what;
    const auto slice = data_sections(rg, col);
    EXPECT_EQ(has_section(slice, kSelection), c.kind == SelectionKind::STORED) << c.what;
    EXPECT_EQ(find_section(slice, kData).plain_bytes, 4u * c.data_length) << c.what;
    if (c.kind == SelectionKind::STORED) {
      EXPECT_EQ(section_words(out, find_section(slice, kSelection)), c.codes) << c.what;
    }
  }
}

// A column of no rows that claims a value and has no data is stored without
// a value: nothing is read from its data (null here), slots or offsets, in
// either posture, a bloom filter asked for or not.
TEST(ColumnEncoding, NoRowsReadsNoData) {
  const std::function<Owner()> cases[] = {
      [] { return constant<int64_t>(INT64, 1, 0); },
      [] { return bools({true}); },
      [] { return strings({"a payload longer than twelve"}); },
      [] { return array({0, 1}, dense<int32_t>(INT32, {1})); },
  };
  for (const WriteOptions& base : {WriteOptions{}, storage()}) {
    for (const auto& make : cases) {
      Owner o = make();
      make_constant(o.get(), 0, {});  // an empty constant view claims one value
      o->vector.data = nullptr;
      const uint32_t type = o->vector.type;
      WriteOptions options = base;
      options.bloom_columns = {"c"};
      const Written w = write(make_morsel("c", std::move(o)), options);
      SCOPED_TRACE(type);
      EXPECT_EQ(w.col().entry.selection_kind, to_raw(SelectionKind::IDENTITY));
      EXPECT_EQ(w.col().entry.data_length, 0u);
      EXPECT_EQ(w.col().entry.slot_count, 0u);
      EXPECT_EQ(w.col().entry.index_section_count, 0u);
      if (type == ARRAY) {
        EXPECT_EQ(values_of<int32_t>(section_plain(w.file, find_section(w.data(w.col()), kData))),
                  (std::vector<int32_t>{0}));
      }
    }
  }
}

// Three strings, the first two long (26 and 25 bytes, 51 arena bytes); every
// row of four reads value 0, and slot `bad` spans past the arena.
Owner zeros_over_strings(uint32_t bad) {
  Owner o = strings({"a long payload of 26 bytes", "another long payload here", "b"},
                    {0, 0, 0, 0});
  string_slots(*o)[bad].offset = 40;
  return o;
}

struct OrderCase {
  const char* what;
  std::function<Owner()> column;  // the one column 'c'
  bool read_acceleration;
  StatusCode code;      // Ok: written
  const char* message;  // null when written
};

// A column's refusals in the order encoding meets them: a null selection;
// in the for_storage posture value ordering's check of a top-level
// column's valid rows (ordered types with payloads); every code; the
// data_length rule of the selection's kind, unless value ordering stores
// the column through its ranks; then the flags, the item width, string slots
// and ARRAY offsets. One fault each, or two where the order decides. A
// single column is refused before any section of it is written.
TEST(ColumnEncoding, RefusalsComeInEncodingOrder) {
  const OrderCase cases[] = {
      // what, column, read_acceleration, code, message
      {"item width after the identity rule", [] {
         Owner o = dense<uint16_t>(FIXED_102, {1, 2, 3, 4}, {}, logical(1, 0));
         o->vector.length = 3;
         o->vector.flags = 0;
         return o;
       }, false, StatusCode::Malformed,
       "column 'c': selection is the identity but data_length (4) != length (3)"},
      {"slots after the every-code-0 rule", [] {
         Owner o = strings({"a long payload of 26 bytes", "b"}, {0, 0, 0});
         string_slots(*o)[0].offset = 5;
         return o;
       }, false, StatusCode::Malformed,
       "column 'c': every selection code is 0 but data_length is 2, so 1 data values are "
       "unreachable"},
      {"flags after the identity rule", [] {
         Owner o = dict<int32_t>(INT32, {1, 2, 3}, {0, 1});
         o->vector.flags = SEL_PERMUTATION;
         return o;
       }, false, StatusCode::Malformed,
       "column 'c': selection is the identity but data_length (3) != length (2)"},
      {"ARRAY child after the identity rule", [] {
         Owner o = array({0, 1, 1}, dense<int32_t>(INT32, {1}));
         o->vector.data_length = 3;
         o->vector.flags = 0;
         o->child.reset();
         return o;
       }, false, StatusCode::Malformed,
       "column 'c': selection is the identity but data_length (3) != length (2)"},
      {"value ordering refuses a valid row first",
       [] { return dict<int32_t>(INT32, {1, 2}, {9, 7, 0}, {false, true, true}); }, true,
       StatusCode::Malformed, "column 'c': selection[1] == 7 is out of range for data_length 2"},
      {"the writer refuses the first row",
       [] { return dict<int32_t>(INT32, {1, 2}, {9, 7, 0}, {false, true, true}); }, false,
       StatusCode::Malformed, "column 'c': selection[0] == 9 is out of range for data_length 2"},
      {"value ordering does not take STRING_65",
       [] { return strings({"a", "b"}, {9, 7, 0}, {false, true, true}, STRING_65); }, true,
       StatusCode::Malformed, "column 'c': selection[0] == 9 is out of range for data_length 2"},
      {"value ordering does not take element columns",
       [] { return array({0, 2}, dict<int32_t>(INT32, {1, 2}, {9, 7}, {false, true})); }, true,
       StatusCode::Malformed,
       "column 'c.element': selection[0] == 9 is out of range for data_length 2"},
      {"null selection before value ordering", [] {
         Owner o = dense<int32_t>(INT32, {1, 2});
         o->vector.selection = nullptr;
         return o;
       }, true, StatusCode::Malformed,
       "column 'c': selection is null; the unified vector model guarantees it is never null"},
      {"ordered through ranks that keep the rule",
       [] { return dict<int32_t>(INT32, {5, 6}, {0, 0, 0}); }, true, StatusCode::Ok, nullptr},
      {"left unordered, the identity rule",
       [] { return dict<int32_t>(INT32, {1, 2, 3, 4}, {0, 1, 2}); }, true, StatusCode::Malformed,
       "column 'c': selection is the identity but data_length (4) != length (3)"},
      {"ordered: a spare slot's fault stands", [] { return zeros_over_strings(1); }, true,
       StatusCode::Malformed,
       "column 'c': slot 1 spans arena bytes [40, 65) but only 51 bytes are used"},
      {"unordered: the rule before the spare slot", [] { return zeros_over_strings(1); }, false,
       StatusCode::Malformed,
       "column 'c': every selection code is 0 but data_length is 3, so 2 data values are "
       "unreachable"},
      {"a slot ordering cannot read leaves the rule", [] { return zeros_over_strings(0); }, true,
       StatusCode::Malformed,
       "column 'c': every selection code is 0 but data_length is 3, so 2 data values are "
       "unreachable"},
  };
  for (const OrderCase& c : cases) {
    WriteOptions o;
    o.read_acceleration = c.read_acceleration;
    FileWriter writer;
    std::vector<uint8_t> out;
    ASSERT_TRUE(writer.begin(o, &out).ok());
    const Status s = writer.add_row_group(make_morsel("c", c.column()));
    EXPECT_EQ(s.code, c.code) << c.what << ": " << s.message;
    if (c.message == nullptr) continue;
    EXPECT_EQ(s.message, c.message) << c.what;
    EXPECT_EQ(out.size(), kFileHeadBytes) << c.what;
  }
}

// A column that breaks the data_length rule of its own selection's kind and
// a later check too. Value ordering, which the for_storage posture offers
// every top-level column, may store it through ranks that keep the rule;
// then the later fault is reported, otherwise the rule. The spill posture
// always reports the rule.
struct BothFaultsCase {
  const char* what;
  std::function<Owner()> column;  // the one column 'c'
  bool ordered;                   // for_storage stores it through its ranks
  const char* rule;
  const char* later;
};

TEST(ColumnEncoding, RuleOrLaterFaultAsValueOrderingDecides) {
  constexpr const char* kZerosOver2 =
      "column 'c': every selection code is 0 but data_length is 2, so 1 data values are "
      "unreachable";
  constexpr const char* kZerosOver3 =
      "column 'c': every selection code is 0 but data_length is 3, so 2 data values are "
      "unreachable";
  constexpr const char* kZerosOver4 =
      "column 'c': every selection code is 0 but data_length is 4, so 3 data values are "
      "unreachable";
  constexpr const char* kNotIdentity =
      "column 'c': flags carry SEL_IDENTITY but the selection is not the identity";
  auto with_flags = [](Owner o, uint8_t flags) {
    o->vector.flags = flags;
    return o;
  };
  // 5000 rows read through the identity over 5001 values: `distinct` values
  // repeated in turn.
  auto long_identity = [](uint32_t distinct) {
    std::vector<int64_t> values(5001);
    for (uint32_t i = 0; i < values.size(); ++i) values[i] = i % distinct;
    std::vector<uint32_t> codes(5000);
    for (uint32_t i = 0; i < codes.size(); ++i) codes[i] = i;
    Owner o = dict<int64_t>(INT64, values, codes);
    o->vector.flags = SEL_PERMUTATION;
    return o;
  };
  const BothFaultsCase cases[] = {
      // what, column, ordered, rule message, later message
      {"zeros over fewer values than rows",
       [=] { return with_flags(dict<int32_t>(INT32, {5, 6}, {0, 0, 0}), SEL_IDENTITY); }, true,
       kZerosOver2, kNotIdentity},
      {"zeros over as many values as rows or more",
       [=] { return with_flags(dict<int32_t>(INT32, {5, 6, 7, 8}, {0, 0, 0}), SEL_IDENTITY); },
       false, kZerosOver4, kNotIdentity},
      {"zeros, every row null",
       [=] {
         return with_flags(dict<int32_t>(INT32, {5, 6}, {0, 0, 0}, {false, false, false}),
                           SEL_IDENTITY);
       },
       false, kZerosOver2, kNotIdentity},
      {"identity over repeated values",
       [=] { return with_flags(dict<int32_t>(INT32, {5, 5, 6, 7}, {0, 1, 2}), SEL_PERMUTATION); },
       true, "column 'c': selection is the identity but data_length (4) != length (3)",
       "column 'c': flags carry SEL_PERMUTATION but data_length (4) != length (3)"},
      {"identity over distinct values",
       [=] { return with_flags(dict<int32_t>(INT32, {5, 6, 7, 8}, {0, 1, 2}), SEL_PERMUTATION); },
       false, "column 'c': selection is the identity but data_length (4) != length (3)",
       "column 'c': flags carry SEL_PERMUTATION but data_length (4) != length (3)"},
      {"5000 rows over 10 values, sampled", [=] { return long_identity(10); }, true,
       "column 'c': selection is the identity but data_length (5001) != length (5000)",
       "column 'c': flags carry SEL_PERMUTATION but data_length (5001) != length (5000)"},
      {"5000 rows of distinct values, sampled", [=] { return long_identity(5001); }, false,
       "column 'c': selection is the identity but data_length (5001) != length (5000)",
       "column 'c': flags carry SEL_PERMUTATION but data_length (5001) != length (5000)"},
      {"BOOL has no order",
       [=] {
         Owner o = bools({true, false});
         make_stored(o.get(), 2, {0, 0, 0});
         return with_flags(std::move(o), SEL_IDENTITY);
       },
       false, kZerosOver2, kNotIdentity},
      {"STRING_65 has no order",
       [=] { return with_flags(strings({"a", "b"}, {0, 0, 0}, {}, STRING_65), SEL_IDENTITY); },
       false, kZerosOver2, kNotIdentity},
      {"strings without payloads",
       [=] {
         Owner o = strings({"a", "b"}, {0, 0, 0});
         string_header(*o)->payloads_elided = 1;
         return with_flags(std::move(o), SEL_IDENTITY);
       },
       false, kZerosOver2, kNotIdentity},
      {"strings, a spare slot past the arena", [] { return zeros_over_strings(1); }, true,
       kZerosOver3, "column 'c': slot 1 spans arena bytes [40, 65) but only 51 bytes are used"},
      {"strings, a read slot past the arena", [] { return zeros_over_strings(0); }, false,
       kZerosOver3, "column 'c': slot 0 spans arena bytes [40, 66) but only 51 bytes are used"},
      {"fixed-width data ordering cannot read",
       [] {
         Owner o = dict<int32_t>(INT32, {5, 6}, {0, 0, 0});
         o->vector.data = nullptr;
         return o;
       },
       false, kZerosOver2, "column 'c': data is null but data_length is 2"},
      {"an element column is not offered",
       [=] {
         return array({0, 3},
                      with_flags(dict<int32_t>(INT32, {5, 6}, {0, 0, 0}), SEL_IDENTITY));
       },
       false,
       "column 'c.element': every selection code is 0 but data_length is 2, so 1 data values "
       "are unreachable",
       "column 'c.element': flags carry SEL_IDENTITY but the selection is not the identity"},
  };
  for (const BothFaultsCase& c : cases) {
    for (const bool read_acceleration : {false, true}) {
      WriteOptions o;
      o.read_acceleration = read_acceleration;
      FileWriter writer;
      std::vector<uint8_t> out;
      ASSERT_TRUE(writer.begin(o, &out).ok());
      const Status s = writer.add_row_group(make_morsel("c", c.column()));
      SCOPED_TRACE(std::string(c.what) + (read_acceleration ? ", for_storage" : ", spill"));
      EXPECT_EQ(s.code, StatusCode::Malformed);
      EXPECT_EQ(s.message, read_acceleration && c.ordered ? c.later : c.rule);
      EXPECT_EQ(out.size(), kFileHeadBytes);
    }
  }
}

// What a file holds for one column of no rows.
struct NoRowsStored {
  uint64_t slot_count = 0;
  uint64_t arena_used = 0;
  uint64_t arena_capacity = 0;
  uint8_t payloads_elided = 0;
  std::vector<uint32_t> lengths;  // slot lane 0: every slot's length
  std::vector<int32_t> offsets;   // an ARRAY's data: its one offset

  bool operator==(const NoRowsStored&) const = default;
};

void PrintTo(const NoRowsStored& s, std::ostream* os) {
  *os << "{slots " << s.slot_count << ", arena " << s.arena_used << "/" << s.arena_capacity
      << ", elided " << int{s.payloads_elided} << ", lengths";
  for (uint32_t n : s.lengths) *os << " " << n;
  *os << ", offsets";
  for (int32_t o : s.offsets) *os << " " << o;
  *os << "}";
}

// The column as the file stores it, after the checks every column of no
// rows meets whatever it holds: IDENTITY, data_length 0, no selection or
// validity section, no index section, and statistics of no rows exactly in
// the for_storage posture.
NoRowsStored stored_no_rows(const std::vector<uint8_t>& file, size_t column, bool acceleration) {
  const ParsedFile p = parse_file(file);
  EXPECT_TRUE(p.problems.empty()) << p.problems.front();
  const ParsedRowGroup& rg = p.row_groups.at(0);
  const ParsedColumn& c = rg.columns.at(column);
  const ColumnDirectoryEntry& e = c.entry;
  EXPECT_EQ(e.selection_kind, to_raw(SelectionKind::IDENTITY));
  EXPECT_EQ(e.data_length, 0u);
  EXPECT_EQ(e.index_section_count, 0u);
  EXPECT_EQ(c.has_statistics, acceleration);
  EXPECT_EQ(c.statistics.null_count, 0u);
  const std::vector<SectionDirectoryEntry> slice = data_sections(rg, c);
  EXPECT_FALSE(has_section(slice, kSelection));
  EXPECT_FALSE(has_section(slice, kValidity));
  NoRowsStored s;
  s.slot_count = e.slot_count;
  s.arena_used = e.arena_used;
  s.arena_capacity = e.arena_capacity;
  s.payloads_elided = e.payloads_elided;
  if (type_is_string(e.type)) {
    s.lengths = section_words(file, find_section(slice, kLane0));
    EXPECT_EQ(has_section(slice, kArena), e.arena_used != 0);
    if (e.arena_used != 0) {
      EXPECT_EQ(find_section(slice, kArena).plain_bytes, e.arena_used);
    }
  } else if (e.type == ARRAY) {
    s.offsets = values_of<int32_t>(section_plain(file, find_section(slice, kData)));
  } else if (e.type != ALL_NULL) {
    EXPECT_EQ(find_section(slice, kData).plain_bytes, 0u);  // BOOL and fixed widths
  }
  return s;
}

struct NoRowsCase {
  const char* what;
  std::function<Owner()> column;  // of rows; made a column of no rows below
  NoRowsStored as_is;             // stored with data_length 0 over its buffers
};

// Columns of no rows of every type, in the three forms such a vector takes:
// data_length 0 over its buffers, stored as it is (every slot, the arena and
// the header's counts and flag, the ARRAY's own offset); an empty constant
// vector, which claims one value, and a vector without data, both stored
// without values (no slot, the one offset 0). Written from the vector and
// migrated from a version-1 file, in the spill and the for_storage posture,
// with and without a bloom filter asked for every column (data_length 0
// builds none); the reader's view and read -> write -> read keep it. The
// arena's capacity is the vector's in a write and the arena in use once the
// column has been read.
TEST(ColumnEncoding, ColumnsOfNoRowsOfEveryType) {
  std::vector<NoRowsCase> cases = {
      // what, column,
      // as_is {slot_count, arena_used, arena_capacity, payloads_elided, lengths, offsets}
      {"strings with an arena",
       [] { return strings({"x", "a payload longer than twelve"}); },
       {2, 28, 28, 0, {1, 28}, {}}},
      {"spare capacity, no arena", [] {
         Owner o = strings({"a", "", "bc"}, {}, {}, STRING_63);
         string_header(*o)->arena_capacity = 100;
         return o;
       }, {3, 0, 100, 0, {1, 0, 2}, {}}},
      {"elided payloads", [] {
         Owner o = strings({"short", "twenty bytes payload"}, {}, {}, STRING_64);
         string_header(*o)->payloads_elided = 1;
         string_header(*o)->arena_used = 0;
         string_header(*o)->arena_capacity = 0;
         string_header(*o)->arena = nullptr;
         string_slots(*o)[1].offset = kElidedTrap;
         return o;
       }, {2, 0, 0, 1, {5, 20}, {}}},
      {"unordered string type",
       [] { return strings({"a second long payload"}, {}, {}, STRING_65); },
       {1, 21, 21, 0, {21}, {}}},
      {"ARRAY past its first elements",
       [] { return array({2, 3}, dense<int16_t>(INT16, {4, 5, 6})); }, {0, 0, 0, 0, {}, {2}}},
      {"BOOL", [] { return bools({true, false}); }, {}},
      {"ALL_NULL", [] { return all_null(2); }, {}},
  };
  for (const FixedType& f : every_fixed_type()) {
    cases.push_back({"fixed width", [f] {
                       const std::vector<uint8_t> bytes(2 * f.width, 0x5A);
                       return fixed_column(f.type, bytes.data(), f.width, 2, {}, {}, f.logical);
                     }, {}});
  }

  enum class Form { kAsIs, kClaimingAValue, kWithoutData };
  for (Form form : {Form::kAsIs, Form::kClaimingAValue, Form::kWithoutData}) {
    NamedColumns cols;
    std::vector<NoRowsStored> expected;
    for (const NoRowsCase& c : cases) {
      Owner o = c.column();
      if (form == Form::kClaimingAValue) {
        make_constant(o.get(), 0, {});
      } else {
        make_stored(o.get(), 0, {});
        if (form == Form::kWithoutData) o->vector.data = nullptr;
      }
      cols.add(std::to_string(cols.names.size()), std::move(o));
      // Without values: no slot (four empty lanes), or the one offset 0.
      NoRowsStored e = form == Form::kAsIs ? c.as_is : NoRowsStored{};
      if (form != Form::kAsIs && cols.columns.back().vector.type == ARRAY) e.offsets = {0};
      expected.push_back(e);
    }
    const std::vector<std::string> names = cols.names;
    const CxxMorsel morsel = cols.morsel();
    const std::vector<uint8_t> v1 = v1::serialize(v1::build_file({morsel}));
    for (bool acceleration : {false, true}) {
      for (bool bloom : {false, true}) {
        WriteOptions o;
        o.read_acceleration = acceleration;
        if (bloom) o.bloom_columns = names;
        std::vector<uint8_t> written;
        Status s = write_morsel(morsel, o, &written);
        ASSERT_TRUE(s.ok()) << s.message;
        std::vector<uint8_t> migrated;
        s = migrate_file(v1.data(), v1.size(), o, &migrated);
        ASSERT_TRUE(s.ok()) << s.message;
        CxxMorsel read;
        s = read_morsel(written.data(), written.size(), 0, {}, &read);
        ASSERT_TRUE(s.ok()) << s.message;
        std::vector<uint8_t> rewritten;
        s = write_morsel(read, o, &rewritten);
        ASSERT_TRUE(s.ok()) << s.message;
        for (size_t i = 0; i < cases.size(); ++i) {
          SCOPED_TRACE(std::string(cases[i].what) + " type " +
                       std::to_string(morsel.columns[i].vector.type) + " form " +
                       std::to_string(static_cast<int>(form)) +
                       (acceleration ? " for_storage" : " spill") + (bloom ? " bloom" : ""));
          NoRowsStored once_read = expected[i];
          once_read.arena_capacity = once_read.arena_used;
          EXPECT_EQ(stored_no_rows(written, i, acceleration), expected[i]);
          EXPECT_EQ(stored_no_rows(migrated, i, acceleration), once_read);
          EXPECT_EQ(stored_no_rows(rewritten, i, acceleration), once_read);
          const AmbrelVector& v = read.columns[i].vector;
          EXPECT_EQ(v.length, 0u);
          EXPECT_EQ(v.data_length, 0u);
          if (type_is_string(v.type)) {
            const auto* h = reinterpret_cast<const StringData*>(v.data);
            EXPECT_EQ(h->slot_count, expected[i].slot_count);
            EXPECT_EQ(h->arena_used, expected[i].arena_used);
            EXPECT_EQ(h->payloads_elided, expected[i].payloads_elided);
          } else if (v.type == ARRAY) {
            EXPECT_EQ(load_i32(v.data), expected[i].offsets.at(0));
          }
        }
      }
    }
  }
}

// A code that breaks the identity in the first rows, in the middle or in
// the last row is found there, whether it stays in range (STORED) or not
// (the refusal names it).
TEST(ColumnEncoding, IdentityBrokenAtAnyRow) {
  constexpr uint32_t kRows = 40;
  const std::vector<int32_t> data(kRows, 7);
  for (uint32_t row : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 39u}) {
    std::vector<uint32_t> codes(kRows);
    for (uint32_t r = 0; r < kRows; ++r) codes[r] = r;
    codes[row] = row == 0 ? 1 : 0;
    std::vector<uint8_t> out;
    Status s = write_morsel(make_morsel("c", dict<int32_t>(INT32, data, codes)), WriteOptions{}, &out);
    ASSERT_TRUE(s.ok()) << row << ": " << s.message;
    EXPECT_EQ(parse_file(out).row_groups[0].columns[0].entry.selection_kind,
              to_raw(SelectionKind::STORED))
        << row;

    codes[row] = kRows;
    s = write_morsel(make_morsel("c", dict<int32_t>(INT32, data, codes)), WriteOptions{}, &out);
    EXPECT_EQ(s.message, "column 'c': selection[" + std::to_string(row) +
                             "] == 40 is out of range for data_length 40")
        << row;
  }
}

TEST(ColumnEncoding, ValueOrderedInt32) {
  const Written w = write(make_morsel("c", dense<int32_t>(INT32, {5, 3, 5})), storage());
  const ParsedColumn& c = w.col();
  EXPECT_EQ(c.entry.value_order, 1);
  EXPECT_EQ(c.entry.data_length, 2u);
  EXPECT_EQ(c.entry.selection_kind, to_raw(SelectionKind::STORED));
  EXPECT_EQ(c.entry.vector_flags, 0x0C);  // value ordering's flags, not the dense 0x03
  const auto slice = w.data(c);
  EXPECT_EQ(values_of<int32_t>(section_plain(w.file, find_section(slice, kData))),
            (std::vector<int32_t>{3, 5}));
  const SectionDirectoryEntry sel = find_section(slice, kSelection);
  EXPECT_EQ(sel.encoding, to_raw(SectionEncoding::kBitPacked));
  EXPECT_EQ(sel.encoded_bytes, 9u);  // header + one byte at width 1
  EXPECT_EQ(section_words(w.file, sel), (std::vector<uint32_t>{1, 0, 1}));
  ASSERT_TRUE(c.has_statistics);
  EXPECT_EQ(c.statistics.ndv, 2u);
  EXPECT_EQ(c.statistics.flags & (STAT_NDV | STAT_NDV_EXACT), STAT_NDV | STAT_NDV_EXACT);
  EXPECT_EQ(c.statistics.min_ordinal, 3);
  EXPECT_EQ(c.statistics.max_ordinal, 5);
  EXPECT_EQ(c.statistics.sum_low, 13u);
  // The sketch holds the two value hashes and is stored behind the record.
  EXPECT_EQ(c.sketch.size(), 2u);
  EXPECT_EQ(c.sketch_capacity, 32u);
  EXPECT_TRUE(c.statistics.flags & STAT_SKETCH);
  EXPECT_EQ(c.entry.statistics_bytes, 64u + 16);
  // The file footer carries the same statistics.
  ASSERT_EQ(w.parsed.statistics[0].size(), 1u);
  EXPECT_TRUE(w.parsed.statistics[0][0].present);
  EXPECT_EQ(w.parsed.statistics[0][0].sketch, c.sketch);
  EXPECT_EQ(std::memcmp(&w.parsed.statistics[0][0].statistics, &c.statistics, 56), 0);
}

TEST(ColumnEncoding, ValueOrderedDeltaAndStrings) {
  // 100 rows over 50 ascending INT64 values: the data goes delta bit-packed.
  std::vector<int64_t> dictionary(50);
  for (size_t i = 0; i < 50; ++i) dictionary[i] = 1000 + int64_t(i) * 3;
  std::vector<uint32_t> codes(100);
  for (size_t i = 0; i < 100; ++i) codes[i] = uint32_t((i * 13) % 50);
  const Written w = write(make_morsel("n", dict<int64_t>(INT64, dictionary, codes)), storage());
  const ParsedColumn& n = w.col(0);
  EXPECT_EQ(n.entry.value_order, 1);
  const SectionDirectoryEntry data = find_section(w.data(n), kData);
  EXPECT_EQ(data.encoding, to_raw(SectionEncoding::kDeltaBitpack));
  EXPECT_EQ(data.plain_bytes, 400u);
  EXPECT_EQ(values_of<int64_t>(section_plain(w.file, data)), dictionary);

  const std::vector<std::string> words = {"pear", "a payload longer than twelve", "apple",
                                          "another long payload here"};
  const Written ws = write(make_morsel("s", strings(words, {1, 0, 2, 1, 3, 2})), storage());
  const ParsedColumn& s = ws.col();
  EXPECT_EQ(s.entry.value_order, 1);
  EXPECT_EQ(s.entry.data_length, 4u);
  EXPECT_EQ(s.entry.slot_count, 4u);
  EXPECT_EQ(s.entry.arena_used, 28u + 25);
  EXPECT_EQ(s.entry.arena_capacity, s.entry.arena_used);
  const auto slice = ws.data(s);
  EXPECT_EQ(section_words(ws.file, find_section(slice, kLane0)).size(), 4u);
  EXPECT_EQ(find_section(slice, kArena).plain_bytes, 53u);
  EXPECT_EQ(section_words(ws.file, find_section(slice, kSelection)).size(), 6u);
  EXPECT_TRUE(s.statistics.flags & STAT_NDV_EXACT);
  EXPECT_EQ(s.statistics.ndv, 4u);
}

TEST(ColumnEncoding, SpillPostureComputesNothing) {
  WriteOptions o;
  o.bloom_columns = {"s"};
  std::vector<int64_t> many(9000, 4);
  std::vector<uint32_t> codes(9000);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint32_t(i % 2);
  const Written w = write(make_morsel({"s", "n"}, columns(strings({"a", "b"}, codes),
                                                          dense<int64_t>(INT64, many))),
                          o);
  for (const ParsedColumn& c : w.rg().columns) {
    EXPECT_EQ(c.entry.statistics_bytes, 0u);
    EXPECT_EQ(c.entry.value_order, 0);
    EXPECT_EQ(c.entry.index_section_count, 0u);
  }
  for (const ColumnStatisticsEntry& e : w.parsed.statistics[0]) EXPECT_FALSE(e.present);
}

TEST(ColumnEncoding, StatisticsWithoutOrdering) {
  // All rows null: not ordered, no NDV flags.
  Written w = write(make_morsel("c", dense<int32_t>(INT32, {1, 2}, {false, false})), storage());
  EXPECT_EQ(w.col().entry.value_order, 0);
  EXPECT_EQ(w.col().statistics.null_count, 2u);
  EXPECT_EQ(w.col().statistics.flags & (STAT_NDV | STAT_NDV_EXACT | STAT_SKETCH), 0u);
  EXPECT_EQ(w.col().entry.statistics_bytes, 56u);

  // A string column of 5000 distinct values stays unordered with an estimate.
  std::vector<std::string> distinct;
  for (int i = 0; i < 5000; ++i) distinct.push_back("value-" + std::to_string(i * 7919));
  w = write(make_morsel("s", strings(distinct)), storage());
  const ParsedColumn& s = w.col();
  EXPECT_EQ(s.entry.value_order, 0);
  EXPECT_EQ(s.statistics.flags & (STAT_NDV | STAT_NDV_EXACT), STAT_NDV);
  EXPECT_GT(s.statistics.ndv, 2500u);
  EXPECT_EQ(s.sketch.size(), 32u);
  EXPECT_EQ(s.entry.statistics_bytes, 64u + 8 * 32);

  // ALL_NULL: the null count only, no validity section, no data section.
  w = write(make_morsel("z", all_null(4)), storage());
  EXPECT_EQ(w.col().statistics.null_count, 4u);
  EXPECT_TRUE(w.data(w.col()).empty());
}

std::vector<ZoneMapChunk> zone_chunks(const Written& w, const ParsedColumn& c,
                                      uint32_t* chunk_rows) {
  const std::vector<uint8_t> plain = section_plain(w.file, find_section(w.index(c), kZone));
  *chunk_rows = load_u32(plain.data());
  const uint32_t count = load_u32(plain.data() + 4);
  EXPECT_EQ(plain.size(), 8u + 16u * count);
  std::vector<ZoneMapChunk> chunks(count);
  for (uint32_t i = 0; i < count; ++i) load_record(plain.data() + 8 + 16 * i, &chunks[i]);
  return chunks;
}

TEST(ColumnEncoding, ZoneMaps) {
  std::vector<int64_t> v(8193);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 1000000 - int64_t(i);
  Written w = write(make_morsel("c", dense<int64_t>(INT64, std::vector<int64_t>(v.begin(), v.begin() + 8192))),
                    storage());
  EXPECT_EQ(w.col().entry.index_section_count, 0u);

  // 8193 rows: two chunks, the second covering row 8192 alone; that row is
  // null, so it holds the all-null sentinel.
  Valid valid(8193, true);
  valid[8192] = false;
  valid[0] = false;
  w = write(make_morsel("c", dense<int64_t>(INT64, v, valid)), storage());
  uint32_t chunk_rows = 0;
  std::vector<ZoneMapChunk> chunks = zone_chunks(w, w.col(), &chunk_rows);
  EXPECT_EQ(chunk_rows, 8192u);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(find_section(w.index(w.col()), kZone).plain_bytes, 40u);
  EXPECT_EQ(chunks[0].min_ordinal, 1000000 - 8191);
  EXPECT_EQ(chunks[0].max_ordinal, 1000000 - 1);
  EXPECT_EQ(chunks[1].min_ordinal, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(chunks[1].max_ordinal, std::numeric_limits<int64_t>::min());

  // One valid row in the last chunk: its ordinal twice. The zone map reads
  // the vector as it is, also when the column is value-ordered.
  valid[8192] = true;
  std::vector<uint32_t> codes(8193);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint32_t(i % 3);
  w = write(make_morsel("c", dict<int64_t>(INT64, {-5, 7, 2}, codes, valid)), storage());
  EXPECT_EQ(w.col().entry.value_order, 1);
  chunks = zone_chunks(w, w.col(), &chunk_rows);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].min_ordinal, -5);
  EXPECT_EQ(chunks[0].max_ordinal, 7);
  EXPECT_EQ(chunks[1].min_ordinal, 2);  // row 8192 reads code 8192 % 3 == 2: value 2
  EXPECT_EQ(chunks[1].max_ordinal, 2);

  // BOOL gets one; STRING_65 and FIXED_102 never do.
  std::vector<bool> bits(8193, false);
  bits[5] = true;
  std::vector<std::string> texts(8193, "t");
  std::vector<uint16_t> fixed(8193, 1);
  w = write(make_morsel({"b", "s", "f"},
                        columns(bools(bits), strings(texts, {}, {}, STRING_65),
                                dense<uint16_t>(FIXED_102, fixed, {}, logical(1, 1)))),
            storage());
  chunks = zone_chunks(w, w.col(0), &chunk_rows);
  EXPECT_EQ(chunks[0].min_ordinal, 0);
  EXPECT_EQ(chunks[0].max_ordinal, 1);
  EXPECT_EQ(w.col(1).entry.index_section_count, 0u);
  EXPECT_EQ(w.col(2).entry.index_section_count, 0u);
}

TEST(ColumnEncoding, BloomFilters) {
  WriteOptions o = storage();
  o.bloom_columns = {"n", "s", "l.element"};
  o.bloom_false_positive_rate = 0.01;
  const std::vector<std::string> words = {"x", "y", "a payload of more than twelve bytes"};
  const Written w = write(make_morsel({"n", "s", "l"},
                                      columns(dense<int64_t>(INT64, {1, 2, 3}), strings(words),
                                              array({0, 1, 2, 3}, strings(words)))),
                          o);
  EXPECT_EQ(w.col(0).entry.index_section_count, 0u);  // not a string column: nothing, no error
  const SectionDirectoryEntry bloom = find_section(w.index(w.col(1)), kBloom);
  EXPECT_EQ(bloom.codec, to_raw(SectionCodec::kNone));
  Owner again = strings(words);
  std::vector<uint8_t> expected;
  ASSERT_TRUE(bloom_build(again->vector, 0.01, &expected));
  EXPECT_EQ(section_plain(w.file, bloom), expected);
  bool may = false;
  const std::vector<uint8_t> stored = section_plain(w.file, bloom);
  ASSERT_TRUE(bloom_probe(stored.data(), stored.size(), "y", 1, &may).ok());
  EXPECT_TRUE(may);
  // The element column matches by its own name.
  const ParsedColumn& element = w.col(2).children.at(0);
  EXPECT_EQ(element.name, "l.element");
  EXPECT_TRUE(has_section(w.index(element), kBloom));
  EXPECT_EQ(w.col(2).entry.index_section_count, 0u);
}

TEST(ColumnEncoding, StringLanesAndArena) {
  // No slots: four empty lane sections, aligned, no arena.
  Written w = write(make_morsel("s", strings({})));
  auto slice = w.data(w.col());
  ASSERT_EQ(slice.size(), 4u);
  for (uint16_t k = 0; k < 4; ++k) {
    EXPECT_EQ(slice[k].kind, kLane0 + k);
    EXPECT_EQ(slice[k].stored_bytes, 0u);
    EXPECT_EQ(slice[k].checksum, 0x2D06800538D394C2ull);
    EXPECT_EQ(slice[k].offset % 64, 0u);
  }

  // Short slots only: four lanes, no arena; words as the slots hold them.
  w = write(make_morsel("s", strings({"abcdefghijkl", "", "xy"})));
  slice = w.data(w.col());
  ASSERT_EQ(slice.size(), 4u);
  EXPECT_EQ(section_words(w.file, slice[0]), (std::vector<uint32_t>{12, 0, 2}));
  EXPECT_EQ(section_words(w.file, slice[1])[0], load_u32(reinterpret_cast<const uint8_t*>("abcd")));
  EXPECT_EQ(section_words(w.file, slice[3])[0], load_u32(reinterpret_cast<const uint8_t*>("ijkl")));
  EXPECT_EQ(w.col().entry.arena_used, 0u);

  // More slots than data_length: every slot is stored.
  Owner o = strings({"a", "b", "a long payload number one", "unused long payload"}, {0, 2});
  o->vector.data_length = 3;
  w = write(make_morsel("s", std::move(o)));
  EXPECT_EQ(w.col().entry.slot_count, 4u);
  EXPECT_EQ(w.col().entry.data_length, 3u);
  EXPECT_EQ(find_section(w.data(w.col()), kArena).plain_bytes, 25u + 19);
  EXPECT_EQ(section_words(w.file, find_section(w.data(w.col()), kLane0)),
            (std::vector<uint32_t>{1, 1, 25, 19}));

  // Elided payloads: lengths and the trap offset only, no arena section.
  o = strings({"short", "twenty bytes payload"});
  string_header(*o)->payloads_elided = 1;
  string_header(*o)->arena_used = 0;
  string_header(*o)->arena = nullptr;
  string_slots(*o)[1].offset = kElidedTrap;
  w = write(make_morsel("s", std::move(o)), storage());
  EXPECT_EQ(w.col().entry.payloads_elided, 1);
  EXPECT_EQ(w.col().entry.value_order, 0);
  EXPECT_FALSE(has_section(w.data(w.col()), kArena));
  EXPECT_EQ(section_words(w.file, find_section(w.data(w.col()), kLane0 + 3))[1], kElidedTrap);
  EXPECT_EQ(w.col().entry.index_section_count, 0u);
}

TEST(ColumnEncoding, ValidityOnlyWhenARowIsNull) {
  Written w = write(make_morsel("c", dense<int32_t>(INT32, {1, 2, 3}, {true, true, true})));
  EXPECT_FALSE(has_section(w.data(w.col()), kValidity));
  w = write(make_morsel("c", dense<int32_t>(INT32, {1, 2, 3}, {true, false, true})));
  const SectionDirectoryEntry v = find_section(w.data(w.col()), kValidity);
  EXPECT_EQ(v.plain_bytes, 1u);
  EXPECT_EQ(section_plain(w.file, v)[0] & 7, 0b101);
  // Order of a column's own sections: data, validity, selection.
  w = write(make_morsel("c", dict<int32_t>(INT32, {1, 2}, {1, 0, 1}, {true, false, true})));
  const auto slice = w.data(w.col());
  ASSERT_EQ(slice.size(), 3u);
  EXPECT_EQ(slice[0].kind, kData);
  EXPECT_EQ(slice[1].kind, kValidity);
  EXPECT_EQ(slice[2].kind, kSelection);
}

TEST(ColumnEncoding, ArrayElementColumn) {
  WriteOptions o = storage();
  o.field_ids = {3, 7};
  const Written w = write(make_morsel({"n", "l"}, columns(dense<int32_t>(INT32, {1, 2}),
                                                          array({0, 2, 3}, dense<int64_t>(INT64, {4, 5, 6})))),
                          o);
  const ParsedColumn& l = w.col(1);
  EXPECT_EQ(l.entry.child_count, 1u);
  EXPECT_EQ(l.entry.field_id, 7u);
  ASSERT_EQ(l.children.size(), 1u);
  const ParsedColumn& e = l.children[0];
  EXPECT_EQ(e.name, "l.element");
  EXPECT_EQ(e.entry.field_id, 7u);
  EXPECT_EQ(e.entry.child_count, 0u);
  EXPECT_EQ(e.entry.first_section, l.entry.first_section + l.entry.section_count);
  EXPECT_EQ(e.entry.value_order, 0);  // element columns are never ordered
  EXPECT_TRUE(e.has_statistics);
  EXPECT_EQ(e.statistics.sum_low, 15u);
  EXPECT_EQ(values_of<int32_t>(section_plain(w.file, find_section(w.data(l), kData))),
            (std::vector<int32_t>{0, 2, 3}));
  // Two statistics items for the ARRAY in the file footer.
  EXPECT_EQ(w.parsed.statistics[0].size(), 3u);
}

TEST(ColumnEncoding, CodecsRoundTripLargeSections) {
  std::vector<int64_t> v(5000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = int64_t(i / 10);
  for (uint8_t codec : {1, 2}) {
    WriteOptions o;
    o.codec = codec;
    o.zstd_level = codec == 1 ? 5 : 0;
    const Written w = write(make_morsel("c", dense<int64_t>(INT64, v)), o);
    const SectionDirectoryEntry d = find_section(w.data(w.col()), kData);
    EXPECT_EQ(d.codec, codec);
    EXPECT_LT(d.stored_bytes, d.encoded_bytes);
    EXPECT_EQ(values_of<int64_t>(section_plain(w.file, d)), v);
  }
}

}  // namespace
