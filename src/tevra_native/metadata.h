// The metadata dictionaries that read_metadata and read_row_group_metadata
// return, made from the library's records with the interpreter lock held.
#pragma once

#include "tevra/reader/reader.h"
#include "tevra_native/state.h"

namespace tevra_native {

// The file dictionary: version, row_count, file_uuid, created_at_unix_us,
// writer_tag, columns (_schema_to_dict of each top-level field) and
// row_groups (_row_group_to_dict of each). A new reference, or null with an
// error set (a C++ exception translated by the module's rule).
PyObject* file_metadata_to_dict(const tevra::FileMetadata& metadata);

// The row-group metadata dictionary: row_count and columns (_column_to_dict
// of each top-level column). As above.
PyObject* row_group_metadata_to_dict(const tevra::RowGroupMetadata& metadata);

}  // namespace tevra_native
