/*
 * Reads layout-version-2 files by filling in the Layout policy that the generic readers of
 * reader/layout_reader.h are instantiated with, and exports thin v2 entry points that forward to
 * those templates. Each directory entry passes through screen_kind and check_entry before
 * to_located turns it into a LocatedSection pointing into the mapped image. String columns keep
 * their slots as four separate word lanes: open_slots opens one word stream per lane, and
 * write_slots reads a chunk from each lane, interleaves the words back into whole slots and checks
 * the lengths and offsets it just wrote.
 */
#include "reader/v2_reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include "core/endian.h"
#include "core/status_macros.h"
#include "reader/layout_reader.h"

namespace tevra {
namespace v2 {
namespace {

constexpr uint8_t kPlain = to_raw(SectionEncoding::kPlain);
constexpr uint8_t kNoCodec = to_raw(SectionCodec::kNone);
constexpr uint8_t kLastEncoding = to_raw(SectionEncoding::kDeltaBitpack);
constexpr uint8_t kLastCodec = to_raw(SectionCodec::kLz4);
// Version 1's codec-as-encoding values: zstd and lz4 over plain bytes.
constexpr uint8_t kV1ZstdPlain = 3;
constexpr uint8_t kV1Lz4Plain = 4;
// write_slots gives each lane a buffer of kWordChunk words, so one chunk of slots always fits in
// one chunk of every lane.
static_assert(kSlotChunk <= kWordChunk, "a chunk of slots reads one chunk of every lane");

// Slot j of dst is words j of lanes[0] to lanes[3], little-endian words at
// any alignment.
void interleave_lanes(const uint8_t* const lanes[kSlotLanes], uint32_t n, uint8_t* dst) {
  // j is shared by both loops, so the scalar loop only finishes the 0 to 3 slots the SIMD loop
  // leaves over, or all of them when SSE2 is absent.
  uint32_t j = 0;
#if defined(__SSE2__)
  // Four slots at a time: a 4 x 4 transpose of 32-bit words.
  for (; n - j >= 4; j += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[0] + 4 * j));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[1] + 4 * j));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[2] + 4 * j));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[3] + 4 * j));
    const __m128i ab_low = _mm_unpacklo_epi32(a, b);   // a0 b0 a1 b1
    const __m128i ab_high = _mm_unpackhi_epi32(a, b);  // a2 b2 a3 b3
    const __m128i cd_low = _mm_unpacklo_epi32(c, d);   // c0 d0 c1 d1
    const __m128i cd_high = _mm_unpackhi_epi32(c, d);  // c2 d2 c3 d3
    // The 64-bit unpacks finish the transpose: ab_low with cd_low gives a0 b0 c0 d0 (slot j) and
    // a1 b1 c1 d1 (slot j+1), and the high halves give slots j+2 and j+3.
    uint8_t* out = dst + size_t{j} * sizeof(StringSlot);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(ab_low, cd_low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi64(ab_low, cd_low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi64(ab_high, cd_high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi64(ab_high, cd_high));
  }
#endif
  for (; j < n; ++j) {
    uint8_t* out = dst + size_t{j} * sizeof(StringSlot);
    for (int k = 0; k < kSlotLanes; ++k) store_u32(out + 4 * k, load_u32(lanes[k] + 4 * j));
  }
}

}  // namespace

Status Layout::check_entry(const RowGroupContext& context, const Entry& entry, const char* name,
                           uint16_t kind) {
  const unsigned k = kind;
  // The checks run in a fixed order, so a bad entry reports the first rule it breaks, and the
  // region and checksum come last.
  if (entry.reserved != 0) {
    return make_status(StatusCode::Malformed,
                       "column '%s': section kind %u has reserved bytes %u, not 0",
                       name, k, entry.reserved);
  }
  if (entry.encoding == kV1ZstdPlain || entry.encoding == kV1Lz4Plain) {
    return make_status(StatusCode::Malformed,
                       "column '%s': section kind %u uses v1 codec-as-encoding value %u in a v2 "
                       "file",
                       name, k, unsigned{entry.encoding});
  }
  // Combined with the check above, only encodings 0 to 2 get past here: 3 and 4 are Malformed and
  // 5 or higher is UnsupportedEncoding.
  if (entry.encoding > kV1Lz4Plain) {
    return make_status(StatusCode::UnsupportedEncoding,
                       "column '%s': section kind %u uses encoding %u, which this build does not "
                       "implement",
                       name, k, unsigned{entry.encoding});
  }
  // An encoding may only shrink a section. For example, 800 plain bytes may be encoded as 120, but
  // never as 900.
  if (entry.encoding != kPlain && entry.encoded_bytes > entry.plain_bytes) {
    return make_status(StatusCode::Malformed,
                       "column '%s': section kind %u declares %llu encoded bytes, more than its "
                       "%llu plain bytes",
                       name, k, static_cast<unsigned long long>(entry.encoded_bytes),
                       static_cast<unsigned long long>(entry.plain_bytes));
  }
  if (entry.encoding == kPlain && entry.encoded_bytes != entry.plain_bytes) {
    return make_status(StatusCode::Malformed,
                       "column '%s': section kind %u is PLAIN but declares %llu encoded bytes and "
                       "%llu plain bytes",
                       name, k, static_cast<unsigned long long>(entry.encoded_bytes),
                       static_cast<unsigned long long>(entry.plain_bytes));
  }
  // When a codec is present, stored_bytes is not tied to encoded_bytes here, because a codec may
  // produce either more or fewer bytes than it was given.
  if (entry.codec == kNoCodec && entry.stored_bytes != entry.encoded_bytes) {
    return make_status(StatusCode::Malformed,
                       "column '%s': section kind %u has no codec but declares %llu stored bytes "
                       "and %llu encoded bytes",
                       name, k, static_cast<unsigned long long>(entry.stored_bytes),
                       static_cast<unsigned long long>(entry.encoded_bytes));
  }
  if (entry.codec > kLastCodec) {
    return make_status(StatusCode::UnsupportedEncoding,
                       "column '%s': section kind %u uses codec %u, which this build does not "
                       "implement",
                       name, k, unsigned{entry.codec});
  }
  // The region is checked before the checksum, so the checksum only ever reads a range that
  // check_section_region has accepted.
  RETURN_IF_ERROR(check_section_region(name, kind, entry.offset, entry.stored_bytes,
                                       context.region_begin, context.region_end));
  return check_section_checksum(name, kind, context.data + entry.offset, entry.stored_bytes,
                                entry.checksum);
}

// Only used on entries that have passed check_entry, so data + offset lies inside the row group's
// region.
LocatedSection Layout::to_located(const RowGroupContext& context, const Entry& entry) {
  static_assert(kLastEncoding == 2, "entries that pass check_entry carry encodings 0 to 2");
  LocatedSection s;
  s.found = true;
  s.kind = entry.kind;
  s.data = context.data + entry.offset;
  s.stored_bytes = entry.stored_bytes;
  s.encoded_bytes = entry.encoded_bytes;
  s.plain_bytes = entry.plain_bytes;
  s.encoding = entry.encoding;
  s.codec = entry.codec;
  return s;
}

// Kinds in the known range are accepted. Unknown kinds at or above kFirstIndexKind are also
// accepted and left for the caller to skip. Unknown kinds below kFirstIndexKind are fatal, because
// the column would be incomplete without them.
Status Layout::screen_kind(const char* name, uint16_t kind) {
  if (kind == to_raw(SectionKind::kStringSlots)) {
    return make_status(StatusCode::Malformed,
                       "column '%s' carries the v1 kStringSlots section in a v2 file; v2 stores "
                       "slot lanes",
                       name);
  }
  // The range from kData to kSlotLane3 includes kStringSlots, which is why that kind has to be
  // rejected above before this test runs.
  const bool known =
      kind >= to_raw(SectionKind::kData) && kind <= to_raw(SectionKind::kSlotLane3);
  if (!known && kind < kFirstIndexKind) {
    return make_status(StatusCode::UnsupportedSection,
                       "column '%s' carries required section kind %u, which this build does not "
                       "implement; the column cannot be reconstructed without it",
                       name, unsigned{kind});
  }
  return Status::OK();
}

Status Layout::open_slots(const RowGroupContext& context, const ColumnNode& node,
                          const char* name, ReadScratch* scratch, Slots* out) {
  const uint64_t slot_count = node.entry.slot_count;  // below 2^32, checked by the caller
  const uint32_t count = static_cast<uint32_t>(slot_count);
  // Each lane holds one 32-bit word per slot. Because slot_count is below 2^32, the product cannot
  // overflow 64 bits. For example, 1000 slots need 4000 bytes per lane.
  const uint64_t lane_bytes = uint64_t{4} * slot_count;
  for (int k = 0; k < kSlotLanes; ++k) {
    LocatedSection lane;
    RETURN_IF_ERROR(locate_section(context, node, name,
                                   static_cast<uint16_t>(to_raw(SectionKind::kSlotLane0) + k),
                                   &lane));
    // All four lanes are required; a string column with any lane missing is Malformed rather than
    // being partly rebuilt.
    if (!lane.found) {
      return make_status(StatusCode::Malformed,
                         "column '%s' is string-typed but has no slot lane %d section", name, k);
    }
    // Compared before open_word_stream so a lane whose decoded size does not match the slot count
    // is never decoded.
    if (lane.plain_bytes != lane_bytes) {
      return make_status(StatusCode::Malformed,
                         "column '%s': slot lane %d decodes to %llu bytes but %llu slots require "
                         "%llu",
                         name, k, static_cast<unsigned long long>(lane.plain_bytes),
                         static_cast<unsigned long long>(slot_count),
                         static_cast<unsigned long long>(lane_bytes));
    }
    // Each lane gets its own scratch, so the four streams can stay open together while write_slots
    // reads them in step.
    RETURN_IF_ERROR(open_word_stream(lane, name, count, &scratch->lanes[k], &out->lanes[k]));
  }
  return Status::OK();
}

// Returns whatever slot_word_faults reports for these n slots, using present as it was passed in.
// first is the index of the first slot, the same for all four lanes.
unsigned Layout::write_slots(Slots* slots, uint64_t first, uint32_t n, uint64_t present,
                             uint8_t* dst) {
  uint32_t chunks[kSlotLanes][kWordChunk];
  const uint8_t* words[kSlotLanes];
  for (int k = 0; k < kSlotLanes; ++k) {
    // read_words returns either a pointer into chunks[k] or, for a PLAIN lane, a pointer into the
    // image itself; the loop below depends on that difference.
    words[k] = read_words(&slots->lanes[k], first, n, chunks[k]);
  }
  // The slot rules must judge the very words the slots are made of. A
  // PLAIN lane is read in place, and the image may change under the read,
  // so lengths and offsets are taken into the chunks once, for both uses.
  for (int k : {0, 3}) {
    // Lanes 1 and 2 are only copied into dst and never judged, so they are left where read_words
    // put them. Copying a lane that is already in chunks would not change anything.
    if (slots->lanes[k].encoding == kPlain) {
      std::memcpy(chunks[k], words[k], size_t{4} * n);
      words[k] = reinterpret_cast<const uint8_t*>(chunks[k]);
    }
  }
  // interleave_lanes reads lanes 0 and 3 from the same copies that slot_word_faults reads next.
  interleave_lanes(words, n, dst);
  // Lane 0 holds the lengths, lane 3 the offsets.
  return slot_word_faults(words[0], words[3], n, present);
}

// size is unused: the generic readers take their bounds from footer_offset and footer_bytes.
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

Status parse_file_footer(const uint8_t* footer, uint32_t footer_bytes, uint64_t footer_offset,
                         FileFooter* out) {
  // This is the only forwarder here that passes kFooterLayoutV2 by value; the others get the
  // layout through the Layout type argument.
  return parse_file_footer_as(kFooterLayoutV2, footer, footer_bytes, footer_offset, out);
}

Status parse_row_group_footer(const uint8_t* data, uint64_t footer_offset, uint32_t footer_bytes,
                              uint32_t row_group, FileFooter* file_footer, RowGroupFooter* out,
                              RowGroupDirectoryEntry* entry) {
  return parse_row_group_footer_in<Layout>(data, footer_offset, footer_bytes, row_group,
                                           file_footer, out, entry);
}

Status parse_column_entry(FooterCursor& cursor, ColumnNode* node, int depth) {
  // depth is passed through unchanged to parse_column_tree.
  return parse_column_tree(cursor, node, depth);
}

Status parse_column_statistics(FooterCursor& cursor, ColumnNode* node) {
  return parse_column_tree_statistics(kFooterLayoutV2, cursor, node);
}

// locate_section_in<Layout> is the generic lookup that uses this file's Layout policy to handle v2
// directory entries.
Status locate_section(const RowGroupContext& context, const ColumnNode& node, const char* name,
                      uint16_t kind, LocatedSection* out) {
  return locate_section_in<Layout>(context, node, name, kind, out);
}

Status decode_section(const LocatedSection& section, const char* name, uint32_t expected_count,
                      size_t item_bytes, void* dst) {
  // The call is qualified with ::tevra so that it reaches the library-wide decode_section and not
  // this same-named function, which would otherwise call itself.
  return ::tevra::decode_section(section, name, expected_count, item_bytes, dst);
}

Status decode_section_to_vector(const LocatedSection& section, const char* name,
                                std::vector<uint8_t>* out) {
  return ::tevra::decode_section_to_vector(section, name, out);
}

Status to_column_metadata(const ColumnNode& node, const RowGroupContext& context,
                          ColumnMetadata* out) {
  return to_column_metadata_in<Layout>(node, context, out);
}

// Reached by the generic readers for each column. String columns reach open_slots and write_slots
// through the Layout policy.
Status rebuild_column(const RowGroupContext& context, const ColumnNode& node, OwnedVector* out) {
  return rebuild_column_in<Layout>(context, node, out);
}

}  // namespace v2
}  // namespace tevra
