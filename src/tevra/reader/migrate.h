// Migration: a layout-version-1 file rewritten as layout version 2 in one
// hop. The source is read in place through the read entry points
// (reader/reader.h) and written again through a FileWriter
// (writer/file_writer.h), one row group at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tevra/core/status.h"
#include "tevra/writer/file_writer.h"

namespace tevra {

// Rewrites the layout-version-1 file `data` (size bytes, read only and
// unchanged during the call) as layout version 2 into *out.
//
// `posture` chooses how the new file is written (read acceleration, codec,
// zstd level, bloom columns and rate, cluster keys). The file's identity
// (file_uuid, created_at_unix_us, writer_tag) and its top-level field
// identifiers are carried from the source, so the posture must leave them
// unset. A version-2 source is refused (there is nothing to migrate), any
// other version than 1 is answered with the migration advice.
//
// On success *out holds the complete file. A refusal of the posture, the
// source's version or its metadata, or of FileWriter::begin, leaves *out
// untouched; a failure while the row groups are rewritten or the file is
// finished leaves a partial image without a tail, which is no file.
Status migrate_file(const void* data, size_t size, const WriteOptions& posture,
                    std::vector<uint8_t>* out);

}  // namespace tevra
