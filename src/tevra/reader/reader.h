// The file reader: the version probe, the footer location, the three read
// entry points (file metadata, one row group's metadata, one row group as a
// morsel) and the bloom-filter test, for every layout version this build
// reads.
//
// Every entry point takes the whole file image as one caller-owned byte
// range, checks the head, the tail and the file footer's checksum anew, and
// then hands the verified footer extent to the reader of the file's layout
// version. Nothing is kept between calls, so any number of reads may run at
// once on the same or different images. Outputs change only on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tevra/core/ambrel/vector.h"
#include "tevra/core/column_statistics.h"
#include "tevra/core/status.h"
#include "tevra/format.h"

namespace tevra {

// ---------------------------------------------------------------------------
// Result types: plain values owned by the caller. Names and the writer tag
// are byte strings, never checked as UTF-8.

// One node of a file's schema.
struct SchemaField {
  std::string name;
  uint32_t field_id = 0;
  uint32_t type = 0;  // AmbrelType code
  bool has_logical = false;
  LogicalType logical{};  // the stored descriptor; all zero without one
  std::vector<SchemaField> children;  // an ARRAY has exactly one, its element column
};

// One row group as the file footer describes it.
struct RowGroupInfo {
  uint64_t row_count = 0;
  uint64_t first_row = 0;
  uint64_t byte_offset = 0;
  uint64_t byte_bytes = 0;
  uint64_t footer_offset = 0;
  uint32_t footer_bytes = 0;
  // One entry per schema node, numbered in pre-order over all top-level
  // trees (a column, then its element column, then the next column).
  std::vector<ColumnStatisticsEntry> column_statistics;
};

struct FileMetadata {
  uint16_t version = 0;  // the file's layout version
  uint64_t row_count = 0;
  uint8_t file_uuid[16] = {};
  uint64_t created_at_unix_us = 0;
  std::string writer_tag;
  std::vector<SchemaField> schema;        // top-level columns in file order
  std::vector<RowGroupInfo> row_groups;   // in directory order
  // Each declared ClusterKey as its 8 bytes read as a little-endian u64:
  // bits 0-31 column_ordinal, 32-39 descending, 40-47 nulls_first, 48-63
  // reserved (zero). Empty when the file declares none.
  std::vector<uint64_t> cluster_keys;
};

// One column of one row group.
struct ColumnMetadata {
  std::string name;
  uint32_t field_id = 0;
  uint32_t type = 0;  // AmbrelType code
  bool has_logical = false;
  LogicalType logical{};  // the stored descriptor; all zero without one
  uint32_t length = 0;       // rows
  uint32_t data_length = 0;  // stored values
  uint8_t vector_flags = 0;
  uint8_t selection_kind = 0;
  uint8_t value_order = 0;
  // The bytes the column's data sections (and its element column's) span,
  // as the directory records them; 0 and 0 without any.
  uint64_t byte_offset = 0;
  uint64_t byte_bytes = 0;
  bool has_statistics = false;
  ColumnStatistics statistics{};  // all zero without statistics
  std::vector<uint64_t> sketch;   // the KMV sketch hashes; empty without one
  uint32_t chunk_rows = 0;        // zone map: rows per chunk; 0 without one
  std::vector<ZoneMapChunk> chunks;
  std::vector<uint8_t> bloom;  // the bloom-filter bytes; empty without one
  std::vector<ColumnMetadata> children;
};

struct RowGroupMetadata {
  uint64_t row_count = 0;
  std::vector<ColumnMetadata> columns;  // top-level columns in footer order
};

struct ReadOptions {
  // Top-level column names to read, in the order wanted, matched byte for
  // byte; a name given twice is read twice. Empty: every top-level column in
  // footer order.
  std::vector<std::string> columns;
};

// ---------------------------------------------------------------------------
// Probing and locating, for callers that fetch ranges of a remote object.

// The layout version in the first 8 bytes, not judged, so that a caller can
// tell a version this build cannot read from a foreign file.
Status probe_version(const void* data, size_t size, uint16_t* out_version);

// The advice for a file of `version`, written into buf (at most buf_size
// bytes with the terminating zero; longer text is cut). Does nothing when
// buf is null or buf_size is 0.
void migration_advice(uint16_t version, char* buf, size_t buf_size);

// "tevra format: writes v2, reads v1..v2"; the same pointer on every call.
const char* supported_versions_string();

// `last_bytes` holds the last n (at least kFileTailBytes) bytes of an object
// of object_size bytes. On success *offset and *nbytes give the file
// footer's extent; its checksum is not verified here.
Status footer_extent(const void* last_bytes, size_t n, size_t object_size, uint64_t* offset,
                     uint64_t* nbytes);

// ---------------------------------------------------------------------------
// Reading. The image stays alive and unchanged during a call; results never
// point into it.

Status read_metadata(const void* data, size_t size, FileMetadata* out);

Status read_row_group_metadata(const void* data, size_t size, uint32_t row_group,
                               RowGroupMetadata* out);

// Rebuilds the chosen columns of one row group as owned vectors. *out is
// changed only when every chosen column has been rebuilt with the row
// group's row count; then its columns and names are replaced.
Status read_morsel(const void* data, size_t size, uint32_t row_group, const ReadOptions& options,
                   CxxMorsel* out);

// Whether a value (its payload bytes) may be present in a column, judged by
// its loaded bloom filter; a column without filter bytes may contain any
// value.
Status bloom_may_contain(const ColumnMetadata& column, const void* value, uint32_t len,
                         bool* out);

}  // namespace tevra
