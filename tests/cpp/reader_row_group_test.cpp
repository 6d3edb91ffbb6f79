// Row-group metadata of layout version 2: column metadata with extents,
// statistics, zone maps and bloom filters; the row-group footer's checks in
// their order; the index-slice passes and zone-map rules; bloom_may_contain;
// and the bound on what a compressed section may declare.
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tevra/core/codec.h"
#include "tevra/format.h"
#include "tevra/reader/reader.h"
#include "support/file_patch.h"
#include "support/morsel_builder.h"
#include "tevra/writer/file_writer.h"

namespace {

using namespace tevra;
using namespace tevra_test;

// Nine thousand rows at the 8192 rows per chunk that the chunk-count message reports need two
// zone-map chunks: 8192 rows in chunk 0 and the remaining 808 in chunk 1. This is why the checks
// below expect chunks.size() == 2 and "require 2".
constexpr uint32_t kRows = 9000;

// The remainder by 700 repeats each of 700 distinct strings across the rows. Any index from 0 to
// 699 therefore names a value that was written, and the bloom filter is built from only 700
// distinct keys.
std::string word(uint32_t i) { return "word number " + std::to_string(i % 700) + " of the list"; }

// "a": INT64 with a zone map; "s": strings with a bloom filter; "arr": an
// ARRAY of INT32 with its element column.
CxxMorsel indexed_morsel() {
  std::vector<int64_t> a(kRows);
  std::vector<std::string> s(kRows);
  std::vector<int32_t> offsets{0};
  std::vector<int32_t> elements;
  // Column "a" runs 3i - 100, rising strictly from -100 at row 0 to 26897 at row 8999. Each even
  // row appends one element and each odd row none. The offsets gain one entry per row (kRows + 1
  // in all, starting at 0), and the element column ends with kRows / 2 = 4500 values.
  for (uint32_t i = 0; i < kRows; ++i) {
    a[i] = static_cast<int64_t>(i) * 3 - 100;
    s[i] = word(i);
    if (i % 2 == 0) elements.push_back(static_cast<int32_t>(i));
    offsets.push_back(static_cast<int32_t>(elements.size()));
  }
  return make_morsel(std::vector<std::string>{"a", "s", "arr"},
                     columns(dense<int64_t>(INT64, a), strings(s),
                             array(offsets, dense<int32_t>(INT32, elements))));
}

// Every row group receives the same morsel, so a two-group file holds identical groups. Codec 1
// (zstd) gets level 3 because the writer refuses zstd with level 0; other codecs keep 0. Failures
// use EXPECT because an ASSERT cannot return from a function that returns a value, so a broken
// write still hands back whatever bytes were produced.
std::vector<uint8_t> indexed_file(uint8_t codec = 0, uint32_t row_groups = 1) {
  WriteOptions o;
  o.read_acceleration = true;
  o.codec = codec;
  o.zstd_level = codec == 1 ? 3 : 0;
  o.bloom_columns = {"s"};
  FileWriter writer;
  std::vector<uint8_t> file;
  EXPECT_TRUE(writer.begin(o, &file).ok());
  const CxxMorsel m = indexed_morsel();
  for (uint32_t g = 0; g < row_groups; ++g) EXPECT_TRUE(writer.add_row_group(m).ok());
  EXPECT_TRUE(writer.finish().ok());
  return file;
}

// Passes the whole buffer and its full size, so every read in this file sees the complete file
// rather than a slice of it.
Status read_rg(const std::vector<uint8_t>& file, uint32_t g, RowGroupMetadata* out) {
  return read_row_group_metadata(file.data(), file.size(), g, out);
}

// The directory index of the section of `kind` in a column's slice.
uint32_t section_index(const std::vector<uint8_t>& file, const RowGroupAt& rg, const ColumnAt& c,
                       uint16_t kind, bool index_slice) {
  // The column entry holds two (first, count) pairs, one for its data slice and one for its index
  // slice, and index_slice picks which pair is read. A section's kind is the low 16 bits of its
  // entry's first word, the same field that put_u16 rewrites in the cases below.
  const uint32_t first = get_u32(file, c.entry + (index_slice ? 68 : 28));
  const uint32_t count = get_u32(file, c.entry + (index_slice ? 72 : 32));
  for (uint32_t i = first; i < first + count; ++i) {
    if ((get_u32(file, rg.section(i)) & 0xFFFF) == kind) return i;
  }
  // Throwing instead of returning a fallback index means a fixture that lacks the expected section
  // fails outright, rather than letting a case patch an unrelated section.
  throw std::runtime_error("no section of kind " + std::to_string(kind));
}

TEST(RowGroupMetadataRead, ColumnsCarryExtentsStatisticsZoneMapsAndBlooms) {
  const std::vector<uint8_t> file = indexed_file();
  RowGroupMetadata rg;
  const Status s = read_rg(file, 0, &rg);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(rg.row_count, kRows);
  ASSERT_EQ(rg.columns.size(), 3u);
  const ColumnMetadata& a = rg.columns[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.length, kRows);
  EXPECT_TRUE(a.has_statistics);
  EXPECT_EQ(a.chunk_rows, kZoneMapChunkRows);
  // With 9000 rows at chunk_rows 8192 there are two chunks. A chunk's min may not exceed its max,
  // since an inverted pair is refused unless it is the all-null sentinel.
  ASSERT_EQ(a.chunks.size(), 2u);
  EXPECT_LE(a.chunks[0].min_ordinal, a.chunks[0].max_ordinal);
  // Only "s" is listed in bloom_columns, so "a" carries no filter bytes.
  EXPECT_TRUE(a.bloom.empty());
  EXPECT_GE(a.byte_offset, 64u);
  EXPECT_GT(a.byte_bytes, 0u);

  const ColumnMetadata& s_col = rg.columns[1];
  ASSERT_FALSE(s_col.bloom.empty());
  // Index sections do not count toward the extent: it ends before the
  // index slices begin, which follow every data slice.
  EXPECT_LE(s_col.byte_offset + s_col.byte_bytes, rg.columns[2].byte_offset);

  const ColumnMetadata& arr = rg.columns[2];
  ASSERT_EQ(arr.children.size(), 1u);
  const ColumnMetadata& element = arr.children[0];
  EXPECT_EQ(element.name, "arr.element");
  // Only the 4500 even rows append an element, so the element column holds half the row count.
  EXPECT_EQ(element.length, kRows / 2);
  // The ARRAY's extent covers its element column's sections.
  EXPECT_LE(arr.byte_offset, element.byte_offset);
  EXPECT_GE(arr.byte_offset + arr.byte_bytes, element.byte_offset + element.byte_bytes);

  // Columns: value, whether it was written. A value that was written may be
  // present; one that was not is absent here (these filters have no false
  // positive for the probe values chosen).
  bool may = false;
  for (uint32_t i : {0u, 17u, 699u}) {
    const std::string v = word(i);
    ASSERT_TRUE(bloom_may_contain(s_col, v.data(), static_cast<uint32_t>(v.size()), &may).ok());
    EXPECT_TRUE(may) << v;
  }
  int absent = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string v = "never written " + std::to_string(i);
    ASSERT_TRUE(bloom_may_contain(s_col, v.data(), static_cast<uint32_t>(v.size()), &may).ok());
    absent += may ? 0 : 1;
  }
  // Up to 9 of the 50 unwritten probes may be reported present before this fails. A "may contain"
  // answer is allowed to err only toward present, never toward absent for a written value.
  EXPECT_GT(absent, 40);
  // Without filter bytes every value may be present.
  ASSERT_TRUE(bloom_may_contain(a, "x", 1, &may).ok());
  EXPECT_TRUE(may);
  // A null output pointer is refused with this exact message, even for a column with no filter
  // bytes, where a valid pointer would have received true.
  Status bad = bloom_may_contain(a, "x", 1, nullptr);
  EXPECT_EQ(bad.code, StatusCode::Malformed);
  EXPECT_EQ(bad.message, "bloom_may_contain: null output");
  ColumnMetadata broken = s_col;
  // Cutting the copied filter to 9 bytes leaves a length that bloom_may_contain refuses as
  // Malformed instead of probing.
  broken.bloom.resize(9);
  bad = bloom_may_contain(broken, "x", 1, &may);
  EXPECT_EQ(bad.code, StatusCode::Malformed);
}

TEST(RowGroupMetadataRead, IndexAndFooterDamageStaysInItsRowGroup) {
  std::vector<uint8_t> file = indexed_file(0, 2);
  const FileMap map = map_file(file);
  RowGroupMetadata rg;
  // Row groups are numbered from 0, so index 2 in a two-group file is one past the end and is
  // refused with the file's count in the message.
  Status s = read_rg(file, 2, &rg);
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message, "row group 2 was requested but this file has 2");

  // The map was taken before the flip, so its offsets still locate row group 0's footer. No reseal
  // follows, so the footer's recorded checksum no longer matches, and the read stops there with
  // ChecksumMismatch.
  file[map.row_groups[0].footer + 60] ^= 0x10;  // inside row group 0's footer
  s = read_rg(file, 0, &rg);
  EXPECT_EQ(s.code, StatusCode::ChecksumMismatch);
  // rfind at position 0 tests for a prefix. The recorded and computed checksums follow it, so only
  // the fixed wording is compared.
  EXPECT_EQ(s.message.rfind("row group 0 footer checksum mismatch: recorded ", 0), 0u) << s.message;
  EXPECT_NE(s.message.find(" — its directory is corrupt and every offset in it is suspect"),
            std::string::npos);
  RowGroupMetadata other;
  // Damage confined to row group 0's footer must leave row group 1 readable, both its metadata and
  // its rows.
  EXPECT_TRUE(read_rg(file, 1, &other).ok());
  CxxMorsel morsel;
  EXPECT_TRUE(read_morsel(file.data(), file.size(), 1, {}, &morsel).ok());
}

// Describes one corruption of row group 0's footer. Several expected messages quote byte counts
// that depend on the layout the writer produced, so the message is built from the unpatched file
// rather than written as a literal.
struct FooterCase {
  const char* label;
  void (*patch)(std::vector<uint8_t>& file, const FileMap& map);
  StatusCode code;
  // The expected message, given the original file and its map.
  std::string (*message)(const std::vector<uint8_t>& file, const FileMap& map);
};

const RowGroupAt& rg0(const FileMap& m) { return m.row_groups[0]; }
uint64_t col(const FileMap& m, const char* name) { return rg0(m).column(name).entry; }
// Bytes of row group 0's footer after `at`.
uint64_t left_after(const std::vector<uint8_t>& f, const FileMap& m, uint64_t at) {
  // Row group 0's directory entry holds the footer's byte length at offset 48, and adding it to
  // the footer start gives the footer's end. The result is how many footer bytes lie at or after
  // `at`, the figure the "remain in the footer" messages quote.
  const uint64_t end = rg0(m).footer + get_u32(f, rg0(m).directory_entry + 48);
  return end - at;
}

TEST(RowGroupFooterChecks, EachBrokenFieldIsRefusedWithItsMessage) {
  const std::vector<uint8_t> good = indexed_file();
  const FileMap map = map_file(good);
  // Columns: label, patch, code, message.
  const FooterCase cases[] = {
      {"footer shorter than its header",
       [](auto& f, const FileMap& m) { put_u32(f, rg0(m).directory_entry + 48, 47); },
       StatusCode::Truncated,
       [](const auto&, const FileMap&) {
         // A declared footer length of 47 is one byte short of the 48-byte header. A row group
         // with no columns writes a footer of exactly 48 bytes.
         return std::string("row group 0 footer is too small to hold its header");
       }},
      {"writer tag too long",
       [](auto& f, const FileMap& m) { put_u32(f, rg0(m).footer + 40, 1u << 30); },
       StatusCode::Truncated,
       [](const auto& f, const FileMap& m) {
         // The writer tag's length is checked against the bytes after the 48-byte footer header,
         // so the remainder is measured from footer + 48.
         return "row group 0: writer tag claims 1073741824 bytes but only " +
                std::to_string(left_after(f, m, rg0(m).footer + 48)) + " remain in the footer";
       }},
      {"columns cannot fit",
       [](auto& f, const FileMap& m) { put_u32(f, rg0(m).footer + 8, 1u << 20); },
       StatusCode::Malformed,
       [](const auto& f, const FileMap& m) {
         // The column count is checked against the same remainder after the header, before any
         // column entry is parsed.
         return "row group 0 claims 1048576 columns, which cannot fit in its remaining " +
                std::to_string(left_after(f, m, rg0(m).footer + 48)) + " footer bytes";
       }},
      {"sections cannot fit",
       [](auto& f, const FileMap& m) { put_u32(f, rg0(m).footer + 12, 1u << 20); },
       StatusCode::Malformed,
       [](const auto& f, const FileMap& m) {
         // Sections are checked against what remains from the start of the section directory, not
         // from the header's end.
         return "row group 0 claims 1048576 sections, which cannot fit in its remaining " +
                std::to_string(left_after(f, m, rg0(m).sections)) + " footer bytes";
       }},
      {"column name too long",
       [](auto& f, const FileMap& m) { put_u32(f, col(m, "s") + 4, 1u << 30); },
       StatusCode::Truncated,
       [](const auto& f, const FileMap& m) {
         // For a column name, the remaining bytes are counted from 80 bytes past the column's
         // entry, where its name bytes would begin.
         return "column name claims 1073741824 bytes but only " +
                std::to_string(left_after(f, m, col(m, "s") + 80)) + " remain in the footer";
       }},
      {"child on a non-ARRAY", [](auto& f, const FileMap& m) { put_u32(f, col(m, "a") + 24, 1); },
       StatusCode::Malformed,
       [](const auto&, const FileMap&) {
         // Column "a" is INT64, which the message reports as type 4. Only an ARRAY may declare
         // children.
         return std::string("column 'a' has child_count 1 but type 4 is not ARRAY");
       }},
      {"ARRAY without a child",
       [](auto& f, const FileMap& m) { put_u32(f, col(m, "arr") + 24, 0); },
       StatusCode::Malformed,
       [](const auto&, const FileMap&) {
         return std::string(
             "column 'arr' is ARRAY with child_count 0; exactly one child is required");
       }},
      {"statistics past the footer",
       [](auto& f, const FileMap& m) { put_u32(f, col(m, "a") + 36, 1u << 30); },
       StatusCode::Truncated,
       [](const auto& f, const FileMap& m) {
         // Statistics bytes follow the section directory, whose entries take 48 bytes each in this
         // expectation. The remainder is therefore measured from the directory's end.
         const uint64_t at = rg0(m).sections + 48ull * rg0(m).section_count;
         return "column 'a' declares 1073741824 statistics bytes but only " +
                std::to_string(left_after(f, m, at)) + " remain in the footer";
       }},
      {"sketch cut short",
       [](auto& f, const FileMap& m) { put_u32(f, rg0(m).column("a").statistics + 60, 1000); },
       StatusCode::Truncated,
       [](const auto& f, const FileMap& m) {
         // The expected message quotes the statistics byte count the writer actually recorded for
         // "a", read from the unpatched file. Raising the sketch's hash count to 1000 makes it
         // need more bytes than that.
         const uint32_t n = get_u32(f, col(m, "a") + 36);
         return "a declares a 1000-hash KMV sketch needing 8064 statistics bytes but only " +
                std::to_string(n) + " were written";
       }},
      {"row count against the directory",
       [](auto& f, const FileMap& m) { put_u64(f, rg0(m).footer, 5); }, StatusCode::Malformed,
       [](const auto&, const FileMap&) {
         // The footer's first 8 bytes hold its row count. The value 5 disagrees with the 9000
         // recorded in the file's row group directory.
         return std::string(
             "row group 0's footer declares 5 rows but the file's row group directory says 9000");
       }},
      {"data slice past the directory",
       [](auto& f, const FileMap& m) { put_u32(f, col(m, "a") + 28, rg0(m).section_count); },
       StatusCode::Malformed,
       [](const auto& f, const FileMap& m) {
         // Pointing the data slice's first section at section_count puts the whole range [n, n +
         // count) past the last section, n - 1.
         const uint32_t n = rg0(m).section_count;
         const uint32_t count = get_u32(f, col(m, "a") + 32);
         return "column 'a' references sections [" + std::to_string(n) + ", " +
                std::to_string(n + count) + ") but only " + std::to_string(n) + " exist";
       }},
      {"index slice past the directory",
       [](auto& f, const FileMap& m) { put_u32(f, col(m, "a") + 72, 1000); }, StatusCode::Malformed,
       [](const auto& f, const FileMap& m) {
         // Only the index slice's count changes, so its first index stays as written and the range
         // ends 1000 past it.
         const uint32_t first = get_u32(f, col(m, "a") + 68);
         return "column 'a' references index sections [" + std::to_string(first) + ", " +
                std::to_string(first + 1000) + ") but only " +
                std::to_string(rg0(m).section_count) + " exist";
       }},
      {"required kind in the index slice",
       [](auto& f, const FileMap& m) {
         // Relabels the zone map as kind 1. A required kind may not sit in the index slice,
         // because that pass skips kinds it does not know.
         const uint32_t i = section_index(f, rg0(m), rg0(m).column("a"), 258, true);
         put_u16(f, rg0(m).section(i), 1);
       },
       StatusCode::Malformed,
       [](const auto&, const FileMap&) {
         return std::string(
             "column 'a': required section kind 1 appears in the index slice, where an unknown "
             "kind would be skipped");
       }},
      {"two zone maps",
       [](auto& f, const FileMap& m) {
         // Column "s" already has a zone map (258) beside its bloom (256). Relabeling the bloom
         // gives it a second 258 section.
         const uint32_t i = section_index(f, rg0(m), rg0(m).column("s"), 256, true);
         put_u16(f, rg0(m).section(i), 258);
       },
       StatusCode::Malformed,
       [](const auto&, const FileMap&) {
         return std::string("column 's' has two index sections of kind 258");
       }},
      {"zone map with zero rows per chunk",
       [](auto& f, const FileMap& m) {
         const uint32_t i = section_index(f, rg0(m), rg0(m).column("a"), 258, true);
         // The word at +8 of the section entry locates the section's bytes. The zone map's first
         // u32 there is its rows per chunk, from which the expected chunk count is derived, and 0
         // is refused.
         put_u32(f, get_u64(f, rg0(m).section(i) + 8), 0);
       },
       StatusCode::Malformed,
       [](const auto&, const FileMap&) {
         return std::string("column 'a': zone map declares zero rows per chunk");
       }},
      {"zone map chunk count",
       [](auto& f, const FileMap& m) {
         const uint32_t i = section_index(f, rg0(m), rg0(m).column("a"), 258, true);
         // The zone map's second u32 is its chunk count. 9000 rows at 8192 per chunk need
         // ceil(9000 / 8192) = 2, so 3 is refused.
         put_u32(f, get_u64(f, rg0(m).section(i) + 8) + 4, 3);
       },
       StatusCode::Malformed,
       [](const auto&, const FileMap&) {
         return std::string(
             "column 'a': zone map declares 3 chunks but 9000 rows at 8192 rows per chunk "
             "require 2");
       }},
      {"zone map chunk inverted",
       [](auto& f, const FileMap& m) {
         const uint32_t i = section_index(f, rg0(m), rg0(m).column("a"), 258, true);
         // Chunks follow the 8-byte zone-map header at 16 bytes each, so chunk 1 starts at +8 +
         // 16. Its min becomes 5 and its max 4.
         const uint64_t chunk1 = get_u64(f, rg0(m).section(i) + 8) + 8 + 16;
         put_u64(f, chunk1, 5);
         put_u64(f, chunk1 + 8, 4);
       },
       StatusCode::Malformed,
       [](const auto&, const FileMap&) {
         return std::string(
             "column 'a': zone map chunk 1 spans ordinals [5, 4], which is inverted without being "
             "the all-null sentinel");
       }},
      {"zone map too small",
       [](auto& f, const FileMap& m) {
         const uint32_t i = section_index(f, rg0(m), rg0(m).column("a"), 258, true);
         // The entry's three size fields (24 is encoded_bytes and 32 plain_bytes, as the arena
         // case below marks them) are all set to 7. Seven bytes cannot hold the 8-byte header that
         // precedes the chunks.
         for (int field : {16, 24, 32}) put_u64(f, rg0(m).section(i) + field, 7);
       },
       StatusCode::Malformed,
       [](const auto&, const FileMap&) {
         return std::string("column 'a': zone map is too small to hold its header");
       }},
      {"zone map one byte short",
       [](auto& f, const FileMap& m) {
         const uint32_t i = section_index(f, rg0(m), rg0(m).column("a"), 258, true);
         // Two chunks need 8 + 2 × 16 = 40 bytes, so a size of 39 is one short.
         for (int field : {16, 24, 32}) put_u64(f, rg0(m).section(i) + field, 39);
       },
       StatusCode::Malformed,
       [](const auto&, const FileMap&) {
         return std::string("column 'a': zone map is 39 bytes but 2 chunks require 40");
       }},
      {"bit-packed zone map that holds no values",
       [](auto& f, const FileMap& m) {
         const uint32_t i = section_index(f, rg0(m), rg0(m).column("a"), 258, true);
         // With the encoding byte switched to bit-packed, the section's first 8 bytes are read as
         // the stream's count and width. Zeroing them declares an empty stream against the 40
         // plain bytes the entry still records.
         put_u8(f, rg0(m).section(i) + 2, 1);  // encoding kBitPacked
         const uint64_t at = get_u64(f, rg0(m).section(i) + 8);
         put_u64(f, at, 0);  // count 0, width 0
       },
       StatusCode::Malformed,
       [](const auto&, const FileMap&) {
         return std::string(
             "column 'a': section kind 258 declares 40 plain bytes but its encoded stream holds "
             "no values");
       }},
      {"bloom section of an unknown codec",
       [](auto& f, const FileMap& m) {
         const uint32_t i = section_index(f, rg0(m), rg0(m).column("s"), 256, true);
         // The byte at +3 is the section's codec, the same byte the arena case checks against 1
         // and 2. Codec 3 is reported as UnsupportedEncoding, not Malformed.
         put_u8(f, rg0(m).section(i) + 3, 3);
       },
       StatusCode::UnsupportedEncoding,
       [](const auto&, const FileMap&) {
         return std::string(
             "column 's': section kind 256 uses codec 3, which this build does not implement");
       }},
  };
  // Each case starts from a fresh copy of the good file, so patches never accumulate. reseal runs
  // after the patch so the checksums match again. Without it, every read would stop at
  // ChecksumMismatch instead of reaching the field check the case targets.
  for (const FooterCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> file = good;
    c.patch(file, map);
    reseal(file);
    RowGroupMetadata rg;
    const Status s = read_rg(file, 0, &rg);
    EXPECT_EQ(s.code, c.code) << s.message;
    EXPECT_EQ(s.message, c.message(good, map));
  }
}

TEST(IndexSlices, UnknownIndexKindsAreSkippedAndEmptyBloomsAreNone) {
  const std::vector<uint8_t> good = indexed_file();
  const FileMap map = map_file(good);
  // Columns: label, kind the zone map becomes.
  for (uint16_t kind : {257, 300, 65535}) {
    SCOPED_TRACE(kind);
    std::vector<uint8_t> file = good;
    // Relabels "a"'s zone map to a kind the reader does not treat as a zone map. The read still
    // succeeds, and "a" simply has no chunks and chunk_rows 0.
    const uint32_t i = section_index(file, rg0(map), rg0(map).column("a"), 258, true);
    put_u16(file, rg0(map).section(i), kind);
    reseal(file);
    RowGroupMetadata rg;
    ASSERT_TRUE(read_rg(file, 0, &rg).ok());
    EXPECT_EQ(rg.columns[0].chunk_rows, 0u);
    EXPECT_TRUE(rg.columns[0].chunks.empty());
  }
  // A bloom section of 0 plain bytes: no filter, every value may be present.
  std::vector<uint8_t> file = good;
  const uint32_t b = section_index(file, rg0(map), rg0(map).column("s"), 256, true);
  // Zeroing all three size fields of the bloom section declares 0 plain bytes, which reads as no
  // filter at all.
  for (int field : {16, 24, 32}) put_u64(file, rg0(map).section(b) + field, 0);
  reseal(file);
  RowGroupMetadata rg;
  ASSERT_TRUE(read_rg(file, 0, &rg).ok());
  EXPECT_TRUE(rg.columns[1].bloom.empty());
  bool may = false;
  ASSERT_TRUE(bloom_may_contain(rg.columns[1], "zz", 2, &may).ok());
  EXPECT_TRUE(may);
  // The all-null sentinel is a valid chunk.
  file = good;
  const uint32_t z = section_index(file, rg0(map), rg0(map).column("a"), 258, true);
  // Chunk 0 gets min INT64_MAX and max INT64_MIN. That pair is inverted, but it is exactly the
  // all-null sentinel, so unlike the (5, 4) case above it is accepted and read back unchanged.
  const uint64_t chunk0 = get_u64(file, rg0(map).section(z) + 8) + 8;
  put_u64(file, chunk0, uint64_t{INT64_MAX});
  put_u64(file, chunk0 + 8, static_cast<uint64_t>(INT64_MIN));
  reseal(file);
  ASSERT_TRUE(read_rg(file, 0, &rg).ok());
  EXPECT_EQ(rg.columns[0].chunks[0].min_ordinal, INT64_MAX);
}

// A zstd frame of n zero bytes without a recorded content size.
std::vector<uint8_t> frame_without_size(size_t n) {
  std::vector<uint8_t> zeros(n, 0);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // With the content-size flag off, the frame header omits the decoded size. A checker can then
  // only bound the size by what the stored bytes can expand to.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  // ZSTD_compressBound is the worst case for n input bytes, so the output always has room. The
  // vector is trimmed to the written size afterwards.
  std::vector<uint8_t> out(ZSTD_compressBound(n));
  const size_t written = ZSTD_compress2(cctx, out.data(), out.size(), zeros.data(), n);
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(written));
  out.resize(written);
  return out;
}

TEST(CodecBounds, DeclaredSizesAreBoundedByTheStoredBytes) {
  const std::vector<uint8_t> text(20000, 'q');
  CompressBuffer buf;
  size_t written = 0;
  ASSERT_TRUE(zstd_encode_into(text.data(), text.size(), 3, &buf, &written));
  // buf is reused by the lz4 encode on the next line, so the zstd frame is copied out before it is
  // overwritten.
  const std::vector<uint8_t> frame(buf.bytes.get(), buf.bytes.get() + written);
  ASSERT_TRUE(lz4_encode_into(text.data(), text.size(), &buf, &written));
  const std::vector<uint8_t> block(buf.bytes.get(), buf.bytes.get() + written);
  const std::vector<uint8_t> unsized = frame_without_size(1 << 20);
  std::vector<uint8_t> garbage = frame;
  // Flipping every bit of the first byte breaks the zstd magic number, so these bytes no longer
  // begin a frame.
  garbage[0] ^= 0xFF;

  // Columns: label, check, message ("" = accepted).
  struct Case {
    const char* label;
    Status status;
    std::string message;
  };
  // Each status is computed when the array is built, and the loop only compares them. 2^40 is
  // 1099511627776 and 2^36 is 68719476736. The latter is far beyond what the unsized frame's
  // stored bytes can decode to, even though the frame records no size.
  const Case cases[] = {
      {"zstd, recorded size", zstd_check_plain_size(frame.data(), frame.size(), 20000), ""},
      {"zstd, recorded size differs",
       zstd_check_plain_size(frame.data(), frame.size(), size_t{1} << 40),
       "zstd section's frames record 20000 bytes but the directory declares 1099511627776"},
      // Frames that cannot be walked are left to the decode, which refuses them.
      {"zstd, not a frame", zstd_check_plain_size(garbage.data(), garbage.size(), 20000), ""},
      {"zstd, nothing stored", zstd_check_plain_size(frame.data(), 0, 5),
       "zstd section decodes to 0 bytes but the directory declares 5"},
      {"zstd, no size recorded, true size",
       zstd_check_plain_size(unsized.data(), unsized.size(), 1 << 20), ""},
      {"zstd, no size recorded, past what the bytes can expand to",
       zstd_check_plain_size(unsized.data(), unsized.size(), size_t{1} << 36),
       "zstd section of " + std::to_string(unsized.size()) +
           " stored bytes cannot decode to the 68719476736 bytes the directory declares"},
      {"lz4, true size", lz4_check_plain_size(block.size(), 20000), ""},
      {"lz4, 255 per stored byte", lz4_check_plain_size(100, 25500), ""},
      {"lz4, past 255 per stored byte", lz4_check_plain_size(100, 25501),
       "lz4 section of 100 stored bytes cannot decode to the 25501 bytes the directory declares"},
      {"lz4, zero plain bytes",
       lz4_check_plain_size(100, 0), "lz4 section declares zero plain bytes"},
  };
  // An empty expected message means the check accepted, with Ok and no text. Anything else must be
  // Malformed with exactly that text. The lz4 rows show the bound: 100 stored bytes may declare at
  // most 100 × 255 = 25500 plain bytes, so 25501 is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.status.message, c.message);
    EXPECT_EQ(c.status.code, c.message.empty() ? StatusCode::Ok : StatusCode::Malformed);
  }
  // The unsized frame really decodes to its size.
  std::vector<uint8_t> out(1 << 20);
  // Decoding the unsized frame into exactly 1 MiB succeeds, which agrees with the check accepting
  // its true size.
  EXPECT_TRUE(zstd_decode(unsized.data(), unsized.size(), out.size(), out.data()).ok());
}

// A compressed arena that declares a terabyte is refused before anything
// is sized by it (without the bound the read would try to allocate it).
TEST(CodecBounds, ACompressedArenaCannotDemandATerabyte) {
  for (uint8_t codec : {1, 2}) {
    SCOPED_TRACE(codec == 1 ? "zstd" : "lz4");
    std::vector<uint8_t> file = indexed_file(codec);
    const FileMap map = map_file(file);
    const ColumnAt& s = rg0(map).column("s");
    // Searches the data slice of "s" (index_slice false), not its index slice, for the section of
    // kind 5.
    const uint32_t i = section_index(file, rg0(map), s, 5, false);
    const uint64_t entry = rg0(map).section(i);
    ASSERT_EQ(file[entry + 3], codec);  // the arena was compressed
    // encoded_bytes, plain_bytes and the column's arena_used all claim 2^40, so they agree with
    // one another and only the codec bound is left to refuse them. reseal keeps the checksums
    // valid so the read gets that far.
    const uint64_t huge = uint64_t{1} << 40;
    put_u64(file, entry + 24, huge);  // encoded_bytes
    put_u64(file, entry + 32, huge);  // plain_bytes
    put_u64(file, s.entry + 48, huge);  // arena_used
    reseal(file);
    CxxMorsel morsel;
    const Status st = read_morsel(file.data(), file.size(), 0, {}, &morsel);
    EXPECT_EQ(st.code, StatusCode::Malformed) << st.message;
    // The zstd frame still records its real size, so a mismatch against the declared size is
    // expected. For lz4, only the start of the message is fixed.
    const std::string expected_start =
        codec == 1 ? "zstd section's frames record " : "lz4 section declares ";
    EXPECT_EQ(st.message.rfind(expected_start, 0), 0u) << st.message;
    // A refused read leaves the output morsel without columns.
    EXPECT_TRUE(morsel.columns.empty());
  }
}

}  // namespace
