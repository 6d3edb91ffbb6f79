// Test helpers for damaging files on purpose: where each record of a file
// lies, little-endian patching, and resealing (every checksum recomputed over
// the range its record declares), so that a test can break one field and
// reach the check behind the checksums. The head's version picks the layout:
// 1 has no cluster spec and 36-byte section entries, anything else is read
// as layout version 2.
//
// map_file throws std::runtime_error where the bytes run out; reseal never
// throws and skips every range that does not lie inside the image, so it
// also serves the fuzz target's mutator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tevra_test {

// Absolute offsets of the records of one column entry tree.
struct ColumnAt {
  std::string name;
  uint64_t entry = 0;       // the 80-byte ColumnDirectoryEntry
  uint64_t descriptor = 0;  // the 12-byte descriptor; 0 without one
  uint64_t statistics = 0;  // its statistics block; 0 without one
  std::vector<ColumnAt> children;
};

struct RowGroupAt {
  uint64_t directory_entry = 0;  // its RowGroupDirectoryEntry in the file footer
  uint64_t footer = 0;           // its RowGroupFooterHeader
  std::vector<ColumnAt> columns;
  uint64_t sections = 0;  // the first section directory entry
  uint32_t section_count = 0;
  uint32_t section_bytes = 48;  // 36 in layout version 1

  uint64_t section(uint32_t i) const { return sections + uint64_t{section_bytes} * i; }
  // The top-level column of that name; throws when there is none.
  const ColumnAt& column(const std::string& name) const;
};

struct FileMap {
  uint16_t version = 0;  // the head's
  uint64_t footer = 0;  // the FileFooterHeader
  uint32_t footer_bytes = 0;
  uint64_t tail = 0;
  std::vector<uint64_t> schema;  // each top-level SchemaEntryHeader
  uint64_t cluster_spec = 0;  // 0 in layout version 1, which has none
  uint64_t statistics_table = 0;
  std::vector<RowGroupAt> row_groups;
};

FileMap map_file(const std::vector<uint8_t>& file);

// As far as the bytes allow, never throwing; *complete tells whether every
// record was there. Row groups whose footer could not be walked have
// footer 0 and no sections.
FileMap map_image(const uint8_t* data, size_t size, bool* complete);

// Recomputes, in this order, the checksum of every section of every row
// group, of every row-group footer and of the file footer.
void reseal(uint8_t* data, size_t size);
inline void reseal(std::vector<uint8_t>& file) { reseal(file.data(), file.size()); }

void put_u8(std::vector<uint8_t>& file, uint64_t at, uint8_t v);
void put_u16(std::vector<uint8_t>& file, uint64_t at, uint16_t v);
void put_u32(std::vector<uint8_t>& file, uint64_t at, uint32_t v);
void put_u64(std::vector<uint8_t>& file, uint64_t at, uint64_t v);
uint32_t get_u32(const std::vector<uint8_t>& file, uint64_t at);
uint64_t get_u64(const std::vector<uint8_t>& file, uint64_t at);

}  // namespace tevra_test
