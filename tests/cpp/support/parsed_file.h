// Test helpers: a plain parse of a layout-version-2 file into its records,
// so that tests can look at what the writer produced. Not a reader: it
// throws std::runtime_error where the bytes run out, and lists every
// checksum that does not match in `problems` instead of refusing the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tevra/format.h"

namespace tevra_test {

struct ParsedSchema {
  tevra::SchemaEntryHeader header{};
  std::string name;
  tevra::LogicalTypeDescriptor logical{};
  std::vector<ParsedSchema> children;
};

struct ParsedColumn {
  tevra::ColumnDirectoryEntry entry{};
  std::string name;
  tevra::LogicalTypeDescriptor logical{};
  bool has_statistics = false;
  tevra::ColumnStatistics statistics{};
  uint32_t sketch_capacity = 0;
  std::vector<uint64_t> sketch;
  std::vector<ParsedColumn> children;
};

struct ParsedRowGroup {
  tevra::RowGroupFooterHeader header{};
  std::string writer_tag;
  std::vector<ParsedColumn> columns;
  std::vector<tevra::SectionDirectoryEntry> sections;
};

struct ParsedFile {
  tevra::FileHead head{};
  tevra::FileTail tail{};
  uint64_t footer_offset = 0;
  tevra::FileFooterHeader footer{};
  std::string writer_tag;
  std::vector<tevra::RowGroupDirectoryEntry> directory;
  std::vector<ParsedSchema> schema;
  uint16_t cluster_reserved = 0;
  std::vector<tevra::ClusterKey> cluster_keys;
  // Per row group, per schema node in pre-order.
  std::vector<std::vector<tevra::ColumnStatisticsEntry>> statistics;
  std::vector<ParsedRowGroup> row_groups;
  std::vector<std::string> problems;  // checksum mismatches and broken rules
};

ParsedFile parse_file(const std::vector<uint8_t>& file);

// The plain bytes of a section: the stored bytes with the codec and then the
// encoding undone. Throws std::runtime_error when a decoder refuses them.
std::vector<uint8_t> section_plain(const std::vector<uint8_t>& file,
                                   const tevra::SectionDirectoryEntry& section);

// The u32 words of a decoded section (selection codes, slot lanes).
std::vector<uint32_t> section_words(const std::vector<uint8_t>& file,
                                    const tevra::SectionDirectoryEntry& section);

// The sections of a column's data slice and index slice.
std::vector<tevra::SectionDirectoryEntry> data_sections(const ParsedRowGroup& rg,
                                                        const ParsedColumn& column);
std::vector<tevra::SectionDirectoryEntry> index_sections(const ParsedRowGroup& rg,
                                                         const ParsedColumn& column);

// The section of `kind` in a slice; throws when absent.
tevra::SectionDirectoryEntry find_section(const std::vector<tevra::SectionDirectoryEntry>& slice,
                                          uint16_t kind);
bool has_section(const std::vector<tevra::SectionDirectoryEntry>& slice, uint16_t kind);

}  // namespace tevra_test
