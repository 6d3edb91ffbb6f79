// The layout-version-2 reader: file metadata, row-group metadata and
// column reconstruction. Reached through the read entry points of
// reader/reader.h once the head, the tail and the file footer's checksum
// have been verified; trusts the footer's position and integrity, none of
// its contents. Internal to the reader.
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
namespace v2 {

using RowGroupFooter = RowGroupFooterOf<SectionDirectoryEntry>;
using RowGroupContext = RowGroupContextOf<SectionDirectoryEntry>;

// How layout version 2 stores sections (see reader/layout_reader.h).
struct Layout {
  using Entry = SectionDirectoryEntry;
  static constexpr size_t kEntryBytes = sizeof(SectionDirectoryEntry);
  static constexpr FooterLayout kFooter = kFooterLayoutV2;

  // reserved, encoding, the size rules, codec, the data region, checksum.
  static Status check_entry(const RowGroupContext& context, const Entry& entry, const char* name,
                            uint16_t kind);
  static LocatedSection to_located(const RowGroupContext& context, const Entry& entry);
  // Kind 4 is version 1's; kinds 0 and 10 to 255 are not implemented.
  static Status screen_kind(const char* name, uint16_t kind);
  // The four slot lanes, each opened as a stream of words.
  struct Slots {
    WordStream lanes[kSlotLanes];
  };
  static Status open_slots(const RowGroupContext& context, const ColumnNode& node,
                           const char* name, ReadScratch* scratch, Slots* out);
  // Word k of slot j is word j of lane k.
  static unsigned write_slots(Slots* slots, uint64_t first, uint32_t n, uint64_t present,
                              uint8_t* dst);
};

Status read_metadata(const uint8_t* data, size_t size, uint64_t footer_offset,
                     uint32_t footer_bytes, FileMetadata* out);

Status read_row_group_metadata(const uint8_t* data, size_t size, uint64_t footer_offset,
                               uint32_t footer_bytes, uint32_t row_group, RowGroupMetadata* out);

Status read_morsel(const uint8_t* data, size_t size, uint64_t footer_offset,
                   uint32_t footer_bytes, uint32_t row_group, const ReadOptions& options,
                   CxxMorsel* out);

Status parse_file_footer(const uint8_t* footer, uint32_t footer_bytes, uint64_t footer_offset,
                         FileFooter* out);

Status parse_row_group_footer(const uint8_t* data, uint64_t footer_offset, uint32_t footer_bytes,
                              uint32_t row_group, FileFooter* file_footer, RowGroupFooter* out,
                              RowGroupDirectoryEntry* entry);

Status parse_column_entry(FooterCursor& cursor, ColumnNode* node, int depth);
Status parse_column_statistics(FooterCursor& cursor, ColumnNode* node);

Status locate_section(const RowGroupContext& context, const ColumnNode& node, const char* name,
                      uint16_t kind, LocatedSection* out);
Status decode_section(const LocatedSection& section, const char* name, uint32_t expected_count,
                      size_t item_bytes, void* dst);
Status decode_section_to_vector(const LocatedSection& section, const char* name,
                                std::vector<uint8_t>* out);

Status to_column_metadata(const ColumnNode& node, const RowGroupContext& context,
                          ColumnMetadata* out);

Status rebuild_column(const RowGroupContext& context, const ColumnNode& node, OwnedVector* out);

}  // namespace v2
}  // namespace tevra
