// The layout-version-2 file writer: FileWriter builds one file in a byte
// vector that the caller owns (begin, any number of add_row_group, finish);
// write_morsel writes a file of one row group in one call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tevra/core/ambrel/vector.h"
#include "tevra/core/status.h"
#include "tevra/format.h"

namespace tevra {

// The write posture ("posture" in messages).
struct WriteOptions {
  // false: the spill posture (columns only); true: for_storage (statistics,
  // value ordering, zone maps, bloom filters).
  bool read_acceleration = false;
  uint8_t codec = 0;        // SectionCodec of the file
  int32_t zstd_level = 0;   // 1..22 with kZstd, 0 otherwise
  // Columns that get a bloom filter (read acceleration only, string columns
  // only), matched by exact name.
  std::vector<std::string> bloom_columns;
  double bloom_false_positive_rate = 0.05;
  // Empty, or one field identifier per top-level column in column order.
  std::vector<uint32_t> field_ids;
  // File identity and time: whatever the caller puts here; the library
  // reads no clock and no random source.
  uint8_t file_uuid[16] = {};
  uint64_t created_at_unix_us = 0;
  std::string writer_tag;
  std::vector<ClusterKey> cluster_keys;  // the declared sort keys, in order
};

// One node of the file's schema, taken from the first row group.
struct SchemaEntry {
  uint32_t field_id = 0;
  std::string name;
  uint32_t type = 0;  // AmbrelType
  bool has_logical = false;
  LogicalType logical{};  // meaningful when has_logical; bytes 6-7 zero
  std::vector<SchemaEntry> children;  // one for an ARRAY, none otherwise
};

// Per cluster key: the last row of the latest recorded row group that had
// rows, against which the next row group's first row is checked.
struct LastRowKey {
  bool filled = false;
  bool is_null = false;
  int64_t ordinal = 0;
  bool has_payload = false;  // string keys, valid rows
  std::string payload;
};

// Calling order: constructor, begin once, add_row_group any number of times,
// finish once. Between begin and the end of finish the caller keeps *out
// alive and unchanged: the writer appends to it and takes offsets from its
// size. Every refusal is Malformed; no operation throws for bad input, while
// memory exhausted in a standard container surfaces as std::bad_alloc.
class FileWriter {
 public:
  struct Impl;

  FileWriter();
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Checks the posture, copies it, clears *out and writes the file head. A
  // failed begin changes nothing.
  Status begin(const WriteOptions& options, std::vector<uint8_t>* out);

  // Adds one row group. On failure nothing is recorded, but bytes already
  // appended for the row group stay in the output, covered by no directory
  // entry, and the writer can go on.
  Status add_row_group(const CxxMorsel& morsel);

  // Writes the file footer and the tail. A finish refused after it began
  // appending the footer leaves those bytes in the output and stays
  // unfinished; such an output is no file.
  Status finish();

  // Recorded row groups; valid in every state.
  uint32_t row_group_count() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Appends one schema entry tree (header, name, descriptor, children).
void write_schema_entry(std::vector<uint8_t>& out, const SchemaEntry& entry);

// A file of one row group: begin, add_row_group, finish. Returns the first
// failure; *out then holds whatever the failed step left.
Status write_morsel(const CxxMorsel& morsel, const WriteOptions& options,
                    std::vector<uint8_t>* out);

}  // namespace tevra
