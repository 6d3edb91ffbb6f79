// Column encoding: one column of a row group into its sections and into the
// state from which row-group assembly writes its column entry, statistics
// block, schema entry and file-level statistics.
//
// Internal to the writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tevra/analysis/statistics.h"
#include "tevra/core/ambrel/vector.h"
#include "tevra/core/status.h"
#include "tevra/format.h"
#include "tevra/writer/file_writer.h"
#include "tevra/writer/section_writer.h"

namespace tevra {

// What validation learnt about one column tree: the kind of the vector's own
// selection (IDENTITY for a column of 0 rows) and the same for the element
// column of an ARRAY. Holding one means the column passed validate_column,
// so its selection codes, string slots, arena and offsets, as stored
// (stored_vector), can be read.
struct ColumnCheck {
  SelectionKind selection_kind = SelectionKind::IDENTITY;
  std::vector<ColumnCheck> children;
};

// What the writer keeps of one column of the row group being written.
// Created zeroed; filled by encode_column, then by write_index_sections.
struct ColumnWriteState {
  ColumnDirectoryEntry entry{};  // the on-disk column entry
  std::string name;
  LogicalType logical{};  // valid when entry.has_logical; bytes 6-7 zero
  ColumnStatistics statistics{};
  bool has_statistics = false;
  std::vector<uint64_t> sketch;  // hashes stored behind the statistics record
  std::vector<PendingIndexSection> index_sections;  // in the order queued
  std::vector<ColumnWriteState> children;           // the element column of an ARRAY
};

// A column as the writer stores it. A column of 0 rows whose vector claims
// values (data_length not 0: an empty constant or dictionary vector) or has
// no data is stored without values: null data, data_length 0, so IDENTITY
// with no slot and, for an ARRAY, the one offset 0. Every other column,
// one of 0 rows with data_length 0 and data included, is stored as it is:
// its slots and arena, its own ARRAY offset.
AmbrelVector stored_vector(const AmbrelVector& v);

// Checks one column tree, as stored, before anything reads it: nesting
// depth, length against the row group (top-level columns, `row_count`),
// the required descriptor, then in the order in which encoding meets them:
// a null selection, every code against data_length (with
// `read_acceleration`, the valid rows of a top-level column of a type that
// value ordering reads first, as ordering refuses them), the data_length
// rule of the selection's kind, the flag bits against the selection, the
// item width, data pointer and sizes, string slots and arena, an ARRAY's
// data_length against its length when its selection is not the identity,
// its child owner and offsets, and the element column, checked the same
// way. `depth` is 0 for a top-level column. A column that breaks only the
// data_length rule passes: encode_column refuses it unless value ordering
// stores it through ranks that keep the rule. One that breaks the rule and
// a later check is refused with the later fault where value ordering
// stores it so, and with the rule otherwise; whether it does is answered,
// for validation and encoding alike, by one predicate in
// column_encoding.cpp (stores_through_ranks). Every refusal is Malformed
// except a type without an item width (UnsupportedType), and what value
// ordering reports when that predicate asks it.
Status validate_column(const OwnedVector& column, const std::string& name, uint32_t depth,
                       uint32_t row_count, bool read_acceleration, ColumnCheck* out);

// Encodes one validated column: orders it and computes its statistics in
// the for_storage posture, decides its selection kind, emits its data,
// validity and selection sections, queues its zone map and bloom filter, and
// recurses into an ARRAY's element column. On failure the sections already
// emitted stay in the output and the directory.
Status encode_column(SectionWriter& writer, const OwnedVector& column, const std::string& name,
                     uint32_t field_id, const WriteOptions& options, bool top_level,
                     const ColumnCheck& check, ColumnWriteState* state);

}  // namespace tevra
