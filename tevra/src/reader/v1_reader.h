// The layout-version-1 reader's entry points, as the read entry points
// dispatch to them. Each takes the image, its size and the verified file
// footer extent, like the layout-version-2 reader (reader/v2_reader.h).
// Internal to the reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "reader/reader.h"

namespace tevra {
namespace v1 {

Status read_metadata(const uint8_t* data, size_t size, uint64_t footer_offset,
                     uint32_t footer_bytes, FileMetadata* out);

Status read_row_group_metadata(const uint8_t* data, size_t size, uint64_t footer_offset,
                               uint32_t footer_bytes, uint32_t row_group, RowGroupMetadata* out);

Status read_morsel(const uint8_t* data, size_t size, uint64_t footer_offset,
                   uint32_t footer_bytes, uint32_t row_group, const ReadOptions& options,
                   CxxMorsel* out);

}  // namespace v1
}  // namespace tevra
