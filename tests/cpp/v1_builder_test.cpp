// The layout-version-1 file builder of the test support library, checked
// against the version-1 layout by decoding its output by hand: the known
// answer byte for byte, then offsets, sizes, counts and checksums of richer
// files, the section encodings, and the tweaks that produce broken files.
#include "support/v1_file_builder.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <xxhash.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tevra/core/bitpack.h"
#include "tevra/core/delta.h"
#include "support/byte_image.h"
#include "support/morsel_builder.h"

namespace {

using namespace tevra_test;
namespace v1 = tevra_test::v1;

// Little-endian reads of a finished image; at() throws past the end.
struct Reader {
  const std::vector<uint8_t>& b;
  // Assembles n bytes, least significant first. Only this path goes through at(), so u16, u32 and
  // u64 throw std::out_of_range past the end. text, bytes and xxh3 expect their range to lie
  // inside the image.
  uint64_t le(uint64_t at, int n) const {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(b.at(at + i)) << (8 * i);
    return v;
  }
  uint16_t u16(uint64_t at) const { return uint16_t(le(at, 2)); }
  uint32_t u32(uint64_t at) const { return uint32_t(le(at, 4)); }
  uint64_t u64(uint64_t at) const { return le(at, 8); }
  std::string text(uint64_t at, uint64_t n) const {
    return std::string(b.begin() + long(at), b.begin() + long(at + n));
  }
  std::vector<uint8_t> bytes(uint64_t at, uint64_t n) const {
    return std::vector<uint8_t>(b.begin() + long(at), b.begin() + long(at + n));
  }
  // XXH3-64 with the default seed. expect_checksums_hold compares every checksum of the file
  // against this.
  uint64_t xxh3(uint64_t at, uint64_t n) const { return XXH3_64bits(b.data() + at, n); }
};

// Where the records of a version-1 file lie, found from the tail by the
// layout's own rules.
struct Walked {
  // One 36-byte section directory entry: kind as u16 at +0 and encoding at +2, then offset,
  // stored, plain and checksum as u64 at +4, +12, +20 and +28.
  struct Section {
    uint64_t entry_at, offset, stored, plain, checksum;
    uint16_t kind, encoding;
  };
  struct Column {
    uint64_t at;  // of its 80-byte entry
    std::string name;
  };
  struct RowGroup {
    // The first six fields come from the 56-byte directory entry at entry_at. byte_offset,
    // byte_bytes and footer_at are u64 at +16, +24 and +32, footer_checksum is the u64 at +40, and
    // footer_bytes is the u32 at +48.
    uint64_t entry_at, byte_offset, byte_bytes, footer_at, footer_bytes, footer_checksum;
    std::vector<Column> columns;  // pre-order
    std::vector<Section> sections;
    uint64_t statistics_at;  // first statistics block
  };
  // Taken from the 24-byte file tail: the u32 at its start is the footer size and the u64 after it
  // the footer checksum. The footer ends where the tail begins.
  uint64_t footer_at = 0, footer_bytes = 0, footer_checksum = 0;
  std::vector<RowGroup> row_groups;
};

// Appends the column entry at *at, then its children depth first, so the output is in pre-order.
// An entry is 80 fixed bytes, then the name (its length is the u32 at +4), then a 12-byte
// descriptor only when the byte at +13 is nonzero. The u32 at +24 counts the children. Example: a
// one-letter name moves 81 bytes without a descriptor and 93 with one.
void walk_columns(const Reader& r, uint64_t* at, std::vector<Walked::Column>* out) {
  const uint64_t entry = *at;
  const uint32_t name_bytes = r.u32(entry + 4);
  out->push_back({entry, r.text(entry + 80, name_bytes)});
  *at = entry + 80 + name_bytes + (r.b.at(entry + 13) != 0 ? 12 : 0);
  const uint32_t children = r.u32(entry + 24);
  for (uint32_t i = 0; i < children; ++i) walk_columns(r, at, out);
}

// Finds everything from the end of the image. It reads the tail, the footer before it, and the
// row-group directory after the footer's 56-byte header and tag. For each row group it reads its
// footer header, the column entries and the 36-byte section entries. Nothing past those is parsed.
Walked walk(const std::vector<uint8_t>& file) {
  const Reader r{file};
  Walked w;
  const uint64_t tail = file.size() - 24;
  w.footer_bytes = r.u32(tail);
  w.footer_checksum = r.u64(tail + 4);
  w.footer_at = tail - w.footer_bytes;
  const uint32_t row_groups = r.u32(w.footer_at + 16);
  // The u32 at +48 is the tag length; with the tag "tag" the directory starts at footer_at + 59.
  const uint64_t directory = w.footer_at + 56 + r.u32(w.footer_at + 48);
  for (uint32_t g = 0; g < row_groups; ++g) {
    // One 56-byte directory entry per row group, in row-group order.
    const uint64_t e = directory + 56 * g;
    Walked::RowGroup rg{e, r.u64(e + 16), r.u64(e + 24), r.u64(e + 32), r.u32(e + 48),
                        r.u64(e + 40), {}, {}, 0};
    const uint64_t h = rg.footer_at;
    // Column entries start after the row-group footer's 48-byte header and its tag, whose length
    // is the u32 at +40. The u32s at +8 and +12 count the top-level columns and the section
    // entries.
    uint64_t at = h + 48 + r.u32(h + 40);
    for (uint32_t c = 0; c < r.u32(h + 8); ++c) walk_columns(r, &at, &rg.columns);
    for (uint32_t s = 0; s < r.u32(h + 12); ++s, at += 36) {
      rg.sections.push_back(
          {at, r.u64(at + 4), r.u64(at + 12), r.u64(at + 20), r.u64(at + 28), r.u16(at), r.u16(at + 2)});
    }
    // Only a position: the statistics blocks, if any, would start right after the last section
    // entry.
    rg.statistics_at = at;
    w.row_groups.push_back(rg);
  }
  return w;
}

// Every checksum of the file matches the range its record declares.
void expect_checksums_hold(const std::vector<uint8_t>& file) {
  // Hashes stored bytes rather than plain ones, so compressed sections are checked as written.
  // Every declared range must lie inside the image.
  const Reader r{file};
  const Walked w = walk(file);
  EXPECT_EQ(w.footer_checksum, r.xxh3(w.footer_at, w.footer_bytes));
  for (const Walked::RowGroup& rg : w.row_groups) {
    EXPECT_EQ(rg.footer_checksum, r.xxh3(rg.footer_at, rg.footer_bytes));
    for (const Walked::Section& s : rg.sections) {
      EXPECT_EQ(s.checksum, r.xxh3(s.offset, s.stored)) << "kind " << s.kind;
    }
  }
}

TEST(V1Builder, KnownAnswerIs414BytesByHand) {
  // One negative value, zero, and a value needing more than 32 bits, stored PLAIN as 3 × 8 = 24
  // bytes.
  const std::vector<int64_t> values = {-7, 0, 1234567890123};
  Image f;
  // The head is 16 bytes, so 48 zero bytes bring the first section to 64; the data then runs to
  // 88.
  f.file_head(1);
  f.zeros(48);  // padding to the first section at 64
  for (int64_t v : values) f.u64(uint64_t(v));
  const uint64_t data_checksum = f.xxh3(64, 24);

  const size_t rg_at = f.b.size();
  // The row-group footer starts right after the data, with no padding.
  ASSERT_EQ(rg_at, 88u);
  f.row_group_footer_header(3, 1, 1);  // rows, columns, sections
  // INT64, SEL_IDENTITY | SEL_PERMUTATION, IDENTITY; no index sections.
  f.column_entry({.type = 4, .vector_flags = 3, .selection_kind = 1, .length = 3,
                  .data_length = 3, .section_count = 1, .first_index_section = 1, .name = "x"});
  f.plain_section_entry(1, 1, 64, 24, data_checksum);  // kData, 36 bytes
  const size_t rg_bytes = f.b.size() - rg_at;
  // 165 = 48-byte header + 81-byte column entry (80 plus the name "x") + one 36-byte section
  // entry. No statistics block follows.
  ASSERT_EQ(rg_bytes, 165u);
  const uint64_t rg_checksum = f.xxh3(rg_at, rg_bytes);

  const size_t footer_at = f.b.size();
  // 88 + 165.
  ASSERT_EQ(footer_at, 253u);
  f.file_footer_header(1, 3, 1, 1);  // rows, row groups, columns
  // rows, first_row, byte_offset, byte_bytes, footer_offset and footer_bytes
  f.row_group_entry(3, 0, 16, 72, 88, rg_checksum, 165);
  f.schema_entry(0, 4, "x");
  f.u32(0);  // statistics table, right after the schema: one absent item
  // 137 = 56-byte header (no tag) + one 56-byte directory entry + a 21-byte schema entry (20 plus
  // "x") + the 4-byte table.
  ASSERT_EQ(f.b.size() - footer_at, 137u);
  f.file_tail(1, footer_at);
  // 253 + 137 + the 24-byte tail.
  ASSERT_EQ(f.b.size(), 414u);

  EXPECT_EQ(v1::known_answer_file(), f.b);
}

// Two row groups over every kind of section; the file is decoded by hand.
TEST(V1Builder, TwoRowGroupsDecodeByHand) {
  // Two one-byte strings and two payloads long enough to go to the arena, 21 and 20 bytes.
  const std::vector<std::string> s0 = {"a", "a much longer payload", "b", "another long string!"};
  // Builds four columns: strings s, k as dictionary codes over {10, 20}, constant c, and an INT16
  // array a whose offsets index into elements.
  auto morsel = [](const std::vector<std::string>& s, const Valid& valid,
                   std::vector<uint32_t> codes, int64_t constant_value,
                   const std::vector<int32_t>& offsets, const std::vector<int16_t>& elements) {
    const auto rows = uint32_t(s.size());
    return make_morsel({"s", "k", "c", "a"},
                       columns(strings(s, {}, valid), dict<int32_t>(INT32, {10, 20}, codes),
                               constant<int64_t>(INT64, constant_value, rows),
                               array(offsets, dense<int16_t>(INT16, elements))));
  };
  std::vector<CxxMorsel> morsels;
  // Row 1 of s is null. The offsets 0 2 2 3 5 give the array rows 2, 0, 1 and 2 elements.
  morsels.push_back(morsel(s0, {true, false, true, true}, {1, 0, 1, 1}, 5, {0, 2, 2, 3, 5},
                           {1, 2, 3, 4, 5}));
  // Three one-byte strings, all valid, so row group 1's s needs neither an arena nor validity.
  morsels.push_back(morsel({"x", "y", "z"}, {}, {0, 1, 0}, 6, {0, 1, 1, 1}, {9}));

  v1::Options o;
  o.file_uuid[0] = 0xAB;
  o.created_at_unix_us = 42;
  o.writer_tag = "tag";
  // field_ids go to the top-level columns in order. statistics adds a 56-byte block per schema
  // node. The per-column encodings put s's slots under zstd and its arena under lz4, and bit-pack
  // k's selection codes.
  o.field_ids = {7, 8, 9, 10};
  o.statistics = true;
  o.bloom_columns = {"s"};
  o.column_encodings = {{"s", {v1::kPlain, v1::kPlain, v1::kPlain, v1::kZstdPlain, v1::kLz4Plain,
                               v1::kPlain}},
                        {"k", {v1::kPlain, v1::kBitPacked}}};
  const std::vector<uint8_t> file = v1::serialize(v1::build_file(morsels, o));
  const Reader r{file};
  expect_checksums_hold(file);

  // Head and tail.
  EXPECT_EQ(r.text(0, 4), "TEVR");
  // The layout version appears twice: after the head magic and 12 bytes before the end.
  EXPECT_EQ(r.u16(4), 1);
  EXPECT_EQ(r.u16(file.size() - 12), 1);
  EXPECT_EQ(r.text(file.size() - 4, 4), "TEVR");

  // File footer: header, tag, directory, schema, then at once the statistics
  // table, which ends the footer (no cluster spec).
  const Walked w = walk(file);
  const uint64_t f = w.footer_at;
  EXPECT_EQ(r.text(f, 4), "TVNI");
  EXPECT_EQ(r.u16(f + 4), 1);  // layout_version
  EXPECT_EQ(r.u64(f + 8), 7u);  // row_count
  // Row-group count; walk() reads the same field.
  EXPECT_EQ(r.u32(f + 16), 2u);
  EXPECT_EQ(r.u32(f + 20), 4u);  // top-level columns
  // First byte of the 16-byte uuid at +24; created_at follows at +40 and the tag length at +48.
  EXPECT_EQ(r.b[f + 24], 0xAB);
  EXPECT_EQ(r.u64(f + 40), 42u);
  EXPECT_EQ(r.u32(f + 48), 3u);
  EXPECT_EQ(r.text(f + 56, 3), "tag");
  // 56-byte header plus the 3-byte tag.
  const uint64_t dir = f + 59;
  EXPECT_EQ(r.u64(dir + 8), 0u);        // first_row of row group 0
  EXPECT_EQ(r.u64(dir + 16), 16u);      // byte_offset
  // Directory entries are 56 bytes apart. Row group 1's first_row of 4 is the 4 rows of row group
  // 0.
  EXPECT_EQ(r.u64(dir + 56), 3u);       // row_count of row group 1
  EXPECT_EQ(r.u64(dir + 56 + 8), 4u);   // its first_row
  ASSERT_EQ(w.row_groups.size(), 2u);
  // Each footer follows its row group's data directly, and the next region follows that footer.
  EXPECT_EQ(w.row_groups[0].footer_at, w.row_groups[0].byte_offset + w.row_groups[0].byte_bytes);
  EXPECT_EQ(w.row_groups[1].byte_offset, w.row_groups[0].footer_at + w.row_groups[0].footer_bytes);

  // Schema: s, k, c, a, a.element with their field ids and child counts.
  uint64_t at = dir + 2 * 56;
  // Schema entries are 20 bytes plus the name: field_id at +0, name length at +4, type at +8 and
  // child count at +16. The element gets a dotted name and no field id of its own.
  const struct {
    const char* name;
    uint32_t field_id, type, children;
  } schema[] = {{"s", 7, STRING_60, 0}, {"k", 8, INT32, 0}, {"c", 9, INT64, 0},
                {"a", 10, ARRAY, 1}, {"a.element", 10, INT16, 0}};
  for (const auto& n : schema) {
    EXPECT_EQ(r.u32(at), n.field_id) << n.name;
    EXPECT_EQ(r.text(at + 20, r.u32(at + 4)), n.name);
    EXPECT_EQ(r.u32(at + 8), n.type) << n.name;
    EXPECT_EQ(r.u32(at + 16), n.children) << n.name;
    at += 20 + r.u32(at + 4);
  }
  // Two row groups x five nodes, each a 56-byte block.
  std::vector<std::vector<uint8_t>> table;
  // Per row group, one item for each of the five schema nodes in pre-order. Each item is a u32
  // length followed by the block.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(r.u32(at), 56u);
    table.push_back(r.bytes(at + 4, 56));
    at += 60;
  }
  // The table ends the footer exactly.
  EXPECT_EQ(at, f + w.footer_bytes);

  // Row group 0's footer.
  const Walked::RowGroup& g = w.row_groups[0];
  const uint64_t h = g.footer_at;
  // Row-group footer header: row count at +0, top-level column count at +8, uuid copy at +16,
  // created_at at +32, tag from +48.
  EXPECT_EQ(r.u64(h), 4u);
  EXPECT_EQ(r.u32(h + 8), 4u);
  EXPECT_EQ(r.b[h + 16], 0xAB);  // uuid copy
  EXPECT_EQ(r.u64(h + 32), 42u);
  EXPECT_EQ(r.text(h + 48, 3), "tag");
  ASSERT_EQ(g.columns.size(), 5u);
  // Data sections in pre-order: s (slots, arena, validity), k (data,
  // selection), c (data), a (data), a.element (data); then s's bloom filter.
  const uint16_t kinds[] = {4, 5, 3, 1, 2, 1, 1, 1, 256};
  ASSERT_EQ(g.sections.size(), std::size(kinds));
  for (size_t i = 0; i < g.sections.size(); ++i) {
    const Walked::Section& s = g.sections[i];
    EXPECT_EQ(s.kind, kinds[i]) << i;
    // Every section starts on a 64-byte boundary inside its row group's region.
    EXPECT_EQ(s.offset % 64, 0u) << i;
    EXPECT_GE(s.offset, g.byte_offset);
    EXPECT_LE(s.offset + s.stored, g.byte_offset + g.byte_bytes);
  }
  // Slice bounds per column. Data sections are [first_section, first_section + section_count), and
  // index sections start at first_index. Columns without an index set first_index to 9, the total
  // section count, with count 0. k (kind 2) stores its 2 dictionary values, and c (kind 0) stores
  // one.
  const struct {
    const char* name;
    uint8_t selection_kind;
    uint32_t length, data_length, first_section, section_count, first_index, index_count;
  } entries[] = {{"s", 1, 4, 4, 0, 3, 8, 1},  {"k", 2, 4, 2, 3, 2, 9, 0},
                 {"c", 0, 4, 1, 5, 1, 9, 0},  {"a", 1, 4, 4, 6, 1, 9, 0},
                 {"a.element", 1, 5, 5, 7, 1, 9, 0}};
  for (size_t i = 0; i < std::size(entries); ++i) {
    const auto& e = entries[i];
    const uint64_t c = g.columns[i].at;
    EXPECT_EQ(g.columns[i].name, e.name);
    EXPECT_EQ(r.b[c + 14], e.selection_kind) << e.name;
    EXPECT_EQ(r.u32(c + 16), e.length) << e.name;
    EXPECT_EQ(r.u32(c + 20), e.data_length) << e.name;
    EXPECT_EQ(r.u32(c + 28), e.first_section) << e.name;
    EXPECT_EQ(r.u32(c + 32), e.section_count) << e.name;
    EXPECT_EQ(r.u32(c + 36), 56u) << e.name;  // statistics_bytes
    EXPECT_EQ(r.u32(c + 68), e.first_index) << e.name;
    EXPECT_EQ(r.u32(c + 72), e.index_count) << e.name;
  }
  EXPECT_EQ(r.u32(g.columns[4].at), 10u);  // the element carries the ARRAY's field_id

  // The string column: all four slots whole under zstd, the arena under lz4.
  const uint64_t sc = g.columns[0].at;
  // slot_count is the u64 at +40 of a string column's entry, arena_used the u64 at +48.
  EXPECT_EQ(r.u64(sc + 40), 4u);   // slot_count
  EXPECT_EQ(r.u64(sc + 48), 41u);  // arena_used: 21 + 20 long payload bytes
  const Walked::Section& slots = g.sections[0];
  EXPECT_EQ(slots.encoding, v1::kZstdPlain);
  // 4 slots of 16 bytes each.
  ASSERT_EQ(slots.plain, 64u);
  std::vector<uint8_t> plain(64);
  ASSERT_EQ(ZSTD_decompress(plain.data(), plain.size(), file.data() + slots.offset, slots.stored), 64u);
  // The decompressed slots must equal the in-memory slot array byte for byte, so slots are written
  // exactly as they lie in memory.
  const StringSlot* in_memory =
      reinterpret_cast<const StringData*>(morsels[0].columns[0].vector.data)->slots;
  EXPECT_EQ(std::memcmp(plain.data(), in_memory, 64), 0);
  EXPECT_EQ(plain[16], 21);  // slot 1: length 21, then its prefix
  EXPECT_EQ(std::string(plain.begin() + 20, plain.begin() + 24), "a mu");
  const Walked::Section& arena = g.sections[1];
  EXPECT_EQ(arena.encoding, v1::kLz4Plain);
  ASSERT_EQ(arena.plain, 41u);
  std::string payloads(41, '\0');
  // LZ4_decompress_safe returns the number of bytes decoded, which must equal the declared plain
  // size.
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(file.data() + arena.offset),
                                payloads.data(), int(arena.stored), 41),
            41);
  // The arena holds only the two long payloads, concatenated with nothing between them.
  EXPECT_EQ(payloads, "a much longer payloadanother long string!");
  const Walked::Section& validity = g.sections[2];
  EXPECT_EQ(validity.plain, 1u);
  EXPECT_EQ(file[validity.offset], 0x0D);  // rows 0, 2, 3 valid

  // The STORED column's codes 1 0 1 1 bit-packed at width 1: 0b1101.
  const Walked::Section& codes = g.sections[4];
  EXPECT_EQ(codes.encoding, v1::kBitPacked);
  EXPECT_EQ(codes.plain, 16u);
  // A bit-packed section stores a u32 value count, a width byte at +4 and the packed bits from +8.
  // Plain 16 is the 4 codes as u32.
  EXPECT_EQ(r.u32(codes.offset), 4u);  // count
  EXPECT_EQ(file[codes.offset + 4], 1);  // width
  // Codes fill bits from the least significant end: 1, 0, 1, 1 in bits 0 to 3.
  EXPECT_EQ(file[codes.offset + 8], 0x0D);
  // The CONSTANT column stores one value; the ARRAY its 5 offsets.
  EXPECT_EQ(g.sections[5].plain, 8u);
  EXPECT_EQ(r.u64(g.sections[5].offset), 5u);
  // Five int32 offsets for four rows.
  EXPECT_EQ(g.sections[6].plain, 20u);

  // Statistics blocks after the section directory, in pre-order; the same
  // bytes as row group 0's items of the file footer's table.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r.bytes(g.statistics_at + 56 * i, 56), table[i]) << i;
  // Five 56-byte blocks close the row-group footer.
  EXPECT_EQ(g.statistics_at + 5 * 56, g.footer_at + g.footer_bytes);
  // null_count is the u64 at +24 of a block; row 1 is the only null.
  EXPECT_EQ(r.u64(g.statistics_at + 24), 1u);  // s: null_count 1

  // Row group 1: short payloads only and every row valid, so s has neither
  // arena nor validity.
  const uint16_t kinds1[] = {4, 1, 2, 1, 1, 1, 256};
  // Row group 1's s keeps only its slots and its bloom filter; k, c and a keep the same sections.
  ASSERT_EQ(w.row_groups[1].sections.size(), std::size(kinds1));
  for (size_t i = 0; i < std::size(kinds1); ++i) EXPECT_EQ(w.row_groups[1].sections[i].kind, kinds1[i]);
}


// The data slice each kind of column gets, and the entry facts that go
// with it.
TEST(V1Builder, SectionsPerColumnKind) {
  // A string column with payloads elided. It has no arena, and the long slot's offset is set to
  // kElidedTrap. The builder must still write both slots, 32 bytes, with arena_used 0.
  Owner elided = strings({"short", "a payload longer than 12"});
  string_header(*elided)->payloads_elided = 1;
  string_header(*elided)->arena_used = 0;
  string_header(*elided)->arena_capacity = 0;
  string_header(*elided)->arena = nullptr;
  string_slots(*elided)[1].offset = kElidedTrap;
  const uint8_t fixed[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

  struct Case {
    const char* what;
    Owner column;
    std::vector<uint16_t> kinds;  // data slice in order
    std::vector<uint64_t> plain;  // their plain_bytes
    uint8_t selection_kind;
    uint64_t slot_count = 0;
    uint8_t payloads_elided = 0;
  };
  // An all-null column gets no data section, and a string column without slots still gets an empty
  // slot section. The dictionary column's 12-byte dictionary is followed by one validity byte for
  // 4 rows and then its 4 codes as 16 bytes.
  Case cases[] = {
      {"bool", bools({true, false, true}), {v1::kData}, {1}, 1},
      {"all null", all_null(3), {}, {}, 1},
      {"elided strings", std::move(elided), {v1::kStringSlots}, {32}, 1, 2, 1},
      {"no slots", strings({}), {v1::kStringSlots}, {0}, 1},
      {"fixed 102", fixed_column(FIXED_102, fixed, 6, 2, {}, {}, logical(9, 3)), {v1::kData}, {12}, 1},
      {"stored with nulls", dict<int32_t>(INT32, {1, 2, 3}, {2, 0, 1, 2}, {true, true, false, true}),
       {v1::kData, v1::kValidity, v1::kSelection}, {12, 1, 16}, 2},
      {"constant", constant<int16_t>(INT16, 4, 5), {v1::kData}, {2}, 0},
  };
  for (Case& c : cases) {
    // Field id 3 must reach the entry unchanged.
    const v1::Column col = v1::build_column(share(std::move(c.column)), "c", 3);
    std::vector<uint16_t> kinds;
    std::vector<uint64_t> plain;
    for (const v1::Section& s : col.data) {
      kinds.push_back(s.kind);
      plain.push_back(s.plain_bytes);
      EXPECT_EQ(s.stored.size(), s.plain_bytes) << c.what;  // all PLAIN by default
    }
    EXPECT_EQ(kinds, c.kinds) << c.what;
    EXPECT_EQ(plain, c.plain) << c.what;
    EXPECT_EQ(col.entry.selection_kind, c.selection_kind) << c.what;
    EXPECT_EQ(col.entry.field_id, 3u) << c.what;
    EXPECT_EQ(col.entry.slot_count, c.slot_count) << c.what;
    EXPECT_EQ(col.entry.payloads_elided, c.payloads_elided) << c.what;
    // None of these columns has payloads in an arena.
    EXPECT_EQ(col.entry.arena_used, 0u) << c.what;
    // No options are given, so no index sections are built.
    EXPECT_TRUE(col.index.empty()) << c.what;
  }
}

// A descriptor follows the name in the column entry and in the schema
// entry; the next record follows the descriptor.
TEST(V1Builder, DescriptorsFollowNames) {
  const uint8_t fixed[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // A FIXED_102 column with a logical descriptor (kind 9, dimension 3) next to a plain INT8
  // column.
  const std::vector<uint8_t> file = v1::serialize(v1::build_file({make_morsel(
      {"f", "n"}, columns(fixed_column(FIXED_102, fixed, 6, 2, {}, {}, logical(9, 3)),
                          dense<int8_t>(INT8, {1, 2})))}));
  const Reader r{file};
  const Walked w = walk(file);
  expect_checksums_hold(file);
  const Walked::RowGroup& g = w.row_groups[0];
  ASSERT_EQ(g.columns.size(), 2u);
  const uint64_t c = g.columns[0].at;
  EXPECT_EQ(r.b[c + 13], 1);      // has_logical
  EXPECT_EQ(r.b[c + 81], 9);      // descriptor kind, after the 1-byte name
  // The dimension sits 8 bytes into the descriptor.
  EXPECT_EQ(r.u32(c + 89), 3u);   // dimension
  // 80 + the 1-byte name + the 12-byte descriptor.
  EXPECT_EQ(g.columns[1].at, c + 81 + 12);
  EXPECT_EQ(r.b[g.columns[1].at + 13], 0);

  // The footer header (56 bytes, no tag) plus one 56-byte directory entry.
  const uint64_t schema = w.footer_at + 56 + 56;
  // In a schema entry has_logical is the byte at +12. The descriptor starts at +21, after the 20
  // fixed bytes and the 1-byte name.
  EXPECT_EQ(r.b[schema + 12], 1);  // has_logical
  EXPECT_EQ(r.b[schema + 21], 9);
  EXPECT_EQ(r.u32(schema + 29), 3u);
  EXPECT_EQ(r.text(schema + 33 + 20, 1), "n");  // the next entry's name
  const uint64_t table = schema + 33 + 21;      // statistics table: absent, absent
  // The two absent items are zero u32 lengths, read here together as one zero u64.
  EXPECT_EQ(r.u64(table), 0u);
  EXPECT_EQ(table + 8, w.footer_at + w.footer_bytes);
}

// Decodes a section with the library's decoders, as a version-1 reader
// would: value count and item size for encodings 1 and 2.
std::vector<uint8_t> decode(const v1::Section& s, size_t item_bytes) {
  // Sized to the declared plain size; each decoder writes into it.
  std::vector<uint8_t> out(s.plain_bytes);
  // Plain bytes divided by the item size give the value count: 400 bytes of int32 give 100 values.
  const unsigned count = unsigned(s.plain_bytes / item_bytes);
  switch (s.encoding) {
    case v1::kPlain:
      return s.stored;
    case v1::kBitPacked:
      // Codes decode as u32, so selection sections pass item size 4.
      EXPECT_TRUE(tevra::bitpack_decode_codes(s.stored.data(), s.stored.size(), count,
                                              reinterpret_cast<uint32_t*>(out.data())).ok());
      break;
    case v1::kDeltaBitpack:
      EXPECT_TRUE(tevra::delta_bitpack_decode(s.stored.data(), s.stored.size(), count, item_bytes,
                                              out.data()).ok());
      break;
    case v1::kZstdPlain:
      EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), s.stored.data(), s.stored.size()), out.size());
      break;
    case v1::kLz4Plain:
      EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(s.stored.data()),
                                    reinterpret_cast<char*>(out.data()), int(s.stored.size()),
                                    int(out.size())),
                int(out.size()));
      break;
  }
  return out;
}

template <typename T>
std::vector<uint8_t> raw(const std::vector<T>& v) {
  // The values' bytes as they lie in memory, which is what a PLAIN section holds.
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST(V1Builder, EncodingsDecodeToThePlainBytes) {
  std::vector<int64_t> ascending(100);
  std::vector<int32_t> small(100);
  std::vector<int32_t> rising(100);
  std::vector<uint32_t> pairs(200);
  // ascending and rising grow by a fixed step, which suits delta packing. small stays within
  // 0..12, so it bit-packs in 4 bits.
  for (int i = 0; i < 100; ++i) {
    ascending[size_t(i)] = 1000 + i;
    small[size_t(i)] = (i * 7) % 13;
    rising[size_t(i)] = 50000 + 3 * i;
  }
  // 200 codes, each dictionary index used twice: 0 0 1 1 2 2 and so on.
  for (uint32_t i = 0; i < 200; ++i) pairs[i] = i / 2;
  std::vector<bool> valid(100, true);
  valid[3] = false;

  // what, column, encodings, kind, item size, expected plain bytes
  struct Case {
    const char* what;
    Owner column;
    v1::Encodings encodings;
    uint16_t kind;
    size_t item_bytes;
    std::vector<uint8_t> plain;
    uint16_t encoding;
  };
  // Encodings are given by position: 0 data, 1 selection, 2 validity. The validity case holds 100
  // rows in 13 bytes: row 3 clears bit 3 of the first byte (0xF7), and the last byte holds only
  // rows 96 to 99 (0x0F). The int32 delta case shows that null rows keep their values in the data.
  Case cases[] = {
      {"int64 delta", dense<int64_t>(INT64, ascending), {v1::kDeltaBitpack}, v1::kData, 8,
       raw(ascending), v1::kDeltaBitpack},
      {"int32 bit-packed", dense<int32_t>(INT32, small), {v1::kBitPacked}, v1::kData, 4, raw(small),
       v1::kBitPacked},
      {"int32 delta", dense<int32_t>(INT32, rising, valid), {v1::kDeltaBitpack}, v1::kData, 4,
       raw(rising), v1::kDeltaBitpack},
      {"codes delta", dict<int64_t>(INT64, ascending, pairs), {v1::kPlain, v1::kDeltaBitpack},
       v1::kSelection, 4, raw(pairs), v1::kDeltaBitpack},
      {"data zstd", dense<int64_t>(INT64, ascending), {v1::kZstdPlain}, v1::kData, 8,
       raw(ascending), v1::kZstdPlain},
      {"validity lz4", dense<int32_t>(INT32, small, valid), {v1::kPlain, v1::kPlain, v1::kLz4Plain},
       v1::kValidity, 1, {0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       v1::kLz4Plain},
  };
  for (Case& c : cases) {
    v1::Options o;
    o.encodings = c.encodings;
    v1::Column col = v1::build_column(share(std::move(c.column)), "c", 0, o);
    // Looks up the section of this kind, so the other sections of the column are not checked.
    const v1::Section& s = v1::find_section(col, c.kind);
    EXPECT_EQ(s.encoding, c.encoding) << c.what;
    EXPECT_EQ(s.plain_bytes, c.plain.size()) << c.what;
    EXPECT_EQ(decode(s, c.item_bytes), c.plain) << c.what;
  }

  // Index sections take the index encoding; a bloom filter is built for the
  // named string column only.
  v1::Options o;
  o.bloom_columns = {"s"};
  // Index sections take their encoding from encodings.index, apart from the positional data
  // encodings.
  o.encodings.index = v1::kZstdPlain;
  v1::Column bloomed = v1::build_column(share(strings({"a", "b", "c"})), "s", 0, o);
  const v1::Section& bloom = v1::find_section(bloomed, v1::kBloomFilter);
  EXPECT_EQ(bloom.encoding, v1::kZstdPlain);
  // The decoded filter is an 8-byte block count followed by that many 32-byte blocks.
  EXPECT_EQ(decode(bloom, 1).size(), 8u + 32u * Reader{decode(bloom, 1)}.u64(0));
  // Column "t" is not named in bloom_columns, so it gets no index section.
  EXPECT_TRUE(v1::build_column(share(strings({"a"})), "t", 0, o).index.empty());
}

TEST(V1Builder, EncodingsThatDoNotApplyAreRefused) {
  // what, column, encodings
  struct Case {
    const char* what;
    Owner column;
    v1::Encodings encodings;
  };
  // Bit-packing is refused for bool data, int16 data and slots. Delta packing is refused for array
  // offsets, a single value and validity. Encoding 5 is refused anywhere. Each of these makes
  // build_column throw std::runtime_error instead of building the column.
  Case cases[] = {
      {"bit-packed bool data", bools({true, false, true, true, false}), {v1::kBitPacked}},
      {"bit-packed int16 data", dense<int16_t>(INT16, {1, 2, 3, 4, 5, 6, 7, 8}), {v1::kBitPacked}},
      {"delta array offsets", array({0, 1, 2, 3}, dense<int8_t>(INT8, {1, 2, 3})), {v1::kDeltaBitpack}},
      {"delta of one value", dense<int64_t>(INT64, {5}), {v1::kDeltaBitpack}},
      {"bit-packed slots", strings({"a", "b"}), {v1::kPlain, v1::kPlain, v1::kPlain, v1::kBitPacked}},
      {"delta validity", dense<int32_t>(INT32, {1, 2}, {true, false}),
       {v1::kPlain, v1::kPlain, v1::kDeltaBitpack}},
      {"encoding 5", dense<int32_t>(INT32, {1, 2}), {5}},
  };
  for (Case& c : cases) {
    v1::Options o;
    o.encodings = c.encodings;
    EXPECT_THROW(v1::build_column(share(std::move(c.column)), "c", 0, o), std::runtime_error)
        << c.what;
  }
}

// Tweaks are serialised as given and every checksum follows them, except
// the pinned ones.
TEST(V1Builder, TweaksKeepChecksumsConsistentUnlessPinned) {
  std::vector<CxxMorsel> morsels;
  morsels.push_back(make_morsel({"s", "n"}, columns(strings({"x", "a payload of 16b"}),
                                                    dense<int32_t>(INT32, {1, 2}))));
  morsels.push_back(make_morsel({"s", "n"}, columns(strings({"y"}), dense<int32_t>(INT32, {3}))));
  // Row group 0's s has a 16-byte payload and so an arena; row group 1's has none.
  const v1::File base = v1::build_file(morsels);

  // what, tweak, the check that follows serialisation
  struct Case {
    const char* what;
    std::function<void(v1::File&)> tweak;
    std::function<void(const std::vector<uint8_t>&, const Walked&)> check;
  };
  const Case cases[] = {
      {"a longer slot section",
       [](v1::File& f) {
         v1::Section& s = v1::find_section(f.row_groups[0].columns[0], v1::kStringSlots);
         // Both sizes grow together, so the section stays a consistent PLAIN section: 2 slots of
         // 16 bytes become 48.
         s.stored.resize(s.stored.size() + 16, 0xEE);
         s.plain_bytes += 16;
       },
       [](const std::vector<uint8_t>& file, const Walked& w) {
         expect_checksums_hold(file);
         EXPECT_EQ(w.row_groups[0].sections[0].stored, 48u);
         EXPECT_EQ(w.row_groups[0].sections[0].plain, 48u);
       }},
      {"kind 6 in a data slice",
       [](v1::File& f) { v1::find_section(f.row_groups[1].columns[0], v1::kStringSlots).kind = 6; },
       [](const std::vector<uint8_t>& file, const Walked& w) {
         expect_checksums_hold(file);
         EXPECT_EQ(w.row_groups[1].sections[0].kind, 6);
       }},
      {"pinned counts and reserved bytes",
       [](v1::File& f) {
         // pin fields are written as set. Entry and footer fields such as slot_count and
         // layout_version are written as given, while unpinned checksums are still computed.
         f.row_groups[0].columns[1].pin.first_section = 7;
         f.row_groups[1].columns[0].entry.slot_count = uint64_t{1} << 32;
         f.row_groups[1].directory_reserved = 1;
         f.footer.layout_version = 2;
         f.pin.row_count = 99;
       },
       [](const std::vector<uint8_t>& file, const Walked& w) {
         const Reader r{file};
         expect_checksums_hold(file);
         EXPECT_EQ(r.u32(w.row_groups[0].columns[1].at + 28), 7u);
         EXPECT_EQ(r.u64(w.row_groups[1].columns[0].at + 40), uint64_t{1} << 32);
         // directory_reserved is the u32 at +52 of the directory entry.
         EXPECT_EQ(r.u32(w.row_groups[1].entry_at + 52), 1u);
         EXPECT_EQ(r.u16(w.footer_at + 4), 2);
         EXPECT_EQ(r.u64(w.footer_at + 8), 99u);
       }},
      {"a shorter declared row-group footer",
       [](v1::File& f) { f.row_groups[0].pin.footer_bytes = 100; },
       [](const std::vector<uint8_t>& file, const Walked& w) {
         EXPECT_EQ(w.row_groups[0].footer_bytes, 100u);
         expect_checksums_hold(file);  // over the 100 bytes declared
       }},
      {"a section placed outside the image",
       [](v1::File& f) { v1::find_section(f.row_groups[0].columns[1], v1::kData).pin.offset = 1u << 30; },
       [](const std::vector<uint8_t>& file, const Walked& w) {
         const Reader r{file};
         const Walked::Section& s = w.row_groups[0].sections[2];
         EXPECT_EQ(s.offset, 1u << 30);
         // n's values 1 and 2 as little-endian int32.
         const uint8_t written[8] = {1, 0, 0, 0, 2, 0, 0, 0};
         EXPECT_EQ(s.checksum, XXH3_64bits(written, 8));  // of the bytes actually written
         EXPECT_EQ(w.footer_checksum, r.xxh3(w.footer_at, w.footer_bytes));
       }},
      {"stale checksums",
       [](v1::File& f) {
         v1::find_section(f.row_groups[0].columns[0], v1::kArena).pin.checksum = 0x1234;
         f.row_groups[1].pin.footer_checksum = 0x5678;
         f.pin.footer_checksum = 0x9ABC;
       },
       [](const std::vector<uint8_t>& file, const Walked& w) {
         const Reader r{file};
         EXPECT_EQ(w.row_groups[0].sections[1].checksum, 0x1234u);
         EXPECT_EQ(w.row_groups[1].footer_checksum, 0x5678u);
         EXPECT_EQ(w.footer_checksum, 0x9ABCu);
         // The arena's pinned 0x1234 lies inside row group 0's footer, and that footer's checksum
         // is still computed over it.
         EXPECT_EQ(w.row_groups[0].footer_checksum,
                   r.xxh3(w.row_groups[0].footer_at, w.row_groups[0].footer_bytes));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case tweaks a fresh copy of the same base file.
    v1::File f = base;
    c.tweak(f);
    const std::vector<uint8_t> file = v1::serialize(f);
    c.check(file, walk(file));
  }
}

TEST(V1Builder, ZoneMapsOnlyAbove8192Rows) {
  v1::Options o;
  o.zone_maps = true;
  // 8193 rows: one full chunk of 8192 and one row left over.
  std::vector<int64_t> values(8193);
  // Values start at -100, so the chunk minimum is negative and must be compared as signed.
  for (size_t i = 0; i < values.size(); ++i) values[i] = int64_t(i) - 100;
  std::vector<bool> valid(8193, true);
  valid[8192] = false;

  const std::vector<int64_t> exact(values.begin(), values.begin() + 8192);
  // Exactly 8192 rows get no zone map: a single chunk.
  EXPECT_TRUE(v1::build_column(share(dense<int64_t>(INT64, exact)), "z", 0, o).index.empty());

  v1::Column zoned = v1::build_column(share(dense<int64_t>(INT64, values)), "z", 0, o);
  const std::vector<uint8_t> zone = v1::find_section(zoned, v1::kZoneMap).stored;
  const Reader r{zone};
  // 40 = u32 chunk rows + u32 chunk count + two chunks, each a min and a max of 8 bytes.
  ASSERT_EQ(zone.size(), 40u);
  EXPECT_EQ(r.u32(0), 8192u);
  EXPECT_EQ(r.u32(4), 2u);
  EXPECT_LT(int64_t(r.u64(8)), int64_t(r.u64(16)));
  EXPECT_EQ(r.u64(24), r.u64(32));  // one row: its ordinal twice

  // A chunk without a valid row holds the all-null sentinel.
  v1::Column nulls = v1::build_column(share(dense<int64_t>(INT64, values, valid)), "z", 0, o);
  const std::vector<uint8_t> sentinel = v1::find_section(nulls, v1::kZoneMap).stored;
  EXPECT_EQ(Reader{sentinel}.u64(24), uint64_t(INT64_MAX));
  EXPECT_EQ(Reader{sentinel}.u64(32), uint64_t(INT64_MIN));
}

}  // namespace
