// Stands in for the layout-version-1 reader until it is built: every
// version-1 file is refused as unreadable by this build.
#include "reader/v1_reader.h"

namespace tevra {
namespace v1 {
namespace {

Status not_built() {
  return make_status(StatusCode::UnsupportedVersion,
                     "file is v1; this build does not include the layout-version-1 reader yet");
}

}  // namespace

Status read_metadata(const uint8_t*, size_t, uint64_t, uint32_t, FileMetadata*) {
  return not_built();
}

Status read_row_group_metadata(const uint8_t*, size_t, uint64_t, uint32_t, uint32_t,
                               RowGroupMetadata*) {
  return not_built();
}

Status read_morsel(const uint8_t*, size_t, uint64_t, uint32_t, uint32_t, const ReadOptions&,
                   CxxMorsel*) {
  return not_built();
}

}  // namespace v1
}  // namespace tevra
