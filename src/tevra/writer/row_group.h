// Row-group assembly and the FileWriter's state.
//
// Internal to the writer.
#pragma once

#include <cstdint>
#include <vector>

#include "tevra/core/status.h"
#include "tevra/format.h"
#include "tevra/writer/column_encoding.h"
#include "tevra/writer/file_writer.h"

namespace tevra {

struct FileWriter::Impl {
  WriteOptions options;                // copied by a successful begin
  std::vector<uint8_t>* out = nullptr;  // the caller's output; not owned
  bool begun = false;
  bool finished = false;  // set only by a successful finish
  // Invariant: row_groups, total_rows and row_group_statistics change only
  // when a row group is recorded, and together.
  std::vector<RowGroupDirectoryEntry> row_groups;
  uint64_t total_rows = 0;  // the next row group's first_row
  std::vector<SchemaEntry> schema;  // from the first recorded row group
  // Per recorded row group, one entry per schema node in pre-order.
  std::vector<std::vector<ColumnStatisticsEntry>> row_group_statistics;
  // Per cluster key, the last row of the latest recorded row group with rows.
  std::vector<LastRowKey> last_keys;
};

// Checks one column tree of a later row group against the file's schema.
Status check_column_schema(const SchemaEntry& schema_node, const ColumnWriteState& column,
                           uint32_t row_group);

// Appends a column entry tree (entry, name, descriptor, children).
void write_column_entry(std::vector<uint8_t>& out, const ColumnWriteState& column);

// Appends a column tree's statistics blocks in pre-order.
void write_column_statistics(std::vector<uint8_t>& out, const ColumnWriteState& column);

// The sections a column tree claims: data and index sections of every node.
uint32_t count_column_sections(const ColumnWriteState& column);

// The schema node tree of one encoded column.
SchemaEntry schema_entry_from_column(const ColumnWriteState& column);

// Appends one statistics entry per node of a column tree, in pre-order.
void collect_column_statistics(const ColumnWriteState& column,
                               std::vector<ColumnStatisticsEntry>& row_group_table);

}  // namespace tevra
