// How layout version 2 stores sections: the Layout of the layout this build
// writes. Every read path runs the same code for both versions
// (reader/layout_reader.h, reader/footer.h); this Layout is all that is
// version 2's own. Internal to the reader.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include "tevra/core/endian.h"
#include "tevra/reader/layout_reader.h"

namespace tevra {
namespace v2 {

// Slot j of dst is words j of lanes[0] to lanes[3], little-endian words at
// any alignment; slot by slot.
inline void interleave_lanes_by_rule(const uint8_t* const lanes[kSlotLanes], uint32_t n,
                                     uint8_t* dst) {
  for (uint32_t j = 0; j < n; ++j) {
    uint8_t* out = dst + size_t{j} * sizeof(StringSlot);
    for (int k = 0; k < kSlotLanes; ++k) store_u32(out + 4 * k, load_u32(lanes[k] + 4 * j));
  }
}

// The same bytes, four slots at a time where SSE2 is there: a chunk of
// 1,024 slots is interleaved in about half the time of the rule alone.
inline void interleave_lanes(const uint8_t* const lanes[kSlotLanes], uint32_t n, uint8_t* dst) {
  uint32_t j = 0;
#if defined(__SSE2__)
  // A 4 x 4 transpose of 32-bit words.
  for (; n - j >= 4; j += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[0] + 4 * j));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[1] + 4 * j));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[2] + 4 * j));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[3] + 4 * j));
    const __m128i ab_low = _mm_unpacklo_epi32(a, b);   // a0 b0 a1 b1
    const __m128i ab_high = _mm_unpackhi_epi32(a, b);  // a2 b2 a3 b3
    const __m128i cd_low = _mm_unpacklo_epi32(c, d);   // c0 d0 c1 d1
    const __m128i cd_high = _mm_unpackhi_epi32(c, d);  // c2 d2 c3 d3
    uint8_t* out = dst + size_t{j} * sizeof(StringSlot);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(ab_low, cd_low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi64(ab_low, cd_low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi64(ab_high, cd_high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi64(ab_high, cd_high));
  }
#endif
  const uint8_t* const rest[kSlotLanes] = {lanes[0] + 4 * j, lanes[1] + 4 * j, lanes[2] + 4 * j,
                                           lanes[3] + 4 * j};
  interleave_lanes_by_rule(rest, n - j, dst + size_t{j} * sizeof(StringSlot));
}

struct Layout {
  // The 48-byte section directory record: an encoding and a codec apiece.
  using Entry = SectionDirectoryEntry;
  // A cluster spec; statistics blocks may carry a KMV sketch.
  static constexpr FooterLayout kFooter = kFooterLayoutV2;

  static constexpr uint8_t kPlain = to_raw(SectionEncoding::kPlain);
  // The highest encoding of version 2. The next two numbers are version 1's
  // codec-as-encoding values, refused as such before this bound is applied;
  // anything above it is then an encoding this build does not implement.
  static constexpr uint8_t kLastEncoding = to_raw(SectionEncoding::kDeltaBitpack);
  static_assert(to_raw(SectionEncodingV1::kZstdPlain) == kLastEncoding + 1 &&
                to_raw(SectionEncodingV1::kLz4Plain) == kLastEncoding + 2);
  static constexpr uint8_t kNoCodec = to_raw(SectionCodec::kNone);
  static constexpr uint8_t kLastCodec = to_raw(SectionCodec::kLz4);

  // reserved, encoding, the size rules, codec.
  static Status check_entry(const Entry& entry, const char* name, uint16_t kind) {
    const unsigned k = kind;
    if (entry.reserved != 0) {
      return make_status(StatusCode::Malformed,
                         "column '%s': section kind %u has reserved bytes %u, not 0",
                         name, k, entry.reserved);
    }
    if (entry.encoding == to_raw(SectionEncodingV1::kZstdPlain) ||
        entry.encoding == to_raw(SectionEncodingV1::kLz4Plain)) {
      return make_status(StatusCode::Malformed,
                         "column '%s': section kind %u uses v1 codec-as-encoding value %u in a v2 "
                         "file",
                         name, k, unsigned{entry.encoding});
    }
    if (entry.encoding > kLastEncoding) return unimplemented_encoding(name, kind, entry.encoding);
    if (entry.encoding != kPlain && entry.encoded_bytes > entry.plain_bytes) {
      return make_status(StatusCode::Malformed,
                         "column '%s': section kind %u declares %llu encoded bytes, more than its "
                         "%llu plain bytes",
                         name, k, static_cast<unsigned long long>(entry.encoded_bytes),
                         static_cast<unsigned long long>(entry.plain_bytes));
    }
    if (entry.encoding == kPlain && entry.encoded_bytes != entry.plain_bytes) {
      return make_status(StatusCode::Malformed,
                         "column '%s': section kind %u is PLAIN but declares %llu encoded bytes "
                         "and %llu plain bytes",
                         name, k, static_cast<unsigned long long>(entry.encoded_bytes),
                         static_cast<unsigned long long>(entry.plain_bytes));
    }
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
    return Status::OK();
  }

  // Encoding and codec as stored: check_entry let through only 0 to 2 of
  // each.
  static void normalise(const Entry& entry, LocatedSection* out) {
    out->encoded_bytes = entry.encoded_bytes;
    out->encoding = entry.encoding;
    out->codec = entry.codec;
  }

  // Kind 4 is version 1's; kinds 0 and 10 to 255 are not implemented.
  static Status screen_kind(const char* name, uint16_t kind) {
    if (kind == to_raw(SectionKind::kStringSlots)) {
      return make_status(StatusCode::Malformed,
                         "column '%s' carries the v1 kStringSlots section in a v2 file; v2 stores "
                         "slot lanes",
                         name);
    }
    const bool known =
        kind >= to_raw(SectionKind::kData) && kind <= to_raw(SectionKind::kSlotLane3);
    if (known || kind >= kFirstIndexKind) return Status::OK();
    return unimplemented_section_kind(name, kind);
  }

  // A string column's slots are four lanes of words, each opened as a
  // stream: word k of slot j is word j of lane k.
  struct Slots {
    WordStream lanes[kSlotLanes];
  };
  static Status open_slots(const RowGroupContextOf<Entry>& context, const ColumnNode& node,
                           const char* name, ReadScratch& scratch, Slots* out) {
    const uint64_t slot_count = node.entry.slot_count;  // below 2^32, checked by the caller
    const uint32_t count = static_cast<uint32_t>(slot_count);
    const uint64_t lane_bytes = uint64_t{4} * slot_count;
    for (int k = 0; k < kSlotLanes; ++k) {
      LocatedSection lane;
      const auto kind = static_cast<uint16_t>(to_raw(SectionKind::kSlotLane0) + k);
      TEVRA_RETURN_IF_ERROR(locate_section_in<Layout>(context, node, name, kind, &lane));
      if (!lane.found) {
        return make_status(StatusCode::Malformed,
                           "column '%s' is string-typed but has no slot lane %d section", name, k);
      }
      if (lane.plain_bytes != lane_bytes) {
        return make_status(StatusCode::Malformed,
                           "column '%s': slot lane %d decodes to %llu bytes but %llu slots require "
                           "%llu",
                           name, k, static_cast<unsigned long long>(lane.plain_bytes),
                           static_cast<unsigned long long>(slot_count),
                           static_cast<unsigned long long>(lane_bytes));
      }
      TEVRA_RETURN_IF_ERROR(open_word_stream(lane, name, count, scratch.lanes[k], &out->lanes[k]));
    }
    return Status::OK();
  }

  // Interleaves the lanes' words into slots, judging the very words
  // written.
  static unsigned write_slots(Slots* slots, uint64_t first, uint32_t n, uint64_t present,
                              uint8_t* dst) {
    static_assert(kSlotChunk <= kWordChunk, "a chunk of slots reads one chunk of every lane");
    uint32_t chunks[kSlotLanes][kWordChunk];
    const uint8_t* words[kSlotLanes];
    for (int k = 0; k < kSlotLanes; ++k) {
      words[k] = read_words(&slots->lanes[k], first, n, chunks[k]);
    }
    // The slot rules must judge the very words the slots are made of. A
    // PLAIN lane is read in place, and the image may change under the read,
    // so lengths and offsets are taken into the chunks once, for both uses.
    for (int k : {0, 3}) {
      if (slots->lanes[k].encoding == kPlain) {
        std::memcpy(chunks[k], words[k], size_t{4} * n);
        words[k] = reinterpret_cast<const uint8_t*>(chunks[k]);
      }
    }
    interleave_lanes(words, n, dst);
    // Lane 0 holds the lengths, lane 3 the offsets.
    return slot_word_faults(words[0], words[3], n, present);
  }
};

// This version's read entry points (reader/layout_reader.h).
inline constexpr auto& read_metadata = read_metadata_in<Layout>;
inline constexpr auto& read_row_group_metadata = read_row_group_metadata_in<Layout>;
inline constexpr auto& read_morsel = read_morsel_in<Layout>;

}  // namespace v2
}  // namespace tevra
