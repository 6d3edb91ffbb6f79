/*
 * Parses and checks a file footer: its header, writer tag, row group directory, schema tree,
 * cluster spec (only in layouts that have one) and per-row-group statistics table, in that order,
 * each section starting where the previous one ended in the same FooterCursor.
 * parse_file_footer_as drives these steps, and file_metadata_from_footer then moves the result
 * into a FileMetadata, so it must run only on a footer that parsed successfully. parse_column_tree
 * and parse_column_tree_statistics read a column directory tree the same way. The tree must be
 * read first, because each node's statistics size comes from its entry. The FooterLayout flags
 * choose which sections exist and how statistics blocks are read.
 */
#include "tevra/reader/footer.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "tevra/core/endian.h"
#include "tevra/core/status_macros.h"

namespace tevra {
namespace {

constexpr size_t kFileFooterHeaderBytes = sizeof(FileFooterHeader);
constexpr size_t kRowGroupEntryBytes = sizeof(RowGroupDirectoryEntry);
constexpr size_t kSchemaHeaderBytes = sizeof(SchemaEntryHeader);
constexpr size_t kDescriptorBytes = sizeof(LogicalTypeDescriptor);
constexpr size_t kColumnEntryBytes = sizeof(ColumnDirectoryEntry);
// The cluster spec header is a u16 key count followed by u16 reserved bytes that must be zero.
constexpr size_t kClusterSpecHeaderBytes = 4;
constexpr size_t kClusterKeyBytes = sizeof(ClusterKey);
// Depth 0 is a top-level entry, so depths 0 through kMaxNestingDepth are accepted and the first
// entry at depth 33 is refused before anything of it is read.
constexpr int kTooDeep = static_cast<int>(kMaxNestingDepth) + 1;
// The refusals at kTooDeep (parse_schema_entry, parse_column_tree) spell the
// limit out in their fixed texts.
static_assert(kMaxNestingDepth == 32, "the nesting refusals say \"32 levels\"");

// Each key is kept as its raw 64 bits and also split up for checking: bits 0-31 are the column
// ordinal, bits 32-39 descending, bits 40-47 nulls_first, and bits 48-63 reserved. For example,
// raw 0x0000010000000003 gives ordinal 3, descending 0 and nulls_first 1.
Status parse_cluster_spec(FooterCursor& cursor, uint32_t column_count,
                          std::vector<uint64_t>* keys) {
  if (cursor.remaining() < kClusterSpecHeaderBytes) {
    return make_status(StatusCode::Truncated, "file footer ends inside the cluster spec header");
  }
  const uint8_t* spec = cursor.take(kClusterSpecHeaderBytes);
  const uint16_t key_count = load_u16(spec);
  const uint16_t reserved = load_u16(spec + 2);
  if (reserved != 0) {
    return make_status(StatusCode::Malformed, "cluster spec reserved bytes are %u, not 0",
                       unsigned{reserved});
  }
  // The product is taken in 64 bits. At most 65535 keys of 8 bytes can be claimed, so the reserve
  // below is bounded by the bytes actually left in the footer.
  if (cursor.remaining() < uint64_t{kClusterKeyBytes} * key_count) {
    return make_status(StatusCode::Malformed,
                       "cluster spec claims %u keys, which cannot fit in the remaining %zu footer "
                       "bytes",
                       unsigned{key_count}, cursor.remaining());
  }
  keys->reserve(key_count);
  for (uint32_t k = 0; k < key_count; ++k) {
    // Read once: the checks below look at the same bits the list keeps.
    const uint64_t raw = load_u64(cursor.take(kClusterKeyBytes));
    // The key is appended before it is checked, so on a refusal the list also holds the refused
    // key.
    keys->push_back(raw);
    ClusterKey key;
    key.column_ordinal = static_cast<uint32_t>(raw);
    key.descending = static_cast<uint8_t>(raw >> 32);
    key.nulls_first = static_cast<uint8_t>(raw >> 40);
    key.reserved = static_cast<uint16_t>(raw >> 48);
    if (key.reserved != 0) {
      return make_status(StatusCode::Malformed, "cluster key %u: reserved bytes are %u, not 0", k,
                         unsigned{key.reserved});
    }
    if (key.column_ordinal >= column_count) {
      return make_status(StatusCode::Malformed,
                         "cluster key %u names column ordinal %u but the schema has %u top-level "
                         "columns",
                         k, key.column_ordinal, column_count);
    }
    // Only two pairings pass: ascending with nulls first, or descending with nulls last. Any
    // nonzero byte counts as set, so descending=2 with nulls_first=0 passes, while descending=0
    // with nulls_first=0 is refused.
    const bool ascending_nulls_first = key.descending == 0 && key.nulls_first != 0;
    const bool descending_nulls_last = key.descending != 0 && key.nulls_first == 0;
    if (!ascending_nulls_first && !descending_nulls_last) {
      return make_status(StatusCode::Malformed,
                         "cluster key %u: nulls_first=%u with descending=%u violates ambrel's sort "
                         "rule",
                         k, unsigned{key.nulls_first}, unsigned{key.descending});
    }
  }
  return Status::OK();
}

// Reads row_group_count rows of node_count items, one item per schema node including nested
// children. Each item is a u32 length followed by that many bytes. A length of 0 means no
// statistics and leaves the entry as constructed, with present not set.
Status parse_statistics_table(const FooterLayout& layout, FooterCursor& cursor,
                              uint32_t row_group_count, size_t node_count,
                              std::vector<std::vector<ColumnStatisticsEntry>>* table) {
  table->reserve(row_group_count);
  for (uint32_t r = 0; r < row_group_count; ++r) {
    // Sized one row group at a time: every item takes at least 4 bytes, so
    // what is held before a failure stays proportional to the footer.
    table->emplace_back(node_count);
    std::vector<ColumnStatisticsEntry>& entries = table->back();
    for (size_t c = 0; c < node_count; ++c) {
      // Every item needs its 4-byte length even when it declares no bytes, so a footer that ends
      // early is refused here rather than read past.
      if (cursor.remaining() < 4) {
        return make_status(StatusCode::Truncated,
                           "file footer ends inside row group %u's statistics",
                           r);
      }
      const uint32_t length = load_u32(cursor.take(4));
      if (length == 0) continue;
      if (cursor.remaining() < length) {
        return make_status(StatusCode::Truncated,
                           "row group %u column %u declares %u statistics bytes but only %zu "
                           "remain in the file footer",
                           r, static_cast<unsigned>(c), length, cursor.remaining());
      }
      const uint8_t* block = cursor.take(length);
      ColumnStatisticsEntry& entry = entries[c];
      // Layouts with sketch statistics parse and check the block. Others copy its bytes straight
      // into the statistics record.
      if (layout.sketch_statistics) {
        // The label is written only for a block that is refused.
        TEVRA_RETURN_IF_ERROR(parse_statistics_block_labelled(
            block, length,
            [r, c] {
              // 48 bytes hold the longest label: the fixed words plus two 10-digit numbers come to
              // 38 characters.
              char label[48];
              std::snprintf(label, sizeof label, "row group %u column %u", r,
                            static_cast<unsigned>(c));
              return std::string(label);
            },
            &entry.statistics, &entry.sketch));
      } else {
        copy_raw_statistics(block, length, &entry.statistics);
      }
      entry.present = true;
    }
  }
  return Status::OK();
}

}  // namespace

// The descriptor is first written out in its stored byte form. The LogicalType then takes the
// leading sizeof(LogicalType) bytes of that form, so its contents follow the file's byte order,
// not the in-memory struct layout.
LogicalType logical_bytes(const LogicalTypeDescriptor& d) {
  uint8_t raw[sizeof(LogicalTypeDescriptor)];
  store_record(raw, d);
  LogicalType l;
  std::memcpy(&l, raw, sizeof l);
  return l;
}

// Checks one directory entry against the row groups before it and against the file footer's
// offset. Both the data region and the row group footer must end at or before file_footer_offset,
// and the row group footer may not start before its data ends.
Status check_row_group_entry(const RowGroupDirectoryEntry& entry, uint32_t index,
                             uint64_t file_footer_offset, uint64_t rows_before) {
  if (entry.reserved != 0) {
    return make_status(StatusCode::Malformed, "row group %u: reserved bytes are %u, not 0", index,
                       entry.reserved);
  }
  // Row groups must be contiguous and in order. For example, after groups of 10 and 5 rows, the
  // third must declare first_row 15.
  if (entry.first_row != rows_before) {
    return make_status(StatusCode::Malformed,
                       "row group %u declares first_row %llu but the row groups before it hold "
                       "%llu rows",
                       index, static_cast<unsigned long long>(entry.first_row),
                       static_cast<unsigned long long>(rows_before));
  }
  if (entry.byte_offset < kFileHeadBytes) {
    return make_status(StatusCode::Malformed,
                       "row group %u: data region starts at %llu, inside the %zu-byte head", index,
                       static_cast<unsigned long long>(entry.byte_offset), kFileHeadBytes);
  }
  // Tested without a sum, so nothing wraps; the end printed is the sum as
  // stored.
  if (entry.byte_bytes > file_footer_offset ||
      file_footer_offset - entry.byte_bytes < entry.byte_offset) {
    // Example: with the file footer at 1000, byte_offset 900 and byte_bytes 200 give 1000 - 200 =
    // 800 < 900, so the region [900, 1100) is refused. A byte_bytes above 1000 is refused by the
    // first test, before the subtraction could wrap.
    return make_status(StatusCode::Malformed,
                       "row group %u: data region spans [%llu, %llu) which runs past the file "
                       "footer at %llu",
                       index, static_cast<unsigned long long>(entry.byte_offset),
                       static_cast<unsigned long long>(entry.byte_offset + entry.byte_bytes),
                       static_cast<unsigned long long>(file_footer_offset));
  }
  if (entry.footer_bytes == 0) {
    return make_status(StatusCode::Malformed,
                       "row group %u declares a zero-byte footer, which cannot hold even its "
                       "header",
                       index);
  }
  // The data region lies before the file footer (above): no wrap.
  const uint64_t data_end = entry.byte_offset + entry.byte_bytes;
  // A row group footer may start exactly where its data ends.
  if (entry.footer_offset < data_end) {
    return make_status(StatusCode::Malformed,
                       "row group %u: its footer at %llu overlaps its own data region, which ends "
                       "at %llu",
                       index, static_cast<unsigned long long>(entry.footer_offset),
                       static_cast<unsigned long long>(data_end));
  }
  if (entry.footer_bytes > file_footer_offset ||
      file_footer_offset - entry.footer_bytes < entry.footer_offset) {
    return make_status(StatusCode::Malformed,
                       "row group %u: its footer spans [%llu, %llu) which runs past the file "
                       "footer at %llu",
                       index, static_cast<unsigned long long>(entry.footer_offset),
                       static_cast<unsigned long long>(entry.footer_offset + entry.footer_bytes),
                       static_cast<unsigned long long>(file_footer_offset));
  }
  return Status::OK();
}

// Adds a row group's rows to the running total, refusing a sum that would wrap. For example, with
// rows_before = UINT64_MAX - 5, a row_count of 6 is refused and a row_count of 5 is accepted.
Status add_row_group_rows(uint32_t index, uint64_t row_count, uint64_t* rows_before) {
  if (row_count > UINT64_MAX - *rows_before) {
    return make_status(StatusCode::Malformed,
                       "row group %u holds %llu rows, which overflow a 64-bit row count after the "
                       "%llu rows before it",
                       index, static_cast<unsigned long long>(row_count),
                       static_cast<unsigned long long>(*rows_before));
  }
  *rows_before += row_count;
  return Status::OK();
}

// Reads one schema entry and, for an ARRAY, its single child recursively, so the footer stores a
// parent directly before its descendants. The name is taken before the type checks so that
// refusals can quote it. The descriptor follows the name only when has_logical is set.
Status parse_schema_entry(FooterCursor& cursor, SchemaNode* node, int depth) {
  if (depth >= kTooDeep) {
    return make_status(StatusCode::Malformed,
                       "schema nesting exceeds 32 levels; refusing to recurse further");
  }
  if (cursor.remaining() < kSchemaHeaderBytes) {
    return make_status(StatusCode::Truncated, "file footer ends inside a schema entry");
  }
  load_record(cursor.take(kSchemaHeaderBytes), &node->header);
  const SchemaEntryHeader& h = node->header;
  if (h.name_bytes > cursor.remaining()) {
    return make_status(StatusCode::Truncated,
                       "schema entry name claims %u bytes but only %zu remain in the file footer",
                       h.name_bytes, cursor.remaining());
  }
  const uint8_t* name = cursor.take(h.name_bytes);
  node->name.assign(reinterpret_cast<const char*>(name), h.name_bytes);
  if (h.has_logical != 0) {
    if (cursor.remaining() < kDescriptorBytes) {
      return make_status(StatusCode::Truncated,
                         "schema entry '%s' declares a logical type descriptor but the file "
                         "footer ends before it",
                         node->name.c_str());
    }
    load_record(cursor.take(kDescriptorBytes), &node->descriptor);
  }
  // Only an ARRAY may have children, and an ARRAY must have exactly one; any other count is
  // refused before the recursion.
  if (h.type != ARRAY && h.child_count != 0) {
    return make_status(StatusCode::Malformed,
                       "schema entry '%s' has child_count %u but type %u is not ARRAY",
                       node->name.c_str(), h.child_count, h.type);
  }
  if (h.type == ARRAY && h.child_count != 1) {
    return make_status(StatusCode::Malformed,
                       "schema entry '%s' is ARRAY with child_count %u; exactly one child is "
                       "required",
                       node->name.c_str(), h.child_count);
  }
  if (h.type == ARRAY) {
    node->children.resize(1);
    TEVRA_RETURN_IF_ERROR(parse_schema_entry(cursor, &node->children[0], depth + 1));
  }
  return Status::OK();
}

// Counts the node and all its descendants. For example, an ARRAY of an ARRAY of a scalar counts 3.
int schema_node_count(const SchemaNode& node) {
  int count = 1;
  for (const SchemaNode& child : node.children) count += schema_node_count(child);
  return count;
}

void to_schema_field(const SchemaNode& node, SchemaField* out) {
  out->name = node.name;
  out->field_id = node.header.field_id;
  out->type = node.header.type;
  out->has_logical = node.header.has_logical != 0;
  // Without a descriptor, logical is a value-initialised LogicalType, not bytes left over from an
  // earlier use of out.
  out->logical = out->has_logical ? logical_bytes(node.descriptor) : LogicalType{};
  out->children.resize(node.children.size());
  for (size_t i = 0; i < node.children.size(); ++i) {
    to_schema_field(node.children[i], &out->children[i]);
  }
}

// Wraps the fixed label in a callable so both statistics paths share
// parse_statistics_block_labelled.
Status parse_statistics_block(const uint8_t* block, uint32_t len, const char* label,
                              ColumnStatistics* out, std::vector<uint64_t>* sketch) {
  return parse_statistics_block_labelled(
      block, len, [label] { return label; }, out, sketch);
}

// The record starts as whatever *out already holds, and only its first min(len,
// kColumnStatisticsBytes) bytes are replaced. For example, a 10-byte block leaves bytes 10 onward
// at their previous values, and bytes of a longer block past the record's size are ignored.
void copy_raw_statistics(const uint8_t* block, uint32_t len, ColumnStatistics* out) {
  uint8_t record[kColumnStatisticsBytes];
  store_record(record, *out);
  std::memcpy(record, block, len < kColumnStatisticsBytes ? len : kColumnStatisticsBytes);
  load_record(record, out);
}

Status parse_file_footer_as(const FooterLayout& layout, const uint8_t* footer,
                            uint32_t footer_bytes, uint64_t footer_offset, FileFooter* out) {
  // The header is read unconditionally below, so the footer must hold at least a whole header
  // before the cursor is built.
  if (footer_bytes < kFileFooterHeaderBytes) {
    return make_status(StatusCode::Truncated, "file footer is too small to hold its header");
  }
  FooterCursor cursor(footer, footer_bytes);
  FileFooterHeader& h = out->header;
  load_record(cursor.take(kFileFooterHeaderBytes), &h);
  if (std::memcmp(h.magic, kFooterMagic, 4) != 0) {
    return make_status(StatusCode::Malformed,
                       "file footer magic is 0x%08X, not 0x%08X. This is almost certainly a .tevra "
                       "file written before row groups were packed into files, when one file WAS "
                       "one row group; v1 was draft and its layout changed. Regenerate the file "
                       "with the current writer.",
                       load_u32(h.magic), load_u32(kFooterMagic));
  }
  // The version must match this layout exactly; a footer of any other layout version is refused,
  // not read.
  if (h.layout_version != layout.version) {
    return make_status(StatusCode::UnsupportedVersion,
                       "file footer declares layout version %u; the v%u reader implements %u",
                       unsigned{h.layout_version}, unsigned{layout.version},
                       unsigned{layout.version});
  }
  if (h.reserved != 0) {
    return make_status(StatusCode::Malformed, "file footer header reserved bytes are %u, not 0",
                       unsigned{h.reserved});
  }
  if (h.writer_tag_bytes > cursor.remaining()) {
    return make_status(StatusCode::Truncated,
                       "file writer tag claims %u bytes but only %zu remain in the file footer",
                       h.writer_tag_bytes, cursor.remaining());
  }
  out->writer_tag.assign(reinterpret_cast<const char*>(cursor.take(h.writer_tag_bytes)),
                         h.writer_tag_bytes);
  // A footer with no row groups is refused even when every other field is consistent.
  if (h.row_group_count == 0) {
    return make_status(StatusCode::Malformed,
                       "file declares 0 row groups; a .tevra file with no row groups describes no "
                       "data");
  }
  // Checked in 64 bits before the resize, so a large claimed count cannot allocate more entries
  // than the footer can hold.
  if (cursor.remaining() < uint64_t{kRowGroupEntryBytes} * h.row_group_count) {
    return make_status(StatusCode::Malformed,
                       "file claims %u row groups, which cannot fit in its remaining %zu footer "
                       "bytes",
                       h.row_group_count, cursor.remaining());
  }
  out->row_groups.resize(h.row_group_count);
  uint64_t rows_before = 0;
  // Each entry is checked against the running total of rows before it, and only then added to that
  // total. Its first_row is therefore compared with the rows of the earlier groups only.
  for (uint32_t i = 0; i < h.row_group_count; ++i) {
    RowGroupDirectoryEntry& entry = out->row_groups[i];
    load_record(cursor.take(kRowGroupEntryBytes), &entry);
    TEVRA_RETURN_IF_ERROR(check_row_group_entry(entry, i, footer_offset, rows_before));
    TEVRA_RETURN_IF_ERROR(add_row_group_rows(i, entry.row_count, &rows_before));
  }
  // The header's row_count must equal the sum of the row groups' rows.
  if (rows_before != h.row_count) {
    return make_status(StatusCode::Malformed,
                       "file declares %llu rows but its row groups hold %llu",
                       static_cast<unsigned long long>(h.row_count),
                       static_cast<unsigned long long>(rows_before));
  }
  // The smallest schema entry is a header with an empty name.
  if (cursor.remaining() < uint64_t{kSchemaHeaderBytes} * h.column_count) {
    return make_status(StatusCode::Malformed,
                       "file claims %u columns, which cannot fit in its remaining %zu footer bytes",
                       h.column_count, cursor.remaining());
  }
  // The room check above bounds column_count, since each entry takes at least a header.
  out->schema.resize(h.column_count);
  size_t node_count = 0;
  for (SchemaNode& node : out->schema) {
    TEVRA_RETURN_IF_ERROR(parse_schema_entry(cursor, &node, 0));
  }
  // Nested nodes are counted too, because the statistics table has one item per schema node, not
  // per top-level column.
  for (const SchemaNode& node : out->schema) node_count += schema_node_count(node);
  // The cluster keys' ordinals are checked against the top-level column count only.
  if (layout.has_cluster_spec) {
    TEVRA_RETURN_IF_ERROR(parse_cluster_spec(cursor, h.column_count, &out->cluster_keys));
  }
  // Bytes after the statistics table are not looked at.
  return parse_statistics_table(layout, cursor, h.row_group_count, node_count, &out->statistics);
}

// Moves the writer tag, per-row-group statistics and cluster keys out of footer, leaving them
// moved-from. Precondition: footer.statistics has one item per row group, as a successful
// parse_file_footer_as leaves it.
void file_metadata_from_footer(const FooterLayout& layout, FileFooter&& footer,
                               FileMetadata* out) {
  out->version = layout.version;
  out->row_count = footer.header.row_count;
  std::memcpy(out->file_uuid, footer.header.file_uuid, sizeof out->file_uuid);
  out->created_at_unix_us = footer.header.created_at_unix_us;
  out->writer_tag = std::move(footer.writer_tag);
  out->schema.clear();
  out->schema.resize(footer.schema.size());
  for (size_t i = 0; i < footer.schema.size(); ++i) {
    to_schema_field(footer.schema[i], &out->schema[i]);
  }
  out->row_groups.clear();
  out->row_groups.resize(footer.row_groups.size());
  for (size_t i = 0; i < footer.row_groups.size(); ++i) {
    const RowGroupDirectoryEntry& e = footer.row_groups[i];
    RowGroupInfo& info = out->row_groups[i];
    info.row_count = e.row_count;
    info.first_row = e.first_row;
    info.byte_offset = e.byte_offset;
    info.byte_bytes = e.byte_bytes;
    info.footer_offset = e.footer_offset;
    info.footer_bytes = e.footer_bytes;
    // Indexed by row group, so statistics must be at least as long as row_groups.
    info.column_statistics = std::move(footer.statistics[i]);
  }
  if (layout.has_cluster_spec) out->cluster_keys = std::move(footer.cluster_keys);
}

// Reads the column directory tree in the same shape as the schema: an entry, its name, an optional
// descriptor, and for an ARRAY exactly one child recursively. Recursion stops at the same depth
// limit as the schema.
Status parse_column_tree(FooterCursor& cursor, ColumnNode* node, int depth) {
  if (depth >= kTooDeep) {
    return make_status(StatusCode::Malformed,
                       "column nesting exceeds 32 levels; refusing to recurse further");
  }
  if (cursor.remaining() < kColumnEntryBytes) {
    return make_status(StatusCode::Truncated, "footer ends inside a column directory entry");
  }
  load_record(cursor.take(kColumnEntryBytes), &node->entry);
  const ColumnDirectoryEntry& e = node->entry;
  if (e.name_bytes > cursor.remaining()) {
    return make_status(StatusCode::Truncated,
                       "column name claims %u bytes but only %zu remain in the footer",
                       e.name_bytes, cursor.remaining());
  }
  node->name.assign(reinterpret_cast<const char*>(cursor.take(e.name_bytes)), e.name_bytes);
  if (e.has_logical != 0) {
    if (cursor.remaining() < kDescriptorBytes) {
      return make_status(StatusCode::Truncated,
                         "column '%s' declares a logical type descriptor but the footer ends "
                         "before it",
                         node->name.c_str());
    }
    load_record(cursor.take(kDescriptorBytes), &node->descriptor);
  }
  if (e.type == ARRAY && e.child_count != 1) {
    return make_status(StatusCode::Malformed,
                       "column '%s' is ARRAY with child_count %u; exactly one child is required",
                       node->name.c_str(), e.child_count);
  }
  if (e.type != ARRAY && e.child_count != 0) {
    return make_status(StatusCode::Malformed,
                       "column '%s' has child_count %u but type %u is not ARRAY",
                       node->name.c_str(), e.child_count, e.type);
  }
  if (e.type == ARRAY) {
    node->children.resize(1);
    TEVRA_RETURN_IF_ERROR(parse_column_tree(cursor, &node->children[0], depth + 1));
  }
  return Status::OK();
}

// Reads statistics blocks in the order the tree was read: each node before its child. Each block's
// size is that node's statistics_bytes, so parse_column_tree must have filled the tree first.
Status parse_column_tree_statistics(const FooterLayout& layout, FooterCursor& cursor,
                                    ColumnNode* node) {
  const uint32_t n = node->entry.statistics_bytes;
  // A zero size reads nothing and leaves has_statistics as it was.
  if (n != 0) {
    if (cursor.remaining() < n) {
      return make_status(StatusCode::Truncated,
                         "column '%s' declares %u statistics bytes but only %zu remain in the "
                         "footer",
                         node->name.c_str(), n, cursor.remaining());
    }
    const uint8_t* block = cursor.take(n);
    if (layout.sketch_statistics) {
      TEVRA_RETURN_IF_ERROR(
          parse_statistics_block(block, n, node->name.c_str(), &node->statistics, &node->sketch));
    } else {
      copy_raw_statistics(block, n, &node->statistics);
    }
    node->has_statistics = true;
  }
  // Children are read only after their parent's block, matching the order in which the blocks
  // follow one another in the footer.
  for (ColumnNode& child : node->children) {
    TEVRA_RETURN_IF_ERROR(parse_column_tree_statistics(layout, cursor, &child));
  }
  return Status::OK();
}

}  // namespace tevra
