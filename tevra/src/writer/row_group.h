// Row-group assembly and the FileWriter's state.
//
// Internal to the writer.
#pragma once

#include <cstdint>
#include <vector>

#include "core/huge_pages.h"
#include "core/status.h"
#include "format.h"
#include "writer/column_encoding.h"
#include "writer/file_writer.h"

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

// Grows the output for `more` bytes by doubling, so that a long run of row
// groups does not reallocate once per call; a size beyond what a vector can
// hold is left to the vector's own growth. A new block is advised for huge
// pages before the bytes written so far are copied into it. A large output is
// moved a chunk at a time, releasing what has been copied, so that streaming
// a file needs about its size in memory, not twice that at each growth; a
// growth then costs only its copy, and the capacity not yet written takes no
// memory, hence doubling rather than a smaller factor.
inline void reserve_output(std::vector<uint8_t>* out, uint64_t more) {
  if (more > out->max_size() - out->size()) return;
  const uint64_t needed = out->size() + more;
  if (needed <= out->capacity()) return;
  const uint64_t doubled = 2 * uint64_t{out->capacity()};
  const uint64_t grown = doubled < out->max_size() ? doubled : out->max_size();
  const auto capacity = static_cast<size_t>(needed > grown ? needed : grown);
  if (out->size() >= kReleasingGrowthMinBytes) {
    grow_releasing(out, capacity);
    return;
  }
  std::vector<uint8_t> block;
  block.reserve(capacity);
  advise_huge_pages(block.data(), block.capacity());
  block.insert(block.end(), out->begin(), out->end());
  out->swap(block);
}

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
