/*
 * Implements layout version 1 as the Layout policy that the shared reader templates
 * (read_metadata_in, locate_section_in, rebuild_column_in and the rest) are instantiated with,
 * plus thin entry points that forward to them. The parts that are specific to version 1 are these:
 * checking a directory entry, normalising it into a LocatedSection, screening section kinds, and
 * reading string slots, which are stored as one section laid out exactly as in memory. check_entry
 * must pass before to_located runs, because to_located relies on the encoding range that
 * check_entry enforces. The entry points ignore `size`: their bounds come from the verified footer
 * extent and from each row group's data region.
 */
#include "reader/v1_reader.h"

#include <cstring>

#include "core/status_macros.h"
#include "reader/layout_reader.h"

namespace tevra {
namespace v1 {
namespace {

// Raw values of the enums, so that they can be compared directly against the integer fields of a
// directory entry and against kind numbers.
constexpr uint16_t kPlain = to_raw(SectionEncodingV1::kPlain);
constexpr uint16_t kZstdPlain = to_raw(SectionEncodingV1::kZstdPlain);
constexpr uint16_t kLz4Plain = to_raw(SectionEncodingV1::kLz4Plain);
// The inclusive range of section kinds that screen_kind lets through, together with every kind
// from kFirstIndexKind upward.
constexpr uint16_t kFirstKind = to_raw(SectionKind::kData);
constexpr uint16_t kLastKind = to_raw(SectionKind::kArena);

}  // namespace

// The checks run in a fixed order: the PLAIN size rule, the encoding range, the region, and then
// the checksum. The checksum reads context.data + entry.offset only after check_section_region has
// placed those bytes inside the data region. For example, a PLAIN entry of 100 stored and 120
// plain bytes is refused as Malformed before its region is even examined.
Status Layout::check_entry(const RowGroupContext& context, const Entry& entry, const char* name,
                           uint16_t kind) {
  const unsigned k = kind;
  if (entry.encoding == kPlain && entry.stored_bytes != entry.plain_bytes) {
    return make_status(StatusCode::Malformed,
                       "column '%s': section kind %u is PLAIN but declares %llu stored bytes and "
                       "%llu plain bytes",
                       name, k, static_cast<unsigned long long>(entry.stored_bytes),
                       static_cast<unsigned long long>(entry.plain_bytes));
  }
  // An encoding above kLz4Plain is reported as UnsupportedEncoding rather than Malformed; every
  // value up to kLz4Plain reaches to_located.
  if (entry.encoding > kLz4Plain) {
    return make_status(StatusCode::UnsupportedEncoding,
                       "column '%s': section kind %u uses encoding %u, which this build does not "
                       "implement",
                       name, k, unsigned{entry.encoding});
  }
  RETURN_IF_ERROR(check_section_region(name, kind, entry.offset, entry.stored_bytes,
                                       context.region_begin, context.region_end));
  return check_section_checksum(name, kind, context.data + entry.offset, entry.stored_bytes,
                                entry.checksum);
}

LocatedSection Layout::to_located(const RowGroupContext& context, const Entry& entry) {
  LocatedSection s;
  s.found = true;
  s.kind = entry.kind;
  s.data = context.data + entry.offset;
  s.stored_bytes = entry.stored_bytes;
  s.plain_bytes = entry.plain_bytes;
  switch (entry.encoding) {
    case kZstdPlain:
    case kLz4Plain:
      // Compressed plain bytes: the codec yields plain_bytes directly.
      s.encoding = to_raw(SectionEncoding::kPlain);
      s.codec = entry.encoding == kZstdPlain ? to_raw(SectionCodec::kZstd)
                                             : to_raw(SectionCodec::kLz4);
      // The codec's output is the plain stream itself. For example, a zstd entry with 40 stored
      // bytes and 400 plain bytes becomes codec kZstd, encoding PLAIN, encoded_bytes 400.
      s.encoded_bytes = entry.plain_bytes;
      break;
    default:
      // 0 to 2 (check_entry refused the rest): the version-2 encoding of the
      // same number, stored without a codec.
      s.encoding = static_cast<uint8_t>(entry.encoding);
      s.codec = to_raw(SectionCodec::kNone);
      // Without a codec, the encoded stream is exactly the stored bytes.
      s.encoded_bytes = entry.stored_bytes;
      break;
  }
  return s;
}

Status Layout::screen_kind(const char* name, uint16_t kind) {
  // Any other kind fails with UnsupportedSection, so a column that requires it cannot be rebuilt.
  if ((kind >= kFirstKind && kind <= kLastKind) || kind >= kFirstIndexKind) return Status::OK();
  return make_status(StatusCode::UnsupportedSection,
                     "column '%s' carries required section kind %u, which this build does not "
                     "implement; the column cannot be reconstructed without it",
                     name, unsigned{kind});
}

Status Layout::open_slots(const RowGroupContext& context, const ColumnNode& node,
                          const char* name, ReadScratch* scratch, Slots* out) {
  const uint64_t slot_count = node.entry.slot_count;  // below 2^32, checked by the caller
  LocatedSection section;
  RETURN_IF_ERROR(
      locate_section(context, node, name, to_raw(SectionKind::kStringSlots), &section));
  // A string column must have its slot section; its absence is Malformed, not an empty column.
  if (!section.found) {
    return make_status(StatusCode::Malformed,
                       "column '%s' is string-typed but has no slot section", name);
  }
  // Compared before anything is decoded or sized, so that the declared size
  // never drives an allocation on its own.
  const uint64_t required = uint64_t{sizeof(StringSlot)} * slot_count;
  if (section.plain_bytes != required) {
    return make_status(StatusCode::Malformed,
                       "column '%s': slot section is %llu bytes but %llu slots require %llu", name,
                       static_cast<unsigned long long>(section.plain_bytes),
                       static_cast<unsigned long long>(slot_count),
                       static_cast<unsigned long long>(required));
  }
  // The slots lie in the section exactly as in memory: read in place, or
  // decompressed once the section is proven able to produce them.
  return open_plain_bytes(section, name, &scratch->lanes[0], &out->records);
}

// Copies records [first, first + n) from the opened slots into dst and returns whatever
// slot_rule_faults reports for them against `present`. open_slots proved that the section holds
// exactly slot_count records; staying within that count is left to the caller.
unsigned Layout::write_slots(Slots* slots, uint64_t first, uint32_t n, uint64_t present,
                             uint8_t* dst) {
  std::memcpy(dst, slots->records + first * sizeof(StringSlot), size_t{n} * sizeof(StringSlot));
  return slot_rule_faults(dst, n, present);
}

// `size` is unused here: the footer extent was already verified against the image by the caller.
Status read_metadata(const uint8_t* data, size_t /*size*/, uint64_t footer_offset,
                     uint32_t footer_bytes, FileMetadata* out) {
  return read_metadata_in<Layout>(data, footer_offset, footer_bytes, out);
}

Status read_row_group_metadata(const uint8_t* data, size_t /*size*/, uint64_t footer_offset,
                               uint32_t footer_bytes, uint32_t row_group, RowGroupMetadata* out) {
  return read_row_group_metadata_in<Layout>(data, footer_offset, footer_bytes, row_group, out);
}

Status read_morsel(const uint8_t* data, size_t /*size*/, uint64_t footer_offset,
                   uint32_t footer_bytes, uint32_t row_group, const ReadOptions& options,
                   CxxMorsel* out) {
  return read_morsel_in<Layout>(data, footer_offset, footer_bytes, row_group, options, out);
}

// The shared footer parser, told to read the version-1 footer layout.
Status parse_file_footer(const uint8_t* footer, uint32_t footer_bytes, uint64_t footer_offset,
                         FileFooter* out) {
  return parse_file_footer_as(kFooterLayoutV1, footer, footer_bytes, footer_offset, out);
}

Status parse_row_group_footer(const uint8_t* data, uint64_t footer_offset, uint32_t footer_bytes,
                              uint32_t row_group, FileFooter* file_footer, RowGroupFooter* out,
                              RowGroupDirectoryEntry* entry) {
  return parse_row_group_footer_in<Layout>(data, footer_offset, footer_bytes, row_group,
                                           file_footer, out, entry);
}

// Unlike parse_column_statistics below, the shared tree parser takes no footer layout argument.
Status parse_column_entry(FooterCursor& cursor, ColumnNode* node, int depth) {
  return parse_column_tree(cursor, node, depth);
}

Status parse_column_statistics(FooterCursor& cursor, ColumnNode* node) {
  return parse_column_tree_statistics(kFooterLayoutV1, cursor, node);
}

Status locate_section(const RowGroupContext& context, const ColumnNode& node, const char* name,
                      uint16_t kind, LocatedSection* out) {
  return locate_section_in<Layout>(context, node, name, kind, out);
}

// Qualified with ::tevra:: because the unqualified name inside namespace v1 would resolve to this
// function itself and recurse forever.
Status decode_section(const LocatedSection& section, const char* name, uint32_t expected_count,
                      size_t item_bytes, void* dst) {
  return ::tevra::decode_section(section, name, expected_count, item_bytes, dst);
}

// Qualified for the same reason as decode_section above.
Status decode_section_to_vector(const LocatedSection& section, const char* name,
                                std::vector<uint8_t>* out) {
  return ::tevra::decode_section_to_vector(section, name, out);
}

// The shared template, using Layout's check_entry and to_located for every section it looks up.
Status to_column_metadata(const ColumnNode& node, const RowGroupContext& context,
                          ColumnMetadata* out) {
  return to_column_metadata_in<Layout>(node, context, out);
}

Status rebuild_column(const RowGroupContext& context, const ColumnNode& node, OwnedVector* out) {
  return rebuild_column_in<Layout>(context, node, out);
}

}  // namespace v1
}  // namespace tevra
