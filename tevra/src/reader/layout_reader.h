// The read paths of a layout version's reader, written once for every
// version: file metadata, the row-group footer, section lookup, column
// metadata and column reconstruction. Internal to the reader; a version's .cpp file
// includes this and instantiates the templates with its Layout.
//
// A Layout describes how one layout version stores sections:
//
//   struct Layout {
//     using Entry = ...;                       // section directory record,
//                                              // with kind, offset and
//                                              // stored_bytes and a
//                                              // load_record overload
//     static constexpr size_t kEntryBytes;     // its size in the file
//     static constexpr FooterLayout kFooter;   // its file footer
//     // The entry checks of a section that a lookup selects (the entry's
//     // own fields, its place in the data region, its checksum).
//     static Status check_entry(const RowGroupContextOf<Entry>&, const Entry&,
//                               const char* name, uint16_t kind);
//     // A checked entry in the normalised form of reader/sections.h.
//     static LocatedSection to_located(const RowGroupContextOf<Entry>&, const Entry&);
//     // The kind screen of one data-slice entry: Ok for kinds that pass or
//     // are skipped.
//     static Status screen_kind(const char* name, uint16_t kind);
//     // A string column's slot_count slots, from wherever the layout keeps
//     // them: opened (every check of their sections run, anything a codec
//     // produces decoded into the read's scratch), then written in
//     // consecutive ranges of at most kSlotChunk slots, which cannot fail.
//     struct Slots;
//     static Status open_slots(const RowGroupContextOf<Entry>&, const ColumnNode&,
//                              const char* name, ReadScratch* scratch, Slots* out);
//     static unsigned write_slots(Slots* slots, uint64_t first, uint32_t n,
//                                 uint64_t present, uint8_t* dst);  // a SlotWriter
//   };
//
// Layout version 1 fits this as: Entry = its 36-byte record, with a
// load_record overload in namespace tevra; kFooter = {1, false, false} (no
// cluster spec, raw statistics blocks); check_entry = its PLAIN size rule,
// encodings above 4, then check_section_region and check_section_checksum;
// to_located maps its encodings 3 and 4 to codec kZstd / kLz4 over PLAIN
// bytes (encoded_bytes = plain_bytes) and 0 to 2 to the same encoding
// without a codec (encoded_bytes = stored_bytes); screen_kind passes kinds 1
// to 5; its slots are the bytes of its kStringSlots section.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analysis/ordinals.h"
#include "core/checksum.h"
#include "core/status_macros.h"
#include "reader/columns.h"
#include "reader/footer.h"
#include "reader/reader.h"
#include "reader/sections.h"

namespace tevra {

inline Status slice_out_of_range(const char* name, const char* which, uint32_t first,
                                 uint64_t end, size_t directory_size) {
  return make_status(StatusCode::Malformed,
                     "column '%s' references %ssections [%u, %llu) but only %zu exist",
                     name, which, first, static_cast<unsigned long long>(end), directory_size);
}

// The file metadata of the file footer. *out changes only on success.
template <class Layout>
Status read_metadata_in(const uint8_t* data, uint64_t footer_offset, uint32_t footer_bytes,
                        FileMetadata* out) {
  FileFooter footer;
  RETURN_IF_ERROR(parse_file_footer_as(Layout::kFooter, data + footer_offset, footer_bytes,
                                       footer_offset, &footer));
  // A fresh result, so that cluster keys of an earlier read do not survive.
  FileMetadata metadata;
  file_metadata_from_footer(Layout::kFooter, std::move(footer), &metadata);
  *out = std::move(metadata);
  return Status::OK();
}

// Parses the file footer, then row group `row_group`'s footer. On success
// *entry is the row group's directory entry; on failure *file_footer and
// *out hold a partial parse for the caller to discard.
template <class Layout>
Status parse_row_group_footer_in(const uint8_t* data, uint64_t footer_offset,
                                 uint32_t footer_bytes, uint32_t row_group,
                                 FileFooter* file_footer,
                                 RowGroupFooterOf<typename Layout::Entry>* out,
                                 RowGroupDirectoryEntry* entry) {
  RETURN_IF_ERROR(parse_file_footer_as(Layout::kFooter, data + footer_offset, footer_bytes,
                                       footer_offset, file_footer));
  if (row_group >= file_footer->row_groups.size()) {
    return make_status(StatusCode::Malformed, "row group %u was requested but this file has %zu",
                       row_group, file_footer->row_groups.size());
  }
  // check_row_group_entry proved this range lies between the head and the
  // file footer.
  const RowGroupDirectoryEntry directory = file_footer->row_groups[row_group];
  const uint8_t* footer = data + directory.footer_offset;
  const uint64_t computed = checksum_xxh3_64(footer, directory.footer_bytes);
  if (computed != directory.footer_checksum) {
    return make_status(StatusCode::ChecksumMismatch,
                       "row group %u footer checksum mismatch: recorded %llu, computed %llu — its "
                       "directory is corrupt and every offset in it is suspect",
                       row_group, static_cast<unsigned long long>(directory.footer_checksum),
                       static_cast<unsigned long long>(computed));
  }
  if (directory.footer_bytes < sizeof(RowGroupFooterHeader)) {
    return make_status(StatusCode::Truncated, "row group %u footer is too small to hold its header",
                       row_group);
  }
  FooterCursor cursor(footer, directory.footer_bytes);
  RowGroupFooterHeader& h = out->header;
  load_record(cursor.take(sizeof(RowGroupFooterHeader)), &h);
  if (h.writer_tag_bytes > cursor.remaining()) {
    return make_status(StatusCode::Truncated,
                       "row group %u: writer tag claims %u bytes but only %zu remain in the footer",
                       row_group, h.writer_tag_bytes, cursor.remaining());
  }
  out->writer_tag.assign(reinterpret_cast<const char*>(cursor.take(h.writer_tag_bytes)),
                         h.writer_tag_bytes);
  if (cursor.remaining() < uint64_t{sizeof(ColumnDirectoryEntry)} * h.column_count) {
    return make_status(StatusCode::Malformed,
                       "row group %u claims %u columns, which cannot fit in its remaining %zu "
                       "footer bytes",
                       row_group, h.column_count, cursor.remaining());
  }
  out->columns.resize(h.column_count);
  for (ColumnNode& node : out->columns) RETURN_IF_ERROR(parse_column_tree(cursor, &node, 0));
  if (cursor.remaining() < uint64_t{Layout::kEntryBytes} * h.section_count) {
    return make_status(StatusCode::Malformed,
                       "row group %u claims %u sections, which cannot fit in its remaining %zu "
                       "footer bytes",
                       row_group, h.section_count, cursor.remaining());
  }
  out->sections.resize(h.section_count);
  for (auto& section : out->sections) load_record(cursor.take(Layout::kEntryBytes), &section);
  for (ColumnNode& node : out->columns) {
    RETURN_IF_ERROR(parse_column_tree_statistics(Layout::kFooter, cursor, &node));
  }
  if (h.row_count != directory.row_count) {
    return make_status(StatusCode::Malformed,
                       "row group %u's footer declares %llu rows but the file's row group "
                       "directory says %llu",
                       row_group, static_cast<unsigned long long>(h.row_count),
                       static_cast<unsigned long long>(directory.row_count));
  }
  *entry = directory;
  return Status::OK();
}

template <class Entry>
RowGroupContextOf<Entry> row_group_context(const uint8_t* data,
                                           const RowGroupDirectoryEntry& entry,
                                           const std::vector<Entry>& sections) {
  RowGroupContextOf<Entry> context;
  context.data = data;
  context.region_begin = entry.byte_offset;
  context.region_end = entry.byte_offset + entry.byte_bytes;
  context.sections = &sections;
  return context;
}

// The one section of `kind` in the column's data slice, checked; finding
// none is success with out->found false.
template <class Layout>
Status locate_section_in(const RowGroupContextOf<typename Layout::Entry>& context,
                         const ColumnNode& node, const char* name, uint16_t kind,
                         LocatedSection* out) {
  *out = LocatedSection{};
  const auto& sections = *context.sections;
  const uint32_t first = node.entry.first_section;
  const uint64_t end = uint64_t{first} + node.entry.section_count;
  if (end > sections.size()) return slice_out_of_range(name, "", first, end, sections.size());
  for (uint64_t i = first; i < end; ++i) {
    const auto& entry = sections[i];
    if (entry.kind != kind) continue;
    // The walk goes on after a good section, so that a second one is
    // refused too.
    if (out->found) {
      return make_status(StatusCode::Malformed, "column '%s' has two sections of kind %u", name,
                         unsigned{kind});
    }
    RETURN_IF_ERROR(Layout::check_entry(context, entry, name, kind));
    *out = Layout::to_located(context, entry);
  }
  return Status::OK();
}

// The index section of `kind` in the column's index slice, checked; a
// required kind anywhere in the slice is refused.
template <class Layout>
Status locate_index_section_in(const RowGroupContextOf<typename Layout::Entry>& context,
                               const ColumnNode& node, const char* name, uint16_t kind,
                               LocatedSection* out) {
  *out = LocatedSection{};
  const auto& sections = *context.sections;
  const uint64_t end = uint64_t{node.entry.first_index_section} + node.entry.index_section_count;
  for (uint64_t i = node.entry.first_index_section; i < end; ++i) {
    const auto& entry = sections[i];
    if (entry.kind < kFirstIndexKind) {
      return make_status(StatusCode::Malformed,
                         "column '%s': required section kind %u appears in the index slice, where "
                         "an unknown kind would be skipped",
                         name, unsigned{entry.kind});
    }
    if (entry.kind != kind) continue;
    if (out->found) {
      return make_status(StatusCode::Malformed, "column '%s' has two index sections of kind %u",
                         name, unsigned{kind});
    }
    RETURN_IF_ERROR(Layout::check_entry(context, entry, name, kind));
    *out = Layout::to_located(context, entry);
  }
  return Status::OK();
}

// The byte extent of a column tree: data sections as the directory records
// them (neither checked nor read) and the children's extents. Sums taken
// as stored saturate rather than wrap.
struct Extent {
  bool any = false;
  uint64_t begin = 0;
  uint64_t end = 0;

  void cover(uint64_t offset, uint64_t bytes) {
    const uint64_t stop = saturating_end(offset, bytes);
    begin = any ? std::min(begin, offset) : offset;
    end = any ? std::max(end, stop) : stop;
    any = true;
  }
};

template <class Layout>
Status to_column_metadata_in(const ColumnNode& node,
                             const RowGroupContextOf<typename Layout::Entry>& context,
                             ColumnMetadata* out) {
  const ColumnDirectoryEntry& e = node.entry;
  const char* name = node.name.c_str();
  out->name = node.name;
  out->field_id = e.field_id;
  out->type = e.type;
  out->has_logical = e.has_logical != 0;
  out->logical = out->has_logical ? logical_bytes(node.descriptor) : LogicalType{};
  out->length = e.length;
  out->data_length = e.data_length;
  out->vector_flags = e.vector_flags;
  out->selection_kind = e.selection_kind;
  out->value_order = e.value_order;
  out->has_statistics = node.has_statistics;
  out->statistics = node.statistics;
  out->sketch = node.sketch;

  const auto& sections = *context.sections;
  const uint64_t data_end = uint64_t{e.first_section} + e.section_count;
  if (data_end > sections.size()) {
    return slice_out_of_range(name, "", e.first_section, data_end, sections.size());
  }
  Extent extent;
  for (uint64_t i = e.first_section; i < data_end; ++i) {
    extent.cover(sections[i].offset, sections[i].stored_bytes);
  }
  const uint64_t index_end = uint64_t{e.first_index_section} + e.index_section_count;
  if (index_end > sections.size()) {
    return slice_out_of_range(name, "index ", e.first_index_section, index_end, sections.size());
  }

  LocatedSection bloom;
  RETURN_IF_ERROR(locate_index_section_in<Layout>(context, node, name,
                                                  to_raw(SectionKind::kBloomFilter), &bloom));
  out->bloom.clear();
  if (bloom.found) RETURN_IF_ERROR(decode_section_to_vector(bloom, name, &out->bloom));

  LocatedSection zone_map;
  RETURN_IF_ERROR(locate_index_section_in<Layout>(context, node, name,
                                                  to_raw(SectionKind::kZoneMap), &zone_map));
  out->chunk_rows = 0;
  out->chunks.clear();
  if (zone_map.found) RETURN_IF_ERROR(read_zone_map(zone_map, name, e.length, out));

  out->children.clear();
  out->children.resize(node.children.size());
  for (size_t i = 0; i < node.children.size(); ++i) {
    RETURN_IF_ERROR(to_column_metadata_in<Layout>(node.children[i], context, &out->children[i]));
    const ColumnMetadata& child = out->children[i];
    if (child.byte_bytes != 0) extent.cover(child.byte_offset, child.byte_bytes);
  }
  out->byte_offset = extent.any ? extent.begin : 0;
  out->byte_bytes = extent.any ? extent.end - extent.begin : 0;
  return Status::OK();
}

template <class Layout>
Status read_row_group_metadata_in(const uint8_t* data, uint64_t footer_offset,
                                  uint32_t footer_bytes, uint32_t row_group,
                                  RowGroupMetadata* out) {
  FileFooter file_footer;
  RowGroupFooterOf<typename Layout::Entry> footer;
  RowGroupDirectoryEntry entry{};
  RETURN_IF_ERROR(parse_row_group_footer_in<Layout>(data, footer_offset, footer_bytes, row_group,
                                                    &file_footer, &footer, &entry));
  const auto context = row_group_context(data, entry, footer.sections);
  out->row_count = footer.header.row_count;
  out->columns.resize(footer.columns.size());
  for (size_t i = 0; i < footer.columns.size(); ++i) {
    RETURN_IF_ERROR(to_column_metadata_in<Layout>(footer.columns[i], context, &out->columns[i]));
  }
  return Status::OK();
}

// Rebuilds one column tree into *out, which is untouched on failure.
template <class Layout>
Status rebuild_column_in(const RowGroupContextOf<typename Layout::Entry>& context,
                         const ColumnNode& node, OwnedVector* out) {
  const ColumnDirectoryEntry e = node.entry;
  const char* name = node.name.c_str();
  RETURN_IF_ERROR(check_selection_rules(e, name));

  const auto& sections = *context.sections;
  const uint64_t slice_end = uint64_t{e.first_section} + e.section_count;
  if (slice_end > sections.size()) {
    return slice_out_of_range(name, "", e.first_section, slice_end, sections.size());
  }
  for (uint64_t i = e.first_section; i < slice_end; ++i) {
    RETURN_IF_ERROR(Layout::screen_kind(name, sections[i].kind));
  }

  // A read reuses its scratch from column to column; a column rebuilt on
  // its own brings one.
  ReadScratch own_scratch;
  ReadScratch* scratch = context.scratch != nullptr ? context.scratch : &own_scratch;

  ColumnBuffers buffers;
  if (e.has_logical != 0) buffers.logical = intern_descriptor(node.descriptor);

  LocatedSection validity;
  RETURN_IF_ERROR(locate_section_in<Layout>(context, node, name,
                                            to_raw(SectionKind::kValidity), &validity));
  if (validity.found) {
    const uint64_t required = (uint64_t{e.length} + 7) / 8;
    if (validity.plain_bytes != required) {
      return make_status(StatusCode::Malformed,
                         "column '%s': validity is %llu bytes but %u rows require %llu", name,
                         static_cast<unsigned long long>(validity.plain_bytes), e.length,
                         static_cast<unsigned long long>(required));
    }
    RETURN_IF_ERROR(decode_into_new_buffer(validity, name, 0, 0, required, &scratch->section,
                                           &buffers.validity));
  }

  if (type_is_string(e.type)) {
    if (e.slot_count > UINT32_MAX) {
      return make_status(StatusCode::Malformed,
                         "column '%s': %llu slots exceed the 32-bit code space that addresses them",
                         name, static_cast<unsigned long long>(e.slot_count));
    }
    typename Layout::Slots slots;
    RETURN_IF_ERROR(Layout::open_slots(context, node, name, scratch, &slots));
    if (e.data_length > e.slot_count) {
      return make_status(StatusCode::Malformed,
                         "column '%s': data_length %u exceeds slot count %llu",
                         name, e.data_length, static_cast<unsigned long long>(e.slot_count));
    }
    LocatedSection arena_section;
    RETURN_IF_ERROR(locate_section_in<Layout>(context, node, name, to_raw(SectionKind::kArena),
                                              &arena_section));
    StringBlockSource source;
    source.slot_count = e.slot_count;
    source.write_slots = [&slots](uint64_t first, uint32_t n, uint64_t present, uint8_t* dst) {
      return Layout::write_slots(&slots, first, n, present, dst);
    };
    // The arena is opened here and decoded straight into the block.
    OpenedSection arena;
    if (arena_section.found) {
      source.has_arena = true;
      source.arena_bytes = arena_section.plain_bytes;
      if (arena_section.plain_bytes != 0) {
        RETURN_IF_ERROR(open_byte_section(arena_section, name, &arena));
        source.write_arena = [&arena, name](uint8_t* dst) {
          return decode_opened(arena, name, 0, 0, dst);
        };
      }
    }
    RETURN_IF_ERROR(make_string_block(e, name, source, buffers.validity.get(), &buffers.data));
  } else if (e.type != ALL_NULL) {
    DataShape shape;
    RETURN_IF_ERROR(data_shape(e, node.descriptor, name, &shape));
    LocatedSection section;
    RETURN_IF_ERROR(
        locate_section_in<Layout>(context, node, name, to_raw(SectionKind::kData), &section));
    if (!section.found) {
      return make_status(StatusCode::Malformed, "column '%s' has no data section", name);
    }
    // A bit-packed section decodes to 32-bit codes whatever plain_bytes says.
    const uint64_t decoded = section.encoding == to_raw(SectionEncoding::kBitPacked)
                                 ? uint64_t{4} * e.data_length
                                 : section.plain_bytes;
    if (decoded != shape.bytes) {
      return make_status(StatusCode::Malformed,
                         "column '%s': data section decodes to %llu bytes but the declared shape "
                         "requires %llu",
                         name, static_cast<unsigned long long>(decoded),
                         static_cast<unsigned long long>(shape.bytes));
    }
    // The constant view of a column of no rows reads one value, also where
    // the entry stores none.
    uint64_t alloc_bytes = shape.bytes;
    if (e.selection_kind == to_raw(SelectionKind::CONSTANT) && !rebuilt_dense(e) &&
        alloc_bytes < shape.one_item) {
      alloc_bytes = shape.one_item;
    }
    RETURN_IF_ERROR(decode_into_new_buffer(section, name, e.data_length, shape.item_bytes,
                                           alloc_bytes, &scratch->section, &buffers.data));
  }

  LocatedSection selection;
  RETURN_IF_ERROR(locate_section_in<Layout>(context, node, name, to_raw(SectionKind::kSelection),
                                            &selection));
  if (e.selection_kind == to_raw(SelectionKind::STORED)) {
    if (!selection.found) {
      return make_status(StatusCode::Malformed,
                         "column '%s': selection_kind is STORED but there is no selection section",
                         name);
    }
    const uint64_t required = uint64_t{4} * e.length;
    if (selection.plain_bytes != required) {
      return make_status(StatusCode::Malformed,
                         "column '%s': selection decodes to %llu bytes but %u rows require %llu",
                         name, static_cast<unsigned long long>(selection.plain_bytes), e.length,
                         static_cast<unsigned long long>(required));
    }
    RETURN_IF_ERROR(decode_into_new_buffer(selection, name, e.length, 4, required,
                                           &scratch->section, &buffers.selection));
    const auto* codes = reinterpret_cast<const uint32_t*>(buffers.selection.get());
    RETURN_IF_ERROR(check_selection_codes(codes, e.length, e.data_length, name));
  } else if (selection.found) {
    return make_status(StatusCode::Malformed,
                       "column '%s': selection_kind is %u, which stores no selection section, but "
                       "one is present",
                       name, unsigned{e.selection_kind});
  }

  if (e.type == ARRAY) {
    if (node.children.size() != 1) {
      return make_status(StatusCode::Malformed, "column '%s': ARRAY with %zu children", name,
                         node.children.size());
    }
    OwnedVector element;
    RETURN_IF_ERROR(rebuild_column_in<Layout>(context, node.children[0], &element));
    RETURN_IF_ERROR(check_array_offsets(buffers.data.get(), e.length, element.vector.length, name));
    buffers.child = adopt_element(std::move(element));
  }

  assemble_column(e, std::move(buffers), out);
  return Status::OK();
}

template <class Layout>
Status read_morsel_in(const uint8_t* data, uint64_t footer_offset, uint32_t footer_bytes,
                      uint32_t row_group, const ReadOptions& options, CxxMorsel* out) {
  FileFooter file_footer;
  RowGroupFooterOf<typename Layout::Entry> footer;
  RowGroupDirectoryEntry entry{};
  RETURN_IF_ERROR(parse_row_group_footer_in<Layout>(data, footer_offset, footer_bytes, row_group,
                                                    &file_footer, &footer, &entry));
  ReadScratch scratch;
  auto context = row_group_context(data, entry, footer.sections);
  context.scratch = &scratch;

  // Every name is resolved before any section is read.
  std::vector<const ColumnNode*> chosen;
  if (options.columns.empty()) {
    chosen.reserve(footer.columns.size());
    for (const ColumnNode& node : footer.columns) chosen.push_back(&node);
  } else {
    chosen.reserve(options.columns.size());
    for (const std::string& wanted : options.columns) {
      const ColumnNode* match = nullptr;
      for (const ColumnNode& node : footer.columns) {
        if (node.name == wanted) {
          match = &node;
          break;
        }
      }
      if (match == nullptr) {
        return make_status(StatusCode::Malformed, "requested column '%s' is not in this file",
                           wanted.c_str());
      }
      chosen.push_back(match);
    }
  }
  const uint64_t row_count = footer.header.row_count;
  // Without columns a morsel counts its rows in 32 bits.
  if (chosen.empty() && row_count > UINT32_MAX) {
    return make_status(StatusCode::Malformed,
                       "row group %u has no columns and %llu rows, more than a morsel without "
                       "columns can count (%u)",
                       row_group, static_cast<unsigned long long>(row_count), UINT32_MAX);
  }

  std::vector<OwnedVector> columns;
  std::vector<std::string> names;
  columns.reserve(chosen.size());
  names.reserve(chosen.size());
  for (const ColumnNode* node : chosen) {
    // Before anything is allocated, decoded or grown for the column: its
    // rows are what the row group declares, never more (a constant or
    // all-null column of 2^31 rows costs its file nothing).
    if (node->entry.length != row_count) {
      return make_status(StatusCode::Malformed,
                         "column '%s' has %u rows but the file declares %llu",
                         node->name.c_str(), node->entry.length,
                         static_cast<unsigned long long>(row_count));
    }
    OwnedVector column;
    RETURN_IF_ERROR(rebuild_column_in<Layout>(context, *node, &column));
    columns.push_back(std::move(column));
    names.push_back(node->name);
  }

  out->columns = std::move(columns);
  out->names = std::move(names);
  out->row_count = chosen.empty() ? static_cast<uint32_t>(row_count) : 0;
  out->extra_flag = 0;
  return Status::OK();
}

}  // namespace tevra
