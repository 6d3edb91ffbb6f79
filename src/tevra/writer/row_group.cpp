#include "tevra/writer/row_group.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "tevra/analysis/ordinals.h"
#include "tevra/analysis/string_access.h"
#include "tevra/core/ambrel/rows.h"
#include "tevra/core/ambrel/types.h"
#include "tevra/core/checksum.h"
#include "tevra/core/status_macros.h"
#include "tevra/writer/output.h"
#include "tevra/writer/section_writer.h"

namespace tevra {
namespace {

constexpr StatusCode kMalformed = StatusCode::Malformed;

// One cluster key while the order is checked.
struct ClusterKeyColumn {
  const OwnedVector* column = nullptr;
  const LogicalType* logical = nullptr;
  bool is_string = false;
  const std::string* name = nullptr;
  bool descending = false;
  StringView strings{};  // string keys: the column's slots and arena
};

// One row's value under one key.
struct KeyValue {
  bool is_null = false;
  int64_t ordinal = 0;
  const uint8_t* payload = nullptr;  // string keys, valid rows
  uint32_t payload_bytes = 0;
};

Status no_ordinal(size_t k, uint32_t row) {
  return make_write_status(kMalformed, "cluster key %zu: no ordinal for row %u", k, row);
}

// The value of `row` under key k; false when its ordinal is not defined.
bool key_value(const ClusterKeyColumn& key, uint32_t row, KeyValue* out) {
  const AmbrelVector& v = key.column->vector;
  if (!row_is_valid(v.validity, row)) {
    *out = KeyValue{true, 0, nullptr, 0};
    return true;
  }
  const uint32_t position = v.selection[row];
  int64_t ordinal;
  if (!column_ordinal_at(v, key.logical, position, &ordinal)) return false;
  *out = KeyValue{false, ordinal, nullptr, 0};
  if (key.is_string) {
    const StringSlot& slot = key.strings.slots[position];
    out->payload = slot_payload(slot, key.strings.arena);
    out->payload_bytes = slot.length;
  }
  return true;
}

// The natural order of one key: null first, then by ordinal, then (string
// keys with equal ordinals) by payload bytes, the shorter first on a tie.
int natural_compare(const ClusterKeyColumn& key, const KeyValue& a, const KeyValue& b) {
  if (a.is_null || b.is_null) return a.is_null == b.is_null ? 0 : (a.is_null ? -1 : 1);
  if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal ? -1 : 1;
  if (!key.is_string) return 0;
  const uint32_t common = std::min(a.payload_bytes, b.payload_bytes);
  const int c = common == 0 ? 0 : std::memcmp(a.payload, b.payload, common);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.payload_bytes != b.payload_bytes) return a.payload_bytes < b.payload_bytes ? -1 : 1;
  return 0;
}

// -1: a before b in the key's declared order; 1: out of order; 0: equal. A
// descending key is the exact reverse of an ascending one, nulls included.
int declared_compare(const ClusterKeyColumn& key, const KeyValue& a, const KeyValue& b) {
  const int c = natural_compare(key, a, b);
  return key.descending ? -c : c;
}

Status check_cluster_key_columns(const CxxMorsel& morsel, const WriteOptions& options,
                                 std::vector<ClusterKeyColumn>* keys) {
  const size_t columns = morsel.columns.size();
  keys->reserve(options.cluster_keys.size());
  for (size_t k = 0; k < options.cluster_keys.size(); ++k) {
    const ClusterKey& key = options.cluster_keys[k];
    if (key.column_ordinal >= columns) {
      return make_write_status(kMalformed,
                               "cluster key %zu names column ordinal %u but the morsel has %zu "
                               "columns",
                               k, key.column_ordinal, columns);
    }
    const OwnedVector& column = morsel.columns[key.column_ordinal];
    const std::string& name = morsel.names[key.column_ordinal];
    const uint32_t type = column.vector.type;
    if (!type_has_min_max(type)) {
      return make_write_status(kMalformed,
                               "cluster key %zu ('%s') has physical type %u, which has no defined "
                               "order — it cannot be a cluster key",
                               k, name.c_str(), type);
    }
    ClusterKeyColumn c;
    c.column = &column;
    c.logical = column.owner ? column.owner->logical : nullptr;
    c.is_string = type_is_string(type);
    c.name = &name;
    c.descending = key.descending != 0;
    if (c.is_string && !load_string_view(column.vector.data, &c.strings)) {
      return make_write_status(kMalformed,
                               "cluster key %zu ('%s') is a length-only string column; its "
                               "values cannot be compared",
                               k, name.c_str());
    }
    keys->push_back(c);
  }
  return Status::OK();
}

// Row 0 of this row group must not sort before the previous recorded row
// group's last row, when there is one.
Status check_against_previous(const std::vector<ClusterKeyColumn>& keys,
                              const std::vector<LastRowKey>& previous, uint32_t g) {
  if (previous.empty() || !previous[0].filled) return Status::OK();
  for (size_t k = 0; k < keys.size(); ++k) {
    const LastRowKey& p = previous[k];
    const KeyValue before{p.is_null, p.ordinal, reinterpret_cast<const uint8_t*>(p.payload.data()),
                          static_cast<uint32_t>(p.payload.size())};
    KeyValue first;
    if (!key_value(keys[k], 0, &first)) return no_ordinal(k, 0);
    const int c = declared_compare(keys[k], before, first);
    if (c > 0) {
      return make_write_status(kMalformed,
                               "cluster_keys declares an order the rows do not have: row group "
                               "%u row 0 sorts before the previous row group's last row on key "
                               "%zu ('%s')",
                               g, k, keys[k].name->c_str());
    }
    if (c < 0) break;
  }
  return Status::OK();
}

// Every pair of neighbouring rows of the row group must be in order.
Status check_rows_in_order(const std::vector<ClusterKeyColumn>& keys, uint32_t n, uint32_t g) {
  for (uint32_t i = 0; i + 1 < n; ++i) {
    for (size_t k = 0; k < keys.size(); ++k) {
      KeyValue a;
      KeyValue b;
      if (!key_value(keys[k], i, &a)) return no_ordinal(k, i);
      if (!key_value(keys[k], i + 1, &b)) return no_ordinal(k, i + 1);
      const int c = declared_compare(keys[k], a, b);
      if (c > 0) {
        return make_write_status(kMalformed,
                                 "cluster_keys declares an order the rows do not have: row group "
                                 "%u rows %u and %u are out of order on key %zu ('%s')",
                                 g, i, i + 1, k, keys[k].name->c_str());
      }
      if (c < 0) break;
    }
  }
  return Status::OK();
}

// The keys of row `row`, as the next row group is checked against them.
Status row_keys(const std::vector<ClusterKeyColumn>& keys, uint32_t row,
                std::vector<LastRowKey>* out) {
  std::vector<LastRowKey> kept(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    KeyValue value;
    if (!key_value(keys[k], row, &value)) return no_ordinal(k, row);
    kept[k].filled = true;
    kept[k].is_null = value.is_null;
    if (!value.is_null) {
      kept[k].ordinal = value.ordinal;
      if (keys[k].is_string) {
        kept[k].has_payload = true;
        kept[k].payload.assign(reinterpret_cast<const char*>(value.payload), value.payload_bytes);
      }
    }
  }
  out->swap(kept);
  return Status::OK();
}

// The rows of a row group of n > 0 rows must follow the cluster keys, from
// the previous recorded row group's last row on. On success *last holds this
// row group's last row, to be kept once the row group is recorded.
Status check_key_order(const std::vector<ClusterKeyColumn>& keys,
                       const std::vector<LastRowKey>& previous, uint32_t n, uint32_t g,
                       std::vector<LastRowKey>* last) {
  TEVRA_RETURN_IF_ERROR(check_against_previous(keys, previous, g));
  TEVRA_RETURN_IF_ERROR(check_rows_in_order(keys, n, g));
  return row_keys(keys, n - 1, last);
}

// A generous estimate of the bytes a validated column tree adds to the
// output, so that the output grows once per row group.
uint64_t estimate_column_bytes(const AmbrelVector& vector, const VectorOwner* owner) {
  const AmbrelVector v = stored_vector(vector);
  const LogicalType* logical = owner ? owner->logical : nullptr;
  uint64_t bytes = 6 * kSectionAlignment + bitmap_bytes(v.length) + 4 * uint64_t{v.length};
  if (v.type == ARRAY) {
    bytes += 4 * (uint64_t{v.length} + 1);
    if (owner && owner->child) bytes += estimate_column_bytes(owner->child->vector, owner->child.get());
  } else if (type_is_string(v.type)) {
    // Every slot goes out, also those of a column of 0 rows; one stored
    // without data has none.
    if (v.data != nullptr) {
      const StringData h = load_string_data(v.data);
      bytes += 16 * h.slot_count + h.arena_used;
    }
  } else if (v.type == BOOL) {
    bytes += bitmap_bytes(v.data_length);
  } else if (v.type != ALL_NULL) {
    bytes += v.data_length * item_width(v.type, logical);
  }
  return bytes;
}

// Room for one more element, so that the push_back of the commit cannot throw.
template <typename T>
void reserve_one_more(std::vector<T>* v) {
  if (v->size() < v->capacity()) return;
  v->reserve(std::max<size_t>(16, 2 * v->capacity()));
}

// The writer's state, then the morsel's shape against the posture.
Status check_add_call(const FileWriter::Impl& s, const CxxMorsel& morsel) {
  if (!s.begun) return make_write_status(kMalformed, "FileWriter::add_row_group before begin()");
  if (s.finished) return make_write_status(kMalformed, "FileWriter::add_row_group after finish()");
  const size_t column_count = morsel.columns.size();
  if (column_count != morsel.names.size()) {
    return make_write_status(kMalformed, "%zu columns but %zu names", column_count,
                             morsel.names.size());
  }
  const std::vector<uint32_t>& field_ids = s.options.field_ids;
  if (!field_ids.empty() && field_ids.size() != column_count) {
    return make_write_status(kMalformed,
                             "%zu field_ids for %zu columns — a partially assigned schema is "
                             "worse than an unassigned one",
                             field_ids.size(), column_count);
  }
  return Status::OK();
}

// Every column tree is checked before anything reads through its
// selection, slots, arena or offsets, and before anything is appended.
Status validate_columns(const CxxMorsel& morsel, uint32_t n, bool read_acceleration,
                        std::vector<ColumnCheck>* checks) {
  checks->resize(morsel.columns.size());
  for (size_t i = 0; i < morsel.columns.size(); ++i) {
    TEVRA_RETURN_IF_ERROR(validate_column(morsel.columns[i], morsel.names[i], 0, n,
                                          read_acceleration, &(*checks)[i]));
  }
  return Status::OK();
}

// Room for the whole row group, so that the output grows once for it.
void reserve_row_group(std::vector<uint8_t>* out, const CxxMorsel& morsel,
                       const WriteOptions& options) {
  uint64_t estimate = 4096 + options.writer_tag.size();
  for (const OwnedVector& column : morsel.columns) {
    estimate += estimate_column_bytes(column.vector, column.owner.get());
  }
  reserve_output(out, estimate);
}

// A row group while it is written, filled step by step: its directory
// entry (rows and first row from the start, then the data region's extent,
// then the footer's), its section directory and the state of each of its
// columns.
struct RowGroupDraft {
  RowGroupDirectoryEntry entry{};
  std::vector<SectionDirectoryEntry> directory;
  std::vector<ColumnWriteState> states;
};

// The data region: every column's sections, then every column's index
// sections, recorded in the draft's directory, with its extent. On failure
// the sections already written stay in the output.
Status write_data_region(std::vector<uint8_t>& out, const CxxMorsel& morsel,
                         const WriteOptions& options, const std::vector<ColumnCheck>& checks,
                         RowGroupDraft* draft) {
  RowGroupDirectoryEntry& entry = draft->entry;
  std::vector<ColumnWriteState>& states = draft->states;
  entry.byte_offset = out.size();
  SectionWriter writer;
  writer.out = &out;
  writer.directory = &draft->directory;
  writer.codec = options.codec;
  writer.zstd_level = options.zstd_level;
  states.resize(morsel.columns.size());
  for (size_t i = 0; i < morsel.columns.size(); ++i) {
    const uint32_t field_id = options.field_ids.empty() ? 0 : options.field_ids[i];
    TEVRA_RETURN_IF_ERROR(
        encode_column(writer, morsel.columns[i], morsel.names[i], field_id, options, true,
                      checks[i], &states[i]));
  }
  for (ColumnWriteState& state : states) write_index_sections(writer, &state);
  entry.byte_bytes = out.size() - entry.byte_offset;
  return Status::OK();
}

// A row group after the first must have the file's schema.
Status check_schema(const std::vector<SchemaEntry>& schema,
                    const std::vector<ColumnWriteState>& states, uint32_t g) {
  if (states.size() != schema.size()) {
    return make_write_status(kMalformed,
                             "row group %u has %zu columns but the file's schema has %zu — "
                             "every row group in a file must share one schema",
                             g, states.size(), schema.size());
  }
  for (size_t i = 0; i < states.size(); ++i) {
    TEVRA_RETURN_IF_ERROR(check_column_schema(schema[i], states[i], g));
  }
  return Status::OK();
}

// The schema of the first row group, which becomes the file's when the row
// group is recorded.
std::vector<SchemaEntry> schema_of(const std::vector<ColumnWriteState>& states) {
  std::vector<SchemaEntry> schema;
  schema.reserve(states.size());
  for (const ColumnWriteState& state : states) schema.push_back(schema_entry_from_column(state));
  return schema;
}

// The row-group footer at the output's end: header, writer tag, column
// entries, section directory and statistics blocks; its extent and
// checksum go into the draft's entry.
Status write_row_group_footer(std::vector<uint8_t>& out, const WriteOptions& options, uint32_t g,
                              RowGroupDraft* draft) {
  RowGroupDirectoryEntry& entry = draft->entry;
  const std::vector<ColumnWriteState>& states = draft->states;
  const std::vector<SectionDirectoryEntry>& directory = draft->directory;
  entry.footer_offset = out.size();
  RowGroupFooterHeader header{};
  header.row_count = entry.row_count;
  header.column_count = static_cast<uint32_t>(states.size());
  header.section_count = static_cast<uint32_t>(directory.size());
  std::copy(options.file_uuid, options.file_uuid + 16, header.file_uuid);
  header.created_at_unix_us = options.created_at_unix_us;
  header.writer_tag_bytes = static_cast<uint32_t>(options.writer_tag.size());
  append_record(&out, header);
  append_bytes(&out, options.writer_tag.data(), options.writer_tag.size());
  for (const ColumnWriteState& state : states) write_column_entry(out, state);
  for (const SectionDirectoryEntry& section : directory) append_record(&out, section);
  for (const ColumnWriteState& state : states) write_column_statistics(out, state);

  const uint64_t footer_bytes = out.size() - entry.footer_offset;
  if (footer_bytes > std::numeric_limits<uint32_t>::max()) {
    return make_write_status(kMalformed,
                             "row group %u footer is %llu bytes, which exceeds the 32-bit "
                             "footer_bytes field",
                             g, static_cast<unsigned long long>(footer_bytes));
  }
  entry.footer_bytes = static_cast<uint32_t>(footer_bytes);
  entry.footer_checksum = checksum_xxh3_64(out.data() + entry.footer_offset, footer_bytes);
  return Status::OK();
}

// The column trees must claim exactly the sections written: every column
// entry's slices then lie inside the directory.
Status check_claimed_sections(const std::vector<ColumnWriteState>& states, size_t written,
                              uint32_t g) {
  uint64_t claimed = 0;
  for (const ColumnWriteState& state : states) claimed += count_column_sections(state);
  if (claimed != written) {
    return make_write_status(kMalformed,
                             "internal: row group %u's column tree claims %u sections but %zu "
                             "were written",
                             g, static_cast<unsigned>(claimed), written);
  }
  return Status::OK();
}

}  // namespace

Status check_column_schema(const SchemaEntry& schema_node, const ColumnWriteState& column,
                           uint32_t row_group) {
  const char* name = column.name.c_str();
  if (column.name != schema_node.name) {
    return make_write_status(kMalformed,
                             "row group %u has column '%s' where the file's schema has '%s' — "
                             "every row group in a file must share one schema",
                             row_group, name, schema_node.name.c_str());
  }
  if (column.entry.type != schema_node.type) {
    return make_write_status(kMalformed,
                             "row group %u: column '%s' is type %u but the file's schema says %u",
                             row_group, name, column.entry.type, schema_node.type);
  }
  const bool column_has = column.entry.has_logical != 0;
  if (column_has != schema_node.has_logical) {
    return make_write_status(kMalformed,
                             "row group %u: column '%s' %s a logical type descriptor but the "
                             "file's schema %s one",
                             row_group, name, column_has ? "carries" : "lacks",
                             schema_node.has_logical ? "has" : "does not");
  }
  if (column_has) {
    uint8_t a[sizeof(LogicalTypeDescriptor)];
    uint8_t b[sizeof(LogicalTypeDescriptor)];
    store_record(a, descriptor_from_logical(column.logical));
    store_record(b, descriptor_from_logical(schema_node.logical));
    if (std::memcmp(a, b, sizeof a) != 0) {
      return make_write_status(kMalformed,
                               "row group %u: column '%s' carries a different logical type "
                               "descriptor than the file's schema",
                               row_group, name);
    }
  }
  if (column.entry.field_id != schema_node.field_id) {
    return make_write_status(kMalformed,
                             "row group %u: column '%s' has field_id %u but the file's schema "
                             "says %u",
                             row_group, name, column.entry.field_id, schema_node.field_id);
  }
  if (column.children.size() != schema_node.children.size()) {
    return make_write_status(kMalformed,
                             "row group %u: column '%s' has %zu children but the file's schema "
                             "says %zu",
                             row_group, name, column.children.size(),
                             schema_node.children.size());
  }
  for (size_t i = 0; i < column.children.size(); ++i) {
    TEVRA_RETURN_IF_ERROR(
        check_column_schema(schema_node.children[i], column.children[i], row_group));
  }
  return Status::OK();
}

void write_column_entry(std::vector<uint8_t>& out, const ColumnWriteState& column) {
  append_record(&out, column.entry);
  append_bytes(&out, column.name.data(), column.name.size());
  if (column.entry.has_logical != 0) append_record(&out, descriptor_from_logical(column.logical));
  for (const ColumnWriteState& child : column.children) write_column_entry(out, child);
}

void write_column_statistics(std::vector<uint8_t>& out, const ColumnWriteState& column) {
  if (column.has_statistics) append_statistics_block(&out, column.statistics, column.sketch);
  for (const ColumnWriteState& child : column.children) write_column_statistics(out, child);
}

uint32_t count_column_sections(const ColumnWriteState& column) {
  uint32_t n = column.entry.section_count + column.entry.index_section_count;
  for (const ColumnWriteState& child : column.children) n += count_column_sections(child);
  return n;
}

SchemaEntry schema_entry_from_column(const ColumnWriteState& column) {
  SchemaEntry e;
  e.field_id = column.entry.field_id;
  e.name = column.name;
  e.type = column.entry.type;
  e.has_logical = column.entry.has_logical != 0;
  if (e.has_logical) e.logical = logical_from_descriptor(descriptor_from_logical(column.logical));
  e.children.reserve(column.children.size());
  for (const ColumnWriteState& child : column.children) {
    e.children.push_back(schema_entry_from_column(child));
  }
  return e;
}

void collect_column_statistics(const ColumnWriteState& column,
                               std::vector<ColumnStatisticsEntry>& row_group_table) {
  ColumnStatisticsEntry entry;
  entry.present = column.has_statistics;
  entry.statistics = column.statistics;
  entry.sketch = column.sketch;
  row_group_table.push_back(std::move(entry));
  for (const ColumnWriteState& child : column.children) {
    collect_column_statistics(child, row_group_table);
  }
}

Status FileWriter::add_row_group(const CxxMorsel& morsel) {
  Impl& s = *impl_;
  TEVRA_RETURN_IF_ERROR(check_add_call(s, morsel));
  const WriteOptions& options = s.options;
  const auto g = static_cast<uint32_t>(s.row_groups.size());
  const uint32_t n = morsel.rows();

  std::vector<ClusterKeyColumn> keys;
  TEVRA_RETURN_IF_ERROR(check_cluster_key_columns(morsel, options, &keys));
  std::vector<ColumnCheck> checks;
  TEVRA_RETURN_IF_ERROR(validate_columns(morsel, n, options.read_acceleration, &checks));
  // The last row is kept only once the row group is recorded, so a failed
  // row group, or a retry of it, is never compared with unwritten rows.
  std::vector<LastRowKey> new_last_keys;
  const bool keep_last_keys = !keys.empty() && n > 0;
  if (keep_last_keys) {
    TEVRA_RETURN_IF_ERROR(check_key_order(keys, s.last_keys, n, g, &new_last_keys));
  }

  std::vector<uint8_t>& out = *s.out;
  reserve_row_group(&out, morsel, options);
  RowGroupDraft draft;
  draft.entry.row_count = n;
  draft.entry.first_row = s.total_rows;
  TEVRA_RETURN_IF_ERROR(write_data_region(out, morsel, options, checks, &draft));
  const std::vector<ColumnWriteState>& states = draft.states;
  std::vector<SchemaEntry> new_schema;
  if (g > 0) {
    TEVRA_RETURN_IF_ERROR(check_schema(s.schema, states, g));
  } else {
    new_schema = schema_of(states);
  }
  TEVRA_RETURN_IF_ERROR(write_row_group_footer(out, options, g, &draft));
  TEVRA_RETURN_IF_ERROR(check_claimed_sections(states, draft.directory.size(), g));

  // Record. Everything that can throw happens first; the commit below only
  // moves into reserved space and swaps, so an allocation failure cannot
  // leave the statistics of one row group filed under another.
  std::vector<ColumnStatisticsEntry> table;
  for (const ColumnWriteState& state : states) collect_column_statistics(state, table);
  reserve_one_more(&s.row_groups);
  reserve_one_more(&s.row_group_statistics);

  if (g == 0) s.schema.swap(new_schema);
  s.row_group_statistics.push_back(std::move(table));
  s.row_groups.push_back(draft.entry);
  s.total_rows += n;
  if (keep_last_keys) s.last_keys.swap(new_last_keys);
  return Status::OK();
}

Status write_morsel(const CxxMorsel& morsel, const WriteOptions& options,
                    std::vector<uint8_t>* out) {
  FileWriter writer;
  TEVRA_RETURN_IF_ERROR(writer.begin(options, out));
  TEVRA_RETURN_IF_ERROR(writer.add_row_group(morsel));
  return writer.finish();
}

}  // namespace tevra
