// Little-endian byte images built by hand, independently of format.h, for
// the known-answer files of both layout versions.
#pragma once

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tevra_test {

// The fields of a column entry; a known-answer test names the ones it sets.
struct ColumnEntryImage {
  uint32_t field_id = 0;
  uint32_t type = 0;
  uint8_t vector_flags = 0;
  uint8_t selection_kind = 0;
  uint8_t value_order = 0;
  uint32_t length = 0;
  uint32_t data_length = 0;
  uint32_t first_section = 0;
  uint32_t section_count = 0;
  uint32_t first_index_section = 0;
  uint32_t index_section_count = 0;
  const char* name = "";
};

struct Image {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { for (int i = 0; i < 2; ++i) b.push_back(uint8_t(v >> (8 * i))); }
  void u32(uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }
  void u64(uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i))); }
  void text(const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }
  void zeros(size_t n) { b.resize(b.size() + n); }
  uint64_t xxh3(size_t from, size_t n) const { return XXH3_64bits(b.data() + from, n); }

  // The records of a file with zero identity (file_uuid, created_at_unix_us)
  // and an empty writer tag, field by field. `version` is the layout
  // version; a record that does not take one is the same in both.

  // 16 bytes.
  void file_head(uint16_t version) {
    text("TEVR");
    u16(version);
    u8(0);   // endianness: little
    u8(0);   // checksum_algorithm: XXH3-64
    u64(0);  // reserved
  }

  // 24 bytes, after the file footer that starts at `footer_at`.
  void file_tail(uint16_t version, size_t footer_at) {
    const size_t footer_bytes = b.size() - footer_at;
    const uint64_t checksum = xxh3(footer_at, footer_bytes);
    u32(uint32_t(footer_bytes));
    u64(checksum);
    u16(version);
    u8(0);   // endianness
    u8(0);   // checksum_algorithm
    u32(0);  // reserved
    text("TEVR");
  }

  // 48 bytes.
  void row_group_footer_header(uint64_t row_count, uint32_t column_count,
                               uint32_t section_count) {
    u64(row_count);
    u32(column_count);
    u32(section_count);
    zeros(16);  // file_uuid
    u64(0);     // created_at_unix_us
    u32(0);     // writer_tag_bytes
    u32(0);     // pad
  }

  // 80 bytes and the name: a column without descriptor, children,
  // statistics or strings.
  void column_entry(const ColumnEntryImage& e) {
    u32(e.field_id);
    u32(uint32_t(std::strlen(e.name)));  // name_bytes
    u32(e.type);
    u8(e.vector_flags);
    u8(0);  // has_logical
    u8(e.selection_kind);
    u8(e.value_order);
    u32(e.length);
    u32(e.data_length);
    u32(0);  // child_count
    u32(e.first_section);
    u32(e.section_count);
    u32(0);     // statistics_bytes
    zeros(24);  // slot_count, arena_used, arena_capacity
    u8(0);      // payloads_elided
    zeros(3);   // pad
    u32(e.first_index_section);
    u32(e.index_section_count);
    u32(0);     // pad
    text(e.name);
  }

  // The directory entry of a PLAIN section without a codec of `bytes`
  // bytes at `offset`. Version 1 folds the codec into a u16 encoding and
  // keeps no reserved word and no encoded size: 36 bytes. Version 2: 48.
  void plain_section_entry(uint16_t version, uint16_t kind, uint64_t offset, uint64_t bytes,
                           uint64_t checksum) {
    u16(kind);
    if (version == 1) {
      u16(0);  // encoding PLAIN
    } else {
      u8(0);   // encoding kPlain
      u8(0);   // codec kNone
      u32(0);  // reserved
    }
    u64(offset);
    u64(bytes);                    // stored_bytes
    if (version != 1) u64(bytes);  // encoded_bytes
    u64(bytes);                    // plain_bytes
    u64(checksum);
  }

  // 56 bytes.
  void file_footer_header(uint16_t version, uint64_t row_count, uint32_t row_group_count,
                          uint32_t column_count) {
    text("TVNI");
    u16(version);  // layout_version
    u16(0);        // reserved
    u64(row_count);
    u32(row_group_count);
    u32(column_count);
    zeros(16);  // file_uuid
    u64(0);     // created_at_unix_us
    u32(0);     // writer_tag_bytes
    u32(0);     // pad
  }

  // 56 bytes.
  void row_group_entry(uint64_t row_count, uint64_t first_row, uint64_t byte_offset,
                       uint64_t byte_bytes, uint64_t footer_offset, uint64_t footer_checksum,
                       uint32_t footer_bytes) {
    u64(row_count);
    u64(first_row);
    u64(byte_offset);
    u64(byte_bytes);
    u64(footer_offset);
    u64(footer_checksum);
    u32(footer_bytes);
    u32(0);  // reserved
  }

  // 20 bytes and the name: a column without descriptor or children.
  void schema_entry(uint32_t field_id, uint32_t type, const char* name) {
    u32(field_id);
    u32(uint32_t(std::strlen(name)));  // name_bytes
    u32(type);
    u8(0);     // has_logical
    zeros(3);  // pad
    u32(0);    // child_count
    text(name);
  }
};

}  // namespace tevra_test
