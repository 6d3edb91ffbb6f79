/*
 * Writes a file's head and its closing part. begin checks the posture: the reserved byte and null
 * placement of each cluster key, and the codec against zstd_level. It then clears the caller's
 * vector and appends the file head. finish needs begin and at least one recorded row group. It
 * appends the file footer (header, writer tag, row-group directory, schema tree, cluster spec,
 * per-row-group statistics tables) and then the tail. Both work on the shared Impl, which holds
 * the flags, options, output pointer, row-group entries, schema, statistics tables and total row
 * count.
 */
#include "tevra/writer/file_writer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "tevra/core/checksum.h"
#include "tevra/core/status_macros.h"
#include "tevra/writer/output.h"
#include "tevra/writer/row_group.h"

namespace tevra {
namespace {

constexpr StatusCode kMalformed = StatusCode::Malformed;

// Counts each node as its header, its name and, when it has one, its descriptor, recursing into
// children the way write_schema_entry emits them. For example, an ARRAY named "ab" with an element
// named "x", neither with a descriptor, counts 2 * sizeof(SchemaEntryHeader) + 3.
uint64_t schema_bytes(const SchemaEntry& e) {
  uint64_t n = sizeof(SchemaEntryHeader) + e.name.size() +
               (e.has_logical ? sizeof(LogicalTypeDescriptor) : 0);
  for (const SchemaEntry& c : e.children) n += schema_bytes(c);
  return n;
}

// The writer's state: begun, not finished, and with a row group to describe.
Status check_finish_call(const FileWriter::Impl& s) {
  // begun is checked first, so a writer never begun reports that even though it also has no row
  // groups.
  if (!s.begun) return make_write_status(kMalformed, "FileWriter::finish before begin()");
  if (s.finished) return make_write_status(kMalformed, "FileWriter::finish called twice");
  if (s.row_groups.empty()) {
    return make_write_status(kMalformed,
                             "FileWriter::finish with no row groups — a .tevra file with nothing "
                             "in it describes no data and would read back as a schema-less "
                             "object");
  }
  return Status::OK();
}

// The bytes the file footer and the tail take, so that the output grows
// once for them.
uint64_t file_footer_estimate(const FileWriter::Impl& s) {
  const WriteOptions& o = s.options;
  // The 4 is the cluster spec's u16 key count and u16 reserved word. Each statistics entry adds
  // its u32 length word, plus its block when present. For example, 2 row groups of 3 schema nodes
  // with no statistics add 24 bytes.
  uint64_t estimate = sizeof(FileFooterHeader) + o.writer_tag.size() +
                      sizeof(RowGroupDirectoryEntry) * s.row_groups.size() + 4 +
                      sizeof(ClusterKey) * o.cluster_keys.size() + kFileTailBytes;
  for (const SchemaEntry& e : s.schema) estimate += schema_bytes(e);
  for (const auto& table : s.row_group_statistics) {
    for (const ColumnStatisticsEntry& e : table) {
      estimate += 4 + (e.present ? statistics_block_bytes(e.sketch.size()) : 0);
    }
  }
  return estimate;
}

// The file footer up to the cluster spec: header, writer tag, row-group
// directory and schema.
void write_footer_directory(std::vector<uint8_t>& out, const FileWriter::Impl& s) {
  const WriteOptions& o = s.options;
  FileFooterHeader header{};
  std::copy(kFooterMagic, kFooterMagic + 4, header.magic);
  header.layout_version = kCurrentVersion;
  header.row_count = s.total_rows;
  header.row_group_count = static_cast<uint32_t>(s.row_groups.size());
  // Counts top-level schema entries only; the children of an ARRAY are not included.
  header.column_count = static_cast<uint32_t>(s.schema.size());
  std::copy(o.file_uuid, o.file_uuid + 16, header.file_uuid);
  header.created_at_unix_us = o.created_at_unix_us;
  header.writer_tag_bytes = static_cast<uint32_t>(o.writer_tag.size());
  append_record(&out, header);
  append_bytes(&out, o.writer_tag.data(), o.writer_tag.size());
  for (const RowGroupDirectoryEntry& entry : s.row_groups) append_record(&out, entry);
  for (const SchemaEntry& entry : s.schema) write_schema_entry(out, entry);
}

// The key count must fit the cluster spec's u16, and every key must name a
// top-level column of the file's schema.
Status check_cluster_key_count_and_ordinals(const std::vector<ClusterKey>& keys,
                                            size_t top_level_columns) {
  // Runs in finish, against the file's schema, because the top-level column count is known only
  // once the first row group has been recorded.
  if (keys.size() > kMaxClusterKeys) {
    return make_write_status(kMalformed, "%zu cluster keys exceed the 16-bit key count",
                             keys.size());
  }
  for (const ClusterKey& key : keys) {
    if (key.column_ordinal >= top_level_columns) {
      return make_write_status(kMalformed,
                               "cluster key names column ordinal %u but the schema has %zu "
                               "top-level columns",
                               key.column_ordinal, top_level_columns);
    }
  }
  return Status::OK();
}

// u16 key count, u16 reserved 0, then the keys' 8 bytes each.
void write_cluster_spec(std::vector<uint8_t>& out, const std::vector<ClusterKey>& keys) {
  // The cast cannot lose keys, because finish runs check_cluster_key_count_and_ordinals before
  // this.
  append_u16(&out, static_cast<uint16_t>(keys.size()));
  append_u16(&out, 0);
  for (const ClusterKey& key : keys) append_record(&out, key);
}

// Per row group, per schema node in pre-order: u32 0 for a node without
// statistics, else the block's u32 length and the block.
void write_statistics_table(std::vector<uint8_t>& out,
                            const std::vector<std::vector<ColumnStatisticsEntry>>& tables) {
  for (const auto& table : tables) {
    for (const ColumnStatisticsEntry& e : table) {
      // A node without statistics still takes a slot. This keeps the table aligned with the
      // schema's pre-order for each row group.
      if (!e.present) {
        append_u32(&out, 0);
        continue;
      }
      append_u32(&out, static_cast<uint32_t>(statistics_block_bytes(e.sketch.size())));
      append_statistics_block(&out, e.statistics, e.sketch);
    }
  }
}

// The tail after the file footer that starts at footer_offset and runs to
// the output's end: its length and its checksum.
Status write_tail(std::vector<uint8_t>& out, size_t footer_offset) {
  // Covers everything finish appended from the footer header up to here. The tail itself is not
  // included in the length or the checksum.
  const uint64_t footer_bytes = out.size() - footer_offset;
  if (footer_bytes > std::numeric_limits<uint32_t>::max()) {
    return make_write_status(kMalformed,
                             "file footer is %llu bytes, which exceeds the 32-bit footer_bytes "
                             "field",
                             static_cast<unsigned long long>(footer_bytes));
  }
  FileTail tail{};
  tail.footer_bytes = static_cast<uint32_t>(footer_bytes);
  tail.footer_checksum = checksum_xxh3_64(out.data() + footer_offset, footer_bytes);
  tail.version = kCurrentVersion;
  tail.endianness = kLittleEndian;
  tail.checksum_algorithm = kChecksumXxh3_64;
  std::copy(kFileMagic, kFileMagic + 4, tail.magic);
  append_record(&out, tail);
  return Status::OK();
}

}  // namespace

FileWriter::FileWriter() : impl_(std::make_unique<Impl>()) {}

FileWriter::~FileWriter() = default;

uint32_t FileWriter::row_group_count() const {
  return static_cast<uint32_t>(impl_->row_groups.size());
}

Status FileWriter::begin(const WriteOptions& options, std::vector<uint8_t>* out) {
  Impl& s = *impl_;
  // Both refusals return before anything is touched, so neither *out nor the writer changes.
  if (out == nullptr) return make_write_status(kMalformed, "FileWriter::begin: out is null");
  if (s.begun) return make_write_status(kMalformed, "FileWriter::begin called twice");
  for (size_t k = 0; k < options.cluster_keys.size(); ++k) {
    const ClusterKey& key = options.cluster_keys[k];
    if (key.reserved != 0) {
      return make_write_status(kMalformed, "cluster key %zu: reserved bytes are %u, not 0", k,
                               unsigned{key.reserved});
    }
    // Ascending with nulls first, or descending with nulls last.
    if ((key.descending != 0) == (key.nulls_first != 0)) {
      // A key passes only when the two flags differ. Ascending (0) with nulls_first 1 compares
      // false with true and is accepted; descending 1 with nulls_first 1 is refused.
      return make_write_status(kMalformed,
                               "cluster key %zu: nulls_first=%u with descending=%u violates "
                               "ambrel's sort rule (NULLS FIRST ascending, LAST descending)",
                               k, unsigned{key.nulls_first}, unsigned{key.descending});
    }
  }
  // codec is a raw byte, so any value other than the three named codecs reaches the default branch
  // and is refused.
  switch (static_cast<SectionCodec>(options.codec)) {
    case SectionCodec::kZstd:
      if (options.zstd_level < 1 || options.zstd_level > 22) {
        return make_write_status(kMalformed,
                                 "codec is zstd but zstd_level is %d — zstd levels run 1 to 22",
                                 options.zstd_level);
      }
      break;
    case SectionCodec::kNone:
    case SectionCodec::kLz4:
      // A nonzero level is refused here instead of being silently dropped.
      if (options.zstd_level != 0) {
        return make_write_status(kMalformed,
                                 "zstd_level is %d but the selected codec is not zstd — the level "
                                 "would be ignored",
                                 options.zstd_level);
      }
      break;
    default:
      return make_write_status(kMalformed, "unknown section codec %u", unsigned{options.codec});
  }

  // Everything that can throw happens before the first change.
  WriteOptions copy = options;
  // Reserving only when capacity falls short lets a reused buffer keep its storage, which clear()
  // does not release. If reserve throws, *out is still untouched.
  if (out->capacity() < kFileHeadBytes) out->reserve(kFileHeadBytes);
  // After clear() the file head sits at offset 0, so every later out->size() is an absolute file
  // offset, as the row-group and footer entries need.
  out->clear();
  FileHead head{};
  std::copy(kFileMagic, kFileMagic + 4, head.magic);
  head.version = kCurrentVersion;
  head.endianness = kLittleEndian;
  head.checksum_algorithm = kChecksumXxh3_64;
  append_record(out, head);
  // Runs only after the last step that can throw. begun is set last, so a begin that failed leaves
  // the writer ready for another begin.
  s.options = std::move(copy);
  s.out = out;
  s.begun = true;
  return Status::OK();
}

void write_schema_entry(std::vector<uint8_t>& out, const SchemaEntry& entry) {
  SchemaEntryHeader h{};
  h.field_id = entry.field_id;
  h.name_bytes = static_cast<uint32_t>(entry.name.size());
  h.type = entry.type;
  h.has_logical = entry.has_logical ? 1 : 0;
  // The reader learns from child_count how many pre-order entries follow this node's name and
  // descriptor.
  h.child_count = static_cast<uint32_t>(entry.children.size());
  append_record(&out, h);
  append_bytes(&out, entry.name.data(), entry.name.size());
  if (entry.has_logical) append_record(&out, descriptor_from_logical(entry.logical));
  for (const SchemaEntry& child : entry.children) write_schema_entry(out, child);
}

Status FileWriter::finish() {
  Impl& s = *impl_;
  TEVRA_RETURN_IF_ERROR(check_finish_call(s));
  std::vector<uint8_t>& out = *s.out;
  // Reserving never changes out.size(), so the footer_offset taken next is where the footer header
  // lands.
  reserve_output(&out, file_footer_estimate(s));
  const size_t footer_offset = out.size();
  write_footer_directory(out, s);
  // This refusal comes after the directory bytes were appended. Those bytes stay in the output,
  // and finished stays false.
  TEVRA_RETURN_IF_ERROR(
      check_cluster_key_count_and_ordinals(s.options.cluster_keys, s.schema.size()));
  write_cluster_spec(out, s.options.cluster_keys);
  write_statistics_table(out, s.row_group_statistics);
  TEVRA_RETURN_IF_ERROR(write_tail(out, footer_offset));
  // Set only after the tail has been appended, so any earlier refusal leaves the writer
  // unfinished.
  s.finished = true;
  return Status::OK();
}

}  // namespace tevra
