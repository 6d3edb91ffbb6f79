// Test helpers: files of layout version 1, which the library reads but never
// writes.
//
// A file is first described as plain structs (File -> RowGroup -> Column ->
// Section), built from morsels by build_file or put together by hand, and
// then turned into bytes by serialize. In between, a test may change any part
// of the description to produce a broken file. serialize derives every count,
// length, offset and index from the description, except the fields a test
// pins (the `pin` members): a pinned field is written exactly as given.
// Checksums are filled in last, each over the byte range that the written
// record declares (a section's recorded offset and stored_bytes, a row-group
// footer's recorded extent, the file footer as the tail locates it), so a
// tweaked file stays consistent unless the test pins a checksum. A declared
// range that does not lie inside the image falls back to the bytes actually
// written.
//
// Layout version 1 differs from version 2 (format.h) in these points only:
//   - head, tail and file footer header carry version 1;
//   - the file footer has no cluster spec: header, writer tag, row-group
//     directory, schema, statistics table;
//   - statistics blocks are raw: a reader takes the first 56 bytes as the
//     ColumnStatistics record, and no sketch follows;
//   - the section directory entry is 36 bytes with no padding:
//        0 u16 kind   2 u16 encoding   4 u64 offset   12 u64 stored_bytes
//       20 u64 plain_bytes   28 u64 checksum (XXH3-64 of the stored bytes)
//   - the codec is folded into the encoding: 0 plain, 1 bit-packed u32
//     stream, 2 delta bit-packed stream, 3 one zstd frame of the plain bytes,
//     4 one lz4 block of the plain bytes;
//   - a string column keeps all slot_count 16-byte slots, as they lie in
//     memory, in one kStringSlots section (kind 4), and its long payloads in
//     kArena (kind 5); there are no slot lanes;
//   - sections need not be aligned; this builder still places each one at a
//     multiple of 64, as the version-2 writer does.
//
// Everything here throws std::runtime_error on input it cannot describe (a
// broken morsel, an encoding that does not apply or whose encoder declines).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tevra/core/ambrel/vector.h"
#include "tevra/format.h"

namespace tevra_test::v1 {

// Section encodings of layout version 1.
constexpr uint16_t kPlain = 0;
constexpr uint16_t kBitPacked = 1;
constexpr uint16_t kDeltaBitpack = 2;
constexpr uint16_t kZstdPlain = 3;
constexpr uint16_t kLz4Plain = 4;

constexpr size_t kSectionEntryBytes = 36;

// Section kinds as the version-1 files number them.
constexpr uint16_t kData = 1;
constexpr uint16_t kSelection = 2;
constexpr uint16_t kValidity = 3;
constexpr uint16_t kStringSlots = 4;
constexpr uint16_t kArena = 5;
constexpr uint16_t kBloomFilter = 256;
constexpr uint16_t kZoneMap = 258;

// One section: its stored bytes in the data region and its 36-byte
// directory entry.
struct Section {
  uint16_t kind = 0;
  uint16_t encoding = kPlain;
  std::vector<uint8_t> stored;  // placed at the next multiple of 64
  uint64_t plain_bytes = 0;
  struct Pins {
    std::optional<uint64_t> offset;        // derived: where `stored` was placed
    std::optional<uint64_t> stored_bytes;  // derived: stored.size()
    std::optional<uint64_t> checksum;      // derived: XXH3-64 of the recorded range
  } pin;
};

// One node of a column tree in a row-group footer.
struct Column {
  // Written as given, except the fields derived below.
  tevra::ColumnDirectoryEntry entry{};
  std::string name;
  tevra::LogicalTypeDescriptor logical{};  // written when entry.has_logical != 0
  // The statistics block in the row-group footer (any length; empty: none).
  std::vector<uint8_t> statistics;
  // The item of the file footer's statistics table; unset: `statistics`.
  std::optional<std::vector<uint8_t>> file_statistics;
  std::vector<Section> data;   // the data slice, in directory order
  std::vector<Section> index;  // the index slice
  std::vector<Column> children;
  struct Pins {
    std::optional<uint32_t> name_bytes;           // derived: name.size()
    std::optional<uint32_t> child_count;          // derived: children.size()
    std::optional<uint32_t> first_section;        // derived from the directory order
    std::optional<uint32_t> section_count;        // derived: data.size()
    std::optional<uint32_t> statistics_bytes;     // derived: statistics.size()
    std::optional<uint32_t> first_index_section;  // derived from the directory order
    std::optional<uint32_t> index_section_count;  // derived: index.size()
  } pin;
};

// One node of the file footer's schema.
struct SchemaNode {
  // Written as given, except name_bytes and child_count.
  tevra::SchemaEntryHeader header{};
  std::string name;
  tevra::LogicalTypeDescriptor logical{};  // written when header.has_logical != 0
  std::vector<SchemaNode> children;
  struct Pins {
    std::optional<uint32_t> name_bytes;
    std::optional<uint32_t> child_count;
  } pin;
};

// One row group: its data region (sections in directory order: every data
// slice of the column trees in pre-order, then every index slice in
// pre-order), its footer and its directory entry.
struct RowGroup {
  uint64_t row_count = 0;
  std::vector<Column> columns;
  std::vector<uint8_t> gap;             // bytes no entry covers, before the data region
  std::vector<uint8_t> footer_trailer;  // after the statistics blocks, inside the footer
  uint32_t header_pad = 0;
  uint32_t directory_reserved = 0;
  struct Pins {
    // RowGroupFooterHeader
    std::optional<uint64_t> footer_row_count;  // derived: row_count
    std::optional<uint32_t> column_count;      // derived: columns.size()
    std::optional<uint32_t> section_count;     // derived: all sections of the trees
    std::optional<uint32_t> writer_tag_bytes;  // derived: the file's tag length
    // RowGroupDirectoryEntry
    std::optional<uint64_t> row_count;        // derived: row_count
    std::optional<uint64_t> first_row;        // derived: rows of the earlier row groups
    std::optional<uint64_t> byte_offset;      // derived: start of the data region
    std::optional<uint64_t> byte_bytes;       // derived: length of the data region
    std::optional<uint64_t> footer_offset;    // derived: where the footer was placed
    std::optional<uint32_t> footer_bytes;     // derived: the footer's length
    std::optional<uint64_t> footer_checksum;  // derived: XXH3-64 of the recorded extent
  } pin;
};

struct File {
  tevra::FileHead head{{'T', 'E', 'V', 'R'}, 1, 0, 0, 0};
  // Written as given, except row_count, row_group_count, column_count and
  // writer_tag_bytes. file_uuid and created_at_unix_us are copied into
  // every row-group footer header.
  tevra::FileFooterHeader footer{{'T', 'V', 'N', 'I'}, 1, 0, 0, 0, 0, {}, 0, 0, 0};
  std::string writer_tag;
  std::vector<RowGroup> row_groups;
  // Unset: schema_of(row_groups[0].columns) at serialisation (empty without
  // row groups).
  std::optional<std::vector<SchemaNode>> schema;
  std::vector<uint8_t> footer_trailer;  // after the statistics table, inside the footer
  // Written as given, except footer_bytes and footer_checksum.
  tevra::FileTail tail{0, 0, 1, 0, 0, 0, {'T', 'E', 'V', 'R'}};
  struct Pins {
    std::optional<uint64_t> row_count;         // derived: sum of the row groups' row_count
    std::optional<uint32_t> row_group_count;   // derived: row_groups.size()
    std::optional<uint32_t> column_count;      // derived: top-level schema nodes
    std::optional<uint32_t> writer_tag_bytes;  // derived: writer_tag.size()
    std::optional<uint32_t> footer_bytes;      // tail; derived: the footer's length
    std::optional<uint64_t> footer_checksum;   // tail; derived: XXH3-64 of the located footer
  } pin;
};

// How build_file stores each kind of section. Bit-packing applies to the
// selection codes and to data of item width 4; delta bit-packing to the
// selection codes and to data of item width 4 or 8; zstd and lz4 to any
// section. A choice that does not apply, or whose encoder declines (the
// stream would be no smaller), throws.
struct Encodings {
  uint16_t data = kPlain;
  uint16_t selection = kPlain;
  uint16_t validity = kPlain;
  uint16_t slots = kPlain;
  uint16_t arena = kPlain;
  uint16_t index = kPlain;
};

struct Options {
  std::array<uint8_t, 16> file_uuid{};
  uint64_t created_at_unix_us = 0;
  std::string writer_tag;
  std::vector<uint32_t> field_ids;  // one per top-level column; empty: all 0
  // A 56-byte statistics block (compute_statistics) for every column node.
  bool statistics = false;
  // A zone map for every column node of more than 8192 rows whose type has
  // a minimum and maximum.
  bool zone_maps = false;
  // Bloom filters for the string columns of these names (an element column
  // by its own name, "<array>.element").
  std::vector<std::string> bloom_columns;
  double bloom_false_positive_rate = 0.05;
  Encodings encodings;
  // Per column node, by name; overrides `encodings`.
  std::vector<std::pair<std::string, Encodings>> column_encodings;
  int zstd_level = 3;
};

// The section of `kind` whose plain bytes are `plain`, stored with
// `encoding`; item_bytes is the value width for delta bit-packing (4 or 8).
Section make_section(uint16_t kind, uint16_t encoding, const std::vector<uint8_t>& plain,
                     size_t item_bytes = 4, int zstd_level = 3);

// One column tree as the version-1 layout stores the vector: selection kind
// by the version-2 writer's rule (IDENTITY for no rows or identity codes,
// CONSTANT when every code is 0, else STORED), validity only when a row is
// null, the element column of an ARRAY as its child named "<name>.element"
// with the same field_id.
Column build_column(const OwnedVector& column, const std::string& name, uint32_t field_id,
                    const Options& options = {});
RowGroup build_row_group(const CxxMorsel& morsel, const Options& options = {});
File build_file(const std::vector<CxxMorsel>& row_groups, const Options& options = {});

// The schema that the column trees imply: field_id, type, has_logical,
// name, descriptor and children of every node.
std::vector<SchemaNode> schema_of(const std::vector<Column>& columns);

// The section of `kind` in a column's data slice, or else its index slice;
// throws when there is none.
Section& find_section(Column& column, uint16_t kind);

std::vector<uint8_t> serialize(const File& file);

// The known answer: one row group of one INT64 column "x" with the three
// valid rows -7, 0, 1234567890123 in a dense vector, no statistics, index
// sections or compression, zero identity, an empty writer tag. Its file is
// 414 bytes: head 0-15, padding 16-63, kData 64-87, row-group footer 88-252
// (165: header 48, column entry 80, name 1, section entry 36), file footer
// 253-389 (137: header 56, directory entry 56, schema entry 21, statistics
// table 4), tail 390-413. Migrated, it is the 430-byte version-2 file of
// the same morsel.
CxxMorsel known_answer_morsel();
std::vector<uint8_t> known_answer_file();

}  // namespace tevra_test::v1
