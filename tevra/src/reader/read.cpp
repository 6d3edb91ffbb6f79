// The version-independent read entry points: validate the image, then hand
// the verified footer extent to the reader of the file's layout version.
#include <utility>

#include "analysis/bloom.h"
#include "core/status_macros.h"
#include "reader/reader.h"
#include "reader/v1_reader.h"
#include "reader/v2_reader.h"
#include "reader/validation.h"

namespace tevra {
namespace {

// The image's head, tail and footer checksum, checked.
struct ValidImage {
  // The caller's image, recorded by validate before any check runs.
  const uint8_t* data = nullptr;
  size_t size = 0;
  // Filled by check_head_and_tail; the version selects which layout reader is used.
  uint16_t version = 0;
  // The extent of the file footer, passed unchanged to the version reader.
  uint64_t footer_offset = 0;
  uint32_t footer_bytes = 0;
};

// Stores data and size in *out before checking, so *out is partly set even on failure. Callers
// return at once in that case and never read it.
Status validate(const void* data, size_t size, ValidImage* out) {
  out->data = static_cast<const uint8_t*>(data);
  out->size = size;
  return check_head_and_tail(out->data, size, &out->version, &out->footer_offset,
                             &out->footer_bytes);
}

}  // namespace

// Builds the metadata in a local and moves it into *out only on success, so a failure at any step
// leaves *out untouched. A null `out` is refused before the image is touched.
Status read_metadata(const void* data, size_t size, FileMetadata* out) {
  if (out == nullptr) return make_status(StatusCode::Malformed, "read_metadata: out is null");
  ValidImage image;
  RETURN_IF_ERROR(validate(data, size, &image));
  FileMetadata result;
  // Only versions 1 and 2 reach a reader; any other version is refused without reading the footer.
  switch (image.version) {
    case 1:
      RETURN_IF_ERROR(v1::read_metadata(image.data, image.size, image.footer_offset,
                                        image.footer_bytes, &result));
      break;
    case 2:
      RETURN_IF_ERROR(v2::read_metadata(image.data, image.size, image.footer_offset,
                                        image.footer_bytes, &result));
      break;
    default:
      return unsupported_version_status(image.version);
  }
  *out = std::move(result);
  return Status::OK();
}

// Passes row_group on unchecked; checking it against the row groups the file holds is left to the
// version reader. *out is assigned only after that reader succeeds.
Status read_row_group_metadata(const void* data, size_t size, uint32_t row_group,
                               RowGroupMetadata* out) {
  if (out == nullptr) {
    return make_status(StatusCode::Malformed, "read_row_group_metadata: out is null");
  }
  ValidImage image;
  RETURN_IF_ERROR(validate(data, size, &image));
  RowGroupMetadata result;
  switch (image.version) {
    case 1:
      RETURN_IF_ERROR(v1::read_row_group_metadata(image.data, image.size, image.footer_offset,
                                                  image.footer_bytes, row_group, &result));
      break;
    case 2:
      RETURN_IF_ERROR(v2::read_row_group_metadata(image.data, image.size, image.footer_offset,
                                                  image.footer_bytes, row_group, &result));
      break;
    default:
      return unsupported_version_status(image.version);
  }
  *out = std::move(result);
  return Status::OK();
}

// Passes `out` straight through instead of a local, relying on each version reader's own commit.
Status read_morsel(const void* data, size_t size, uint32_t row_group, const ReadOptions& options,
                   CxxMorsel* out) {
  if (out == nullptr) return make_status(StatusCode::Malformed, "read_morsel: out is null");
  ValidImage image;
  RETURN_IF_ERROR(validate(data, size, &image));
  // The version readers change *out only at their commit.
  switch (image.version) {
    case 1:
      return v1::read_morsel(image.data, image.size, image.footer_offset, image.footer_bytes,
                             row_group, options, out);
    case 2:
      return v2::read_morsel(image.data, image.size, image.footer_offset, image.footer_bytes,
                             row_group, options, out);
    default:
      return unsupported_version_status(image.version);
  }
}

// Works on metadata that has already been read, not on an image. An empty filter can rule nothing
// out, so it answers "may contain" as true; otherwise bloom_probe decides and reports through
// *out.
Status bloom_may_contain(const ColumnMetadata& column, const void* value, uint32_t len,
                         bool* out) {
  if (out == nullptr) return make_status(StatusCode::Malformed, "bloom_may_contain: null output");
  if (column.bloom.empty()) {
    *out = true;
    return Status::OK();
  }
  return bloom_probe(column.bloom.data(), column.bloom.size(), value, len, out);
}

}  // namespace tevra
