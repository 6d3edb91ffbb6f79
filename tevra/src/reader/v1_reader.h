// The layout-version-1 reader: file metadata, row-group metadata and column
// reconstruction of the older layout, which this build reads but never
// writes (format.h lists where it differs from version 2). Reached through
// the read entry points of reader/reader.h once the head, the tail and the
// file footer's checksum have been verified; trusts the footer's position
// and integrity, none of its contents. Internal to the reader.
//
// Every step that both layouts share runs the same code as the
// layout-version-2 reader (reader/layout_reader.h, reader/footer.h), with
// the same checks, order, codes and messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/status.h"
#include "format.h"
#include "reader/footer.h"
#include "reader/reader.h"
#include "reader/sections.h"

namespace tevra {
namespace v1 {

using RowGroupFooter = RowGroupFooterOf<SectionDirectoryEntryV1>;
using RowGroupContext = RowGroupContextOf<SectionDirectoryEntryV1>;

// How layout version 1 stores sections (see reader/layout_reader.h).
struct Layout {
  using Entry = SectionDirectoryEntryV1;
  static constexpr size_t kEntryBytes = sizeof(SectionDirectoryEntryV1);
  static constexpr FooterLayout kFooter = kFooterLayoutV1;

  // The PLAIN size rule, encodings above 4, the data region, checksum.
  static Status check_entry(const RowGroupContext& context, const Entry& entry, const char* name,
                            uint16_t kind);
  // Encodings 3 and 4 become codec zstd / lz4 over PLAIN bytes.
  static LocatedSection to_located(const RowGroupContext& context, const Entry& entry);
  // Kinds 1 to 5 pass; kind 0 and 6 to 255 (the slot lanes of version 2
  // among them) are not implemented.
  static Status screen_kind(const char* name, uint16_t kind);
  // The one kStringSlots section, whose bytes are the slots.
  struct Slots {
    const uint8_t* records = nullptr;  // in the image, or decompressed into the scratch
  };
  static Status open_slots(const RowGroupContext& context, const ColumnNode& node,
                           const char* name, ReadScratch* scratch, Slots* out);
  static unsigned write_slots(Slots* slots, uint64_t first, uint32_t n, uint64_t present,
                              uint8_t* dst);
};

// On success every member of *out is replaced; cluster_keys becomes empty,
// as a version-1 file declares no sort keys. On failure *out is untouched.
Status read_metadata(const uint8_t* data, size_t size, uint64_t footer_offset,
                     uint32_t footer_bytes, FileMetadata* out);

// On failure the contents of *out are unspecified.
Status read_row_group_metadata(const uint8_t* data, size_t size, uint64_t footer_offset,
                               uint32_t footer_bytes, uint32_t row_group, RowGroupMetadata* out);

// *out changes only when every chosen column has been rebuilt.
Status read_morsel(const uint8_t* data, size_t size, uint64_t footer_offset,
                   uint32_t footer_bytes, uint32_t row_group, const ReadOptions& options,
                   CxxMorsel* out);

Status parse_file_footer(const uint8_t* footer, uint32_t footer_bytes, uint64_t footer_offset,
                         FileFooter* out);

Status parse_row_group_footer(const uint8_t* data, uint64_t footer_offset, uint32_t footer_bytes,
                              uint32_t row_group, FileFooter* file_footer, RowGroupFooter* out,
                              RowGroupDirectoryEntry* entry);

Status parse_column_entry(FooterCursor& cursor, ColumnNode* node, int depth);
// Raw blocks: the first 56 bytes at most, no sketch.
Status parse_column_statistics(FooterCursor& cursor, ColumnNode* node);

Status locate_section(const RowGroupContext& context, const ColumnNode& node, const char* name,
                      uint16_t kind, LocatedSection* out);
// dst holds at least plain_bytes bytes (expected_count u32 values for a
// bit-packed stream, expected_count x item_bytes bytes for a delta stream).
Status decode_section(const LocatedSection& section, const char* name, uint32_t expected_count,
                      size_t item_bytes, void* dst);
Status decode_section_to_vector(const LocatedSection& section, const char* name,
                                std::vector<uint8_t>* out);

Status to_column_metadata(const ColumnNode& node, const RowGroupContext& context,
                          ColumnMetadata* out);

Status rebuild_column(const RowGroupContext& context, const ColumnNode& node, OwnedVector* out);

}  // namespace v1
}  // namespace tevra
