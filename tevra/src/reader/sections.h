// Sections as every layout version's reader sees them once located: the
// row group's context, a located section in one normalised form, decoding
// (codec, then encoding), the zone-map rules and the buffers of
// reconstruction. Internal to the reader.
//
// Buffers of reconstruction are allocated uninitialised, advised for huge
// pages before their first touch, and zeroed only where decoding does not
// write; a read reuses one set of scratch buffers for the streams a codec
// produces before they are decoded.
//
// A layout version's directory entries are normalised into LocatedSection:
// a layout-version-1 section compressed with zstd or lz4 (its encodings 3
// and 4) becomes codec kZstd or kLz4 over PLAIN bytes, so that one decoder
// serves every version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// A grow-only buffer that one read reuses from section to section for the
// streams a codec produces before they are decoded. Its bytes are not
// initialised: every user writes what it later reads. Never part of a
// result, so it is not a traced buffer.
class ScratchBuffer {
 public:
  // At least n bytes at *out, valid until the next reserve; what the buffer
  // held is not kept.
  Status reserve(uint64_t n, uint8_t** out);

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  uint64_t capacity_ = 0;
};

constexpr int kSlotLanes = 4;

// What one read reuses across the sections it decodes: a buffer per slot
// lane, since the four lanes of a column are open at once, and one for
// every other section, which is decoded before the next is opened.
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
  ReadScratch* scratch = nullptr;  // null: each column brings its own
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
// the codec is already undone into the scratch buffer open_section was
// given (or `own` without one), which must outlive the decoding.
struct OpenedSection {
  const LocatedSection* section = nullptr;
  const uint8_t* encoded = nullptr;  // the encoded stream (codec undone)
  size_t encoded_size = 0;
  unsigned stream_width = 0;  // a bit-packed or delta stream: its checked width
  ScratchBuffer own;
};

// Proves the section before its destination is allocated. `expected_count`
// is the number of values a bit-packed or delta-bit-packed stream must hold
// and `item_bytes` the item width of a delta stream; both are ignored for a
// PLAIN section. `scratch` may be null.
Status open_section(const LocatedSection& section, const char* name, uint32_t expected_count,
                    size_t item_bytes, ScratchBuffer* scratch, OpenedSection* out);

// The bytes decode_opened writes for the section.
uint64_t decoded_bytes(const LocatedSection& section, uint32_t expected_count, size_t item_bytes);

// Decodes an opened section into dst, which holds plain_bytes bytes for
// PLAIN, expected_count u32 values for bit-packed, expected_count x
// item_bytes bytes for delta-bit-packed.
Status decode_opened(const OpenedSection& opened, const char* name, uint32_t expected_count,
                     size_t item_bytes, void* dst);

// open_section, then decode_opened.
Status decode_section(const LocatedSection& section, const char* name, uint32_t expected_count,
                      size_t item_bytes, void* dst);

// open_section, then a buffer of alloc_bytes (at least what the section
// decodes to) into *out, then decode_opened into it; the buffer's bytes
// past what the section decodes to are zero. Nothing is allocated for a
// section that cannot produce what it declares. `scratch` (may be null)
// takes a codec's output ahead of an encoding.
Status decode_into_new_buffer(const LocatedSection& section, const char* name,
                              uint32_t expected_count, size_t item_bytes, uint64_t alloc_bytes,
                              ScratchBuffer* scratch, TracedPtr<uint8_t>* out);

// A byte section (slots, arena, zone map, bloom filter), decoded with no
// expected values, proven able to produce its plain_bytes before a caller
// sizes a buffer for them. An encoded stream decoded with no expected
// values yields no bytes, so one that declares plain bytes is refused.
// A section of 0 plain bytes needs no opening and decodes to nothing.
Status open_byte_section(const LocatedSection& section, const char* name, OpenedSection* out);

// A byte section decoded whole into *out, plain_bytes long.
Status decode_section_to_vector(const LocatedSection& section, const char* name,
                                std::vector<uint8_t>* out);

// A byte section's plain_bytes at *out: in the image without a codec,
// otherwise decompressed into *scratch. Nothing is opened for a section of
// 0 plain bytes (*out is then null).
Status open_plain_bytes(const LocatedSection& section, const char* name, ScratchBuffer* scratch,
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

// Opens a section of `count` words; bytes a codec produces go to *scratch,
// which must outlive the reading.
Status open_word_stream(const LocatedSection& section, const char* name, uint32_t count,
                        ScratchBuffer* scratch, WordStream* out);

// The most words read_words takes at once.
constexpr uint32_t kWordChunk = 1024;

// Words [first, first + n) of an opened stream, n at most kWordChunk and,
// for a delta stream, ranges taken in order from 0: a pointer to their
// little-endian bytes, into the stream for PLAIN, else into `chunk`, where
// they were decoded.
const uint8_t* read_words(WordStream* stream, uint64_t first, uint32_t n, uint32_t* chunk);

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

// A traced buffer of at least n bytes (n rounded up to a multiple of 8, at
// least 8) into *slot, releasing what it held. Its bytes from zero_from on
// are zero; the ones before are left for the caller to write. A large
// block is advised for huge pages before anything touches it.
Status alloc_buffer(size_t n, size_t zero_from, TracedPtr<uint8_t>* slot);


}  // namespace tevra
