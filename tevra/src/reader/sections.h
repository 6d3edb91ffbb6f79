// Sections as every layout version's reader sees them once located: the
// row group's context, a located section in one normalised form, decoding
// (codec, then encoding), the zone-map rules and the zero-filled buffers of
// reconstruction. Internal to the reader.
//
// A layout version's directory entries are normalised into LocatedSection:
// a layout-version-1 section compressed with zstd or lz4 (its encodings 3
// and 4) becomes codec kZstd or kLz4 over PLAIN bytes, so that one decoder
// serves every version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/traced_alloc.h"
#include "format.h"
#include "reader/footer.h"
#include "reader/reader.h"

namespace tevra {

// A parsed row-group footer; Entry is the layout version's section
// directory record.
template <class Entry>
struct RowGroupFooterOf {
  RowGroupFooterHeader header{};
  std::string writer_tag;
  std::vector<ColumnNode> columns;  // top-level trees in footer order
  std::vector<Entry> sections;
};

// What section lookups in one row group need. The data region lies inside
// the image (check_row_group_entry proved it).
template <class Entry>
struct RowGroupContextOf {
  const uint8_t* data = nullptr;  // the file image
  uint64_t region_begin = 0;      // byte_offset
  uint64_t region_end = 0;        // byte_offset + byte_bytes
  const std::vector<Entry>* sections = nullptr;
};

// The result of a lookup. A found section has passed its layout version's
// entry checks: its stored bytes lie in the data region and match their
// checksum, and encoding and codec are 0 to 2.
struct LocatedSection {
  bool found = false;
  uint16_t kind = 0;
  const uint8_t* data = nullptr;  // the stored bytes, inside the image
  uint64_t stored_bytes = 0;
  uint64_t encoded_bytes = 0;
  uint64_t plain_bytes = 0;
  uint8_t encoding = 0;
  uint8_t codec = 0;
};

// A located section whose stored bytes are proven able to produce what a
// caller is about to size a buffer for: the codec's declared output is
// within what the stored bytes can expand to, and an encoded stream holds
// exactly the expected values. Where both a codec and an encoding apply,
// the codec is already undone into `scratch`.
struct OpenedSection {
  const LocatedSection* section = nullptr;
  const uint8_t* encoded = nullptr;  // the encoded stream (codec undone)
  size_t encoded_size = 0;
  TracedPtr<uint8_t> scratch;
};

// Proves the section before its destination is allocated. `expected_count`
// is the number of values a bit-packed or delta-bit-packed stream must hold
// and `item_bytes` the item width of a delta stream; both are ignored for a
// PLAIN section.
Status open_section(const LocatedSection& section, const char* name, uint32_t expected_count,
                    size_t item_bytes, OpenedSection* out);

// Decodes an opened section into dst, which holds plain_bytes bytes for
// PLAIN, expected_count u32 values for bit-packed, expected_count x
// item_bytes bytes for delta-bit-packed.
Status decode_opened(const OpenedSection& opened, const char* name, uint32_t expected_count,
                     size_t item_bytes, void* dst);

// open_section, then decode_opened.
Status decode_section(const LocatedSection& section, const char* name, uint32_t expected_count,
                      size_t item_bytes, void* dst);

// open_section, then a zeroed buffer of alloc_bytes (at least what the
// section decodes to) into *out, then decode_opened into it. Nothing is
// allocated for a section that cannot produce what it declares.
Status decode_into_new_buffer(const LocatedSection& section, const char* name,
                              uint32_t expected_count, size_t item_bytes, uint64_t alloc_bytes,
                              TracedPtr<uint8_t>* out);

// A byte section (slots, arena, zone map, bloom filter), decoded with no
// expected values, proven able to produce its plain_bytes before a caller
// sizes a buffer for them. An encoded stream decoded with no expected
// values yields no bytes, so one that declares plain bytes is refused.
// A section of 0 plain bytes needs no opening and decodes to nothing.
Status open_byte_section(const LocatedSection& section, const char* name, OpenedSection* out);

// A byte section decoded whole into *out, plain_bytes long.
Status decode_section_to_vector(const LocatedSection& section, const char* name,
                                std::vector<uint8_t>* out);

// The region and checksum checks that every layout version applies to a
// section entry it uses, with their shared texts.
Status check_section_region(const char* name, uint16_t kind, uint64_t offset,
                            uint64_t stored_bytes, uint64_t region_begin, uint64_t region_end);
Status check_section_checksum(const char* name, uint16_t kind, const uint8_t* stored,
                              uint64_t stored_bytes, uint64_t recorded);

// The zone-map rules, for a located kZoneMap section of a column of
// `length` rows: fills out->chunk_rows and out->chunks.
Status read_zone_map(const LocatedSection& section, const char* name, uint32_t length,
                     ColumnMetadata* out);

// A zero-filled traced buffer of at least n bytes (n rounded up to a
// multiple of 8, at least 8) into *slot, releasing what it held.
Status alloc_zeroed_bytes(size_t n, TracedPtr<uint8_t>* slot);

template <typename T>
Status alloc_zeroed(size_t n, TracedPtr<T>* slot) {
  TracedPtr<uint8_t> bytes;
  Status s = alloc_zeroed_bytes(n, &bytes);
  if (!s.ok()) return s;
  // traced_malloc's blocks are aligned for any T.
  slot->reset(reinterpret_cast<T*>(bytes.release()));
  return Status::OK();
}

}  // namespace tevra
