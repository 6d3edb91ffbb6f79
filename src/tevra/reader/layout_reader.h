// The read paths of every layout version's reader, written once: file
// metadata, the row-group footer, section lookup, column metadata and
// column reconstruction, each a template over the Layout that describes how
// one layout version stores its sections. The read entry points
// (reader/read.cpp) instantiate them with the Layout of the file's version;
// a version header holds its Layout and names the three read_*_in entry
// points of its version (v1::read_metadata, ...), whose `size` is not
// consulted: the verified footer extent bounds every read. Internal to the
// reader.
//
// A Layout:
//
//   struct Layout {
//     using Entry = ...;                       // section directory record,
//                                              // with kind, offset,
//                                              // stored_bytes, plain_bytes,
//                                              // checksum and a load_record
//                                              // overload
//     static constexpr FooterLayout kFooter;   // its file footer
//     // The checks of an entry's own fields, for a section a lookup
//     // selects; its place in the data region and its checksum are checked
//     // after them, alike for every layout.
//     static Status check_entry(const Entry&, const char* name, uint16_t kind);
//     // A checked entry's encoding, codec and encoded_bytes in the
//     // normalised form of reader/sections.h.
//     static void normalise(const Entry&, LocatedSection* out);
//     // The kind screen of one data-slice entry: Ok for kinds that pass or
//     // are skipped.
//     static Status screen_kind(const char* name, uint16_t kind);
//     // A string column's slot_count slots, from wherever the layout keeps
//     // them: opened (every check of their sections run, anything a codec
//     // produces decoded into the read's scratch), then written in
//     // consecutive ranges of at most kSlotChunk slots, which cannot fail
//     // and returns the slot rules the range breaks.
//     struct Slots;
//     static Status open_slots(const RowGroupContextOf<Entry>&, const ColumnNode&,
//                              const char* name, ReadScratch& scratch, Slots* out);
//     static unsigned write_slots(Slots* slots, uint64_t first, uint32_t n,
//                                 uint64_t present, uint8_t* dst);
//   };
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tevra/core/ambrel/rows.h"
#include "tevra/core/ambrel/types.h"
#include "tevra/core/checksum.h"
#include "tevra/core/status_macros.h"
#include "tevra/reader/columns.h"
#include "tevra/reader/footer.h"
#include "tevra/reader/reader.h"
#include "tevra/reader/sections.h"

namespace tevra {

// The end of a column's slice [first, first + count) of a section directory
// of directory_size entries, into *end; refused where the slice runs past
// the directory. `which` is "" for the data slice, "index " for the index
// slice.
inline Status slice_end(const char* name, const char* which, uint32_t first, uint32_t count,
                        size_t directory_size, uint64_t* end) {
  const uint64_t stop = uint64_t{first} + count;
  if (stop > directory_size) {
    return make_status(StatusCode::Malformed,
                       "column '%s' references %ssections [%u, %llu) but only %zu exist", name,
                       which, first, static_cast<unsigned long long>(stop), directory_size);
  }
  *end = stop;
  return Status::OK();
}

// ---------------------------------------------------------------------------
// Footers

// The file metadata of the file footer. *out changes only on success.
template <class Layout>
Status read_metadata_in(const uint8_t* data, size_t /*size*/, uint64_t footer_offset,
                        uint32_t footer_bytes, FileMetadata* out) {
  FileFooter footer;
  TEVRA_RETURN_IF_ERROR(parse_file_footer_as(Layout::kFooter, data + footer_offset, footer_bytes,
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
  TEVRA_RETURN_IF_ERROR(parse_file_footer_as(Layout::kFooter, data + footer_offset, footer_bytes,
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
  for (ColumnNode& node : out->columns) TEVRA_RETURN_IF_ERROR(parse_column_tree(cursor, &node, 0));
  if (cursor.remaining() < uint64_t{sizeof(typename Layout::Entry)} * h.section_count) {
    return make_status(StatusCode::Malformed,
                       "row group %u claims %u sections, which cannot fit in its remaining %zu "
                       "footer bytes",
                       row_group, h.section_count, cursor.remaining());
  }
  out->sections.resize(h.section_count);
  for (auto& section : out->sections) load_record(cursor.take(sizeof section), &section);
  for (ColumnNode& node : out->columns) {
    TEVRA_RETURN_IF_ERROR(parse_column_tree_statistics(Layout::kFooter, cursor, &node));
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

// One row group's parsed footers and the context of its section lookups,
// which points into them: made in place by open_row_group, never moved.
template <class Layout>
struct RowGroupOf {
  FileFooter file_footer;
  RowGroupFooterOf<typename Layout::Entry> footer;
  RowGroupDirectoryEntry entry{};
  RowGroupContextOf<typename Layout::Entry> context;

  RowGroupOf() = default;
  RowGroupOf(const RowGroupOf&) = delete;
  RowGroupOf& operator=(const RowGroupOf&) = delete;
};

// Parses the file footer and row group `row_group`'s footer into *out, and
// sets its context: the image, the data region [byte_offset, byte_offset +
// byte_bytes) of its directory entry and its section directory.
template <class Layout>
Status open_row_group(const uint8_t* data, uint64_t footer_offset, uint32_t footer_bytes,
                      uint32_t row_group, RowGroupOf<Layout>* out) {
  TEVRA_RETURN_IF_ERROR(
      parse_row_group_footer_in<Layout>(data, footer_offset, footer_bytes, row_group,
                                        &out->file_footer, &out->footer, &out->entry));
  out->context.data = data;
  // check_row_group_entry proved that the region lies before the file
  // footer: no wrap.
  out->context.region_begin = out->entry.byte_offset;
  out->context.region_end = out->entry.byte_offset + out->entry.byte_bytes;
  out->context.sections = &out->footer.sections;
  return Status::OK();
}

// ---------------------------------------------------------------------------
// Section lookup

// Which slice of a column a lookup walks.
enum class Slice { kData, kIndex };

// The one section of `kind` in the column's data or index slice, checked;
// finding none is success with out->found false. A required kind anywhere
// in an index slice is refused.
template <class Layout>
Status locate_in_slice(const RowGroupContextOf<typename Layout::Entry>& context,
                       const ColumnNode& node, const char* name, Slice slice, uint16_t kind,
                       LocatedSection* out) {
  *out = LocatedSection{};
  const auto& sections = *context.sections;
  const bool index = slice == Slice::kIndex;
  const char* which = index ? "index " : "";
  const uint32_t first = index ? node.entry.first_index_section : node.entry.first_section;
  const uint32_t count = index ? node.entry.index_section_count : node.entry.section_count;
  uint64_t end = 0;
  TEVRA_RETURN_IF_ERROR(slice_end(name, which, first, count, sections.size(), &end));
  for (uint64_t i = first; i < end; ++i) {
    const auto& entry = sections[i];
    if (index && entry.kind < kFirstIndexKind) {
      return make_status(StatusCode::Malformed,
                         "column '%s': required section kind %u appears in the index slice, where "
                         "an unknown kind would be skipped",
                         name, unsigned{entry.kind});
    }
    if (entry.kind != kind) continue;
    // The walk goes on after a good section, so that a second one is
    // refused too.
    if (out->found) {
      return make_status(StatusCode::Malformed, "column '%s' has two %ssections of kind %u", name,
                         which, unsigned{kind});
    }
    TEVRA_RETURN_IF_ERROR(Layout::check_entry(entry, name, kind));
    TEVRA_RETURN_IF_ERROR(check_section_region(name, kind, entry.offset, entry.stored_bytes,
                                               context.region_begin, context.region_end));
    TEVRA_RETURN_IF_ERROR(check_section_checksum(name, kind, context.data + entry.offset,
                                                 entry.stored_bytes, entry.checksum));
    out->found = true;
    out->kind = entry.kind;
    out->data = context.data + entry.offset;
    out->stored_bytes = entry.stored_bytes;
    out->plain_bytes = entry.plain_bytes;
    Layout::normalise(entry, out);
  }
  return Status::OK();
}

template <class Layout>
Status locate_section_in(const RowGroupContextOf<typename Layout::Entry>& context,
                         const ColumnNode& node, const char* name, uint16_t kind,
                         LocatedSection* out) {
  return locate_in_slice<Layout>(context, node, name, Slice::kData, kind, out);
}

template <class Layout>
Status locate_index_section_in(const RowGroupContextOf<typename Layout::Entry>& context,
                               const ColumnNode& node, const char* name, uint16_t kind,
                               LocatedSection* out) {
  return locate_in_slice<Layout>(context, node, name, Slice::kIndex, kind, out);
}

// ---------------------------------------------------------------------------
// Column metadata

// The byte extent of a column tree: data sections as the directory records
// them (neither checked nor read) and the children's extents. Sums taken
// as stored saturate rather than wrap.
struct Extent {
  bool any = false;
  uint64_t begin = 0;
  uint64_t end = 0;

  void cover(uint64_t offset, uint64_t bytes) {
    const uint64_t stop = bytes > UINT64_MAX - offset ? UINT64_MAX : offset + bytes;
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
  uint64_t data_end = 0;
  TEVRA_RETURN_IF_ERROR(
      slice_end(name, "", e.first_section, e.section_count, sections.size(), &data_end));
  Extent extent;
  for (uint64_t i = e.first_section; i < data_end; ++i) {
    extent.cover(sections[i].offset, sections[i].stored_bytes);
  }

  // The index slice's bound is the first check of its lookups.
  LocatedSection bloom;
  TEVRA_RETURN_IF_ERROR(locate_index_section_in<Layout>(context, node, name,
                                                        to_raw(SectionKind::kBloomFilter), &bloom));
  out->bloom.clear();
  if (bloom.found) TEVRA_RETURN_IF_ERROR(decode_section_to_vector(bloom, name, &out->bloom));

  LocatedSection zone_map;
  TEVRA_RETURN_IF_ERROR(locate_index_section_in<Layout>(context, node, name,
                                                        to_raw(SectionKind::kZoneMap), &zone_map));
  out->chunk_rows = 0;
  out->chunks.clear();
  if (zone_map.found) TEVRA_RETURN_IF_ERROR(read_zone_map(zone_map, name, e.length, out));

  out->children.clear();
  out->children.resize(node.children.size());
  for (size_t i = 0; i < node.children.size(); ++i) {
    TEVRA_RETURN_IF_ERROR(
        to_column_metadata_in<Layout>(node.children[i], context, &out->children[i]));
    const ColumnMetadata& child = out->children[i];
    if (child.byte_bytes != 0) extent.cover(child.byte_offset, child.byte_bytes);
  }
  out->byte_offset = extent.any ? extent.begin : 0;
  out->byte_bytes = extent.any ? extent.end - extent.begin : 0;
  return Status::OK();
}

// One row group's metadata. *out changes only on success.
template <class Layout>
Status read_row_group_metadata_in(const uint8_t* data, size_t /*size*/,
                                  uint64_t footer_offset, uint32_t footer_bytes,
                                  uint32_t row_group, RowGroupMetadata* out) {
  RowGroupOf<Layout> group;
  TEVRA_RETURN_IF_ERROR(open_row_group(data, footer_offset, footer_bytes, row_group, &group));
  const std::vector<ColumnNode>& columns = group.footer.columns;
  RowGroupMetadata metadata;
  metadata.row_count = group.footer.header.row_count;
  metadata.columns.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    TEVRA_RETURN_IF_ERROR(
        to_column_metadata_in<Layout>(columns[i], group.context, &metadata.columns[i]));
  }
  *out = std::move(metadata);
  return Status::OK();
}

// ---------------------------------------------------------------------------
// Column reconstruction: the steps of one column, in the order of its
// checks, then the column and the row group. Each step fills one buffer of
// the column and leaves it untouched on failure.

template <class Layout>
Status rebuild_column_in(const RowGroupContextOf<typename Layout::Entry>& context,
                         const ColumnNode& node, ReadScratch& scratch, OwnedVector* out);

// The data slice's bound, then its kind screen: the first refused kind ends
// the column.
template <class Layout>
Status screen_data_slice(const RowGroupContextOf<typename Layout::Entry>& context,
                         const ColumnNode& node) {
  const auto& sections = *context.sections;
  uint64_t end = 0;
  TEVRA_RETURN_IF_ERROR(slice_end(node.name.c_str(), "", node.entry.first_section,
                                  node.entry.section_count, sections.size(), &end));
  for (uint64_t i = node.entry.first_section; i < end; ++i) {
    TEVRA_RETURN_IF_ERROR(Layout::screen_kind(node.name.c_str(), sections[i].kind));
  }
  return Status::OK();
}

// The validity bitmap, when the column has a validity section.
template <class Layout>
Status rebuild_validity(const RowGroupContextOf<typename Layout::Entry>& context,
                        const ColumnNode& node, ReadScratch& scratch, TracedPtr<uint8_t>* out) {
  const ColumnDirectoryEntry& e = node.entry;
  const char* name = node.name.c_str();
  LocatedSection validity;
  TEVRA_RETURN_IF_ERROR(locate_section_in<Layout>(context, node, name,
                                                  to_raw(SectionKind::kValidity), &validity));
  if (!validity.found) return Status::OK();
  const uint64_t required = bitmap_bytes(e.length);
  if (validity.plain_bytes != required) {
    return make_status(StatusCode::Malformed,
                       "column '%s': validity is %llu bytes but %u rows require %llu", name,
                       static_cast<unsigned long long>(validity.plain_bytes), e.length,
                       static_cast<unsigned long long>(required));
  }
  return decode_into_new_buffer(validity, name, 0, 0, required, scratch.section, out);
}

// The StringData block of a string column: its slots, checked against
// data_length, and its arena, opened here and decoded straight into the
// block.
template <class Layout>
Status rebuild_string_data(const RowGroupContextOf<typename Layout::Entry>& context,
                           const ColumnNode& node, ReadScratch& scratch, const uint8_t* validity,
                           TracedPtr<uint8_t>* out) {
  const ColumnDirectoryEntry& e = node.entry;
  const char* name = node.name.c_str();
  if (e.slot_count > UINT32_MAX) {
    return make_status(StatusCode::Malformed,
                       "column '%s': %llu slots exceed the 32-bit code space that addresses them",
                       name, static_cast<unsigned long long>(e.slot_count));
  }
  typename Layout::Slots slots;
  TEVRA_RETURN_IF_ERROR(Layout::open_slots(context, node, name, scratch, &slots));
  if (e.data_length > e.slot_count) {
    return make_status(StatusCode::Malformed, "column '%s': data_length %u exceeds slot count %llu",
                       name, e.data_length, static_cast<unsigned long long>(e.slot_count));
  }
  LocatedSection arena_section;
  TEVRA_RETURN_IF_ERROR(locate_section_in<Layout>(context, node, name, to_raw(SectionKind::kArena),
                                                  &arena_section));
  ByteSection arena;
  if (arena_section.found) TEVRA_RETURN_IF_ERROR(open_byte_section(arena_section, name, &arena));
  return make_string_block(
      e, name, arena_section.found ? &arena : nullptr,
      [&slots](uint64_t first, uint32_t n, uint64_t present, uint8_t* dst) {
        return Layout::write_slots(&slots, first, n, present, dst);
      },
      validity, out);
}

// The data of every type that stores a kData section (not ALL_NULL, not
// strings), checked against the shape the entry declares, in a buffer that
// holds what the column's view reads.
template <class Layout>
Status rebuild_fixed_width_data(const RowGroupContextOf<typename Layout::Entry>& context,
                                const ColumnNode& node, ColumnView view, ReadScratch& scratch,
                                TracedPtr<uint8_t>* out) {
  const ColumnDirectoryEntry& e = node.entry;
  const char* name = node.name.c_str();
  DataShape shape;
  TEVRA_RETURN_IF_ERROR(data_shape(e, node.descriptor, name, &shape));
  LocatedSection section;
  TEVRA_RETURN_IF_ERROR(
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
  // The constant view reads one value, also where the entry stores none.
  uint64_t alloc_bytes = shape.bytes;
  if (view == ColumnView::kConstant && alloc_bytes < shape.one_item) alloc_bytes = shape.one_item;
  return decode_into_new_buffer(section, name, e.data_length, shape.item_bytes, alloc_bytes,
                                scratch.section, out);
}

// The selection codes of a STORED column, each below data_length; CONSTANT
// and IDENTITY store none.
template <class Layout>
Status rebuild_selection(const RowGroupContextOf<typename Layout::Entry>& context,
                         const ColumnNode& node, ReadScratch& scratch, TracedPtr<uint8_t>* out) {
  const ColumnDirectoryEntry& e = node.entry;
  const char* name = node.name.c_str();
  LocatedSection selection;
  TEVRA_RETURN_IF_ERROR(
      locate_section_in<Layout>(context, node, name, to_raw(SectionKind::kSelection), &selection));
  if (e.selection_kind != to_raw(SelectionKind::STORED)) {
    if (!selection.found) return Status::OK();
    return make_status(StatusCode::Malformed,
                       "column '%s': selection_kind is %u, which stores no selection section, but "
                       "one is present",
                       name, unsigned{e.selection_kind});
  }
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
  TracedPtr<uint8_t> codes;
  TEVRA_RETURN_IF_ERROR(
      decode_into_new_buffer(selection, name, e.length, 4, required, scratch.section, &codes));
  TEVRA_RETURN_IF_ERROR(
      check_selection_codes(reinterpret_cast<const uint32_t*>(codes.get()), e.length, e.data_length,
                            name));
  *out = std::move(codes);
  return Status::OK();
}

// The element column of an ARRAY, rebuilt and checked against the length +
// 1 offsets the ARRAY's data holds; it becomes the plain child of the
// ARRAY's owner.
template <class Layout>
Status rebuild_array_element(const RowGroupContextOf<typename Layout::Entry>& context,
                             const ColumnNode& node, ReadScratch& scratch, const uint8_t* offsets,
                             std::unique_ptr<VectorOwner>* out) {
  const char* name = node.name.c_str();
  if (node.children.size() != 1) {
    return make_status(StatusCode::Malformed, "column '%s': ARRAY with %zu children", name,
                       node.children.size());
  }
  OwnedVector element;
  TEVRA_RETURN_IF_ERROR(rebuild_column_in<Layout>(context, node.children[0], scratch, &element));
  TEVRA_RETURN_IF_ERROR(
      check_array_offsets(offsets, node.entry.length, element.vector.length, name));
  *out = adopt_element(std::move(element));
  return Status::OK();
}

// Rebuilds one column tree into *out, which is untouched on failure.
// `scratch` is the read's, reused from column to column.
template <class Layout>
Status rebuild_column_in(const RowGroupContextOf<typename Layout::Entry>& context,
                         const ColumnNode& node, ReadScratch& scratch, OwnedVector* out) {
  const ColumnDirectoryEntry& e = node.entry;
  const ColumnView view = column_view(e);
  TEVRA_RETURN_IF_ERROR(check_selection_rules(e, view, node.name.c_str()));
  TEVRA_RETURN_IF_ERROR(screen_data_slice<Layout>(context, node));
  ColumnBuffers buffers;
  if (e.has_logical != 0) buffers.logical = intern_descriptor(node.descriptor);
  TEVRA_RETURN_IF_ERROR(rebuild_validity<Layout>(context, node, scratch, &buffers.validity));
  if (type_is_string(e.type)) {
    TEVRA_RETURN_IF_ERROR(
        rebuild_string_data<Layout>(context, node, scratch, buffers.validity.get(), &buffers.data));
  } else if (e.type != ALL_NULL) {
    TEVRA_RETURN_IF_ERROR(
        rebuild_fixed_width_data<Layout>(context, node, view, scratch, &buffers.data));
  }
  TEVRA_RETURN_IF_ERROR(rebuild_selection<Layout>(context, node, scratch, &buffers.selection));
  if (e.type == ARRAY) {
    TEVRA_RETURN_IF_ERROR(
        rebuild_array_element<Layout>(context, node, scratch, buffers.data.get(), &buffers.child));
  }
  assemble_column(e, view, std::move(buffers), out);
  return Status::OK();
}

// The top-level columns a read rebuilds, in order: every one without
// names, otherwise the first of each requested name (exact bytes; element
// columns are never candidates). Every name is resolved before any section
// is read.
inline Status choose_columns(const std::vector<ColumnNode>& columns, const ReadOptions& options,
                             std::vector<const ColumnNode*>* out) {
  if (options.columns.empty()) {
    out->reserve(columns.size());
    for (const ColumnNode& node : columns) out->push_back(&node);
    return Status::OK();
  }
  out->reserve(options.columns.size());
  for (const std::string& wanted : options.columns) {
    const ColumnNode* match = nullptr;
    for (const ColumnNode& node : columns) {
      if (node.name == wanted) {
        match = &node;
        break;
      }
    }
    if (match == nullptr) {
      return make_status(StatusCode::Malformed, "requested column '%s' is not in this file",
                         wanted.c_str());
    }
    out->push_back(match);
  }
  return Status::OK();
}

// One row group as a morsel. *out changes only when every chosen column has
// been rebuilt.
template <class Layout>
Status read_morsel_in(const uint8_t* data, size_t /*size*/, uint64_t footer_offset,
                      uint32_t footer_bytes, uint32_t row_group, const ReadOptions& options,
                      CxxMorsel* out) {
  RowGroupOf<Layout> group;
  TEVRA_RETURN_IF_ERROR(open_row_group(data, footer_offset, footer_bytes, row_group, &group));
  std::vector<const ColumnNode*> chosen;
  TEVRA_RETURN_IF_ERROR(choose_columns(group.footer.columns, options, &chosen));
  const uint64_t row_count = group.footer.header.row_count;
  // Without columns a morsel counts its rows in 32 bits.
  if (chosen.empty() && row_count > UINT32_MAX) {
    return make_status(StatusCode::Malformed,
                       "row group %u has no columns and %llu rows, more than a morsel without "
                       "columns can count (%u)",
                       row_group, static_cast<unsigned long long>(row_count), UINT32_MAX);
  }

  ReadScratch scratch;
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
    TEVRA_RETURN_IF_ERROR(rebuild_column_in<Layout>(group.context, *node, scratch, &column));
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
