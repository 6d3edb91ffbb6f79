// The .tevra file format, layout version 2: its records, enumerations and
// constants, shared by the writer and the readers; at the end, the record in
// which layout version 1 (read only) differs. The bytes inside a bit-packed
// or delta-bit-packed stream and a bloom filter are laid out by their codecs
// (core/bitpack.h, core/delta.h, analysis/bloom.h), which this file numbers.
//
// All integers are little-endian, records are packed (no bytes between fields
// other than the `reserved` and `pad` fields listed), offsets are absolute
// from the first byte of the file, and checksums are XXH3-64 with seed 0.
//
// File:
//   FileHead                     16 bytes at offset 0
//   for each row group, in directory order:
//     data region                [byte_offset, byte_offset + byte_bytes):
//                                zero padding and the row group's sections,
//                                each section at a multiple of 64
//     row-group footer           footer_bytes at footer_offset
//   file footer                  footer_bytes (from the tail), ends where the
//                                tail begins
//   FileTail                     the last 24 bytes
//
// FileHead (16):
//    0 magic "TEVR"   4 u16 version   6 u8 endianness (0 = little)
//    7 u8 checksum_algorithm (0 = XXH3-64)   8 u64 reserved
//
// FileTail (24):
//    0 u32 footer_bytes   4 u64 footer_checksum (XXH3-64 of the file footer)
//   12 u16 version   14 u8 endianness   15 u8 checksum_algorithm
//   16 u32 reserved   20 magic "TEVR"
//
// File footer:
//   FileFooterHeader (56):
//      0 magic "TVNI"   4 u16 layout_version   6 u16 reserved   8 u64 row_count
//     16 u32 row_group_count   20 u32 column_count   24 file_uuid[16]
//     40 u64 created_at_unix_us   48 u32 writer_tag_bytes   52 u32 pad
//   writer tag                   writer_tag_bytes bytes, no terminator
//   RowGroupDirectoryEntry (56) x row_group_count:
//      0 u64 row_count   8 u64 first_row   16 u64 byte_offset   24 u64 byte_bytes
//     32 u64 footer_offset   40 u64 footer_checksum   48 u32 footer_bytes
//     52 u32 reserved
//   schema                       column_count trees of schema entries, pre-order:
//     SchemaEntryHeader (20):
//        0 u32 field_id   4 u32 name_bytes   8 u32 type   12 u8 has_logical
//       13 pad[3]   16 u32 child_count
//     name, then LogicalTypeDescriptor (12) when has_logical, then children
//   cluster spec                 u16 key_count, u16 reserved, ClusterKey (8) x key_count:
//      0 u32 column_ordinal   4 u8 descending   5 u8 nulls_first   6 u16 reserved
//   statistics table             per row group, per schema node in pre-order:
//                                u32 length (0 = none), then a statistics block
//
// Statistics block (same bytes in both footers):
//    0 ColumnStatistics (56)
//   56 u32 sketch_capacity (32)   60 u32 hash_count   64 u64 hashes[hash_count]
//   (the sketch part is present exactly when the flags hold STAT_SKETCH)
//
// Row-group footer:
//   RowGroupFooterHeader (48):
//      0 u64 row_count   8 u32 column_count   12 u32 section_count
//     16 file_uuid[16]   32 u64 created_at_unix_us   40 u32 writer_tag_bytes
//     44 u32 pad
//   writer tag
//   column entries               column_count trees, pre-order:
//     ColumnDirectoryEntry (80), name, LogicalTypeDescriptor when has_logical,
//     then children (an ARRAY has one, named "<name>.element")
//   SectionDirectoryEntry (48) x section_count:
//      0 u16 kind   2 u8 encoding   3 u8 codec   4 u32 reserved   8 u64 offset
//     16 u64 stored_bytes   24 u64 encoded_bytes   32 u64 plain_bytes
//     40 u64 checksum (XXH3-64 of the stored bytes)
//   statistics blocks            pre-order, for every node with statistics_bytes != 0
//
// Index sections: ZoneMap (kind 258) = u32 chunk_rows, u32 chunk_count,
// ZoneMapChunk (16: i64 min_ordinal, i64 max_ordinal) x chunk_count; a chunk
// without a valid row holds {INT64_MAX, INT64_MIN}. BloomFilter (kind 256) =
// the bytes of a split-block bloom filter (analysis/bloom.h).
//
// Records travel as byte images: the writer stores each record's fields into
// the output, the readers load them out of the file image after checking
// that the bytes are there. Nothing casts file bytes to a record pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "tevra/core/ambrel/vector.h"
#include "tevra/core/column_statistics.h"
#include "tevra/core/endian.h"
#include "tevra/core/file_io.h"

namespace tevra {

// ---------------------------------------------------------------------------
// Constants

inline constexpr uint8_t kFileMagic[4] = {'T', 'E', 'V', 'R'};
inline constexpr uint8_t kFooterMagic[4] = {'T', 'V', 'N', 'I'};
inline constexpr uint16_t kCurrentVersion = 2;
inline constexpr uint16_t kOldestReadableVersion = 1;
inline constexpr uint8_t kLittleEndian = 0;
inline constexpr uint8_t kChecksumXxh3_64 = 0;
inline constexpr size_t kFileHeadBytes = 16;
inline constexpr size_t kFileTailBytes = 24;
// kMinFileBytes (96), the smallest well-formed file, is whole-file reading's
// constant (core/file_io.h): head 16 + FileFooterHeader 56 + tail 24,
// asserted with the records below.
inline constexpr uint64_t kSectionAlignment = 64;
// A section payload is offered to the codec only from this length on.
inline constexpr uint64_t kCompressMinBytes = 10240;
// An encoded (not PLAIN) payload keeps its compressed form only at this
// percentage of its encoded length or less.
inline constexpr uint64_t kCompressKeepPercent = 85;
inline constexpr uint32_t kZoneMapChunkRows = 8192;
// Schema and column entries nest at most this many levels below their
// top-level entry (which is level 0).
inline constexpr uint32_t kMaxNestingDepth = 32;
// kSketchHashes (32), the most hashes a sketch holds and every stored
// sketch's sketch_capacity, lives with the statistics record
// (core/column_statistics.h).
static_assert(kSketchHashes == 32, "sketch_capacity is 32 on disk");
inline constexpr uint32_t kMaxClusterKeys = 65535;

inline constexpr size_t kColumnStatisticsBytes = 56;
// ColumnStatistics + sketch_capacity + hash_count.
inline constexpr size_t kSketchHeaderEnd = 64;

// ---------------------------------------------------------------------------
// Enumerations. Record fields hold the raw integers, since a file may carry
// any value; compare through to_raw().

enum class SectionKind : uint16_t {
  kData = 1,
  kSelection = 2,
  kValidity = 3,
  kStringSlots = 4,  // layout version 1 only; malformed in version 2
  kArena = 5,
  kSlotLane0 = 6,  // word 0 of every slot: the payload length
  kSlotLane1 = 7,  // word 1: inline bytes 0-3, or the prefix of a long payload
  kSlotLane2 = 8,  // word 2: inline bytes 4-7, or word2 of a long slot
  kSlotLane3 = 9,  // word 3: inline bytes 8-11, or the arena offset
  // From 256 on: index kinds, optional, found only in a column's index slice.
  kBloomFilter = 256,
  kZoneMap = 258,
};
// Kinds below this are required; a reader that does not know one refuses
// the column.
inline constexpr uint16_t kFirstIndexKind = 256;
// Unassigned index kind that is excluded from compression like kBloomFilter.
inline constexpr uint16_t kReservedIndexKind257 = 257;

enum class SectionEncoding : uint8_t {
  kPlain = 0,
  kBitPacked = 1,     // bit-packed u32 stream; plain form count x 4 bytes
  kDeltaBitpack = 2,  // delta bit-packed stream; plain form count x item width
  // 3 and 4 are layout-version-1 codec-as-encoding values.
};

enum class SectionCodec : uint8_t {
  kNone = 0,
  kZstd = 1,  // one zstd frame
  kLz4 = 2,   // one raw lz4 block, no frame header
};

enum class SelectionKind : uint8_t {
  CONSTANT = 0,  // every row reads data position 0; data_length 1
  IDENTITY = 1,  // row i reads data position i; data_length == length
  STORED = 2,    // row i reads code i of the kSelection section
};

enum class ValueOrder : uint8_t {
  kUnordered = 0,
  // The data is the distinct values the valid rows reference, ascending;
  // each row's code is the rank of its value (0 for a null row).
  kSortedDistinct = 1,
};

template <typename E>
constexpr std::underlying_type_t<E> to_raw(E e) {
  return static_cast<std::underlying_type_t<E>>(e);
}

// ---------------------------------------------------------------------------
// Records. Each has exactly the on-disk size; only FileTail needs packing
// (its checksum sits at offset 4), the others are naturally aligned.

struct FileHead {
  uint8_t magic[4];
  uint16_t version;
  uint8_t endianness;
  uint8_t checksum_algorithm;
  uint64_t reserved;
};

struct __attribute__((packed)) FileTail {
  uint32_t footer_bytes;
  uint64_t footer_checksum;
  uint16_t version;
  uint8_t endianness;
  uint8_t checksum_algorithm;
  uint32_t reserved;
  uint8_t magic[4];
};

struct FileFooterHeader {
  uint8_t magic[4];
  uint16_t layout_version;
  uint16_t reserved;
  uint64_t row_count;
  uint32_t row_group_count;
  uint32_t column_count;
  uint8_t file_uuid[16];
  uint64_t created_at_unix_us;
  uint32_t writer_tag_bytes;
  uint32_t pad;
};

struct RowGroupDirectoryEntry {
  uint64_t row_count;
  uint64_t first_row;
  uint64_t byte_offset;
  uint64_t byte_bytes;
  uint64_t footer_offset;
  uint64_t footer_checksum;
  uint32_t footer_bytes;
  uint32_t reserved;
};

struct SchemaEntryHeader {
  uint32_t field_id;
  uint32_t name_bytes;
  uint32_t type;
  uint8_t has_logical;
  uint8_t pad[3];
  uint32_t child_count;
};

// The same 12 bytes as an in-memory LogicalType; the writer always writes
// the two pad bytes as 0.
struct LogicalTypeDescriptor {
  uint8_t kind;
  uint8_t unit;
  int16_t offset_minutes;
  uint8_t precision;
  uint8_t scale;
  uint8_t pad[2];
  uint32_t dimension;
};

// One declared sort key; the same bytes in memory and on disk. Valid:
// reserved 0 and either ascending with nulls first or descending with nulls
// last. A non-zero byte counts as true whatever its value.
struct ClusterKey {
  uint32_t column_ordinal;
  uint8_t descending;
  uint8_t nulls_first;
  uint16_t reserved;
};

struct RowGroupFooterHeader {
  uint64_t row_count;
  uint32_t column_count;
  uint32_t section_count;
  uint8_t file_uuid[16];
  uint64_t created_at_unix_us;
  uint32_t writer_tag_bytes;
  uint32_t pad;
};

// A column's data slice is [first_section, first_section + section_count),
// its index slice [first_index_section, first_index_section +
// index_section_count); a column without index sections records the
// directory size at the point its index sections would have gone.
struct ColumnDirectoryEntry {
  uint32_t field_id;
  uint32_t name_bytes;
  uint32_t type;
  uint8_t vector_flags;
  uint8_t has_logical;
  uint8_t selection_kind;
  uint8_t value_order;
  uint32_t length;
  uint32_t data_length;
  uint32_t child_count;
  uint32_t first_section;
  uint32_t section_count;
  uint32_t statistics_bytes;
  uint64_t slot_count;
  uint64_t arena_used;
  uint64_t arena_capacity;
  uint8_t payloads_elided;
  uint8_t pad0[3];
  uint32_t first_index_section;
  uint32_t index_section_count;
  uint32_t pad1;
};

// codec kNone: stored_bytes == encoded_bytes; encoding kPlain:
// encoded_bytes == plain_bytes; other encodings: encoded_bytes <= plain_bytes.
struct SectionDirectoryEntry {
  uint16_t kind;
  uint8_t encoding;
  uint8_t codec;
  uint32_t reserved;
  uint64_t offset;
  uint64_t stored_bytes;
  uint64_t encoded_bytes;
  uint64_t plain_bytes;
  uint64_t checksum;
};

struct ZoneMapChunk {
  int64_t min_ordinal;
  int64_t max_ordinal;
};
inline constexpr size_t kZoneMapHeaderBytes = 8;  // u32 chunk_rows, u32 chunk_count

static_assert(sizeof(FileHead) == 16);
static_assert(offsetof(FileHead, version) == 4);
static_assert(offsetof(FileHead, endianness) == 6);
static_assert(offsetof(FileHead, checksum_algorithm) == 7);
static_assert(offsetof(FileHead, reserved) == 8);

static_assert(sizeof(FileTail) == kFileTailBytes);
static_assert(offsetof(FileTail, footer_checksum) == 4);
static_assert(offsetof(FileTail, version) == 12);
static_assert(offsetof(FileTail, endianness) == 14);
static_assert(offsetof(FileTail, checksum_algorithm) == 15);
static_assert(offsetof(FileTail, reserved) == 16);
static_assert(offsetof(FileTail, magic) == 20);

static_assert(sizeof(FileFooterHeader) == 56);
static_assert(kMinFileBytes == sizeof(FileHead) + sizeof(FileFooterHeader) + kFileTailBytes);
static_assert(offsetof(FileFooterHeader, layout_version) == 4);
static_assert(offsetof(FileFooterHeader, reserved) == 6);
static_assert(offsetof(FileFooterHeader, row_count) == 8);
static_assert(offsetof(FileFooterHeader, row_group_count) == 16);
static_assert(offsetof(FileFooterHeader, column_count) == 20);
static_assert(offsetof(FileFooterHeader, file_uuid) == 24);
static_assert(offsetof(FileFooterHeader, created_at_unix_us) == 40);
static_assert(offsetof(FileFooterHeader, writer_tag_bytes) == 48);
static_assert(offsetof(FileFooterHeader, pad) == 52);

static_assert(sizeof(RowGroupDirectoryEntry) == 56);
static_assert(offsetof(RowGroupDirectoryEntry, first_row) == 8);
static_assert(offsetof(RowGroupDirectoryEntry, byte_offset) == 16);
static_assert(offsetof(RowGroupDirectoryEntry, byte_bytes) == 24);
static_assert(offsetof(RowGroupDirectoryEntry, footer_offset) == 32);
static_assert(offsetof(RowGroupDirectoryEntry, footer_checksum) == 40);
static_assert(offsetof(RowGroupDirectoryEntry, footer_bytes) == 48);
static_assert(offsetof(RowGroupDirectoryEntry, reserved) == 52);

static_assert(sizeof(SchemaEntryHeader) == 20);
static_assert(offsetof(SchemaEntryHeader, name_bytes) == 4);
static_assert(offsetof(SchemaEntryHeader, type) == 8);
static_assert(offsetof(SchemaEntryHeader, has_logical) == 12);
static_assert(offsetof(SchemaEntryHeader, pad) == 13);
static_assert(offsetof(SchemaEntryHeader, child_count) == 16);

static_assert(sizeof(LogicalTypeDescriptor) == 12);
static_assert(sizeof(LogicalTypeDescriptor) == sizeof(LogicalType));
static_assert(offsetof(LogicalTypeDescriptor, offset_minutes) == 2);
static_assert(offsetof(LogicalTypeDescriptor, precision) == 4);
static_assert(offsetof(LogicalTypeDescriptor, scale) == 5);
static_assert(offsetof(LogicalTypeDescriptor, pad) == 6);
static_assert(offsetof(LogicalTypeDescriptor, dimension) == 8);

static_assert(sizeof(ClusterKey) == 8);
static_assert(offsetof(ClusterKey, descending) == 4);
static_assert(offsetof(ClusterKey, nulls_first) == 5);
static_assert(offsetof(ClusterKey, reserved) == 6);

static_assert(sizeof(RowGroupFooterHeader) == 48);
static_assert(offsetof(RowGroupFooterHeader, column_count) == 8);
static_assert(offsetof(RowGroupFooterHeader, section_count) == 12);
static_assert(offsetof(RowGroupFooterHeader, file_uuid) == 16);
static_assert(offsetof(RowGroupFooterHeader, created_at_unix_us) == 32);
static_assert(offsetof(RowGroupFooterHeader, writer_tag_bytes) == 40);
static_assert(offsetof(RowGroupFooterHeader, pad) == 44);

static_assert(sizeof(ColumnDirectoryEntry) == 80);
static_assert(offsetof(ColumnDirectoryEntry, name_bytes) == 4);
static_assert(offsetof(ColumnDirectoryEntry, type) == 8);
static_assert(offsetof(ColumnDirectoryEntry, vector_flags) == 12);
static_assert(offsetof(ColumnDirectoryEntry, has_logical) == 13);
static_assert(offsetof(ColumnDirectoryEntry, selection_kind) == 14);
static_assert(offsetof(ColumnDirectoryEntry, value_order) == 15);
static_assert(offsetof(ColumnDirectoryEntry, length) == 16);
static_assert(offsetof(ColumnDirectoryEntry, data_length) == 20);
static_assert(offsetof(ColumnDirectoryEntry, child_count) == 24);
static_assert(offsetof(ColumnDirectoryEntry, first_section) == 28);
static_assert(offsetof(ColumnDirectoryEntry, section_count) == 32);
static_assert(offsetof(ColumnDirectoryEntry, statistics_bytes) == 36);
static_assert(offsetof(ColumnDirectoryEntry, slot_count) == 40);
static_assert(offsetof(ColumnDirectoryEntry, arena_used) == 48);
static_assert(offsetof(ColumnDirectoryEntry, arena_capacity) == 56);
static_assert(offsetof(ColumnDirectoryEntry, payloads_elided) == 64);
static_assert(offsetof(ColumnDirectoryEntry, pad0) == 65);
static_assert(offsetof(ColumnDirectoryEntry, first_index_section) == 68);
static_assert(offsetof(ColumnDirectoryEntry, index_section_count) == 72);
static_assert(offsetof(ColumnDirectoryEntry, pad1) == 76);

static_assert(sizeof(SectionDirectoryEntry) == 48);
static_assert(offsetof(SectionDirectoryEntry, encoding) == 2);
static_assert(offsetof(SectionDirectoryEntry, codec) == 3);
static_assert(offsetof(SectionDirectoryEntry, reserved) == 4);
static_assert(offsetof(SectionDirectoryEntry, offset) == 8);
static_assert(offsetof(SectionDirectoryEntry, stored_bytes) == 16);
static_assert(offsetof(SectionDirectoryEntry, encoded_bytes) == 24);
static_assert(offsetof(SectionDirectoryEntry, plain_bytes) == 32);
static_assert(offsetof(SectionDirectoryEntry, checksum) == 40);

static_assert(sizeof(ZoneMapChunk) == 16);
static_assert(offsetof(ZoneMapChunk, max_ordinal) == 8);

static_assert(sizeof(ColumnStatistics) == kColumnStatisticsBytes);
static_assert(offsetof(ColumnStatistics, reserved) == 4);
static_assert(offsetof(ColumnStatistics, min_ordinal) == 8);
static_assert(offsetof(ColumnStatistics, max_ordinal) == 16);
static_assert(offsetof(ColumnStatistics, null_count) == 24);
static_assert(offsetof(ColumnStatistics, sum_low) == 32);
static_assert(offsetof(ColumnStatistics, sum_high) == 40);
static_assert(offsetof(ColumnStatistics, ndv) == 48);

// ---------------------------------------------------------------------------
// Record images: store_record writes a record's sizeof(R) bytes at dst,
// load_record reads them from src. The caller has checked that the bytes are
// there.

inline void store_record(uint8_t* dst, const FileHead& r) {
  std::memcpy(dst, r.magic, 4);
  store_u16(dst + 4, r.version);
  store_u8(dst + 6, r.endianness);
  store_u8(dst + 7, r.checksum_algorithm);
  store_u64(dst + 8, r.reserved);
}
inline void load_record(const uint8_t* src, FileHead* r) {
  std::memcpy(r->magic, src, 4);
  r->version = load_u16(src + 4);
  r->endianness = load_u8(src + 6);
  r->checksum_algorithm = load_u8(src + 7);
  r->reserved = load_u64(src + 8);
}

inline void store_record(uint8_t* dst, const FileTail& r) {
  store_u32(dst, r.footer_bytes);
  store_u64(dst + 4, r.footer_checksum);
  store_u16(dst + 12, r.version);
  store_u8(dst + 14, r.endianness);
  store_u8(dst + 15, r.checksum_algorithm);
  store_u32(dst + 16, r.reserved);
  std::memcpy(dst + 20, r.magic, 4);
}
inline void load_record(const uint8_t* src, FileTail* r) {
  r->footer_bytes = load_u32(src);
  r->footer_checksum = load_u64(src + 4);
  r->version = load_u16(src + 12);
  r->endianness = load_u8(src + 14);
  r->checksum_algorithm = load_u8(src + 15);
  r->reserved = load_u32(src + 16);
  std::memcpy(r->magic, src + 20, 4);
}

inline void store_record(uint8_t* dst, const FileFooterHeader& r) {
  std::memcpy(dst, r.magic, 4);
  store_u16(dst + 4, r.layout_version);
  store_u16(dst + 6, r.reserved);
  store_u64(dst + 8, r.row_count);
  store_u32(dst + 16, r.row_group_count);
  store_u32(dst + 20, r.column_count);
  std::memcpy(dst + 24, r.file_uuid, 16);
  store_u64(dst + 40, r.created_at_unix_us);
  store_u32(dst + 48, r.writer_tag_bytes);
  store_u32(dst + 52, r.pad);
}
inline void load_record(const uint8_t* src, FileFooterHeader* r) {
  std::memcpy(r->magic, src, 4);
  r->layout_version = load_u16(src + 4);
  r->reserved = load_u16(src + 6);
  r->row_count = load_u64(src + 8);
  r->row_group_count = load_u32(src + 16);
  r->column_count = load_u32(src + 20);
  std::memcpy(r->file_uuid, src + 24, 16);
  r->created_at_unix_us = load_u64(src + 40);
  r->writer_tag_bytes = load_u32(src + 48);
  r->pad = load_u32(src + 52);
}

inline void store_record(uint8_t* dst, const RowGroupDirectoryEntry& r) {
  store_u64(dst, r.row_count);
  store_u64(dst + 8, r.first_row);
  store_u64(dst + 16, r.byte_offset);
  store_u64(dst + 24, r.byte_bytes);
  store_u64(dst + 32, r.footer_offset);
  store_u64(dst + 40, r.footer_checksum);
  store_u32(dst + 48, r.footer_bytes);
  store_u32(dst + 52, r.reserved);
}
inline void load_record(const uint8_t* src, RowGroupDirectoryEntry* r) {
  r->row_count = load_u64(src);
  r->first_row = load_u64(src + 8);
  r->byte_offset = load_u64(src + 16);
  r->byte_bytes = load_u64(src + 24);
  r->footer_offset = load_u64(src + 32);
  r->footer_checksum = load_u64(src + 40);
  r->footer_bytes = load_u32(src + 48);
  r->reserved = load_u32(src + 52);
}

inline void store_record(uint8_t* dst, const SchemaEntryHeader& r) {
  store_u32(dst, r.field_id);
  store_u32(dst + 4, r.name_bytes);
  store_u32(dst + 8, r.type);
  store_u8(dst + 12, r.has_logical);
  std::memcpy(dst + 13, r.pad, 3);
  store_u32(dst + 16, r.child_count);
}
inline void load_record(const uint8_t* src, SchemaEntryHeader* r) {
  r->field_id = load_u32(src);
  r->name_bytes = load_u32(src + 4);
  r->type = load_u32(src + 8);
  r->has_logical = load_u8(src + 12);
  std::memcpy(r->pad, src + 13, 3);
  r->child_count = load_u32(src + 16);
}

inline void store_record(uint8_t* dst, const LogicalTypeDescriptor& r) {
  store_u8(dst, r.kind);
  store_u8(dst + 1, r.unit);
  store_i16(dst + 2, r.offset_minutes);
  store_u8(dst + 4, r.precision);
  store_u8(dst + 5, r.scale);
  std::memcpy(dst + 6, r.pad, 2);
  store_u32(dst + 8, r.dimension);
}
inline void load_record(const uint8_t* src, LogicalTypeDescriptor* r) {
  r->kind = load_u8(src);
  r->unit = load_u8(src + 1);
  r->offset_minutes = load_i16(src + 2);
  r->precision = load_u8(src + 4);
  r->scale = load_u8(src + 5);
  std::memcpy(r->pad, src + 6, 2);
  r->dimension = load_u32(src + 8);
}

inline void store_record(uint8_t* dst, const ClusterKey& r) {
  store_u32(dst, r.column_ordinal);
  store_u8(dst + 4, r.descending);
  store_u8(dst + 5, r.nulls_first);
  store_u16(dst + 6, r.reserved);
}
inline void load_record(const uint8_t* src, ClusterKey* r) {
  r->column_ordinal = load_u32(src);
  r->descending = load_u8(src + 4);
  r->nulls_first = load_u8(src + 5);
  r->reserved = load_u16(src + 6);
}

inline void store_record(uint8_t* dst, const RowGroupFooterHeader& r) {
  store_u64(dst, r.row_count);
  store_u32(dst + 8, r.column_count);
  store_u32(dst + 12, r.section_count);
  std::memcpy(dst + 16, r.file_uuid, 16);
  store_u64(dst + 32, r.created_at_unix_us);
  store_u32(dst + 40, r.writer_tag_bytes);
  store_u32(dst + 44, r.pad);
}
inline void load_record(const uint8_t* src, RowGroupFooterHeader* r) {
  r->row_count = load_u64(src);
  r->column_count = load_u32(src + 8);
  r->section_count = load_u32(src + 12);
  std::memcpy(r->file_uuid, src + 16, 16);
  r->created_at_unix_us = load_u64(src + 32);
  r->writer_tag_bytes = load_u32(src + 40);
  r->pad = load_u32(src + 44);
}

inline void store_record(uint8_t* dst, const ColumnDirectoryEntry& r) {
  store_u32(dst, r.field_id);
  store_u32(dst + 4, r.name_bytes);
  store_u32(dst + 8, r.type);
  store_u8(dst + 12, r.vector_flags);
  store_u8(dst + 13, r.has_logical);
  store_u8(dst + 14, r.selection_kind);
  store_u8(dst + 15, r.value_order);
  store_u32(dst + 16, r.length);
  store_u32(dst + 20, r.data_length);
  store_u32(dst + 24, r.child_count);
  store_u32(dst + 28, r.first_section);
  store_u32(dst + 32, r.section_count);
  store_u32(dst + 36, r.statistics_bytes);
  store_u64(dst + 40, r.slot_count);
  store_u64(dst + 48, r.arena_used);
  store_u64(dst + 56, r.arena_capacity);
  store_u8(dst + 64, r.payloads_elided);
  std::memcpy(dst + 65, r.pad0, 3);
  store_u32(dst + 68, r.first_index_section);
  store_u32(dst + 72, r.index_section_count);
  store_u32(dst + 76, r.pad1);
}
inline void load_record(const uint8_t* src, ColumnDirectoryEntry* r) {
  r->field_id = load_u32(src);
  r->name_bytes = load_u32(src + 4);
  r->type = load_u32(src + 8);
  r->vector_flags = load_u8(src + 12);
  r->has_logical = load_u8(src + 13);
  r->selection_kind = load_u8(src + 14);
  r->value_order = load_u8(src + 15);
  r->length = load_u32(src + 16);
  r->data_length = load_u32(src + 20);
  r->child_count = load_u32(src + 24);
  r->first_section = load_u32(src + 28);
  r->section_count = load_u32(src + 32);
  r->statistics_bytes = load_u32(src + 36);
  r->slot_count = load_u64(src + 40);
  r->arena_used = load_u64(src + 48);
  r->arena_capacity = load_u64(src + 56);
  r->payloads_elided = load_u8(src + 64);
  std::memcpy(r->pad0, src + 65, 3);
  r->first_index_section = load_u32(src + 68);
  r->index_section_count = load_u32(src + 72);
  r->pad1 = load_u32(src + 76);
}

inline void store_record(uint8_t* dst, const SectionDirectoryEntry& r) {
  store_u16(dst, r.kind);
  store_u8(dst + 2, r.encoding);
  store_u8(dst + 3, r.codec);
  store_u32(dst + 4, r.reserved);
  store_u64(dst + 8, r.offset);
  store_u64(dst + 16, r.stored_bytes);
  store_u64(dst + 24, r.encoded_bytes);
  store_u64(dst + 32, r.plain_bytes);
  store_u64(dst + 40, r.checksum);
}
inline void load_record(const uint8_t* src, SectionDirectoryEntry* r) {
  r->kind = load_u16(src);
  r->encoding = load_u8(src + 2);
  r->codec = load_u8(src + 3);
  r->reserved = load_u32(src + 4);
  r->offset = load_u64(src + 8);
  r->stored_bytes = load_u64(src + 16);
  r->encoded_bytes = load_u64(src + 24);
  r->plain_bytes = load_u64(src + 32);
  r->checksum = load_u64(src + 40);
}

inline void store_record(uint8_t* dst, const ZoneMapChunk& r) {
  store_i64(dst, r.min_ordinal);
  store_i64(dst + 8, r.max_ordinal);
}
inline void load_record(const uint8_t* src, ZoneMapChunk* r) {
  r->min_ordinal = load_i64(src);
  r->max_ordinal = load_i64(src + 8);
}

// The 56-byte statistics record, byte for byte as in memory.
inline void store_record(uint8_t* dst, const ColumnStatistics& r) {
  store_u32(dst, r.flags);
  store_u32(dst + 4, r.reserved);
  store_i64(dst + 8, r.min_ordinal);
  store_i64(dst + 16, r.max_ordinal);
  store_u64(dst + 24, r.null_count);
  store_u64(dst + 32, r.sum_low);
  store_i64(dst + 40, r.sum_high);
  store_u64(dst + 48, r.ndv);
}
inline void load_record(const uint8_t* src, ColumnStatistics* r) {
  r->flags = load_u32(src);
  r->reserved = load_u32(src + 4);
  r->min_ordinal = load_i64(src + 8);
  r->max_ordinal = load_i64(src + 16);
  r->null_count = load_u64(src + 24);
  r->sum_low = load_u64(src + 32);
  r->sum_high = load_i64(src + 40);
  r->ndv = load_u64(src + 48);
}

// ---------------------------------------------------------------------------
// Layout version 1, read only (the readers read it, migration rewrites it as
// version 2, nothing writes it). Its records are those above, with these
// differences:
//   - head, tail and file footer header carry version 1;
//   - the file footer has no cluster spec: the statistics table follows the
//     last schema entry;
//   - statistics blocks are raw: a block contributes its first 56 bytes at
//     most as the record, and no sketch is ever read, whatever its flags say;
//   - the codec is folded into the encoding (SectionEncodingV1): a section is
//     encoded or compressed, never both;
//   - a string column keeps all its slots, 16 bytes each as they lie in
//     memory, in one kStringSlots section; there are no slot lanes;
//   - the section directory entry is 36 bytes, with no padding, so its u64
//     fields lie at offsets that are multiples of 4 only:
//   SectionDirectoryEntryV1 (36):
//      0 u16 kind   2 u16 encoding   4 u64 offset   12 u64 stored_bytes
//     20 u64 plain_bytes   28 u64 checksum (XXH3-64 of the stored bytes)

enum class SectionEncodingV1 : uint16_t {
  kPlain = 0,         // stored_bytes == plain_bytes
  kBitPacked = 1,     // bit-packed u32 stream
  kDeltaBitpack = 2,  // delta bit-packed stream
  kZstdPlain = 3,     // one zstd frame of the plain bytes
  kLz4Plain = 4,      // one raw lz4 block of the plain bytes
};

struct __attribute__((packed)) SectionDirectoryEntryV1 {
  uint16_t kind;
  uint16_t encoding;
  uint64_t offset;
  uint64_t stored_bytes;
  uint64_t plain_bytes;
  uint64_t checksum;
};

static_assert(sizeof(SectionDirectoryEntryV1) == 36);
static_assert(offsetof(SectionDirectoryEntryV1, encoding) == 2);
static_assert(offsetof(SectionDirectoryEntryV1, offset) == 4);
static_assert(offsetof(SectionDirectoryEntryV1, stored_bytes) == 12);
static_assert(offsetof(SectionDirectoryEntryV1, plain_bytes) == 20);
static_assert(offsetof(SectionDirectoryEntryV1, checksum) == 28);

inline void load_record(const uint8_t* src, SectionDirectoryEntryV1* r) {
  r->kind = load_u16(src);
  r->encoding = load_u16(src + 2);
  r->offset = load_u64(src + 4);
  r->stored_bytes = load_u64(src + 12);
  r->plain_bytes = load_u64(src + 20);
  r->checksum = load_u64(src + 28);
}

// The descriptor of an in-memory LogicalType, pad bytes zeroed whatever the
// in-memory bytes 6-7 hold.
inline LogicalTypeDescriptor descriptor_from_logical(const LogicalType& l) {
  LogicalTypeDescriptor d{};
  d.kind = l.kind;
  d.unit = l.unit;
  d.offset_minutes = l.offset_minutes;
  d.precision = l.precision;
  d.scale = l.scale;
  d.dimension = l.dimension;
  return d;
}
inline LogicalType logical_from_descriptor(const LogicalTypeDescriptor& d) {
  LogicalType l{};
  l.kind = d.kind;
  l.unit = d.unit;
  l.offset_minutes = d.offset_minutes;
  l.precision = d.precision;
  l.scale = d.scale;
  l.dimension = d.dimension;
  return l;
}

// Appends a record's image to a growing output.
template <typename R>
inline void append_record(std::vector<uint8_t>* out, const R& r) {
  const size_t at = out->size();
  out->resize(at + sizeof(R));
  store_record(out->data() + at, r);
}

inline void append_bytes(std::vector<uint8_t>* out, const void* data, size_t n) {
  if (n == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + n);
}

inline void append_u16(std::vector<uint8_t>* out, uint16_t v) {
  uint8_t b[2];
  store_u16(b, v);
  out->insert(out->end(), b, b + 2);
}
inline void append_u32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  store_u32(b, v);
  out->insert(out->end(), b, b + 4);
}

// ---------------------------------------------------------------------------
// Statistics as the footers carry them.

// One schema node's statistics in one row group: what the writer keeps for
// the file footer's statistics table and what the readers rebuild from it.
struct ColumnStatisticsEntry {
  bool present = false;             // statistics are stored for this node
  ColumnStatistics statistics{};    // all zero when absent
  std::vector<uint64_t> sketch;     // the stored sketch hashes; empty when none
};

// Length of a statistics block: 56 without a sketch, 64 + 8 x hashes with one.
inline uint64_t statistics_block_bytes(size_t hash_count) {
  return hash_count == 0 ? kColumnStatisticsBytes
                         : kSketchHeaderEnd + 8 * static_cast<uint64_t>(hash_count);
}

// Appends a statistics block: the record and, when there are hashes, the
// sketch (its capacity, its count and the hashes). The caller keeps
// STAT_SKETCH in the record's flags in step with the sketch.
inline void append_statistics_block(std::vector<uint8_t>* out, const ColumnStatistics& statistics,
                                    const std::vector<uint64_t>& sketch) {
  const size_t at = out->size();
  out->resize(at + statistics_block_bytes(sketch.size()));
  uint8_t* p = out->data() + at;
  store_record(p, statistics);
  if (sketch.empty()) return;
  store_u32(p + 56, kSketchHashes);
  store_u32(p + 60, static_cast<uint32_t>(sketch.size()));
  p += kSketchHeaderEnd;
  for (uint64_t h : sketch) {
    store_u64(p, h);
    p += 8;
  }
}

}  // namespace tevra
