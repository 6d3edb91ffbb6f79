// How layout version 1 stores sections: the Layout of the older layout,
// which this build reads but never writes (format.h lists where it differs
// from version 2). Every read path runs the same code for both versions
// (reader/layout_reader.h, reader/footer.h), with the same checks, order,
// codes and messages; this Layout is all that is version 1's own. Internal
// to the reader.
#pragma once

#include <cstring>

#include "tevra/reader/layout_reader.h"

namespace tevra {
namespace v1 {

struct Layout {
  // The 36-byte section directory record, without a codec of its own.
  using Entry = SectionDirectoryEntryV1;
  // No cluster spec; statistics blocks read raw.
  static constexpr FooterLayout kFooter = kFooterLayoutV1;

  // The PLAIN size rule, then encodings above 4.
  static Status check_entry(const Entry& entry, const char* name, uint16_t kind) {
    if (entry.encoding == to_raw(SectionEncodingV1::kPlain) &&
        entry.stored_bytes != entry.plain_bytes) {
      return make_status(StatusCode::Malformed,
                         "column '%s': section kind %u is PLAIN but declares %llu stored bytes "
                         "and %llu plain bytes",
                         name, unsigned{kind}, static_cast<unsigned long long>(entry.stored_bytes),
                         static_cast<unsigned long long>(entry.plain_bytes));
    }
    if (entry.encoding > to_raw(SectionEncodingV1::kLz4Plain)) {
      return unimplemented_encoding(name, kind, entry.encoding);
    }
    return Status::OK();
  }

  // The encoding and codec in the normalised form.
  static void normalise(const Entry& entry, LocatedSection* out) {
    switch (entry.encoding) {
      case to_raw(SectionEncodingV1::kZstdPlain):
      case to_raw(SectionEncodingV1::kLz4Plain):
        // Compressed plain bytes: the codec yields plain_bytes directly.
        out->encoding = to_raw(SectionEncoding::kPlain);
        out->codec = entry.encoding == to_raw(SectionEncodingV1::kZstdPlain)
                         ? to_raw(SectionCodec::kZstd)
                         : to_raw(SectionCodec::kLz4);
        out->encoded_bytes = entry.plain_bytes;
        break;
      default:
        // 0 to 2 (check_entry refused the rest): the version-2 encoding of
        // the same number, stored without a codec.
        out->encoding = static_cast<uint8_t>(entry.encoding);
        out->codec = to_raw(SectionCodec::kNone);
        out->encoded_bytes = entry.stored_bytes;
        break;
    }
  }

  // Kinds 1 to 5 pass; kind 0 and 6 to 255 (the slot lanes of version 2
  // among them) are not implemented.
  static Status screen_kind(const char* name, uint16_t kind) {
    const bool known =
        kind >= to_raw(SectionKind::kData) && kind <= to_raw(SectionKind::kArena);
    if (known || kind >= kFirstIndexKind) return Status::OK();
    return unimplemented_section_kind(name, kind);
  }

  // A string column's slots are the records of its one kStringSlots
  // section: read in place, or decompressed into the scratch once the
  // section is proven able to produce them.
  struct Slots {
    const uint8_t* records = nullptr;
  };
  static Status open_slots(const RowGroupContextOf<Entry>& context, const ColumnNode& node,
                           const char* name, ReadScratch& scratch, Slots* out) {
    const uint64_t slot_count = node.entry.slot_count;  // below 2^32, checked by the caller
    LocatedSection section;
    TEVRA_RETURN_IF_ERROR(locate_section_in<Layout>(context, node, name,
                                                    to_raw(SectionKind::kStringSlots), &section));
    if (!section.found) {
      return make_status(StatusCode::Malformed,
                         "column '%s' is string-typed but has no slot section", name);
    }
    // Compared before anything is decoded or sized, so that the declared
    // size never drives an allocation on its own.
    const uint64_t required = uint64_t{sizeof(StringSlot)} * slot_count;
    if (section.plain_bytes != required) {
      return make_status(StatusCode::Malformed,
                         "column '%s': slot section is %llu bytes but %llu slots require %llu",
                         name, static_cast<unsigned long long>(section.plain_bytes),
                         static_cast<unsigned long long>(slot_count),
                         static_cast<unsigned long long>(required));
    }
    return open_plain_bytes(section, name, scratch.lanes[0], &out->records);
  }
  // Copies the records, then judges them where they now lie.
  static unsigned write_slots(Slots* slots, uint64_t first, uint32_t n, uint64_t present,
                              uint8_t* dst) {
    std::memcpy(dst, slots->records + first * sizeof(StringSlot), size_t{n} * sizeof(StringSlot));
    return slot_rule_faults(dst, n, present);
  }
};

// This version's read entry points (reader/layout_reader.h).
inline constexpr auto& read_metadata = read_metadata_in<Layout>;
inline constexpr auto& read_row_group_metadata = read_row_group_metadata_in<Layout>;
inline constexpr auto& read_morsel = read_morsel_in<Layout>;

}  // namespace v1
}  // namespace tevra
