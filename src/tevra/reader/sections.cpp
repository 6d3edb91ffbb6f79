/*
 * Turns located sections of a row group into decoded bytes in two phases. Opening proves the
 * stored bytes can yield what the caller expects: the codec's declared output size, and for
 * bit-packed or delta streams the header against the expected value count, with the codec undone
 * into scratch first when both apply. Only then is a destination sized and filled by decoding, so
 * malformed sizes fail before memory is taken. Built on this are fresh-buffer decoding, byte
 * sections that admit only PLAIN content, word streams read by range through read_words, and
 * section region, checksum and zone-map checks.
 */
#include "tevra/reader/sections.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "tevra/core/bitpack.h"
#include "tevra/core/checksum.h"
#include "tevra/core/codec.h"
#include "tevra/core/delta.h"
#include "tevra/core/endian.h"
#include "tevra/core/status_macros.h"

namespace tevra {
namespace {

// Raw byte values are compared with LocatedSection's raw fields, so an unknown code falls to an
// error branch and is never cast into the enum.
constexpr uint8_t kPlain = to_raw(SectionEncoding::kPlain);
constexpr uint8_t kBitPacked = to_raw(SectionEncoding::kBitPacked);
constexpr uint8_t kDeltaBitpack = to_raw(SectionEncoding::kDeltaBitpack);
constexpr uint8_t kNoCodec = to_raw(SectionCodec::kNone);
constexpr uint8_t kZstd = to_raw(SectionCodec::kZstd);
constexpr uint8_t kLz4 = to_raw(SectionCodec::kLz4);

Status unhandled_encoding(const char* name, uint8_t encoding) {
  return make_status(StatusCode::UnsupportedEncoding, "column '%s': unhandled encoding %u", name,
                     unsigned{encoding});
}

// These two encodings carry a stream with a checked width, which must be proven against the
// expected count before decoding.
bool is_stream_encoding(uint8_t encoding) {
  return encoding == kBitPacked || encoding == kDeltaBitpack;
}

// The stream's header and body against the values the caller expects,
// with the decoders' own refusals; *width is the checked width.
Status check_stream(uint8_t encoding, const uint8_t* stream, size_t size, uint32_t expected_count,
                    size_t item_bytes, unsigned* width) {
  // Any other encoding is treated as delta here; callers pass only stream encodings, and
  // item_bytes matters only to the delta check.
  if (encoding == kBitPacked) return bitpack_check_stream(stream, size, expected_count, width);
  return delta_bitpack_check_stream(stream, size, expected_count, item_bytes, width);
}

Status check_codec_output(uint8_t codec, const uint8_t* stored, uint64_t stored_bytes,
                          uint64_t produced) {
  // The zstd check sees the stored bytes themselves; the lz4 check receives only their count.
  if (codec == kZstd) return zstd_check_plain_size(stored, stored_bytes, produced);
  return lz4_check_plain_size(stored_bytes, produced);
}

Status decompress(uint8_t codec, const uint8_t* stored, uint64_t stored_bytes, uint64_t produced,
                  uint8_t* dst) {
  // Any codec other than zstd takes the lz4 path; callers reach this only after open_section has
  // limited the codec to those two.
  if (codec == kZstd) return zstd_decode(stored, stored_bytes, produced, dst);
  return lz4_decode(stored, stored_bytes, produced, dst);
}

// A located section whose stored bytes are proven able to produce what a
// caller is about to size a buffer for: the codec's declared output is
// within what the stored bytes can expand to, and an encoded stream holds
// exactly the expected values. Where both a codec and an encoding apply,
// the codec is already undone into the scratch buffer it was opened with.
struct OpenedSection {
  // Not owned: the LocatedSection must outlive the OpenedSection that points at it.
  const LocatedSection* section = nullptr;
  // Points into the image when no codec applies, otherwise into the scratch buffer the section was
  // opened with.
  const uint8_t* encoded = nullptr;  // the encoded stream (codec undone)
  size_t encoded_size = 0;
  unsigned stream_width = 0;  // a bit-packed or delta stream: its checked width
};

// Proves the section before its destination is allocated.
Status open_section(const LocatedSection& section, const char* name, uint32_t expected_count,
                    size_t item_bytes, ScratchBuffer& scratch, OpenedSection* out) {
  // The fields are filled before any check, so the uncompressed paths return with encoded already
  // naming the stored bytes.
  out->section = &section;
  out->encoded = section.data;
  out->encoded_size = section.stored_bytes;
  // There are four accepted cases: no codec with PLAIN needs no proof; no codec with a stream is
  // checked in place; a codec with PLAIN checks only the output size; a codec with a stream is
  // decompressed into scratch and then checked.
  if (section.codec == kNoCodec) {
    if (section.encoding == kPlain) return Status::OK();
    if (!is_stream_encoding(section.encoding)) return unhandled_encoding(name, section.encoding);
    return check_stream(section.encoding, section.data, section.stored_bytes, expected_count,
                        item_bytes, &out->stream_width);
  }
  if (section.codec != kZstd && section.codec != kLz4) {
    return make_status(StatusCode::UnsupportedEncoding, "column '%s': unhandled codec %u", name,
                       unsigned{section.codec});
  }
  if (section.encoding == kPlain) {
    // Decompressed later straight into the destination.
    return check_codec_output(section.codec, section.data, section.stored_bytes,
                              section.plain_bytes);
  }
  if (!is_stream_encoding(section.encoding)) return unhandled_encoding(name, section.encoding);
  // encoded_bytes is the stream's size after the codec; it is bounded by the stored bytes before
  // scratch is reserved for it.
  TEVRA_RETURN_IF_ERROR(check_codec_output(section.codec, section.data, section.stored_bytes,
                                           section.encoded_bytes));
  uint8_t* stream = nullptr;
  TEVRA_RETURN_IF_ERROR(scratch.reserve(section.encoded_bytes, &stream));
  TEVRA_RETURN_IF_ERROR(decompress(section.codec, section.data, section.stored_bytes,
                                   section.encoded_bytes, stream));
  out->encoded = stream;
  out->encoded_size = section.encoded_bytes;
  return check_stream(section.encoding, out->encoded, out->encoded_size, expected_count,
                      item_bytes, &out->stream_width);
}

// Decodes an opened section into dst, which holds plain_bytes bytes for
// PLAIN, expected_count u32 values for bit-packed, expected_count x
// item_bytes bytes for delta-bit-packed.
Status decode_opened(const OpenedSection& opened, const char* name, uint32_t expected_count,
                     size_t item_bytes, void* dst) {
  // The PLAIN-with-codec case decompresses from s.data rather than from opened.encoded, so no
  // scratch copy is needed for it.
  const LocatedSection& s = *opened.section;
  switch (s.encoding) {
    case kPlain:
      if (s.codec != kNoCodec) {
        return decompress(s.codec, s.data, s.stored_bytes, s.plain_bytes,
                          static_cast<uint8_t*>(dst));
      }
      // Skipped for zero bytes, so neither pointer is touched for an empty section.
      if (s.plain_bytes != 0) std::memcpy(dst, s.data, s.plain_bytes);
      return Status::OK();
    case kBitPacked:
      // Bit-packed sections always decode to u32 codes, whatever item_bytes is.
      return bitpack_decode_codes(opened.encoded, opened.encoded_size, expected_count,
                                  static_cast<uint32_t*>(dst));
    case kDeltaBitpack:
      return delta_bitpack_decode(opened.encoded, opened.encoded_size, expected_count, item_bytes,
                                  dst);
    default:
      return unhandled_encoding(name, s.encoding);
  }
}

// The bytes decode_opened writes for the section.
uint64_t decoded_bytes(const LocatedSection& section, uint32_t expected_count,
                       size_t item_bytes) {
  // For example, 100 bit-packed values write 400 bytes, and 100 delta values with item_bytes 8
  // write 800.
  switch (section.encoding) {
    case kBitPacked:
      return uint64_t{4} * expected_count;
    case kDeltaBitpack:
      return uint64_t{item_bytes} * expected_count;
    default:
      return section.plain_bytes;
  }
}

}  // namespace

// Allocates alloc_bytes only after the section is proven, decodes into it, and replaces *out only
// when decoding succeeds.
Status decode_into_new_buffer(const LocatedSection& section, const char* name,
                              uint32_t expected_count, size_t item_bytes, uint64_t alloc_bytes,
                              ScratchBuffer& scratch, TracedPtr<uint8_t>* out) {
  OpenedSection opened;
  TEVRA_RETURN_IF_ERROR(open_section(section, name, expected_count, item_bytes, scratch, &opened));
  // Decoding writes the first `written` bytes; only the rest is zeroed.
  const uint64_t written = decoded_bytes(section, expected_count, item_bytes);
  TracedPtr<uint8_t> buffer;
  // The unzeroed prefix passed to alloc_buffer is clamped so it never exceeds the allocation.
  TEVRA_RETURN_IF_ERROR(
      alloc_buffer(static_cast<size_t>(alloc_bytes),
                   static_cast<size_t>(written < alloc_bytes ? written : alloc_bytes), &buffer));
  TEVRA_RETURN_IF_ERROR(decode_opened(opened, name, expected_count, item_bytes, buffer.get()));
  *out = std::move(buffer);
  return Status::OK();
}

// A byte section has no value count, so it is opened with count 0; a stream encoding then passes
// only if empty, which the next check refuses when plain bytes are declared.
Status open_byte_section(const LocatedSection& section, const char* name, ByteSection* out) {
  out->section = section;
  // With zero plain bytes only the section is recorded; nothing is checked and decoding later
  // writes nothing.
  if (section.plain_bytes == 0) return Status::OK();
  // A stream behind a codec is decompressed only to be checked: opening it
  // fails whatever it holds, so nothing keeps its bytes.
  ScratchBuffer stream;
  OpenedSection opened;
  TEVRA_RETURN_IF_ERROR(open_section(section, name, 0, 0, stream, &opened));
  if (section.encoding != kPlain) {
    // The stream holds no values (open_section proved it), so it produces
    // none of the plain bytes it declares.
    return make_status(StatusCode::Malformed,
                       "column '%s': section kind %u declares %llu plain bytes but its encoded "
                       "stream holds no values",
                       name, unsigned{section.kind},
                       static_cast<unsigned long long>(section.plain_bytes));
  }
  return Status::OK();
}

Status decode_byte_section(const ByteSection& bytes, const char* name, uint8_t* dst) {
  // Zero plain bytes means dst is never touched.
  if (bytes.section.plain_bytes == 0) return Status::OK();
  // PLAIN: plain_bytes is the stored size, or what the codec was proven to
  // produce from the stored bytes; nothing is read from a scratch buffer.
  OpenedSection opened;
  // encoded stays unset because the PLAIN path of decode_opened reads only the section.
  opened.section = &bytes.section;
  return decode_opened(opened, name, 0, 0, dst);
}

Status decode_section_to_vector(const LocatedSection& section, const char* name,
                                std::vector<uint8_t>* out) {
  ByteSection opened;
  TEVRA_RETURN_IF_ERROR(open_byte_section(section, name, &opened));
  // The vector is sized only after opening has bounded plain_bytes against the stored bytes, and
  // *out changes only on success.
  std::vector<uint8_t> bytes(section.plain_bytes);
  TEVRA_RETURN_IF_ERROR(decode_byte_section(opened, name, bytes.data()));
  *out = std::move(bytes);
  return Status::OK();
}

Status open_plain_bytes(const LocatedSection& section, const char* name, ScratchBuffer& scratch,
                        const uint8_t** out) {
  *out = nullptr;
  if (section.plain_bytes == 0) return Status::OK();
  ByteSection opened;
  TEVRA_RETURN_IF_ERROR(open_byte_section(section, name, &opened));
  // Uncompressed bytes are returned in place inside the image; compressed ones land in scratch and
  // live as long as it does.
  if (section.codec == kNoCodec) {
    *out = section.data;
    return Status::OK();
  }
  uint8_t* bytes = nullptr;
  TEVRA_RETURN_IF_ERROR(scratch.reserve(section.plain_bytes, &bytes));
  TEVRA_RETURN_IF_ERROR(decode_byte_section(opened, name, bytes));
  *out = bytes;
  return Status::OK();
}

Status open_word_stream(const LocatedSection& section, const char* name, uint32_t count,
                        ScratchBuffer& scratch, WordStream* out) {
  OpenedSection opened;
  // Words are u32, so the stream is opened with 4-byte items and count values.
  TEVRA_RETURN_IF_ERROR(open_section(section, name, count, 4, scratch, &opened));
  WordStream stream;
  stream.encoding = section.encoding;
  stream.width = opened.stream_width;
  // PLAIN behind a codec is decompressed into scratch now; uncompressed PLAIN and bit-packed or
  // delta streams keep their bytes for decoding by range.
  if (section.encoding == kPlain && section.codec != kNoCodec) {
    // Decompressed now, so that reading the words later cannot fail.
    uint8_t* words = nullptr;
    TEVRA_RETURN_IF_ERROR(scratch.reserve(section.plain_bytes, &words));
    TEVRA_RETURN_IF_ERROR(decode_opened(opened, name, count, 4, words));
    stream.bytes = words;
    stream.size = section.plain_bytes;
  } else if (section.encoding == kPlain || is_stream_encoding(section.encoding)) {
    stream.bytes = opened.encoded;
    stream.size = opened.encoded_size;
  } else {
    return unhandled_encoding(name, section.encoding);
  }
  *out = stream;
  return Status::OK();
}

// Returns a pointer to n words starting at word index first: streams decode into chunk, which must
// hold n words, while PLAIN points straight into the bytes.
const uint8_t* read_words(WordStream* stream, uint64_t first, uint32_t n, uint32_t* chunk) {
  switch (stream->encoding) {
    case kBitPacked:
      bitpack_decode_range(stream->bytes, stream->size, stream->width, first, n, chunk);
      return reinterpret_cast<const uint8_t*>(chunk);
    case kDeltaBitpack:
      // The delta path updates the stream's carry on every call, so each result also depends on
      // the state earlier calls left there.
      delta_bitpack_decode_u32_range(stream->bytes, stream->size, stream->width, first, n,
                                     &stream->carry, chunk);
      return reinterpret_cast<const uint8_t*>(chunk);
    default:
      // first is a word index, so word 10 starts at byte 40.
      return stream->bytes + 4 * first;
  }
}

Status unimplemented_encoding(const char* name, uint16_t kind, unsigned encoding) {
  return make_status(StatusCode::UnsupportedEncoding,
                     "column '%s': section kind %u uses encoding %u, which this build does not "
                     "implement",
                     name, unsigned{kind}, encoding);
}

Status unimplemented_section_kind(const char* name, uint16_t kind) {
  return make_status(StatusCode::UnsupportedSection,
                     "column '%s' carries required section kind %u, which this build does not "
                     "implement; the column cannot be reconstructed without it",
                     name, unsigned{kind});
}

Status check_section_region(const char* name, uint16_t kind, uint64_t offset,
                            uint64_t stored_bytes, uint64_t region_begin, uint64_t region_end) {
  // Containment is tested without computing offset + stored_bytes: with region [100, 200), offset
  // 150 and 60 bytes give 200 - 60 = 140 < 150 and are refused, while offset 120 and 80 bytes give
  // 120 and are accepted.
  if (offset < region_begin || stored_bytes > region_end || region_end - stored_bytes < offset) {
    return make_status(StatusCode::Malformed,
                       "column '%s': section kind %u spans [%llu, %llu) which is outside this row "
                       "group's region [%llu, %llu)",
                       name, unsigned{kind}, static_cast<unsigned long long>(offset),
                       static_cast<unsigned long long>(offset + stored_bytes),
                       static_cast<unsigned long long>(region_begin),
                       static_cast<unsigned long long>(region_end));
  }
  return Status::OK();
}

Status check_section_checksum(const char* name, uint16_t kind, const uint8_t* stored,
                              uint64_t stored_bytes, uint64_t recorded) {
  // The checksum covers the stored (possibly compressed) bytes, so it can be verified before any
  // decoding.
  const uint64_t computed = checksum_xxh3_64(stored, stored_bytes);
  if (computed != recorded) {
    return make_status(StatusCode::ChecksumMismatch,
                       "column '%s': section kind %u fails its checksum (recorded %llu, computed "
                       "%llu)",
                       name, unsigned{kind}, static_cast<unsigned long long>(recorded),
                       static_cast<unsigned long long>(computed));
  }
  return Status::OK();
}

Status read_zone_map(const LocatedSection& section, const char* name, uint32_t length,
                     ColumnMetadata* out) {
  // Checked before decoding so the header's two u32 fields can then be loaded from the decoded
  // bytes.
  if (section.plain_bytes < kZoneMapHeaderBytes) {
    return make_status(StatusCode::Malformed,
                       "column '%s': zone map is too small to hold its header",
                       name);
  }
  std::vector<uint8_t> bytes;
  TEVRA_RETURN_IF_ERROR(decode_section_to_vector(section, name, &bytes));
  const uint32_t chunk_rows = load_u32(bytes.data());
  const uint32_t chunk_count = load_u32(bytes.data() + 4);
  if (chunk_rows == 0) {
    return make_status(StatusCode::Malformed, "column '%s': zone map declares zero rows per chunk",
                       name);
  }
  // Rounds up: 1000 rows at 256 per chunk need 4 chunks; the 64-bit sum cannot overflow for a
  // length near 2^32.
  const uint64_t required = (uint64_t{length} + chunk_rows - 1) / chunk_rows;
  if (chunk_count != required) {
    return make_status(StatusCode::Malformed,
                       "column '%s': zone map declares %u chunks but %u rows at %u rows per chunk "
                       "require %llu",
                       name, chunk_count, length, chunk_rows,
                       static_cast<unsigned long long>(required));
  }
  const uint64_t expected_bytes =
      kZoneMapHeaderBytes + uint64_t{sizeof(ZoneMapChunk)} * chunk_count;
  // The byte count must match exactly, so every chunk record read below lies inside the decoded
  // vector.
  if (section.plain_bytes != expected_bytes) {
    return make_status(StatusCode::Malformed,
                       "column '%s': zone map is %llu bytes but %u chunks require %llu",
                       name, static_cast<unsigned long long>(section.plain_bytes), chunk_count,
                       static_cast<unsigned long long>(expected_bytes));
  }
  out->chunk_rows = chunk_rows;
  out->chunks.resize(chunk_count);
  const uint8_t* p = bytes.data() + kZoneMapHeaderBytes;
  for (uint32_t k = 0; k < chunk_count; ++k, p += sizeof(ZoneMapChunk)) {
    load_record(p, &out->chunks[k]);
  }
  for (uint32_t k = 0; k < chunk_count; ++k) {
    const ZoneMapChunk& c = out->chunks[k];
    // min above max is allowed only as the INT64_MAX / INT64_MIN pair, which the message names the
    // all-null sentinel.
    const bool all_null = c.min_ordinal == INT64_MAX && c.max_ordinal == INT64_MIN;
    if (c.min_ordinal > c.max_ordinal && !all_null) {
      return make_status(StatusCode::Malformed,
                         "column '%s': zone map chunk %u spans ordinals [%lld, %lld], which is "
                         "inverted without being the all-null sentinel",
                         name, k, static_cast<long long>(c.min_ordinal),
                         static_cast<long long>(c.max_ordinal));
    }
  }
  return Status::OK();
}

}  // namespace tevra
