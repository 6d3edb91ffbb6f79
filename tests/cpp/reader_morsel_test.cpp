// Column reconstruction of layout version 2: one field or byte of a file
// broken at a time (the file resealed so that the check behind the
// checksums is reached), each refused with its code and message while the
// caller's morsel stays as it was; the decided refusals of sizes that would
// wrap, address past a buffer or take memory a tiny file does not declare;
// and the column choice.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tevra/core/endian.h"
#include "tevra/format.h"
#include "tevra/reader/buffers.h"
#include "tevra/reader/columns.h"
#include "tevra/reader/reader.h"
#include "tevra/reader/sections.h"
#include "tevra/reader/v2_reader.h"
#include "support/file_patch.h"
#include "support/morsel_builder.h"
#include "support/vector_check.h"
#include "tevra/writer/file_writer.h"

namespace {

using namespace tevra;
using namespace tevra_test;

constexpr uint32_t kRows = 6;

Owner with_codes(Owner o, std::vector<uint32_t> codes) {
  auto* sel = static_cast<uint32_t*>(traced_malloc(codes.size() * 4));
  std::memcpy(sel, codes.data(), codes.size() * 4);
  o->selection_buffer.reset(reinterpret_cast<uint8_t*>(sel));
  o->vector.selection = sel;
  o->vector.length = static_cast<uint32_t>(codes.size());
  o->vector.flags = 0;
  return o;
}

// Six rows in every column; the comments give what the tests rely on.
CxxMorsel base_morsel() {
  NamedColumns cols;
  // IDENTITY, flags 3, a validity section (row 2 null), PLAIN data of 24 bytes.
  cols.add("i", dense<int32_t>(INT32, {1, 2, 3, 4, 5, 6}, {true, true, false, true, true, true}));
  // STORED over 6 values (data_length == length), a bit-packed selection.
  cols.add("d", dict<int32_t>(INT32, {10, 11, 12, 13, 14, 15}, {5, 4, 3, 2, 1, 0}));
  // IDENTITY strings with long payloads in an arena.
  cols.add("s",
           strings({"a", "a long payload number one", "bb", "a long payload number two", "", "c"}));
  // STORED strings over 3 slots.
  cols.add("ds", strings({"x", "a long dictionary word", "y"}, {0, 1, 2, 2, 1, 0}));
  // ARRAY, offsets 0 1 3 3 4 6 6 over 6 elements, PLAIN.
  cols.add("arr", array({0, 1, 3, 3, 4, 6, 6}, dense<int32_t>(INT32, {1, 2, 3, 4, 5, 6})));
  // STORED ARRAY: codes 5..0 over 6 arrays.
  cols.add("sa", with_codes(array({0, 1, 2, 3, 4, 5, 6}, dense<int32_t>(INT32, {1, 2, 3, 4, 5, 6})),
                            {5, 4, 3, 2, 1, 0}));
  // CONSTANT.
  cols.add("c", constant<int64_t>(INT64, 42, kRows));
  cols.add("n", all_null(kRows));
  // STORED FIXED_102 of dimension 3 (6-byte values).
  cols.add("f", dict<std::array<uint8_t, 6>>(FIXED_102,
                                              {{{1, 2, 3, 4, 5, 6}}, {{7, 8, 9, 10, 11, 12}}},
                                              {0, 1, 0, 1, 0, 1}, {}, logical(9, 3)));
  return cols.morsel();
}

std::vector<uint8_t> base_file() {
  std::vector<uint8_t> file;
  const Status s = write_morsel(base_morsel(), {}, &file);
  EXPECT_TRUE(s.ok()) << s.message;
  return file;
}

struct Ref {
  const std::vector<uint8_t>& file;
  const FileMap& map;
  const RowGroupAt& rg() const { return map.row_groups[0]; }
  uint64_t column(const char* name) const { return rg().column(name).entry; }
  // The directory entry of the section of `kind` in the column's data slice.
  uint64_t section(const char* name, uint16_t kind) const {
    const uint64_t e = column(name);
    const uint32_t first = get_u32(file, e + 28);
    const uint32_t count = get_u32(file, e + 32);
    for (uint32_t i = first; i < first + count; ++i) {
      if ((get_u32(file, rg().section(i)) & 0xFFFF) == kind) return rg().section(i);
    }
    throw std::runtime_error("no section of kind " + std::to_string(kind) + " in " + name);
  }
  // Where the stored bytes of that section are.
  uint64_t bytes(const char* name, uint16_t kind) const {
    return get_u64(file, section(name, kind) + 8);
  }
};

// Fields of a ColumnDirectoryEntry and a SectionDirectoryEntry.
constexpr int kType = 8, kFlags = 12, kSelectionKind = 14, kValueOrder = 15, kLength = 16,
              kDataLength = 20, kSlotCount = 40, kArenaUsed = 48, kElided = 64;
constexpr int kKind = 0, kEncoding = 2, kCodec = 3, kReserved = 4, kOffset = 8, kStored = 16,
              kEncoded = 24, kPlain = 32;

void set_sizes(std::vector<uint8_t>& f, uint64_t entry, uint64_t n) {
  put_u64(f, entry + kStored, n);
  put_u64(f, entry + kEncoded, n);
  put_u64(f, entry + kPlain, n);
}

struct Case {
  const char* label;
  void (*patch)(std::vector<uint8_t>& f, const Ref& r);
  StatusCode code;
  std::string message;
};

// A morsel with one column already in it: failures must leave it so.
CxxMorsel sentinel_morsel() { return make_morsel("kept", dense<int32_t>(INT32, {9})); }

void expect_untouched(const CxxMorsel& m, const VectorOwner* owner) {
  ASSERT_EQ(m.columns.size(), 1u);
  EXPECT_EQ(m.names, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(m.columns[0].owner.get(), owner);
}

TEST(Reconstruction, BaseFileReadsBack) {
  const std::vector<uint8_t> file = base_file();
  const CxxMorsel source = base_morsel();
  CxxMorsel read = sentinel_morsel();
  const Status s = read_morsel(file.data(), file.size(), 0, {}, &read);
  ASSERT_TRUE(s.ok()) << s.message;
  ASSERT_EQ(read.columns.size(), source.columns.size());
  EXPECT_EQ(read.names, source.names);
  for (size_t c = 0; c < source.columns.size(); ++c) {
    const OwnedVector& a = read.columns[c];
    EXPECT_EQ(vector_problem(a.vector, a.owner.get()), "") << source.names[c];
    EXPECT_EQ(row_difference(source.columns[c].vector, source.columns[c].owner.get(), a.vector,
                             a.owner.get()),
              "")
        << source.names[c];
  }
  // The owners hold what the views use; selections of CONSTANT and
  // IDENTITY columns are the shared ones.
  const VectorOwner& i = *read.columns[0].owner;
  EXPECT_EQ(i.vector.validity, i.validity_buffer.get());
  EXPECT_EQ(i.selection_buffer, nullptr);
  const VectorOwner& d = *read.columns[1].owner;
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(d.vector.selection), d.selection_buffer.get());
  const VectorOwner& str = *read.columns[2].owner;
  const auto* header = reinterpret_cast<const StringData*>(str.data_buffer.get());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(header->slots), str.data_buffer.get() + 56);
  EXPECT_EQ(header->arena_capacity, header->arena_used);
  EXPECT_EQ(header->type, uint32_t{STRING_60});
  EXPECT_NE(read.columns[4].owner->child, nullptr);
  EXPECT_EQ(read.columns[7].vector.data, nullptr);  // ALL_NULL
  EXPECT_EQ(read.columns[8].owner->logical->dimension, 3u);
}

TEST(Reconstruction, EachBrokenFieldIsRefusedAndTheMorselKept) {
  const std::vector<uint8_t> good = base_file();
  const FileMap map = map_file(good);
  const Ref ref{good, map};
  const std::string kDataSection = "column 'i': section kind 1 ";
  // Columns: label, patch, code, message.
  const Case cases[] = {
      // Selection rules.
      {"unknown selection_kind",
       [](auto& f, const Ref& r) { put_u8(f, r.column("i") + kSelectionKind, 7); },
       StatusCode::Malformed, "column 'i': unknown selection_kind 7"},
      {"IDENTITY with another data_length",
       [](auto& f, const Ref& r) { put_u32(f, r.column("i") + kDataLength, 5); },
       StatusCode::Malformed,
       "column 'i': selection_kind is IDENTITY but data_length (5) != length (6)"},
      {"IDENTITY with value_order 2",
       [](auto& f, const Ref& r) { put_u8(f, r.column("i") + kValueOrder, 2); },
       StatusCode::Malformed, "column 'i': unknown value_order 2"},
      {"CONSTANT storing 2 values",
       [](auto& f, const Ref& r) { put_u32(f, r.column("c") + kDataLength, 2); },
       StatusCode::Malformed, "column 'c': selection_kind is CONSTANT but data_length is 2, not 1"},
      {"CONSTANT with SEL_IDENTITY",
       [](auto& f, const Ref& r) { put_u8(f, r.column("c") + kFlags, 1); },
       StatusCode::Malformed, "column 'c': SEL_IDENTITY is set but selection_kind is 0"},
      {"STORED with SEL_PERMUTATION over fewer values",
       [](auto& f, const Ref& r) { put_u8(f, r.column("ds") + kFlags, 2); }, StatusCode::Malformed,
       "column 'ds': SEL_PERMUTATION is set but data_length (3) != length (6)"},
      {"STORED ARRAY storing more values than rows",
       [](auto& f, const Ref& r) { put_u32(f, r.column("sa") + kDataLength, 7); },
       StatusCode::Malformed,
       "column 'sa': ARRAY with selection_kind 2 stores 7 values for 6 rows; values past the rows "
       "address no pair of offsets"},
      // Slices and kinds.
      {"kind 4 in a v2 data slice",
       [](auto& f, const Ref& r) { put_u16(f, r.section("i", 3) + kKind, 4); },
       StatusCode::Malformed,
       "column 'i' carries the v1 kStringSlots section in a v2 file; v2 stores slot lanes"},
      {"kind 12", [](auto& f, const Ref& r) { put_u16(f, r.section("i", 3) + kKind, 12); },
       StatusCode::UnsupportedSection,
       "column 'i' carries required section kind 12, which this build does not implement; the "
       "column cannot be reconstructed without it"},
      {"kind 0", [](auto& f, const Ref& r) { put_u16(f, r.section("i", 3) + kKind, 0); },
       StatusCode::UnsupportedSection,
       "column 'i' carries required section kind 0, which this build does not implement; the "
       "column cannot be reconstructed without it"},
      {"two data sections", [](auto& f, const Ref& r) { put_u16(f, r.section("i", 3) + kKind, 1); },
       StatusCode::Malformed, "column 'i' has two sections of kind 1"},
      // Section entry checks, on the data section of "i".
      {"section reserved",
       [](auto& f, const Ref& r) { put_u32(f, r.section("i", 1) + kReserved, 1); },
       StatusCode::Malformed, kDataSection + "has reserved bytes 1, not 0"},
      {"v1 encoding 3", [](auto& f, const Ref& r) { put_u8(f, r.section("i", 1) + kEncoding, 3); },
       StatusCode::Malformed, kDataSection + "uses v1 codec-as-encoding value 3 in a v2 file"},
      {"encoding 5", [](auto& f, const Ref& r) { put_u8(f, r.section("i", 1) + kEncoding, 5); },
       StatusCode::UnsupportedEncoding,
       kDataSection + "uses encoding 5, which this build does not implement"},
      {"PLAIN with other encoded bytes",
       [](auto& f, const Ref& r) { put_u64(f, r.section("i", 1) + kEncoded, 23); },
       StatusCode::Malformed,
       kDataSection + "is PLAIN but declares 23 encoded bytes and 24 plain bytes"},
      {"encoded past plain",
       [](auto& f, const Ref& r) {
         put_u8(f, r.section("i", 1) + kEncoding, 1);
         put_u64(f, r.section("i", 1) + kPlain, 20);
       },
       StatusCode::Malformed,
       kDataSection + "declares 24 encoded bytes, more than its 20 plain bytes"},
      {"stored bytes without a codec",
       [](auto& f, const Ref& r) { put_u64(f, r.section("i", 1) + kStored, 16); },
       StatusCode::Malformed,
       kDataSection + "has no codec but declares 16 stored bytes and 24 encoded bytes"},
      {"codec 3", [](auto& f, const Ref& r) { put_u8(f, r.section("i", 1) + kCodec, 3); },
       StatusCode::UnsupportedEncoding,
       kDataSection + "uses codec 3, which this build does not implement"},
      {"outside the data region",
       [](auto& f, const Ref& r) { put_u64(f, r.section("i", 1) + kOffset, 8); },
       StatusCode::Malformed, ""},
      // Validity.
      {"validity of the wrong size",
       [](auto& f, const Ref& r) { set_sizes(f, r.section("i", 3), 2); },
       StatusCode::Malformed, "column 'i': validity is 2 bytes but 6 rows require 1"},
      // Data.
      {"no data section", [](auto& f, const Ref& r) { put_u16(f, r.section("i", 1) + kKind, 300); },
       StatusCode::Malformed, "column 'i' has no data section"},
      {"data of the wrong size", [](auto& f, const Ref& r) { set_sizes(f, r.section("i", 1), 20); },
       StatusCode::Malformed,
       "column 'i': data section decodes to 20 bytes but the declared shape requires 24"},
      {"type without a width", [](auto& f, const Ref& r) { put_u32(f, r.column("i") + kType, 44); },
       StatusCode::UnsupportedType, "column 'i': no fixed item width for physical type 44"},
      {"type past the table", [](auto& f, const Ref& r) { put_u32(f, r.column("i") + kType, 200); },
       StatusCode::UnsupportedType, "column 'i': no fixed item width for physical type 200"},
      {"FIXED_102 of dimension 0",
       [](auto& f, const Ref& r) { put_u32(f, r.map.row_groups[0].column("f").descriptor + 8, 0); },
       StatusCode::UnsupportedType, "column 'f': no fixed item width for physical type 102"},
      {"FIXED_102 shape past 64 bits",
       [](auto& f, const Ref& r) {
         put_u32(f, r.map.row_groups[0].column("f").descriptor + 8, 0xFFFFFFFFu);
         put_u32(f, r.column("f") + kDataLength, 0x80000001u);
       },
       StatusCode::Malformed,
       "column 'f': 2147483649 values of 8589934590 bytes each overflow a 64-bit size"},
      {"bit-packed INT16 data",
       [](auto& f, const Ref& r) {
         put_u32(f, r.column("i") + kType, INT16);
         put_u8(f, r.section("i", 1) + kEncoding, 1);
       },
       StatusCode::Malformed,
       "column 'i': data section decodes to 24 bytes but the declared shape requires 12"},
      {"bit-packed INT32 data decoded whatever plain_bytes says",
       [](auto& f, const Ref& r) {
         put_u8(f, r.section("i", 1) + kEncoding, 1);
         put_u64(f, r.section("i", 1) + kPlain, 1000);
       },
       StatusCode::Malformed, "bit-packed section holds 1 values but the column declares 6"},
      // Selection.
      {"STORED without a selection section",
       [](auto& f, const Ref& r) {
         put_u8(f, r.column("i") + kSelectionKind, 2);
         put_u8(f, r.column("i") + kFlags, 0);
       },
       StatusCode::Malformed,
       "column 'i': selection_kind is STORED but there is no selection section"},
      {"IDENTITY with a selection section",
       [](auto& f, const Ref& r) { put_u8(f, r.column("d") + kSelectionKind, 1); },
       StatusCode::Malformed,
       "column 'd': selection_kind is 1, which stores no selection section, but one is present"},
      {"selection of the wrong size",
       [](auto& f, const Ref& r) { put_u64(f, r.section("d", 2) + kPlain, 28); },
       StatusCode::Malformed, "column 'd': selection decodes to 28 bytes but 6 rows require 24"},
      {"selection code out of range",
       [](auto& f, const Ref& r) {
         // Bit-packed at width 3; row 0's code is the low 3 bits of the body.
         const uint64_t body = r.bytes("d", 2) + 8;
         put_u8(f, body, static_cast<uint8_t>((f[body] & ~7) | 7));
       },
       StatusCode::Malformed, "column 'd': selection[0] == 7 is out of range for data_length 6"},
      // Strings.
      {"slot count past 32 bits",
       [](auto& f, const Ref& r) { put_u64(f, r.column("s") + kSlotCount, uint64_t{1} << 32); },
       StatusCode::Malformed,
       "column 's': 4294967296 slots exceed the 32-bit code space that addresses them"},
      {"missing slot lane",
       [](auto& f, const Ref& r) { put_u16(f, r.section("s", 8) + kKind, 300); },
       StatusCode::Malformed, "column 's' is string-typed but has no slot lane 2 section"},
      {"slot lane of the wrong size",
       [](auto& f, const Ref& r) { put_u64(f, r.column("s") + kSlotCount, 7); },
       StatusCode::Malformed,
       "column 's': slot lane 0 decodes to 24 bytes but 7 slots require 28"},
      {"data_length past the slots",
       [](auto& f, const Ref& r) { put_u32(f, r.column("ds") + kDataLength, 4); },
       StatusCode::Malformed,
       "column 'ds': data_length 4 exceeds slot count 3"},
      {"arena of another size",
       [](auto& f, const Ref& r) { put_u64(f, r.column("s") + kArenaUsed, 49); },
       StatusCode::Malformed, "column 's': arena section is 50 bytes but arena_used is 49"},
      {"elided with an arena", [](auto& f, const Ref& r) { put_u8(f, r.column("s") + kElided, 1); },
       StatusCode::Malformed,
       "column 's': payloads_elided is set but the file carries 50 arena bytes"},
      {"arena_used without an arena",
       [](auto& f, const Ref& r) { put_u16(f, r.section("s", 5) + kKind, 300); },
       StatusCode::Malformed,
       "column 's': arena_used is 50 but there is no arena section"},
      {"slot past the arena",
       [](auto& f, const Ref& r) {
         set_sizes(f, r.section("s", 5), 49);
         put_u64(f, r.column("s") + kArenaUsed, 49);
       },
       StatusCode::Malformed,
       "column 's': slot 3 spans arena bytes [25, 50) but only 49 are present"},
      // ARRAY offsets (PLAIN, 0 1 3 3 4 6 6).
      {"negative offset", [](auto& f, const Ref& r) { put_u32(f, r.bytes("arr", 1), 0xFFFFFFFFu); },
       StatusCode::Malformed, "column 'arr': array offset[0] is negative (-1)"},
      {"offsets going back", [](auto& f, const Ref& r) { put_u32(f, r.bytes("arr", 1) + 8, 0); },
       StatusCode::Malformed,
       "column 'arr': array offsets are not monotonic (offset[2] == 0 follows 1)"},
      {"offset past the elements",
       [](auto& f, const Ref& r) { put_u32(f, r.bytes("arr", 1) + 24, 7); },
       StatusCode::Malformed,
       "column 'arr': array offset[6] == 7 addresses past the 6 child elements"},
      {"element column broken",
       [](auto& f, const Ref& r) {
         put_u32(f, r.map.row_groups[0].column("arr").children[0].entry + kDataLength, 5);
       },
       StatusCode::Malformed,
       "column 'arr.element': selection_kind is IDENTITY but data_length (5) != length (6)"},
      // The row group's rows.
      {"column of another length",
       [](auto& f, const Ref& r) { put_u32(f, r.column("c") + kLength, 7); },
       StatusCode::Malformed, "column 'c' has 7 rows but the file declares 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> file = good;
    c.patch(file, ref);
    reseal(file);
    CxxMorsel morsel = sentinel_morsel();
    const VectorOwner* owner = morsel.columns[0].owner.get();
    const Status s = read_morsel(file.data(), file.size(), 0, {}, &morsel);
    EXPECT_EQ(s.code, c.code) << s.message;
    if (!c.message.empty()) {
      EXPECT_EQ(s.message, c.message);
    } else {
      EXPECT_NE(s.message.find("which is outside this row group's region"), std::string::npos)
          << s.message;
    }
    expect_untouched(morsel, owner);
  }
}

TEST(Reconstruction, ToleratedOddities) {
  const std::vector<uint8_t> good = base_file();
  const FileMap map = map_file(good);
  const Ref ref{good, map};
  // Columns: label, patch. Each still reads.
  struct Tolerated {
    const char* label;
    void (*patch)(std::vector<uint8_t>& f, const Ref& r);
  };
  const Tolerated cases[] = {
      {"index kind in a data slice is skipped",
       [](auto& f, const Ref& r) { put_u16(f, r.section("i", 3) + kKind, 300); }},
      {"STORED with SEL_PERMUTATION and data_length == length",
       [](auto& f, const Ref& r) { put_u8(f, r.column("d") + kFlags, 2); }},
      {"IDENTITY with a cleared flag byte",
       [](auto& f, const Ref& r) { put_u8(f, r.column("i") + kFlags, 0); }},
      {"the last offset short of the elements",
       [](auto& f, const Ref& r) {
         put_u32(f, r.bytes("arr", 1) + 20, 5);
         put_u32(f, r.bytes("arr", 1) + 24, 5);
       }},
  };
  for (const Tolerated& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> file = good;
    c.patch(file, ref);
    reseal(file);
    CxxMorsel morsel;
    const Status s = read_morsel(file.data(), file.size(), 0, {}, &morsel);
    ASSERT_TRUE(s.ok()) << s.message;
    for (const OwnedVector& v : morsel.columns) {
      EXPECT_EQ(vector_problem(v.vector, v.owner.get()), "");
    }
  }
  // The skipped validity section leaves every row valid; the flag byte is
  // the entry's, not the one the dense constructor sets.
  std::vector<uint8_t> file = good;
  put_u16(file, ref.section("i", 3) + kKind, 300);
  put_u8(file, ref.column("i") + kFlags, 0);
  reseal(file);
  CxxMorsel morsel;
  ASSERT_TRUE(read_morsel(file.data(), file.size(), 0, {}, &morsel).ok());
  EXPECT_EQ(morsel.columns[0].vector.validity, nullptr);
  EXPECT_EQ(morsel.columns[0].vector.flags, 0);
}

TEST(Reconstruction, ColumnChoice) {
  const std::vector<uint8_t> file = base_file();
  // Columns: requested names, message ("" = accepted).
  struct Choice {
    std::vector<std::string> names;
    std::string message;
  };
  const Choice cases[] = {
      {{"c", "i"}, ""},
      {{"zz"}, "requested column 'zz' is not in this file"},
      {{"i", "arr.element"}, "requested column 'arr.element' is not in this file"},
      {{"I"}, "requested column 'I' is not in this file"},
  };
  for (const Choice& c : cases) {
    ReadOptions options;
    options.columns = c.names;
    CxxMorsel morsel = sentinel_morsel();
    const VectorOwner* owner = morsel.columns[0].owner.get();
    const Status s = read_morsel(file.data(), file.size(), 0, options, &morsel);
    EXPECT_EQ(s.message, c.message);
    if (c.message.empty()) {
      EXPECT_EQ(morsel.names, c.names);
    } else {
      expect_untouched(morsel, owner);
    }
  }
}

// A rebuilt CONSTANT view of a column of no rows reads one value even where
// the entry stores none: its buffer holds one zeroed item.
TEST(DecidedFaults, ConstantViewOfNoRowsHoldsOneItem) {
  std::vector<uint8_t> file;
  ASSERT_TRUE(write_morsel(make_morsel(std::vector<std::string>{"v", "s"},
                                       columns(dense<std::array<uint8_t, 16>>(INTERVAL, {}),
                                               strings({}))),
                           {}, &file)
                  .ok());
  const FileMap map = map_file(file);
  for (const char* name : {"v", "s"}) {
    const uint64_t e = map.row_groups[0].column(name).entry;
    put_u8(file, e + kSelectionKind, 0);
    put_u8(file, e + kFlags, 0);
  }
  reseal(file);
  CxxMorsel morsel;
  const Status s = read_morsel(file.data(), file.size(), 0, {}, &morsel);
  ASSERT_TRUE(s.ok()) << s.message;
  for (const OwnedVector& v : morsel.columns) {
    EXPECT_EQ(v.vector.data_length, 1u);
    EXPECT_EQ(v.vector.length, 0u);
    EXPECT_EQ(vector_problem(v.vector, v.owner.get()), "");
  }
  const uint8_t* item = morsel.columns[0].vector.data;
  for (int b = 0; b < 16; ++b) EXPECT_EQ(item[b], 0) << b;
}

// Decoding writes a buffer's leading bytes only; the bytes up to its
// 8-byte rounding are zero: the bitmap of a BOOL of 13 rows and its validity
// (2 bytes of 8), INT16 values (26 of 32), both postures and every codec.
TEST(Buffers, BytesPastTheDecodedOnesAreZero) {
  std::vector<bool> bits(13), valid(13);
  std::vector<int16_t> shorts(13);
  for (int i = 0; i < 13; ++i) {
    bits[i] = i % 3 == 0;
    valid[i] = i % 4 != 1;
    shorts[i] = static_cast<int16_t>(-7 * i);
  }
  // Columns: the buffer's column, the bytes decoded, the rounded size.
  struct Case {
    size_t column;
    bool validity;
    size_t decoded;
    size_t size;
  };
  const Case cases[] = {{0, false, 2, 8}, {0, true, 2, 8}, {1, false, 26, 32}};
  for (bool accel : {false, true}) {
    for (SectionCodec codec : {SectionCodec::kNone, SectionCodec::kZstd, SectionCodec::kLz4}) {
      SCOPED_TRACE(std::string(accel ? "accel " : "spill ") + std::to_string(to_raw(codec)));
      WriteOptions options;
      options.read_acceleration = accel;
      options.codec = to_raw(codec);
      if (codec == SectionCodec::kZstd) options.zstd_level = 3;
      const CxxMorsel input =
          make_morsel(std::vector<std::string>{"b", "h"},
                      columns(bools(bits, valid), dense<int16_t>(INT16, shorts)));
      std::vector<uint8_t> file;
      ASSERT_TRUE(write_morsel(input, options, &file).ok());
      CxxMorsel morsel;
      ASSERT_TRUE(read_morsel(file.data(), file.size(), 0, {}, &morsel).ok());
      for (const Case& c : cases) {
        const AmbrelVector& v = morsel.columns[c.column].vector;
        const uint8_t* buffer = c.validity ? v.validity : v.data;
        ASSERT_NE(buffer, nullptr);
        for (size_t i = c.decoded; i < c.size; ++i) EXPECT_EQ(buffer[i], 0) << c.column << " " << i;
      }
    }
  }
}

TEST(DecidedFaults, RowCountsThatDoNotFitAreRefused) {
  std::vector<uint8_t> good;
  ASSERT_TRUE(write_morsel(empty_morsel(5), {}, &good).ok());
  const FileMap map = map_file(good);
  // Columns: rows, message ("" = accepted).
  struct RowsCase {
    uint64_t rows;
    std::string message;
  };
  const RowsCase cases[] = {
      {0xFFFFFFFFu, ""},
      {uint64_t{1} << 32,
       "row group 0 has no columns and 4294967296 rows, more than a morsel without columns can "
       "count (4294967295)"},
  };
  for (const RowsCase& c : cases) {
    std::vector<uint8_t> file = good;
    put_u64(file, map.footer + 8, c.rows);
    put_u64(file, map.row_groups[0].directory_entry, c.rows);
    put_u64(file, map.row_groups[0].footer, c.rows);
    reseal(file);
    CxxMorsel morsel = sentinel_morsel();
    const Status s = read_morsel(file.data(), file.size(), 0, {}, &morsel);
    EXPECT_EQ(s.message, c.message);
    if (c.message.empty()) {
      EXPECT_TRUE(morsel.columns.empty());
      EXPECT_EQ(morsel.row_count, 0xFFFFFFFFu);
    } else {
      EXPECT_EQ(s.code, StatusCode::Malformed);
      EXPECT_EQ(morsel.columns.size(), 1u);
    }
  }
}

// What read_morsel reports for row group 0 of `file` when run in a child
// process whose address space may grow by at most 256 MiB beyond what it
// has mapped, so that a read which asks for gigabytes fails or dies there
// (a sanitizer's allocator aborts) instead of succeeding. "code message" on
// success of the child; otherwise how it ended.
std::string read_in_small_address_space(const std::vector<uint8_t>& file) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    uint64_t mapped_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) mapped_kib = std::stoull(line.substr(7));
    }
    rlimit space{};
    ::getrlimit(RLIMIT_AS, &space);
    const rlim_t limit = (mapped_kib << 10) + (rlim_t{256} << 20);
    if (limit < space.rlim_max) space.rlim_cur = limit;
    std::string report = "rlimit failed";
    if (mapped_kib != 0 && ::setrlimit(RLIMIT_AS, &space) == 0) {
      try {
        CxxMorsel morsel;
        const Status s = read_morsel(file.data(), file.size(), 0, {}, &morsel);
        report = std::to_string(static_cast<int>(s.code)) + " " + s.message;
      } catch (const std::exception& e) {
        report = std::string("threw ") + e.what();
      }
    }
    const ssize_t written = ::write(fds[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string report;
  char chunk[256];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    return "the reading process died: " + report;
  }
  return report;
}

// Files of a few hundred bytes whose columns declare more rows than their
// row group (5), or streams that decode to gigabytes: each is refused, or
// read, without a large allocation, the shared selections included.
TEST(DecidedFaults, TinyFilesTakeNoLargeMemory) {
  NamedColumns cols;
  cols.add("c", constant<int32_t>(INT32, 7, 5));
  cols.add("n", all_null(5));
  cols.add("d", dict<int32_t>(INT32, {3, 4}, {1, 0, 1, 0, 1}));
  cols.add("v", dense<int32_t>(INT32, {0, 1, 1, 2, 3}));
  std::vector<uint8_t> good;
  WriteOptions ordered;
  ordered.read_acceleration = true;  // "v" is value-ordered, its data delta bit-packed
  ASSERT_TRUE(write_morsel(cols.morsel(), ordered, &good).ok());
  const FileMap map = map_file(good);
  const Ref ref{good, map};
  ASSERT_EQ(get_u32(good, ref.section("d", 2) + kEncoding) & 0xFF, 1u);  // bit-packed codes
  ASSERT_EQ(get_u32(good, ref.section("v", 1) + kEncoding) & 0xFF, 2u);  // delta data
  // A column's rows and, when `values`, its stored values too.
  auto set_rows = [](std::vector<uint8_t>& f, uint64_t entry, uint32_t rows, bool values) {
    put_u32(f, entry + kLength, rows);
    if (values) put_u32(f, entry + kDataLength, rows);
  };
  // A bit-packed (width at byte 4) or delta (width at byte 5) stream
  // declaring `count` values at width 0, and its section's plain size.
  auto width_zero = [](std::vector<uint8_t>& f, const Ref& r, const char* name, uint16_t kind,
                       uint32_t count, int width_at, uint64_t plain) {
    const uint64_t stream = r.bytes(name, kind);
    put_u32(f, stream, count);
    put_u8(f, stream + width_at, 0);
    put_u64(f, r.section(name, kind) + kPlain, plain);
  };
  const std::string refused = std::to_string(static_cast<int>(StatusCode::Malformed)) + " ";
  // Columns: label, patch, what the read reports ("code message").
  struct Hostile {
    const char* label;
    std::function<void(std::vector<uint8_t>&, const Ref&)> patch;
    std::string report;
  };
  const Hostile cases[] = {
      {"CONSTANT of 2^31 rows",
       [&](auto& f, const Ref& r) { set_rows(f, r.column("c"), 0x80000000u, false); },
       refused + "column 'c' has 2147483648 rows but the file declares 5"},
      {"CONSTANT of 2^32 - 1 rows",
       [&](auto& f, const Ref& r) { set_rows(f, r.column("c"), 0xFFFFFFFFu, false); },
       refused + "column 'c' has 4294967295 rows but the file declares 5"},
      {"ALL_NULL of 2^31 rows",
       [&](auto& f, const Ref& r) { set_rows(f, r.column("n"), 0x80000000u, true); },
       refused + "column 'n' has 2147483648 rows but the file declares 5"},
      {"ALL_NULL of 2^32 - 1 rows",
       [&](auto& f, const Ref& r) { set_rows(f, r.column("n"), 0xFFFFFFFFu, true); },
       refused + "column 'n' has 4294967295 rows but the file declares 5"},
      {"width-0 bit-packed codes of 2^32 - 1 rows",
       [&](auto& f, const Ref& r) {
         set_rows(f, r.column("d"), 0xFFFFFFFFu, false);
         width_zero(f, r, "d", 2, 0xFFFFFFFFu, 4, uint64_t{4} * 0xFFFFFFFFu);
       },
       refused + "column 'd' has 4294967295 rows but the file declares 5"},
      {"width-0 delta data of 2^32 - 1 values",
       [&](auto& f, const Ref& r) {
         set_rows(f, r.column("v"), 0xFFFFFFFFu, true);
         width_zero(f, r, "v", 1, 0xFFFFFFFFu, 5, uint64_t{4} * 0xFFFFFFFFu);
       },
       refused + "column 'v' has 4294967295 rows but the file declares 5"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> file = good;
    c.patch(file, ref);
    reseal(file);
    EXPECT_LT(file.size(), 2048u);
    EXPECT_EQ(read_in_small_address_space(file), c.report);
  }

  // A CONSTANT FIXED_102 column of no rows that stores no value, its
  // descriptor of the largest dimension: read without its item, as the
  // dense view of no rows.
  std::vector<uint8_t> fixed;
  ASSERT_TRUE(write_morsel(make_morsel("f", dense<std::array<uint8_t, 6>>(FIXED_102, {}, {},
                                                                         logical(9, 3))),
                           {}, &fixed)
                  .ok());
  const ColumnAt f = map_file(fixed).row_groups[0].column("f");
  put_u8(fixed, f.entry + kSelectionKind, to_raw(SelectionKind::CONSTANT));
  put_u8(fixed, f.entry + kFlags, 0);
  put_u32(fixed, f.descriptor + 8, 0xFFFFFFFFu);
  reseal(fixed);
  EXPECT_LT(fixed.size(), 1024u);
  EXPECT_EQ(read_in_small_address_space(fixed), "0 ");
  CxxMorsel morsel;
  ASSERT_TRUE(read_morsel(fixed.data(), fixed.size(), 0, {}, &morsel).ok());
  EXPECT_EQ(morsel.columns[0].vector.data_length, 0u);
  EXPECT_EQ(morsel.columns[0].vector.flags, 0);
}

TEST(DecidedFaults, AllocBufferNeverHandsOutLessThanAsked) {
  TracedPtr<uint8_t> buffer;
  Status s = alloc_buffer(SIZE_MAX - 6, 0, &buffer);
  EXPECT_EQ(s.code, StatusCode::OutOfMemory);
  EXPECT_EQ(s.message, "failed to allocate 18446744073709551609 bytes");
  EXPECT_EQ(buffer, nullptr);
  // Rounded up to 8 and at least 8 bytes; zero from zero_from on, the
  // rounding included.
  for (size_t n : {size_t{0}, size_t{1}, size_t{8}, size_t{13}}) {
    for (size_t zero_from : {size_t{0}, n}) {
      ASSERT_TRUE(alloc_buffer(n, zero_from, &buffer).ok());
      const size_t size = n == 0 ? 8 : (n + 7) / 8 * 8;
      for (size_t i = zero_from; i < size; ++i) EXPECT_EQ(buffer.get()[i], 0);
    }
  }
}

TEST(DecidedFaults, ScratchBufferNeverHandsOutLessThanAsked) {
  ScratchBuffer scratch;
  uint8_t* bytes = nullptr;
  // Rounded to whole huge pages, this would wrap.
  const Status s = scratch.reserve(SIZE_MAX - (size_t{2} << 20) + 1, &bytes);
  EXPECT_EQ(s.code, StatusCode::OutOfMemory);
  EXPECT_EQ(s.message, "failed to allocate 18446744073707454464 bytes");
  // Below a huge page, exactly one, and past one: every byte asked for can
  // be written (the sanitizer run sees a short block).
  for (uint64_t n : {uint64_t{0}, uint64_t{13}, uint64_t{2} << 20, (uint64_t{2} << 20) + 1}) {
    ASSERT_TRUE(scratch.reserve(n, &bytes).ok());
    std::memset(bytes, 0xA5, n);
  }
}

// make_string_block over slots and arena bytes held in memory; `arena`
// null is a column without an arena section.
Status string_block_of(const ColumnDirectoryEntry& e, const std::vector<StringSlot>& slots,
                       const std::vector<uint8_t>* arena, TracedPtr<uint8_t>* block) {
  ByteSection bytes;
  if (arena != nullptr) {
    LocatedSection located;
    located.found = true;
    located.kind = to_raw(SectionKind::kArena);
    located.data = arena->data();
    located.stored_bytes = located.encoded_bytes = located.plain_bytes = arena->size();
    EXPECT_TRUE(open_byte_section(located, "w", &bytes).ok());
  }
  return make_string_block(
      e, "w", arena != nullptr ? &bytes : nullptr,
      [&slots](uint64_t first, uint32_t n, uint64_t present, uint8_t* dst) {
        std::memcpy(dst, slots.data() + first, size_t{n} * sizeof(StringSlot));
        return slot_rule_faults(dst, n, present);
      },
      nullptr, block);
}

TEST(StringBlocks, ArenaElisionAndSpanRules) {
  // Slots: a short one, a long one at [0, 20), a long one at the trap.
  auto slot = [](uint32_t length, uint32_t offset) {
    StringSlot s{};
    s.length = length;
    s.offset = length > kSlotInlineBytes ? offset : 0;
    return s;
  };
  const std::vector<StringSlot> spanning = {slot(3, 0), slot(20, 0), slot(15, 20)};
  const std::vector<StringSlot> trapped = {slot(3, 0), slot(20, kElidedTrap)};
  const std::vector<StringSlot> untrapped = {slot(3, 0), slot(20, 4)};
  const std::vector<uint8_t> arena(35, 'p');
  const std::vector<uint8_t> short_arena(34, 'p');
  const std::vector<uint8_t> no_bytes;
  // Columns: label, slots, arena (null = no section), arena_used, elided,
  // message ("" = accepted).
  struct Case {
    const char* label;
    const std::vector<StringSlot>* slots;
    const std::vector<uint8_t>* arena;
    uint64_t arena_used;
    uint8_t elided;
    std::string message;
  };
  const Case cases[] = {
      {"spans inside", &spanning, &arena, 35, 0, ""},
      {"span past the arena", &spanning, &short_arena, 34, 0,
       "column 'w': slot 2 spans arena bytes [20, 35) but only 34 are present"},
      {"no arena section, no elision", &spanning, nullptr, 0, 0,
       "column 'w': slot 1 spans arena bytes [0, 20) but only 0 are present"},
      {"elided with trap offsets", &trapped, nullptr, 0, 1, ""},
      {"elided without the trap", &untrapped, nullptr, 0, 1,
       "column 'w': payloads_elided is set but slot 1 carries arena offset 4 instead of the "
       "elided trap value"},
      {"elided with an empty arena section", &trapped, &no_bytes, 0, 1,
       "column 'w': payloads_elided is set but the file carries 0 arena bytes"},
      {"trap offsets without elision", &trapped, &no_bytes, 0, 0,
       "column 'w': slot 1 spans arena bytes [4294967295, 4294967315) but only 0 are present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ColumnDirectoryEntry e{};
    e.type = STRING_60;
    e.slot_count = c.slots->size();
    e.arena_used = c.arena_used;
    e.payloads_elided = c.elided;
    TracedPtr<uint8_t> block;
    const Status s = string_block_of(e, *c.slots, c.arena, &block);
    EXPECT_EQ(s.message, c.message);
    if (!c.message.empty()) {
      EXPECT_EQ(s.code, StatusCode::Malformed);
      EXPECT_EQ(block, nullptr);
      continue;
    }
    const auto* h = reinterpret_cast<const StringData*>(block.get());
    EXPECT_EQ(h->slot_count, c.slots->size());
    EXPECT_EQ(h->arena == nullptr, c.arena_used == 0);
    EXPECT_EQ(h->payloads_elided, c.elided);
  }
  // No slots: a 72-byte block whose slots sit behind the header.
  ColumnDirectoryEntry e{};
  e.type = STRING_65;
  TracedPtr<uint8_t> block;
  const std::vector<StringSlot> no_slots;
  ASSERT_TRUE(string_block_of(e, no_slots, &no_bytes, &block).ok());
  const auto* h = reinterpret_cast<const StringData*>(block.get());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(h->slots), block.get() + 56);
  EXPECT_EQ(h->arena, nullptr);
  EXPECT_EQ(h->slots[0].length, 0u);  // the zeroed slot the 72 bytes hold
}

// Slots from four lanes four at a time against the rule slot by slot: n
// inside one vector width, at it and across it, every word distinct.
TEST(StringBlocks, VectorInterleaveAgreesWithTheRule) {
  for (uint32_t n : {1u, 3u, 4u, 5u, 8u, 11u, 16u}) {
    SCOPED_TRACE(n);
    // One byte more than the words, so that the lanes start unaligned.
    std::vector<uint8_t> words(kSlotLanes * 4 * n + 1);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint8_t>(i * 7 + 1);
    const uint8_t* lanes[kSlotLanes];
    for (int k = 0; k < kSlotLanes; ++k) lanes[k] = words.data() + 1 + size_t{4} * n * k;
    std::vector<uint8_t> by_rule(16 * n + 1, 0xEE);
    std::vector<uint8_t> vector(16 * n + 1, 0xEE);
    v2::interleave_lanes_by_rule(lanes, n, by_rule.data());
    v2::interleave_lanes(lanes, n, vector.data());
    EXPECT_EQ(vector, by_rule);
    EXPECT_EQ(by_rule.back(), 0xEE);  // nothing written past slot n - 1
    for (uint32_t j = 0; j < n; ++j) {
      for (int k = 0; k < kSlotLanes; ++k) {
        EXPECT_EQ(load_u32(by_rule.data() + 16 * j + 4 * k), load_u32(lanes[k] + 4 * j))
            << "slot " << j << ", lane " << k;
      }
    }
  }
}

// The slot rules four slots at a time against the rule slot by slot, on
// the same words: n slots, short but for the case's slot at one position,
// for n inside one vector width, at it and across it.
TEST(StringBlocks, VectorSlotRulesAgreeWithTheRule) {
  constexpr unsigned kBoth = kSlotSpansPast | kSlotLacksTrap;
  constexpr uint64_t kPast32Bits = uint64_t{1} << 33;
  // Columns: label, length, offset, arena bytes present, rules broken.
  struct Case {
    const char* label;
    uint32_t length;
    uint32_t offset;
    uint64_t present;
    unsigned faults;
  };
  const Case cases[] = {
      {"short, any offset", 12, 0xFFFFFFF0u, 0, 0},
      {"long, inside", 13, 7, 20, kSlotLacksTrap},
      {"long, ends where the arena does", 20, 15, 35, kSlotLacksTrap},
      {"long, one byte past", 20, 16, 35, kBoth},
      {"long, end past 32 bits", 20, 0xFFFFFFF0u, 35, kBoth},
      {"longest, end past 32 bits", UINT32_MAX, 1, UINT32_MAX, kBoth},
      {"longest, from 0", UINT32_MAX, 0, UINT32_MAX, kSlotLacksTrap},
      {"long, the trap", 20, kElidedTrap, 0, kSlotSpansPast},
      {"long, the trap, arena past 32 bits", 20, kElidedTrap, kPast32Bits, 0},
      {"long, arena past 32 bits", 20, 0xFFFFFFF0u, kPast32Bits, kSlotLacksTrap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (uint32_t n : {1u, 3u, 4u, 5u, 8u, 11u, 16u}) {
      for (uint32_t at = 0; at < n; ++at) {
        std::vector<uint8_t> lengths(4 * n);
        std::vector<uint8_t> offsets(4 * n);
        for (uint32_t j = 0; j < n; ++j) {
          store_u32(lengths.data() + 4 * j, j == at ? c.length : 3);
          store_u32(offsets.data() + 4 * j, j == at ? c.offset : 0);
        }
        EXPECT_EQ(slot_word_faults_by_rule(lengths.data(), offsets.data(), n, c.present),
                  c.faults)
            << n << " slots, at " << at;
        EXPECT_EQ(slot_word_faults(lengths.data(), offsets.data(), n, c.present), c.faults)
            << n << " slots, at " << at;
      }
    }
  }
}

// The slot rules over a column longer than one chunk of slots, with the
// faulty slots where four are looked at together, in a chunk's last slots
// and in the next chunk: the first fault is the one reported.
TEST(StringBlocks, SlotRulesReportTheFirstFaultOfALongColumn) {
  constexpr uint32_t kSlots = 1030;  // one chunk of 1024, then 6
  auto slot = [](uint32_t length, uint32_t offset) {
    StringSlot s{};
    s.length = length;
    s.offset = offset;
    return s;
  };
  struct Fault {
    uint32_t at;
    StringSlot slot;
  };
  // Columns: label, elided, whether unlisted slots are all short, faults,
  // message ("" = accepted). Otherwise unlisted slots alternate a short one
  // and a long one at [0, 20) (at the trap offset when elided); the arena
  // holds 35 bytes unless elided.
  struct Case {
    const char* label;
    bool elided;
    bool all_short;
    std::vector<Fault> faults;
    std::string message;
  };
  const Case cases[] = {
      {"every span inside", false, false, {}, ""},
      {"a span past the arena", false, false, {{517, slot(20, 16)}},
       "column 'w': slot 517 spans arena bytes [16, 36) but only 35 are present"},
      {"the only long slot past the arena", false, true, {{517, slot(20, 16)}},
       "column 'w': slot 517 spans arena bytes [16, 36) but only 35 are present"},
      {"an end past 32 bits", false, false, {{1026, slot(20, 0xFFFFFFF0u)}},
       "column 'w': slot 1026 spans arena bytes [4294967280, 4294967300) but only 35 are "
       "present"},
      {"the last slot", false, false, {{1029, slot(36, 0)}},
       "column 'w': slot 1029 spans arena bytes [0, 36) but only 35 are present"},
      {"two faults", false, false, {{5, slot(13, 30)}, {1027, slot(40, 0)}},
       "column 'w': slot 5 spans arena bytes [30, 43) but only 35 are present"},
      {"elided, every payload trapped", true, false, {}, ""},
      {"elided without the trap", true, false, {{700, slot(20, 4)}},
       "column 'w': payloads_elided is set but slot 700 carries arena offset 4 instead of the "
       "elided trap value"},
      {"elided, the only long slot without the trap", true, true, {{700, slot(20, 4)}},
       "column 'w': payloads_elided is set but slot 700 carries arena offset 4 instead of the "
       "elided trap value"},
      {"elided, short slots carry anything", true, false, {{3, slot(12, 4)}, {1028, slot(0, 9)}},
       ""},
  };
  const std::vector<uint8_t> arena(35, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<StringSlot> slots(kSlots);
    for (uint32_t j = 0; j < kSlots; ++j) {
      slots[j] = j % 2 == 0 || c.all_short ? slot(3, 0) : slot(20, c.elided ? kElidedTrap : 0);
    }
    for (const Fault& f : c.faults) slots[f.at] = f.slot;
    ColumnDirectoryEntry e{};
    e.type = STRING_60;
    e.slot_count = kSlots;
    e.arena_used = c.elided ? 0 : arena.size();
    e.payloads_elided = c.elided ? 1 : 0;
    TracedPtr<uint8_t> block;
    const Status s = string_block_of(e, slots, c.elided ? nullptr : &arena, &block);
    EXPECT_EQ(s.message, c.message);
    if (!c.message.empty()) {
      EXPECT_EQ(s.code, StatusCode::Malformed);
      continue;
    }
    ASSERT_NE(block, nullptr);
    const auto* h = reinterpret_cast<const StringData*>(block.get());
    ASSERT_EQ(h->slot_count, kSlots);
    EXPECT_EQ(std::memcmp(h->slots, slots.data(), sizeof(StringSlot) * kSlots), 0);
    if (!c.elided) {
      EXPECT_EQ(std::memcmp(h->arena, arena.data(), arena.size()), 0);
    }
  }
}

}  // namespace
