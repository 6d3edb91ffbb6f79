/*
 * Writes sections into the output buffer and records a directory entry for each one. `write`
 * decides whether a codec's output replaces the payload. `emit` then aligns the offset with zero
 * padding, checksums the stored bytes and appends them. `write_u32_stream` tries PLAIN,
 * delta-bitpacked and bit-packed forms of a word stream, each possibly compressed, and emits the
 * smallest. `write_slot_lanes` splits 16-byte slots into four such streams, and
 * `write_index_sections` records each column node's range of index sections.
 */
#include "writer/section_writer.h"

#include <cstring>
#include <utility>

#include "core/bitpack.h"
#include "core/checksum.h"
#include "core/codec.h"
#include "core/delta.h"
#include "format.h"
#include "writer/column_encoding.h"

namespace tevra {

void SectionWriter::emit(uint16_t kind, uint8_t encoding, uint8_t section_codec,
                         const void* bytes, uint64_t stored_bytes, uint64_t encoded_bytes,
                         uint64_t plain_bytes) {
  const size_t n = out->size();
  // When n is already a multiple of kSectionAlignment, the outer modulo turns a full alignment
  // step into zero, so no padding is added.
  const size_t pad = static_cast<size_t>((kSectionAlignment - n % kSectionAlignment) %
                                         kSectionAlignment);
  // The checksum is taken on the bytes where they are, before the one copy.
  const uint64_t checksum = checksum_xxh3_64(stored_bytes == 0 ? nullptr : bytes,
                                             static_cast<size_t>(stored_bytes));
  // Value-initialised, so any directory field not set below stays zero.
  SectionDirectoryEntry entry{};
  entry.kind = kind;
  entry.encoding = encoding;
  entry.codec = section_codec;
  // The recorded offset skips the padding, so each payload starts on an aligned boundary.
  entry.offset = n + pad;
  entry.stored_bytes = stored_bytes;
  entry.encoded_bytes = encoded_bytes;
  entry.plain_bytes = plain_bytes;
  entry.checksum = checksum;
  // resize value-initialises the new bytes, which is what makes the padding zeros.
  out->resize(n + pad);  // zero padding
  append_bytes(out, bytes, static_cast<size_t>(stored_bytes));
  directory->push_back(entry);
}

bool SectionWriter::compress(const void* src, uint64_t n, std::vector<uint8_t>* out_bytes) const {
  switch (static_cast<SectionCodec>(codec)) {
    case SectionCodec::kZstd:
      return zstd_encode(src, static_cast<size_t>(n), zstd_level, out_bytes);
    case SectionCodec::kLz4:
      return lz4_encode(src, static_cast<size_t>(n), out_bytes);
    default:
      return false;
  }
}

namespace {

// Payloads below kCompressMinBytes, a kNone codec, bloom filters and kind kReservedIndexKind257
// are never passed to the codec.
bool offered_to_codec(uint8_t codec, uint16_t kind, uint64_t encoded_bytes) {
  return encoded_bytes >= kCompressMinBytes && codec != to_raw(SectionCodec::kNone) &&
         kind != to_raw(SectionKind::kBloomFilter) && kind != kReservedIndexKind257;
}

// A PLAIN payload keeps any saving the codec accepts; an encoded one needs
// compressed x 100 <= encoded x 85.
bool keep_compressed(uint8_t encoding, uint64_t compressed, uint64_t encoded_bytes) {
  if (encoding == to_raw(SectionEncoding::kPlain)) return true;
  // The 128-bit product keeps the multiplications from overflowing on large sizes. With 1000
  // encoded bytes, 850 compressed bytes are kept and 851 are not.
  return static_cast<unsigned __int128>(compressed) * 100 <=
         static_cast<unsigned __int128>(encoded_bytes) * kCompressKeepPercent;
}

}  // namespace

void SectionWriter::write(uint16_t kind, uint8_t encoding, const void* payload,
                          uint64_t encoded_bytes, uint64_t plain_bytes) {
  if (offered_to_codec(codec, kind, encoded_bytes)) {
    std::vector<uint8_t> compressed;
    if (compress(payload, encoded_bytes, &compressed) &&
        keep_compressed(encoding, compressed.size(), encoded_bytes)) {
      emit(kind, encoding, codec, compressed.data(), compressed.size(), encoded_bytes,
           plain_bytes);
      return;
    }
  }
  // Reached when the codec fails or saves too little; the payload is stored as is, with codec
  // kNone and stored bytes equal to encoded bytes.
  emit(kind, encoding, to_raw(SectionCodec::kNone), payload, encoded_bytes, encoded_bytes,
       plain_bytes);
}

namespace {

// One candidate form of a u32 stream: its encoded bytes (owned, or the words
// themselves for PLAIN) and, when kept, its compressed form.
struct StreamCandidate {
  uint8_t encoding = 0;
  std::vector<uint8_t> encoded_storage;
  const uint8_t* encoded = nullptr;
  uint64_t encoded_bytes = 0;
  std::vector<uint8_t> compressed;
  bool use_compressed = false;

  uint64_t stored_bytes() const { return use_compressed ? compressed.size() : encoded_bytes; }
};

void apply_codec(const SectionWriter& writer, uint16_t kind, StreamCandidate* c) {
  if (!offered_to_codec(writer.codec, kind, c->encoded_bytes)) return;
  if (writer.compress(c->encoded, c->encoded_bytes, &c->compressed) &&
      keep_compressed(c->encoding, c->compressed.size(), c->encoded_bytes)) {
    c->use_compressed = true;
  } else {
    // Swapping with an empty vector releases the rejected buffer's capacity, not just its
    // contents.
    std::vector<uint8_t>().swap(c->compressed);
  }
}

}  // namespace

void write_u32_stream(SectionWriter& writer, uint16_t kind, const std::vector<uint32_t>& words) {
  const auto count = static_cast<unsigned>(words.size());
  const uint64_t plain_bytes = 4 * static_cast<uint64_t>(words.size());

  StreamCandidate best;
  best.encoding = to_raw(SectionEncoding::kPlain);
  // PLAIN points at the caller's words without copying, so `words` must stay alive until the emit
  // below.
  best.encoded = reinterpret_cast<const uint8_t*>(words.data());
  best.encoded_bytes = plain_bytes;
  apply_codec(writer, kind, &best);

  // Each later form replaces the best only when strictly smaller once
  // stored; the loser's buffers go as soon as it loses.
  for (uint8_t encoding :
       {to_raw(SectionEncoding::kDeltaBitpack), to_raw(SectionEncoding::kBitPacked)}) {
    StreamCandidate c;
    c.encoding = encoding;
    const bool encoded =
        encoding == to_raw(SectionEncoding::kDeltaBitpack)
            ? delta_bitpack_encode(words.data(), count, 4, &c.encoded_storage)
            : bitpack_encode_u32(words.data(), count, &c.encoded_storage);
    // A form whose encoder fails is skipped; PLAIN always remains as a candidate.
    if (!encoded) continue;
    c.encoded = c.encoded_storage.data();
    c.encoded_bytes = c.encoded_storage.size();
    apply_codec(writer, kind, &c);
    // The strict comparison resolves ties toward the earlier form: PLAIN beats delta-bitpack, and
    // delta-bitpack beats bit-packed.
    if (c.stored_bytes() < best.stored_bytes()) best = std::move(c);
  }

  if (best.use_compressed) {
    // encoded_bytes is recorded even when compressed, so the entry still gives the size after
    // decompression.
    writer.emit(kind, best.encoding, writer.codec, best.compressed.data(),
                best.compressed.size(), best.encoded_bytes, plain_bytes);
  } else {
    writer.emit(kind, best.encoding, to_raw(SectionCodec::kNone), best.encoded,
                best.encoded_bytes, best.encoded_bytes, plain_bytes);
  }
}

void SectionWriter::write_slot_lanes(const StringSlot* slots, uint64_t count) {
  // Lane k holds the k-th little-endian word of every slot: the length, then
  // bytes 4-7, 8-11 and 12-15.
  std::vector<uint32_t> lanes[4];
  for (auto& lane : lanes) lane.resize(static_cast<size_t>(count));
  const auto* bytes = reinterpret_cast<const uint8_t*>(slots);
  for (uint64_t i = 0; i < count; ++i) {
    // Each slot is read as 16 bytes, so `slots` must hold 16 x count bytes.
    const uint8_t* s = bytes + 16 * i;
    lanes[0][i] = load_u32(s);
    lanes[1][i] = load_u32(s + 4);
    lanes[2][i] = load_u32(s + 8);
    lanes[3][i] = load_u32(s + 12);
  }
  for (uint16_t k = 0; k < 4; ++k) {
    write_u32_stream(*this, static_cast<uint16_t>(to_raw(SectionKind::kSlotLane0) + k),
                     lanes[k]);
    // Each lane is freed once written, so only the unwritten lanes stay in memory.
    std::vector<uint32_t>().swap(lanes[k]);
  }
}

void write_index_sections(SectionWriter& writer, ColumnWriteState* column) {
  // The first index is the directory size before this node's sections are added, and the count is
  // the growth after them. Children are written only after the count is fixed, so the range covers
  // this node's own sections alone.
  column->entry.first_index_section = static_cast<uint32_t>(writer.directory->size());
  for (PendingIndexSection& section : column->index_sections) {
    const uint64_t n = section.payload.size();
    writer.write(section.kind, to_raw(SectionEncoding::kPlain), section.payload.data(), n, n);
    // The pending payload is freed as soon as its section is written.
    std::vector<uint8_t>().swap(section.payload);
  }
  column->entry.index_section_count =
      static_cast<uint32_t>(writer.directory->size()) - column->entry.first_index_section;
  for (ColumnWriteState& child : column->children) write_index_sections(writer, &child);
}

}  // namespace tevra
