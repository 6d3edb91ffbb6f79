/*
 * Rewrites a file of the layout version just before the current one as a current-version file. It
 * first refuses a posture that sets the identity fields or field identifiers. It then probes the
 * version from the head and reads and validates the metadata, all before the writer begins, so
 * every refusal up to that point leaves *out untouched. The posture copy gets the source's uuid,
 * timestamp, writer tag and one field identifier per top-level schema field. Each row group is
 * then read whole through read_morsel, checked against the schema order and passed to a
 * FileWriter, in the order begin, add_row_group for each group, then finish.
 */
#include "tevra/reader/migrate.h"

#include <cstring>
#include <string>

#include "tevra/core/status_macros.h"
#include "tevra/format.h"
#include "tevra/reader/reader.h"
#include "tevra/reader/validation.h"

namespace tevra {
namespace {

// A build migrates exactly its predecessor.
constexpr uint16_t kMigratableVersion = kCurrentVersion - 1;

// The posture counts as carrying identity when any uuid byte, the timestamp or the writer tag
// differs from its default.
bool carries_identity(const WriteOptions& posture) {
  for (uint8_t b : posture.file_uuid) {
    if (b != 0) return true;
  }
  return posture.created_at_unix_us != 0 || !posture.writer_tag.empty();
}

// The writer gives field identifiers by schema position, so a row group
// whose columns do not follow the schema would silently swap them.
Status check_columns_follow_schema(uint32_t row_group, const CxxMorsel& morsel,
                                   const std::vector<SchemaField>& schema) {
  // The count is compared first so the loop below can index morsel.names by schema position
  // without running past its end.
  if (morsel.names.size() != schema.size()) {
    return make_status(StatusCode::Malformed,
                       "migrate_file: row group %u holds %zu columns but the file's schema "
                       "has %zu; field identifiers are assigned by schema position",
                       row_group, morsel.names.size(), schema.size());
  }
  for (size_t i = 0; i < schema.size(); ++i) {
    // Names are compared byte for byte; a mismatch at any position means the morsel's column order
    // differs from the order the writer will number by.
    if (morsel.names[i] != schema[i].name) {
      return make_status(StatusCode::Malformed,
                         "migrate_file: row group %u column %zu is '%s' but the file's "
                         "schema names '%s' there; field identifiers are assigned by "
                         "schema position",
                         row_group, i, morsel.names[i].c_str(), schema[i].name.c_str());
    }
  }
  return Status::OK();
}

}  // namespace

Status migrate_file(const void* data, size_t size, const WriteOptions& posture,
                    std::vector<uint8_t>* out) {
  // A null output is refused before any other check, so an early refusal never touches the
  // caller's buffer.
  if (out == nullptr) return make_status(StatusCode::Malformed, "migrate_file: out is null");
  if (carries_identity(posture)) {
    return make_status(StatusCode::Malformed,
                       "migrate_file: file_uuid / created_at_unix_us / writer_tag are carried from "
                       "the source file; leave them unset on the posture");
  }
  // The identifiers are built below only by appending the source schema's values, so any entries
  // already on the posture are refused.
  if (!posture.field_ids.empty()) {
    return make_status(StatusCode::Malformed,
                       "migrate_file: field_ids are carried from the source file's schema; leave "
                       "them unset on the posture");
  }
  uint16_t version = 0;
  // The probe needs only the head; a shorter image passes its full size, so the probe itself
  // decides whether the head is too short.
  TEVRA_RETURN_IF_ERROR(probe_version(data, size < kProbeBytes ? size : kProbeBytes, &version));
  // A current-version file gets its own message rather than the generic unsupported-version
  // status.
  if (version == kCurrentVersion) {
    return make_status(StatusCode::Malformed,
                       "file is already version %u; there is nothing to migrate",
                       unsigned{version});
  }
  // Only kCurrentVersion - 1 is accepted: with current version 2, only version 1 passes, and 0 or
  // 3 get the migration advice.
  if (version != kMigratableVersion) return unsupported_version_status(version);

  // Validates the whole image and parses its file footer.
  FileMetadata metadata;
  // This runs before writer.begin, so a corrupt source fails with *out untouched.
  TEVRA_RETURN_IF_ERROR(read_metadata(data, size, &metadata));

  // A copy is used so the caller's posture stays const while the identity fields and identifiers
  // are filled from the source.
  WriteOptions options = posture;
  std::memcpy(options.file_uuid, metadata.file_uuid, sizeof options.file_uuid);
  options.created_at_unix_us = metadata.created_at_unix_us;
  options.writer_tag = metadata.writer_tag;
  options.field_ids.reserve(metadata.schema.size());
  // One identifier per top-level field in file order, so position i in the schema keeps the
  // source's field_id.
  for (const SchemaField& field : metadata.schema) options.field_ids.push_back(field.field_id);

  FileWriter writer;
  TEVRA_RETURN_IF_ERROR(writer.begin(options, out));
  // Empty columns selects every top-level column in footer order, which
  // check_columns_follow_schema then compares with the schema.
  const ReadOptions all_columns;
  // The row-group directory holds at most 2^32 - 1 entries.
  const uint32_t row_groups = static_cast<uint32_t>(metadata.row_groups.size());
  // Each read_morsel call validates the head, tail and footer checksum again, so the image is
  // rechecked once per row group.
  for (uint32_t i = 0; i < row_groups; ++i) {
    // Only one rebuilt row group is alive at a time.
    CxxMorsel morsel;
    TEVRA_RETURN_IF_ERROR(read_morsel(data, size, i, all_columns, &morsel));
    // The check runs before add_row_group, so a misordered group never reaches the writer.
    TEVRA_RETURN_IF_ERROR(check_columns_follow_schema(i, morsel, metadata.schema));
    TEVRA_RETURN_IF_ERROR(writer.add_row_group(morsel));
  }
  // A failure here or in the loop leaves *out holding a partial image with no tail.
  return writer.finish();
}

}  // namespace tevra
