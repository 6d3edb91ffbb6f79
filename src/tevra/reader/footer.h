// Footer parsing that every layout version shares: the bounds-checked
// cursor, the file footer (header, writer tag, row-group directory, schema,
// cluster spec, statistics table), schema and column entries, and
// statistics blocks. Layout version 1 stores these records with the same
// bytes; where its file footer differs (no cluster spec, raw statistics
// blocks) a FooterLayout says so. Internal to the reader.
//
// Every count, length and offset here comes from the file: each read first
// compares the bytes wanted with the bytes that remain, and each record is
// copied out once and checked on the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tevra/core/endian.h"
#include "tevra/core/status.h"
#include "tevra/format.h"
#include "tevra/reader/reader.h"

namespace tevra {

// The next unread byte of one footer and its end.
struct FooterCursor {
  const uint8_t* next = nullptr;
  const uint8_t* end = nullptr;

  FooterCursor(const uint8_t* begin, size_t n) : next(begin), end(begin + n) {}
  size_t remaining() const { return static_cast<size_t>(end - next); }
  // The caller has checked that n <= remaining().
  const uint8_t* take(size_t n) {
    const uint8_t* p = next;
    next += n;
    return p;
  }
};

// One schema entry as read, with its subtree.
struct SchemaNode {
  SchemaEntryHeader header{};
  std::string name;
  LogicalTypeDescriptor descriptor{};  // zero when has_logical is 0
  std::vector<SchemaNode> children;
};

// A parsed file footer. The statistics table holds, per row group, one
// entry per schema node in pre-order.
struct FileFooter {
  FileFooterHeader header{};
  std::string writer_tag;
  std::vector<RowGroupDirectoryEntry> row_groups;
  std::vector<SchemaNode> schema;
  std::vector<uint64_t> cluster_keys;  // as in FileMetadata
  std::vector<std::vector<ColumnStatisticsEntry>> statistics;
};

// What one layout version's file footer looks like.
struct FooterLayout {
  uint16_t version;        // the layout_version the footer must declare
  bool has_cluster_spec;   // a cluster spec lies between schema and statistics
  // Statistics blocks may carry a KMV sketch (STAT_SKETCH). Without it a
  // block contributes its first 56 bytes at most and no minimum length.
  bool sketch_statistics;
};
inline constexpr FooterLayout kFooterLayoutV2{2, true, true};
inline constexpr FooterLayout kFooterLayoutV1{1, false, false};

// Parses the footer_bytes bytes at `footer` (the footer's absolute position
// is footer_offset, which bounds the row groups) into *out, which starts
// empty. On failure *out holds a partial parse for the caller to discard.
Status parse_file_footer_as(const FooterLayout& layout, const uint8_t* footer,
                            uint32_t footer_bytes, uint64_t footer_offset, FileFooter* out);

// One row-group directory entry; rows_before is the sum of the row counts
// of the entries before it.
Status check_row_group_entry(const RowGroupDirectoryEntry& entry, uint32_t index,
                             uint64_t file_footer_offset, uint64_t rows_before);

// rows_before + the entry's row_count, refused where the sum would pass 64
// bits.
Status add_row_group_rows(uint32_t index, uint64_t row_count, uint64_t* rows_before);

// One schema entry tree; top-level entries have depth 0.
Status parse_schema_entry(FooterCursor& cursor, SchemaNode* node, int depth);

// 1 plus the counts of the node's children, recursively.
int schema_node_count(const SchemaNode& node);

void to_schema_field(const SchemaNode& node, SchemaField* out);

// A stored descriptor's 12 bytes as the in-memory LogicalType, pad bytes as
// stored (what SchemaField and ColumnMetadata report).
LogicalType logical_bytes(const LogicalTypeDescriptor& d);

// A statistics block of len bytes: its first min(len, 56) bytes over *out
// (bytes beyond len keep their values) and, when the flags hold
// STAT_SKETCH, the sketch's hashes into *sketch. `label` names the owner in
// messages.
Status parse_statistics_block(const uint8_t* block, uint32_t len, const char* label,
                              ColumnStatistics* out, std::vector<uint64_t>* sketch);

// A statistics block read raw, as layout version 1 stores it: its first
// min(len, 56) bytes over *out and nothing else.
void copy_raw_statistics(const uint8_t* block, uint32_t len, ColumnStatistics* out);

// parse_statistics_block for a caller whose label costs a formatting call:
// label() returns it, and runs only for a refused block.
template <typename Label>
Status parse_statistics_block_labelled(const uint8_t* block, uint32_t len, const Label& label,
                                       ColumnStatistics* out, std::vector<uint64_t>* sketch) {
  copy_raw_statistics(block, len, out);
  if ((out->flags & STAT_SKETCH) == 0) return Status::OK();
  if (len < kSketchHeaderEnd) {
    return make_status(StatusCode::Truncated,
                       "%s declares a KMV sketch but its %u statistics bytes cannot hold the "
                       "sketch header",
                       std::string(label()).c_str(), len);
  }
  // sketch_capacity at byte 56 is not read.
  const uint32_t hash_count = load_u32(block + 60);
  const uint64_t needed = kSketchHeaderEnd + uint64_t{8} * hash_count;
  if (len < needed) {
    return make_status(StatusCode::Truncated,
                       "%s declares a %u-hash KMV sketch needing %llu statistics bytes but only %u "
                       "were written",
                       std::string(label()).c_str(), hash_count,
                       static_cast<unsigned long long>(needed), len);
  }
  sketch->resize(hash_count);
  for (uint32_t i = 0; i < hash_count; ++i) {
    (*sketch)[i] = load_u64(block + kSketchHeaderEnd + size_t{8} * i);
  }
  return Status::OK();
}

// FileMetadata from a parsed footer, which is consumed. cluster_keys is
// filled only when the layout has a cluster spec.
void file_metadata_from_footer(const FooterLayout& layout, FileFooter&& footer,
                               FileMetadata* out);

// ---------------------------------------------------------------------------
// Row-group footers: column entries are the same bytes in every layout
// version.

// One column entry as read, with its statistics and subtree.
struct ColumnNode {
  ColumnDirectoryEntry entry{};
  std::string name;
  LogicalTypeDescriptor descriptor{};  // zero when has_logical is 0
  bool has_statistics = false;
  ColumnStatistics statistics{};  // zero without statistics
  std::vector<uint64_t> sketch;
  std::vector<ColumnNode> children;
};

// One column entry tree; top-level entries have depth 0.
Status parse_column_tree(FooterCursor& cursor, ColumnNode* node, int depth);

// The statistics blocks of one column tree, in pre-order.
Status parse_column_tree_statistics(const FooterLayout& layout, FooterCursor& cursor,
                                    ColumnNode* node);

}  // namespace tevra
