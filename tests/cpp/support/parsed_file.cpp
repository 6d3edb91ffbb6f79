/*
 * Walks a file image from its tail. The tail locates the footer, the footer's row-group directory
 * locates each row-group footer, and each row-group footer's section directory locates the
 * sections. A bounds-checked Cursor reads every record in order and throws std::runtime_error when
 * a declared length runs past its range. Checksum mismatches and leftover bytes are appended to
 * ParsedFile::problems instead of stopping the parse. The footer's statistics tables are read
 * after the schema because each table holds one entry per schema node. The remaining helpers
 * decode one section and cut a row group's section directory into a column's slices.
 */
#include "support/parsed_file.h"

#include <stdexcept>

#include "tevra/core/bitpack.h"
#include "tevra/core/checksum.h"
#include "tevra/core/codec.h"
#include "tevra/core/delta.h"

namespace tevra_test {
namespace {

using namespace tevra;

// Reads forward through [begin, end) of a file image; throws where the bytes
// run out.
struct Cursor {
  // Held by reference, so the image vector must outlive the Cursor and any pointer returned by
  // take.
  const std::vector<uint8_t>& file;
  // Absolute offset of the next unread byte; take keeps at <= end.
  uint64_t at;
  // Exclusive bound of the range this cursor may read.
  uint64_t end;

  const uint8_t* take(uint64_t n) {
    // Compares n with the room left rather than at + n with end, so a huge length from corrupt
    // bytes cannot wrap around; with at 100 and end 120, n 20 is accepted and n 21 throws.
    if (n > end - at) throw std::runtime_error("record runs past its footer");
    const uint8_t* p = file.data() + at;
    at += n;
    return p;
  }
  template <typename R>
  R record() {
    R r;
    // Copies exactly sizeof(R) bytes out through load_record, so a record may start at any byte
    // offset.
    load_record(take(sizeof(R)), &r);
    return r;
  }
  uint32_t u32() { return load_u32(take(4)); }
  uint16_t u16() { return load_u16(take(2)); }
  uint64_t u64() { return load_u64(take(8)); }
  std::string text(uint64_t n) {
    const uint8_t* p = take(n);
    // The explicit length keeps embedded zero bytes and needs no terminator.
    return std::string(reinterpret_cast<const char*>(p), n);
  }
};

// Reads one schema node and then, recursively, its child_count children, which gives pre-order;
// the depth cap of 40 bounds the recursion a corrupt child_count could otherwise drive.
ParsedSchema parse_schema(Cursor& c, unsigned depth) {
  if (depth > 40) throw std::runtime_error("schema nests too deep");
  ParsedSchema s;
  s.header = c.record<SchemaEntryHeader>();
  s.name = c.text(s.header.name_bytes);
  // The descriptor is present only when has_logical is set; otherwise s.logical keeps its zero
  // value.
  if (s.header.has_logical) s.logical = c.record<LogicalTypeDescriptor>();
  for (uint32_t i = 0; i < s.header.child_count; ++i) s.children.push_back(parse_schema(c, depth + 1));
  return s;
}

// Counts a node and all its descendants; a root with two leaf children gives 3.
size_t count_nodes(const ParsedSchema& s) {
  size_t n = 1;
  for (const ParsedSchema& c : s.children) n += count_nodes(c);
  return n;
}

// The same pre-order walk over the row-group footer's column entries; their statistics are stored
// further on and are read later by parse_column_statistics.
ParsedColumn parse_column(Cursor& c, unsigned depth) {
  if (depth > 40) throw std::runtime_error("column tree nests too deep");
  ParsedColumn col;
  col.entry = c.record<ColumnDirectoryEntry>();
  col.name = c.text(col.entry.name_bytes);
  if (col.entry.has_logical) col.logical = c.record<LogicalTypeDescriptor>();
  for (uint32_t i = 0; i < col.entry.child_count; ++i) col.children.push_back(parse_column(c, depth + 1));
  return col;
}

void parse_statistics_block(Cursor& c, uint32_t bytes, ColumnStatistics* stats,
                            uint32_t* capacity, std::vector<uint64_t>* sketch) {
  // A sub-cursor bounded to the declared block, so the record and sketch cannot read past `bytes`,
  // while the outer cursor skips the whole block, including any bytes the block leaves unread.
  Cursor block{c.file, c.at, c.at + bytes};
  // This take also throws if the block would run past the outer range, before the sub-cursor reads
  // anything.
  c.take(bytes);
  *stats = block.record<ColumnStatistics>();
  if (stats->flags & STAT_SKETCH) {
    *capacity = block.u32();
    const uint32_t count = block.u32();
    for (uint32_t i = 0; i < count; ++i) sketch->push_back(block.u64());
  }
}

void parse_column_statistics(Cursor& c, ParsedColumn& col) {
  // A zero statistics_bytes means the column has no block and has_statistics stays false.
  if (col.entry.statistics_bytes != 0) {
    col.has_statistics = true;
    parse_statistics_block(c, col.entry.statistics_bytes, &col.statistics, &col.sketch_capacity,
                           &col.sketch);
  }
  // Blocks follow the section directory in the same pre-order as the column tree, so children are
  // read right after their parent.
  for (ParsedColumn& child : col.children) parse_column_statistics(c, child);
}

}  // namespace

ParsedFile parse_file(const std::vector<uint8_t>& file) {
  ParsedFile p;
  // Ensures the head and tail records can both be read before anything else is checked.
  if (file.size() < kMinFileBytes) throw std::runtime_error("file shorter than 96 bytes");
  load_record(file.data(), &p.head);
  load_record(file.data() + file.size() - kFileTailBytes, &p.tail);
  const uint64_t footer_end = file.size() - kFileTailBytes;
  // The footer must fit between head and tail; comparing against the room left avoids wrap-around
  // on a huge footer_bytes.
  if (p.tail.footer_bytes > footer_end - kFileHeadBytes) throw std::runtime_error("footer too long");
  p.footer_offset = footer_end - p.tail.footer_bytes;
  // A mismatch is recorded and parsing goes on, so tests can still inspect a deliberately
  // corrupted footer.
  if (checksum_xxh3_64(file.data() + p.footer_offset, p.tail.footer_bytes) !=
      p.tail.footer_checksum) {
    p.problems.push_back("file footer checksum");
  }

  // The footer range ends where the tail begins.
  Cursor c{file, p.footer_offset, footer_end};
  p.footer = c.record<FileFooterHeader>();
  p.writer_tag = c.text(p.footer.writer_tag_bytes);
  for (uint32_t i = 0; i < p.footer.row_group_count; ++i) {
    p.directory.push_back(c.record<RowGroupDirectoryEntry>());
  }
  // Total node count of the whole schema tree, which sizes every row group's statistics table.
  size_t nodes = 0;
  for (uint32_t i = 0; i < p.footer.column_count; ++i) {
    p.schema.push_back(parse_schema(c, 0));
    nodes += count_nodes(p.schema.back());
  }
  // A u16 key count and a u16 reserved field come before the cluster keys.
  const uint16_t key_count = c.u16();
  p.cluster_reserved = c.u16();
  for (uint16_t i = 0; i < key_count; ++i) p.cluster_keys.push_back(c.record<ClusterKey>());
  for (uint32_t g = 0; g < p.footer.row_group_count; ++g) {
    std::vector<ColumnStatisticsEntry> table;
    for (size_t i = 0; i < nodes; ++i) {
      ColumnStatisticsEntry e;
      // Each table entry is a u32 length followed by that many bytes; a length of 0 leaves present
      // false. The sketch capacity is read but not kept here.
      const uint32_t bytes = c.u32();
      if (bytes != 0) {
        e.present = true;
        uint32_t capacity = 0;
        parse_statistics_block(c, bytes, &e.statistics, &capacity, &e.sketch);
      }
      table.push_back(std::move(e));
    }
    p.statistics.push_back(std::move(table));
  }
  // Leftover bytes in the file footer are recorded, not thrown.
  if (c.at != c.end) p.problems.push_back("bytes after the statistics table");

  for (const RowGroupDirectoryEntry& d : p.directory) {
    // An out-of-range footer throws because reading it would leave the image; checksum mismatches
    // below are only recorded.
    if (d.footer_offset > file.size() || d.footer_bytes > file.size() - d.footer_offset) {
      throw std::runtime_error("row-group footer outside the file");
    }
    if (checksum_xxh3_64(file.data() + d.footer_offset, d.footer_bytes) != d.footer_checksum) {
      p.problems.push_back("row-group footer checksum");
    }
    // Each row-group footer is read with its own cursor bounded to its declared range.
    Cursor r{file, d.footer_offset, d.footer_offset + d.footer_bytes};
    ParsedRowGroup rg;
    rg.header = r.record<RowGroupFooterHeader>();
    rg.writer_tag = r.text(rg.header.writer_tag_bytes);
    for (uint32_t i = 0; i < rg.header.column_count; ++i) rg.columns.push_back(parse_column(r, 0));
    for (uint32_t i = 0; i < rg.header.section_count; ++i) {
      rg.sections.push_back(r.record<SectionDirectoryEntry>());
    }
    for (ParsedColumn& col : rg.columns) parse_column_statistics(r, col);
    if (r.at != r.end) p.problems.push_back("bytes after the row-group statistics");
    for (const SectionDirectoryEntry& s : rg.sections) {
      if (s.offset % kSectionAlignment != 0) p.problems.push_back("unaligned section");
      // A section must lie inside its row group's data region [byte_offset, byte_offset +
      // byte_bytes); a section outside it gets no checksum check.
      if (s.offset < d.byte_offset || s.stored_bytes > d.byte_offset + d.byte_bytes - s.offset) {
        p.problems.push_back("section outside the data region");
        continue;
      }
      if (checksum_xxh3_64(file.data() + s.offset, s.stored_bytes) != s.checksum) {
        p.problems.push_back("section checksum");
      }
    }
    p.row_groups.push_back(std::move(rg));
  }
  return p;
}

std::vector<uint8_t> section_plain(const std::vector<uint8_t>& file,
                                   const SectionDirectoryEntry& s) {
  // Two stages: the codec is undone into encoded_bytes bytes, then the encoding into plain_bytes
  // bytes. Any codec value other than kNone and kZstd is passed to lz4_decode.
  const uint8_t* stored = file.data() + s.offset;
  std::vector<uint8_t> encoded(s.encoded_bytes);
  if (s.codec == to_raw(SectionCodec::kNone)) {
    if (s.stored_bytes != s.encoded_bytes) throw std::runtime_error("stored != encoded");
    if (s.stored_bytes) std::memcpy(encoded.data(), stored, s.stored_bytes);
  } else {
    const Status st = s.codec == to_raw(SectionCodec::kZstd)
                          ? zstd_decode(stored, s.stored_bytes, s.encoded_bytes, encoded.data())
                          : lz4_decode(stored, s.stored_bytes, s.encoded_bytes, encoded.data());
    if (!st.ok()) throw std::runtime_error(st.message);
  }
  // Plain encoding returns the codec output as it is.
  if (s.encoding == to_raw(SectionEncoding::kPlain)) return encoded;
  std::vector<uint8_t> plain(s.plain_bytes);
  // Encoded sections start with a u32 value count at byte 0; delta sections also keep the item
  // width at byte 4.
  if (encoded.size() < 8) throw std::runtime_error("encoded section without header");
  const uint32_t count = load_u32(encoded.data());
  Status st;
  if (s.encoding == to_raw(SectionEncoding::kBitPacked)) {
    // Bit-packed values are u32, so 10 codes must declare 40 plain bytes.
    if (uint64_t{count} * 4 != s.plain_bytes) throw std::runtime_error("bit-packed count");
    st = bitpack_decode_codes(encoded.data(), encoded.size(), count,
                              reinterpret_cast<uint32_t*>(plain.data()));
  } else {
    const uint8_t item = encoded[4];
    // 10 delta values of item width 8 must declare 80 plain bytes.
    if (uint64_t{count} * item != s.plain_bytes) throw std::runtime_error("delta count");
    st = delta_bitpack_decode(encoded.data(), encoded.size(), count, item, plain.data());
  }
  if (!st.ok()) throw std::runtime_error(st.message);
  return plain;
}

std::vector<uint32_t> section_words(const std::vector<uint8_t>& file,
                                    const SectionDirectoryEntry& s) {
  const std::vector<uint8_t> plain = section_plain(file, s);
  // Trailing bytes short of a full word are dropped: 10 plain bytes give 2 words.
  std::vector<uint32_t> words(plain.size() / 4);
  for (size_t i = 0; i < words.size(); ++i) words[i] = load_u32(plain.data() + 4 * i);
  return words;
}

namespace {
std::vector<SectionDirectoryEntry> slice(const ParsedRowGroup& rg, uint32_t first, uint32_t count) {
  // Overflow-safe bounds check; first equal to the directory size with count 0 yields an empty
  // slice.
  if (first > rg.sections.size() || count > rg.sections.size() - first) {
    throw std::runtime_error("slice outside the section directory");
  }
  return {rg.sections.begin() + first, rg.sections.begin() + first + count};
}
}  // namespace

std::vector<SectionDirectoryEntry> data_sections(const ParsedRowGroup& rg,
                                                 const ParsedColumn& column) {
  return slice(rg, column.entry.first_section, column.entry.section_count);
}

std::vector<SectionDirectoryEntry> index_sections(const ParsedRowGroup& rg,
                                                  const ParsedColumn& column) {
  return slice(rg, column.entry.first_index_section, column.entry.index_section_count);
}

// Returns a copy of the first entry of that kind in slice order.
SectionDirectoryEntry find_section(const std::vector<SectionDirectoryEntry>& slice, uint16_t kind) {
  for (const SectionDirectoryEntry& s : slice) {
    if (s.kind == kind) return s;
  }
  throw std::runtime_error("no section of kind " + std::to_string(kind));
}

bool has_section(const std::vector<SectionDirectoryEntry>& slice, uint16_t kind) {
  for (const SectionDirectoryEntry& s : slice) {
    if (s.kind == kind) return true;
  }
  return false;
}

}  // namespace tevra_test
