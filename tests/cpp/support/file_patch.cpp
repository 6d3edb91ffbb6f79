/*
 * Locates every record of a file image by walking it with bounds-checked cursors, so that tests
 * can patch fields and recompute checksums. walk_file reads the tail to find the file footer. It
 * steps through the footer's header, row-group directory, schema trees and, past layout version 1,
 * the cluster spec. It then walks each row-group footer in turn: column entry trees, section
 * directory, then statistics blocks. map_file and map_image wrap walk_file, and reseal uses its
 * offsets to rewrite checksums. The put and get helpers check bounds through std::vector::at
 * before each little-endian store or load.
 */
#include "support/file_patch.h"

#include <stdexcept>

#include "tevra/core/checksum.h"
#include "tevra/core/endian.h"
#include "tevra/format.h"

namespace tevra_test {
namespace {

using tevra::load_u16;
using tevra::load_u32;
using tevra::load_u64;

// A forward walk over [at, end) of an image that refuses to step outside.
struct Walk {
  const uint8_t* data;
  uint64_t at;
  uint64_t end;
  // Once false it stays false, since has then refuses everything; every later take fails, so
  // callers can check ok once after several steps.
  bool ok = true;

  // Compares n with end - at rather than at + n with end, so a huge n cannot wrap; this relies on
  // at never passing end.
  bool has(uint64_t n) const { return ok && n <= end - at; }
  // Returns the offset of n bytes and moves past them, or fails the walk.
  uint64_t take(uint64_t n) {
    if (!has(n)) {
      ok = false;
      return 0;
    }
    const uint64_t here = at;
    at += n;
    return here;
  }
};

// Where a section entry keeps its offset, stored_bytes and checksum.
struct EntryLayout {
  uint32_t bytes, offset, stored, checksum;
};
// Version 1: u16 kind and u16 encoding, then offset at 4, stored_bytes at 12, plain_bytes at 20
// and checksum at 28, 36 bytes in all.
constexpr EntryLayout kEntryV1{36, 4, 12, 28};
// Version 2 adds a codec byte, a reserved word and encoded_bytes, moving offset to 8, stored_bytes
// to 16 and checksum to 40.
constexpr EntryLayout kEntryV2{48, 8, 16, 40};

// Any version other than 1 gets the version 2 layout.
const EntryLayout& entry_layout(uint16_t version) { return version == 1 ? kEntryV1 : kEntryV2; }

// Checks offset <= size first so that size - offset cannot wrap; an empty range at the very end
// (offset == size, n == 0) counts as inside.
bool in_image(uint64_t offset, uint64_t n, size_t size) {
  return offset <= size && n <= size - offset;
}

// One column entry tree (entry, name, descriptor, children).
void walk_column(Walk& w, int depth, ColumnAt* out) {
  // Caps nesting at 40 levels so a chain of ARRAY entries cannot recurse without bound; going
  // deeper fails the walk.
  if (depth > 40) {
    w.ok = false;
    return;
  }
  const uint64_t entry = w.take(80);
  if (!w.ok) return;
  out->entry = entry;
  // Fields sit at fixed offsets in the 80-byte entry: name_bytes at 4, type at 8, has_logical at
  // 13, child_count at 24.
  const uint32_t name_bytes = load_u32(w.data + entry + 4);
  const uint32_t type = load_u32(w.data + entry + 8);
  const uint8_t has_logical = w.data[entry + 13];
  const uint32_t child_count = load_u32(w.data + entry + 24);
  const uint64_t name = w.take(name_bytes);
  if (!w.ok) return;
  out->name.assign(reinterpret_cast<const char*>(w.data + name), name_bytes);
  if (has_logical != 0) {
    out->descriptor = w.take(12);
    if (!w.ok) return;
  }
  // Only an ARRAY with exactly one child has a nested entry tree to walk; anything else ends after
  // its name and descriptor.
  if (type != ARRAY || child_count != 1) return;
  out->children.resize(1);
  walk_column(w, depth + 1, &out->children[0]);
}

// Statistics blocks follow the section directory in pre-order over the column trees, a column's
// own block before its children's; statistics_bytes sits at offset 36, and 0 leaves statistics at
// 0.
void walk_column_statistics(Walk& w, ColumnAt* column) {
  if (!w.ok) return;
  const uint32_t n = load_u32(w.data + column->entry + 36);
  if (n != 0) {
    column->statistics = w.take(n);
    if (!w.ok) return;
  }
  for (ColumnAt& child : column->children) walk_column_statistics(w, &child);
}

// The same shape as walk_column over the 20-byte schema entry, but no offsets are kept and a
// failed take is left for the caller to see in w.ok.
void walk_schema(Walk& w, int depth) {
  if (depth > 40) {
    w.ok = false;
    return;
  }
  const uint64_t header = w.take(20);
  if (!w.ok) return;
  const uint32_t name_bytes = load_u32(w.data + header + 4);
  const uint32_t type = load_u32(w.data + header + 8);
  const uint8_t has_logical = w.data[header + 12];
  const uint32_t child_count = load_u32(w.data + header + 16);
  w.take(name_bytes);
  if (has_logical != 0) w.take(12);
  if (type == ARRAY && child_count == 1) walk_schema(w, depth + 1);
}

// The map as far as the bytes allow; `complete` tells whether every record
// was there.
FileMap walk_file(const uint8_t* data, size_t size, bool* complete) {
  FileMap map;
  *complete = false;
  // Too short for head and tail: the map stays empty, tail stays 0 and complete stays false.
  if (size < tevra::kMinFileBytes) return map;
  map.version = load_u16(data + 4);
  const EntryLayout& layout = entry_layout(map.version);
  const uint64_t tail = size - tevra::kFileTailBytes;
  const uint32_t footer_bytes = load_u32(data + tail);
  // footer_bytes must fit before the tail; otherwise tail stays 0, which reseal reads as no footer
  // to seal.
  if (footer_bytes > tail) return map;
  map.tail = tail;
  map.footer_bytes = footer_bytes;
  map.footer = tail - footer_bytes;
  Walk w{data, map.footer, map.tail};
  // The 56-byte file footer header: row-group count at 16, column count at 20 and writer tag
  // length at 48, whose bytes are skipped next.
  const uint64_t header = w.take(56);
  if (!w.ok) return map;
  const uint32_t row_group_count = load_u32(data + header + 16);
  const uint32_t column_count = load_u32(data + header + 20);
  w.take(load_u32(data + header + 48));
  // Each row-group directory entry is 56 bytes; only its offset is kept here, and its footer is
  // walked further down.
  for (uint32_t i = 0; i < row_group_count && w.ok; ++i) {
    const uint64_t entry = w.take(56);
    if (!w.ok) break;
    RowGroupAt rg;
    rg.directory_entry = entry;
    map.row_groups.push_back(rg);
  }
  for (uint32_t c = 0; c < column_count && w.ok; ++c) {
    map.schema.push_back(w.at);
    walk_schema(w, 0);
  }
  // Layout version 2 puts a cluster spec after the schema: a 4-byte header whose first u16 counts
  // 8-byte entries, so 3 entries take 4 + 24 bytes.
  if (w.ok && map.version != 1) {
    map.cluster_spec = w.take(4);
    if (w.ok) w.take(8ull * load_u16(data + map.cluster_spec));
  }
  if (w.ok) map.statistics_table = w.at;
  // Row groups are still walked after a failed footer walk, so map_image returns as much as it
  // can; any failure only clears complete.
  bool every_row_group = w.ok;
  for (RowGroupAt& rg : map.row_groups) {
    const uint64_t footer_offset = load_u64(data + rg.directory_entry + 32);
    const uint32_t footer_bytes = load_u32(data + rg.directory_entry + 48);
    if (!in_image(footer_offset, footer_bytes, size)) {
      every_row_group = false;
      continue;
    }
    // Each footer gets its own walk, bounded by the footer_bytes its directory entry declares, so
    // one bad row group does not stop the others.
    Walk f{data, footer_offset, footer_offset + footer_bytes};
    rg.footer = f.take(48);
    if (!f.ok) {
      every_row_group = false;
      continue;
    }
    // Row-group footer header: column count at 8, section count at 12, writer tag length at 40.
    const uint32_t columns = load_u32(data + rg.footer + 8);
    const uint32_t sections = load_u32(data + rg.footer + 12);
    f.take(load_u32(data + rg.footer + 40));
    for (uint32_t c = 0; c < columns && f.ok; ++c) {
      rg.columns.emplace_back();
      walk_column(f, 0, &rg.columns.back());
    }
    rg.section_bytes = layout.bytes;
    // The directory is taken only if all of it fits, sized by the layout: 3 sections take 108
    // bytes in version 1 and 144 in version 2. Otherwise sections and section_count stay 0 and the
    // failed walk skips the statistics.
    if (f.ok && f.has(uint64_t{layout.bytes} * sections)) {
      rg.sections = f.take(uint64_t{layout.bytes} * sections);
      rg.section_count = sections;
    } else {
      f.ok = false;
    }
    for (ColumnAt& column : rg.columns) walk_column_statistics(f, &column);
    every_row_group = every_row_group && f.ok;
  }
  *complete = every_row_group;
  return map;
}

}  // namespace

// Linear search over the top-level columns; with duplicate names the first one wins.
const ColumnAt& RowGroupAt::column(const std::string& name) const {
  for (const ColumnAt& c : columns) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no column '" + name + "' in this row group");
}

FileMap map_image(const uint8_t* data, size_t size, bool* complete) {
  return walk_file(data, size, complete);
}

FileMap map_file(const std::vector<uint8_t>& file) {
  bool complete = false;
  FileMap map = walk_file(file.data(), file.size(), &complete);
  // Unlike map_image, a file whose records do not all fit is an error here.
  if (!complete) throw std::runtime_error("map_file: the file's records run past its bytes");
  return map;
}

void reseal(uint8_t* data, size_t size) {
  bool complete = false;
  // A partial map is enough, since only ranges that lie inside the image are rewritten.
  const FileMap map = walk_file(data, size, &complete);
  if (map.tail == 0) return;  // no file footer to seal
  const EntryLayout& layout = entry_layout(map.version);
  // Order matters: section checksums live in the row-group footer, whose checksum lives in the
  // file footer, so each level is sealed before the one covering it.
  for (const RowGroupAt& rg : map.row_groups) {
    for (uint32_t i = 0; i < rg.section_count; ++i) {
      uint8_t* entry = data + rg.section(i);
      const uint64_t offset = load_u64(entry + layout.offset);
      const uint64_t stored = load_u64(entry + layout.stored);
      // A section whose declared range leaves the image keeps its old checksum.
      if (!in_image(offset, stored, size)) continue;
      tevra::store_u64(entry + layout.checksum, tevra::checksum_xxh3_64(data + offset, stored));
    }
    // Also a footer too short to walk: its checksum covers what it declares.
    const uint64_t footer_offset = load_u64(data + rg.directory_entry + 32);
    const uint32_t footer_bytes = load_u32(data + rg.directory_entry + 48);
    if (!in_image(footer_offset, footer_bytes, size)) continue;
    tevra::store_u64(data + rg.directory_entry + 40,
                     tevra::checksum_xxh3_64(data + footer_offset, footer_bytes));
  }
  // The file footer's checksum sits 4 bytes into the tail, just after footer_bytes.
  tevra::store_u64(data + map.tail + 4,
                   tevra::checksum_xxh3_64(data + map.footer, map.footer_bytes));
}

void put_u8(std::vector<uint8_t>& file, uint64_t at, uint8_t v) { file.at(at) = v; }
void put_u16(std::vector<uint8_t>& file, uint64_t at, uint16_t v) {
  // at() throws std::out_of_range when the last byte is past the end, before the raw store touches
  // memory; the wider puts and the gets do the same.
  file.at(at + 1);
  tevra::store_u16(file.data() + at, v);
}
void put_u32(std::vector<uint8_t>& file, uint64_t at, uint32_t v) {
  file.at(at + 3);
  tevra::store_u32(file.data() + at, v);
}
void put_u64(std::vector<uint8_t>& file, uint64_t at, uint64_t v) {
  file.at(at + 7);
  tevra::store_u64(file.data() + at, v);
}
uint32_t get_u32(const std::vector<uint8_t>& file, uint64_t at) {
  file.at(at + 3);
  return load_u32(file.data() + at);
}
uint64_t get_u64(const std::vector<uint8_t>& file, uint64_t at) {
  file.at(at + 7);
  return load_u64(file.data() + at);
}

}  // namespace tevra_test
