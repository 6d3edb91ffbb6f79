#include "tevra/writer/section_writer.h"

#include <cstring>
#include <utility>

#include "tevra/core/bitpack.h"
#include "tevra/core/checksum.h"
#include "tevra/core/codec.h"
#include "tevra/core/delta.h"
#include "tevra/format.h"
#include "tevra/writer/column_encoding.h"

namespace tevra {

void SectionWriter::emit(uint16_t kind, uint8_t encoding, uint8_t section_codec,
                         const void* bytes, uint64_t stored_bytes, uint64_t encoded_bytes,
                         uint64_t plain_bytes) {
  const size_t n = out->size();
  const size_t pad = static_cast<size_t>((kSectionAlignment - n % kSectionAlignment) %
                                         kSectionAlignment);
  SectionDirectoryEntry entry{};
  entry.kind = kind;
  entry.encoding = encoding;
  entry.codec = section_codec;
  entry.offset = n + pad;
  entry.stored_bytes = stored_bytes;
  entry.encoded_bytes = encoded_bytes;
  entry.plain_bytes = plain_bytes;
  out->resize(n + pad);  // zero padding
  // The checksum is taken on the bytes where they are, during the one copy.
  entry.checksum = checksum_xxh3_64_and_append(bytes, static_cast<size_t>(stored_bytes), out);
  directory->push_back(entry);
}

bool SectionWriter::compress(const void* src, uint64_t n, CompressBuffer* buf,
                             size_t* written) const {
  switch (static_cast<SectionCodec>(codec)) {
    case SectionCodec::kZstd:
      return zstd_encode_into(src, static_cast<size_t>(n), zstd_level, buf, written);
    case SectionCodec::kLz4:
      return lz4_encode_into(src, static_cast<size_t>(n), buf, written);
    default:
      return false;
  }
}

namespace {

bool offered_to_codec(uint8_t codec, uint16_t kind, uint64_t encoded_bytes) {
  return encoded_bytes >= kCompressMinBytes && codec != to_raw(SectionCodec::kNone) &&
         kind != to_raw(SectionKind::kBloomFilter) && kind != kReservedIndexKind257;
}

// A PLAIN payload keeps any saving the codec accepts; an encoded one needs
// compressed x 100 <= encoded x 85.
bool keep_compressed(uint8_t encoding, uint64_t compressed, uint64_t encoded_bytes) {
  if (encoding == to_raw(SectionEncoding::kPlain)) return true;
  return static_cast<unsigned __int128>(compressed) * 100 <=
         static_cast<unsigned __int128>(encoded_bytes) * kCompressKeepPercent;
}

}  // namespace

void SectionWriter::write(uint16_t kind, uint8_t encoding, const void* payload,
                          uint64_t encoded_bytes, uint64_t plain_bytes) {
  if (offered_to_codec(codec, kind, encoded_bytes)) {
    CompressBuffer& buf = scratch.compressed[0];
    size_t written = 0;
    if (compress(payload, encoded_bytes, &buf, &written) &&
        keep_compressed(encoding, written, encoded_bytes)) {
      emit(kind, encoding, codec, buf.bytes.get(), written, encoded_bytes, plain_bytes);
      return;
    }
  }
  emit(kind, encoding, to_raw(SectionCodec::kNone), payload, encoded_bytes, encoded_bytes,
       plain_bytes);
}

namespace {

// One candidate form of a u32 stream: its encoded bytes (the words
// themselves for PLAIN, else scratch.encoded[encoded_slot]) and, when kept,
// its compressed form in scratch.compressed[compressed_slot].
struct StreamCandidate {
  uint8_t encoding = 0;
  const uint8_t* encoded = nullptr;
  uint64_t encoded_bytes = 0;
  int encoded_slot = -1;
  int compressed_slot = -1;
  size_t compressed_bytes = 0;

  uint64_t stored_bytes() const {
    return compressed_slot >= 0 ? compressed_bytes : encoded_bytes;
  }
};

// Compresses the candidate into scratch.compressed[slot] and keeps that form
// under the keep rule.
void apply_codec(SectionWriter& writer, uint16_t kind, int slot, StreamCandidate* c) {
  if (!offered_to_codec(writer.codec, kind, c->encoded_bytes)) return;
  size_t written = 0;
  if (writer.compress(c->encoded, c->encoded_bytes, &writer.scratch.compressed[slot], &written) &&
      keep_compressed(c->encoding, written, c->encoded_bytes)) {
    c->compressed_slot = slot;
    c->compressed_bytes = written;
  }
}

}  // namespace

void write_u32_stream(SectionWriter& writer, uint16_t kind, const uint32_t* words,
                      uint64_t count) {
  SectionWriter::Scratch& scratch = writer.scratch;
  const uint64_t plain_bytes = 4 * count;
  // Both encoders succeed only below the plain size: room for either.
  for (std::vector<uint8_t>& e : scratch.encoded) {
    e.reserve(static_cast<size_t>(plain_bytes));
  }

  StreamCandidate best;
  best.encoding = to_raw(SectionEncoding::kPlain);
  best.encoded = reinterpret_cast<const uint8_t*>(words);
  best.encoded_bytes = plain_bytes;
  apply_codec(writer, kind, 0, &best);

  // Each later form replaces the best only when strictly smaller once
  // stored. A candidate is built in the buffers the best does not hold.
  for (uint8_t encoding :
       {to_raw(SectionEncoding::kDeltaBitpack), to_raw(SectionEncoding::kBitPacked)}) {
    StreamCandidate c;
    c.encoding = encoding;
    c.encoded_slot = best.encoded_slot == 0 ? 1 : 0;
    std::vector<uint8_t>& encoded = scratch.encoded[c.encoded_slot];
    const auto n = static_cast<unsigned>(count);
    const bool pays =
        encoding == to_raw(SectionEncoding::kDeltaBitpack)
            ? delta_bitpack_encode(words, n, 4, &encoded)
            : bitpack_encode_u32(words, n, &encoded);
    if (!pays) continue;
    c.encoded = encoded.data();
    c.encoded_bytes = encoded.size();
    apply_codec(writer, kind, best.compressed_slot == 0 ? 1 : 0, &c);
    if (c.stored_bytes() < best.stored_bytes()) best = c;
  }

  if (best.compressed_slot >= 0) {
    writer.emit(kind, best.encoding, writer.codec,
                scratch.compressed[best.compressed_slot].bytes.get(), best.compressed_bytes,
                best.encoded_bytes, plain_bytes);
  } else {
    writer.emit(kind, best.encoding, to_raw(SectionCodec::kNone), best.encoded,
                best.encoded_bytes, best.encoded_bytes, plain_bytes);
  }
}

void SectionWriter::write_slot_lanes(const StringSlot* slots, uint64_t count) {
  // Lane k holds the k-th little-endian word of every slot: the length, then
  // bytes 4-7, 8-11 and 12-15. The four lanes are filled in one pass over
  // the slots, into a buffer every word of which is written before it is
  // read.
  if (count > scratch.lane_words) {
    scratch.lanes.reset();
    scratch.lane_words = 0;
    scratch.lanes = std::make_unique_for_overwrite<uint32_t[]>(static_cast<size_t>(4 * count));
    scratch.lane_words = static_cast<size_t>(count);
  }
  uint32_t* lane[4];
  for (size_t k = 0; k < 4; ++k) lane[k] = scratch.lanes.get() + k * count;
  const auto* bytes = reinterpret_cast<const uint8_t*>(slots);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* s = bytes + 16 * i;
    for (size_t k = 0; k < 4; ++k) lane[k][i] = load_u32(s + 4 * k);
  }
  for (uint16_t k = 0; k < 4; ++k) {
    write_u32_stream(*this, static_cast<uint16_t>(to_raw(SectionKind::kSlotLane0) + k), lane[k],
                     count);
  }
}

void write_index_sections(SectionWriter& writer, ColumnWriteState* column) {
  column->entry.first_index_section = static_cast<uint32_t>(writer.directory->size());
  for (PendingIndexSection& section : column->index_sections) {
    const uint64_t n = section.payload.size();
    writer.write(section.kind, to_raw(SectionEncoding::kPlain), section.payload.data(), n, n);
    std::vector<uint8_t>().swap(section.payload);
  }
  column->entry.index_section_count =
      static_cast<uint32_t>(writer.directory->size()) - column->entry.first_index_section;
  for (ColumnWriteState& child : column->children) write_index_sections(writer, &child);
}

}  // namespace tevra
