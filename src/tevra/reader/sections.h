// Sections as every layout version's reader sees them once located: the
// row group's context, a located section in one normalised form, and
// decoding (codec, then encoding) into what each caller needs: a new result
// buffer, a byte section decoded where its caller says, a stream of words
// read in pieces. Every section is proven able to produce what it declares
// before anything is sized for it. Internal to the reader.
//
// A layout version's directory entries are normalised into LocatedSection:
// a layout-version-1 section compressed with zstd or lz4 (its encodings 3
// and 4) becomes codec kZstd or kLz4 over PLAIN bytes, so that one decoder
// serves every version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tevra/core/status.h"
#include "tevra/core/traced_alloc.h"
#include "tevra/format.h"
#include "tevra/reader/buffers.h"
#include "tevra/reader/footer.h"
#include "tevra/reader/reader.h"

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

constexpr int kSlotLanes = 4;

// What one read reuses across the sections it decodes: a buffer per slot
// lane, since the four lanes of a column are open at once, and one for
// every other section, which is decoded before the next is opened. Made
// once per read, before its first column, and passed by reference to what
// decodes into it, so that it outlives whatever points into it.
struct ReadScratch {
  ScratchBuffer lanes[kSlotLanes];
  ScratchBuffer section;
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

// Decodes a located section into a new result buffer of alloc_bytes bytes,
// at least what it decodes to: the section is proven able to produce that
// before the buffer is allocated, and the buffer's bytes past it are zero.
// `expected_count` is the number of values a bit-packed or
// delta-bit-packed stream must hold and `item_bytes` the item width of a
// delta stream; both are ignored for a PLAIN section. A codec's output
// ahead of an encoding goes to `scratch`.
Status decode_into_new_buffer(const LocatedSection& section, const char* name,
                              uint32_t expected_count, size_t item_bytes, uint64_t alloc_bytes,
                              ScratchBuffer& scratch, TracedPtr<uint8_t>* out);

// A byte section (version-1 slots, arena, zone map, bloom filter) proven
// able to produce its plain_bytes, so that a caller may size a buffer for
// them. It holds what decoding needs: its bytes stay in the image until
// decode_byte_section writes them. An encoded stream decoded with no
// expected values yields no bytes, so opening one that declares plain
// bytes is refused; a section of 0 plain bytes needs no proof.
struct ByteSection {
  LocatedSection section;
};
Status open_byte_section(const LocatedSection& section, const char* name, ByteSection* out);

// Writes the section's plain_bytes bytes to dst.
Status decode_byte_section(const ByteSection& bytes, const char* name, uint8_t* dst);

// A byte section decoded whole into *out, plain_bytes long.
Status decode_section_to_vector(const LocatedSection& section, const char* name,
                                std::vector<uint8_t>* out);

// A byte section's plain_bytes at *out: in the image without a codec,
// otherwise decompressed into `scratch`. Nothing is opened for a section
// of 0 plain bytes (*out is then null).
Status open_plain_bytes(const LocatedSection& section, const char* name, ScratchBuffer& scratch,
                        const uint8_t** out);

// A stream of u32 words (a slot lane) opened for reading in pieces: every
// check has passed and a PLAIN stream behind a codec is decompressed
// already, so that reading it cannot fail.
struct WordStream {
  uint8_t encoding = 0;
  const uint8_t* bytes = nullptr;  // PLAIN: the words; otherwise the encoded stream
  size_t size = 0;
  unsigned width = 0;  // bit-packed or delta: the checked width
  uint32_t carry = 0;  // delta: the last word read
};

// Opens a section of `count` words; bytes a codec produces go to
// `scratch`, where the stream reads them.
Status open_word_stream(const LocatedSection& section, const char* name, uint32_t count,
                        ScratchBuffer& scratch, WordStream* out);

// The most words read_words takes at once.
constexpr uint32_t kWordChunk = 1024;

// Words [first, first + n) of an opened stream, n at most kWordChunk and,
// for a delta stream, ranges taken in order from 0: a pointer to their
// little-endian bytes, into the stream for PLAIN, else into `chunk`, where
// they were decoded.
const uint8_t* read_words(WordStream* stream, uint64_t first, uint32_t n, uint32_t* chunk);

// Refusals that the layout versions share, with their texts: a section
// entry's encoding that this build does not implement, and a required
// section kind in a data slice that it does not implement.
Status unimplemented_encoding(const char* name, uint16_t kind, unsigned encoding);
Status unimplemented_section_kind(const char* name, uint16_t kind);

// The region and checksum checks that every layout version applies to a
// section entry it uses, after the entry's own fields.
Status check_section_region(const char* name, uint16_t kind, uint64_t offset,
                            uint64_t stored_bytes, uint64_t region_begin, uint64_t region_end);
Status check_section_checksum(const char* name, uint16_t kind, const uint8_t* stored,
                              uint64_t stored_bytes, uint64_t recorded);

// The zone-map rules, for a located kZoneMap section of a column of
// `length` rows: fills out->chunk_rows and out->chunks.
Status read_zone_map(const LocatedSection& section, const char* name, uint32_t length,
                     ColumnMetadata* out);

}  // namespace tevra
