// Section emission: every byte range a row group stores for its columns
// reaches the output here, aligned to 64 bytes, checksummed and recorded in
// the row group's section directory, after the compression choice.
//
// Internal to the writer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tevra/core/ambrel/vector.h"
#include "tevra/core/codec.h"
#include "tevra/format.h"

namespace tevra {

struct ColumnWriteState;  // writer/column_encoding.h

// An index section (zone map or bloom filter) queued by column encoding and
// emitted after every data section of the row group.
struct PendingIndexSection {
  uint16_t kind = 0;
  std::vector<uint8_t> payload;
};

// The section output of one row group. Only appends: to the output and to
// the directory, never rewriting an earlier byte or entry. Nothing here can
// fail on any input; std::bad_alloc from growing a buffer propagates.
struct SectionWriter {
  // The file's output from its first byte: its size is the absolute offset
  // of the next byte written.
  std::vector<uint8_t>* out = nullptr;
  // The row group's section directory in emission order; an entry's index
  // is the section index column entries refer to.
  std::vector<SectionDirectoryEntry>* directory = nullptr;
  uint8_t codec = 0;  // SectionCodec of the file
  int32_t zstd_level = 0;

  // Working buffers, reused from one section to the next of the row group
  // so that each is allocated (and its pages first touched) once per row
  // group rather than once per section; they carry nothing from one section
  // to the next. Encoded candidates of a u32 stream live in `encoded`, codec
  // output in `compressed`; at any moment one of each pair may hold the best
  // candidate so far.
  struct Scratch {
    std::vector<uint8_t> encoded[2];
    CompressBuffer compressed[2];
    // Four slot lanes side by side: lane k of `lane_words` slots at
    // lanes.get() + k * lane_words.
    std::unique_ptr<uint32_t[]> lanes;
    size_t lane_words = 0;
  };
  Scratch scratch;

  // Places `stored_bytes` bytes at the next 64-byte boundary of the output
  // (zero padding before them) and appends their directory entry with the
  // XXH3-64 of the stored bytes. Every section of a file goes through here.
  void emit(uint16_t kind, uint8_t encoding, uint8_t section_codec, const void* bytes,
            uint64_t stored_bytes, uint64_t encoded_bytes, uint64_t plain_bytes);

  // Offers an encoded payload to the file's codec (from kCompressMinBytes on,
  // never for kinds 256 and 257), keeps the compressed form under the keep
  // rule, and emits.
  void write(uint16_t kind, uint8_t encoding, const void* payload, uint64_t encoded_bytes,
             uint64_t plain_bytes);

  // Splits `count` 16-byte slots into four u32 lanes and stores them as
  // kinds kSlotLane0..kSlotLane3, each through write_u32_stream.
  void write_slot_lanes(const StringSlot* slots, uint64_t count);

  // Compresses `n` bytes with the file's codec to the front of *buf (grown,
  // never shrunk) and sets *written; false when the codec is kNone or
  // declines.
  bool compress(const void* src, uint64_t n, CompressBuffer* buf, size_t* written) const;
};

// Stores `count` u32 words as the smallest of their PLAIN, delta-bit-packed
// and bit-packed forms, each after the compression choice; ties keep the
// earlier form in that order.
void write_u32_stream(SectionWriter& writer, uint16_t kind, const uint32_t* words,
                      uint64_t count);
inline void write_u32_stream(SectionWriter& writer, uint16_t kind,
                             const std::vector<uint32_t>& words) {
  write_u32_stream(writer, kind, words.data(), words.size());
}

// Emits a column tree's queued index sections in pre-order and records each
// node's first_index_section and index_section_count.
void write_index_sections(SectionWriter& writer, ColumnWriteState* column);

}  // namespace tevra
