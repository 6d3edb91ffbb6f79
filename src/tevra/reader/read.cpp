// The version-independent read entry points: validate the image, then hand
// the verified footer extent to the reader of the file's layout version.
#include <utility>

#include "tevra/analysis/bloom.h"
#include "tevra/core/status_macros.h"
#include "tevra/reader/layout_reader.h"
#include "tevra/reader/reader.h"
#include "tevra/reader/v1_reader.h"
#include "tevra/reader/v2_reader.h"
#include "tevra/reader/validation.h"

namespace tevra {
namespace {

// Every read entry point: refuse a null output, validate the image (head,
// tail, the file footer's checksum), then run `read` with the Layout of the
// file's version and the verified footer extent. The readers change *out
// only on success.
template <class Out, class Read>
Status read_validated(const char* entry_point, const void* data, size_t size, Out* out,
                      Read&& read) {
  // entry_point only labels the message, so each public function reports its own name.
  if (out == nullptr) return make_status(StatusCode::Malformed, "%s: out is null", entry_point);
  const auto* image = static_cast<const uint8_t*>(data);
  uint16_t version = 0;
  uint64_t footer_offset = 0;
  uint32_t footer_bytes = 0;
  // The head and tail check yields the version and the verified footer extent that the
  // layout-specific reader starts from.
  TEVRA_RETURN_IF_ERROR(check_head_and_tail(image, size, &version, &footer_offset, &footer_bytes));
  switch (version) {
    case 1:
      // Layout{} is an empty tag value; its type, taken with decltype in each lambda, picks the
      // read_*_in instantiation for that version.
      return read(v1::Layout{}, image, size, footer_offset, footer_bytes);
    case 2:
      return read(v2::Layout{}, image, size, footer_offset, footer_bytes);
    default:
      // Versions other than 1 and 2 get the same status that migrate_file gives for a version it
      // cannot take.
      return unsupported_version_status(version);
  }
}

}  // namespace

// The lambda captures the output pointer, which read_validated has already checked is non-null
// before the lambda runs.
Status read_metadata(const void* data, size_t size, FileMetadata* out) {
  return read_validated("read_metadata", data, size, out,
                        [out](auto layout, const uint8_t* image, size_t size,
                              uint64_t footer_offset, uint32_t footer_bytes) {
                          return read_metadata_in<decltype(layout)>(image, size, footer_offset,
                                                                    footer_bytes, out);
                        });
}

Status read_row_group_metadata(const void* data, size_t size, uint32_t row_group,
                               RowGroupMetadata* out) {
  // row_group is passed through by value; no bound check on it happens in this function.
  return read_validated("read_row_group_metadata", data, size, out,
                        [row_group, out](auto layout, const uint8_t* image, size_t size,
                                         uint64_t footer_offset, uint32_t footer_bytes) {
                          return read_row_group_metadata_in<decltype(layout)>(
                              image, size, footer_offset, footer_bytes, row_group, out);
                        });
}

Status read_morsel(const void* data, size_t size, uint32_t row_group, const ReadOptions& options,
                   CxxMorsel* out) {
  // options is captured by reference, which holds because the lambda runs synchronously inside
  // read_validated during this call.
  return read_validated("read_morsel", data, size, out,
                        [row_group, &options, out](auto layout, const uint8_t* image,
                                                   size_t size, uint64_t footer_offset,
                                                   uint32_t footer_bytes) {
                          return read_morsel_in<decltype(layout)>(image, size, footer_offset,
                                                                  footer_bytes, row_group,
                                                                  options, out);
                        });
}

// Works only on already loaded column metadata; no image is read or validated here.
Status bloom_may_contain(const ColumnMetadata& column, const void* value, uint32_t len,
                         bool* out) {
  if (out == nullptr) return make_status(StatusCode::Malformed, "bloom_may_contain: null output");
  // A column with no filter bytes cannot rule any value out, so the answer is the conservative
  // "may contain".
  if (column.bloom.empty()) {
    *out = true;
    return Status::OK();
  }
  // The value is judged by its len payload bytes against the filter's stored bytes.
  return bloom_probe(column.bloom.data(), column.bloom.size(), value, len, out);
}

}  // namespace tevra
