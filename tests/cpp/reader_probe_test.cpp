// The front door of every read: the version probe, migration advice, the
// footer location from the tail, head/tail/footer validation with its order
// of checks, and the entry points' own refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tevra/format.h"
#include "tevra/reader/reader.h"
#include "support/morsel_builder.h"
#include "tevra/writer/file_writer.h"

namespace {

using namespace tevra;
using namespace tevra_test;

// The 430-byte file: one INT64 column "x" of 3 rows, spill posture.
std::vector<uint8_t> golden_file() {
  // Writes with default options, which the header comment calls the spill posture; the 430-byte
  // size and every offset the tests below check depend on this exact writer output.
  std::vector<uint8_t> out;
  const Status s =
      write_morsel(make_morsel("x", dense<int64_t>(INT64, {-7, 0, 1234567890123})), {}, &out);
  // EXPECT rather than ASSERT because the helper returns a value; on failure the caller still gets
  // the vector, and each caller's ASSERT on the 430-byte size then stops the test.
  EXPECT_TRUE(s.ok()) << s.message;
  return out;
}

std::string advice(uint16_t version) {
  // The exact-string comparisons against kOlder would fail if this buffer cut the message short,
  // so 448 bytes must hold the longest advice with its terminator.
  char buf[448];
  migration_advice(version, buf, sizeof buf);
  return buf;
}

// The same texts are expected from footer_extent and read_metadata on an unsupported version, so
// those refusals carry the migration advice verbatim.
const std::string kNewer =
    "file is v3 but this build writes v2 and reads v1..v2. The file is NEWER than this build — "
    "upgrade tevra; no retained older binary can read it.";
// Version 0 lies below the read range; the two steps counted are v0 to v1 and v1 to v2.
const std::string kOlder =
    "file is v0 but this build reads v1..v2. Migrate it forward one version at a time using the "
    "retained tevra binaries: run the binary that writes v1 first, then each version up to v2 (2 "
    "migration steps in total). No single binary can do this in one hop.";

// probe_version checks only length and magic: version 7 is outside v1..v2 yet comes back Ok.
TEST(ProbeVersion, ReadsTheHeadWithoutJudgingIt) {
  // Columns: label, bytes, size handed in, code, message, version on success.
  struct Case {
    const char* label;
    std::string bytes;
    size_t size;
    StatusCode code;
    std::string message;
    uint16_t version;
  };
  // The explicit length of 8 keeps the embedded zero byte; the bytes are magic, version 7 as a
  // little-endian u16, and two bytes the probe ignores.
  const std::string v7("TEVR\x07\x00zz", 8);
  // The "7 bytes" case passes an 8-byte string but a size of 7, so the size handed in governs, not
  // the buffer behind it.
  const Case cases[] = {
      {"version 7, 8 bytes", v7, 8, StatusCode::Ok, "", 7},
      {"longer input", v7 + "more bytes", 18, StatusCode::Ok, "", 7},
      {"7 bytes", v7, 7, StatusCode::Truncated, "probe_version: need at least 8 bytes, got 7", 0},
      {"foreign magic", std::string("TEVX\x02\x00\x00\x00", 8), 8, StatusCode::NotTevra,
       "probe_version: not a .tevra file (magic mismatch)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starting at 0 shows that failing probes leave the output at 0, the version every refusal
    // case expects.
    uint16_t version = 0;
    const Status s = probe_version(c.bytes.data(), c.size, &version);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(version, c.version);
  }
  uint16_t version = 0;
  // A null buffer is refused with the Truncated wording, quoting the size handed in (8) even
  // though it would otherwise suffice.
  Status s = probe_version(nullptr, 8, &version);
  EXPECT_EQ(s.message, "probe_version: need at least 8 bytes, got 8");
  // The output pointer is checked after the bytes, and its absence is Malformed rather than
  // Truncated.
  s = probe_version(v7.data(), 8, nullptr);
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message, "probe_version: out_version is null");
}

TEST(MigrationAdvice, TellsOlderFromNewer) {
  EXPECT_EQ(advice(1), "file is v1; this build reads v1..v2 — no migration needed");
  EXPECT_EQ(advice(2), "file is v2; this build reads v1..v2 — no migration needed");
  EXPECT_EQ(advice(3), kNewer);
  EXPECT_EQ(advice(0), kOlder);

  // An 8-byte buffer keeps 7 characters plus the terminator, so the advice is cut to "file is".
  char small[8];
  migration_advice(3, small, sizeof small);
  EXPECT_STREQ(small, "file is");
  // A size of 0 or a null buffer makes migration_advice write nothing; the buffer keeps "abc".
  char untouched[4] = {'a', 'b', 'c', '\0'};
  migration_advice(3, untouched, 0);
  migration_advice(3, nullptr, 10);
  EXPECT_STREQ(untouched, "abc");

  EXPECT_STREQ(supported_versions_string(), "tevra format: writes v2, reads v1..v2");
  // EXPECT_EQ on two const char* compares addresses, so each call returns the same pointer.
  EXPECT_EQ(supported_versions_string(), supported_versions_string());
}

// A tail as bytes: footer_bytes, checksum, version, endianness, algorithm,
// reserved, magic.
std::vector<uint8_t> tail_bytes(uint32_t footer_bytes, uint16_t version = 2, uint8_t endianness = 0,
                                uint8_t algorithm = 0, uint32_t reserved = 0,
                                const char* magic = "TEVR") {
  // Value-initialising zeroes every field the helper does not set; footer_extent succeeds with the
  // made-up checksum, so it does not verify the footer checksum.
  FileTail t{};
  t.footer_bytes = footer_bytes;
  t.footer_checksum = 0x1234;
  t.version = version;
  t.endianness = endianness;
  t.checksum_algorithm = algorithm;
  t.reserved = reserved;
  std::memcpy(t.magic, magic, 4);
  std::vector<uint8_t> b(kFileTailBytes);
  // store_record lays the tail out in its on-disk byte order across kFileTailBytes, which the
  // tests below treat as 24.
  store_record(b.data(), t);
  return b;
}

TEST(FooterExtent, LocatesTheFooterFromTheTailAlone) {
  // Columns: label, tail bytes, object size, code, message, offset, length.
  struct Case {
    const char* label;
    std::vector<uint8_t> tail;
    size_t object_size;
    StatusCode code;
    std::string message;
    uint64_t offset;
  };
  // 100 bytes of filler with a valid tail copied into the last 24 (76..99); object_size stays 96
  // whatever the buffer length.
  std::vector<uint8_t> long_tail(100, 0xEE);
  const std::vector<uint8_t> t56 = tail_bytes(56);
  std::memcpy(long_tail.data() + 76, t56.data(), 24);
  // Offsets follow object_size - 24 - footer_bytes: 96 - 24 - 56 = 16 and 96 - 24 - 0 = 72. The
  // space for a footer is 96 - 16 - 24 = 56, so 57 is Truncated. Each case carries one fault, so
  // the order of these checks is not tested here.
  const Case cases[] = {
      {"smallest file", tail_bytes(56), 96, StatusCode::Ok, "", 16},
      {"only the last 24 of 100 bytes count", long_tail, 96, StatusCode::Ok, "", 16},
      {"zero-byte footer passes here", tail_bytes(0), 96, StatusCode::Ok, "", 72},
      {"footer one byte too long", tail_bytes(57), 96, StatusCode::Truncated,
       "footer claims 57 bytes but only 56 are available between the head and the tail", 0},
      {"object below 96 bytes", tail_bytes(56), 95, StatusCode::Truncated,
       "footer_extent: object is 95 bytes; the smallest well-formed .tevra file is 96", 0},
      {"tail magic", tail_bytes(56, 2, 0, 0, 0, "TEVX"), 96, StatusCode::NotTevra,
       "not a .tevra file (tail magic mismatch)", 0},
      {"version 3", tail_bytes(56, 3), 96, StatusCode::UnsupportedVersion, kNewer, 0},
      {"version 0", tail_bytes(56, 0), 96, StatusCode::UnsupportedVersion, kOlder, 0},
      {"big-endian", tail_bytes(56, 2, 1), 96, StatusCode::WrongEndianness,
       "file declares endianness 1; this build reads only little-endian (0). The format copies "
       "buffers verbatim, so byte-swapping is not a correct recovery.",
       0},
      {"checksum algorithm", tail_bytes(56, 2, 0, 9), 96, StatusCode::UnknownChecksum,
       "file uses checksum algorithm 9; this build implements only 0 (XXH3-64), so its integrity "
       "cannot be verified",
       0},
      {"tail reserved", tail_bytes(56, 2, 0, 0, 5), 96, StatusCode::Malformed,
       "tail reserved bytes are 5, not 0 — either the file is corrupt or it was written by a "
       "version this build has misidentified",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every refusal case expects offset 0, so a failed call leaves the output at its starting
    // value.
    uint64_t offset = 0;
    uint64_t nbytes = 0;
    const Status s = footer_extent(c.tail.data(), c.tail.size(), c.object_size, &offset, &nbytes);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(offset, c.offset);
    if (s.ok()) {
      // On success the length equals the u32 footer_bytes field stored in the first four bytes of
      // the tail.
      EXPECT_EQ(nbytes, load_u32(c.tail.data() + c.tail.size() - 24));
    }
  }
  uint64_t offset = 0;
  uint64_t nbytes = 0;
  const std::vector<uint8_t> t = tail_bytes(56);
  Status s = footer_extent(t.data(), 23, 96, &offset, &nbytes);
  EXPECT_EQ(s.code, StatusCode::Truncated);
  EXPECT_EQ(s.message, "footer_extent: need the last 24 bytes, got 23");
  // A null tail gets the same Truncated wording as a short one, quoting the 24 bytes handed in.
  s = footer_extent(nullptr, 24, 96, &offset, &nbytes);
  EXPECT_EQ(s.message, "footer_extent: need the last 24 bytes, got 24");
  // A null output is Malformed; each of the two outputs is checked with the same message.
  s = footer_extent(t.data(), 24, 96, nullptr, &nbytes);
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message, "footer_extent: null output");
  s = footer_extent(t.data(), 24, 96, &offset, nullptr);
  EXPECT_EQ(s.message, "footer_extent: null output");

  // On a real file: the footer of the 430-byte file is 141 bytes at 265.
  const std::vector<uint8_t> file = golden_file();
  ASSERT_EQ(file.size(), 430u);
  // Passing the whole file works because only the last 24 bytes are read; 430 - 24 - 141 = 265.
  s = footer_extent(file.data(), file.size(), file.size(), &offset, &nbytes);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(offset, 265u);
  EXPECT_EQ(nbytes, 141u);
}

TEST(Validation, HeadAndTailChecksComeInOrder) {
  const std::vector<uint8_t> good = golden_file();
  ASSERT_EQ(good.size(), 430u);
  // The tail starts at 430 - 24 = 406, so the tail-relative offsets below are 406 plus the field
  // offset.
  const size_t tail = good.size() - 24;
  // Columns: label, changes (offset, new byte), code, message. Offsets: head
  // at 0 (magic 0-3, version 4, endianness 6, algorithm 7, reserved 8-15),
  // tail at 406 (footer_bytes 406-409, checksum 410-417, version 418,
  // endianness 420, algorithm 421, reserved 422-425, magic 426-429).
  struct Case {
    const char* label;
    std::vector<std::pair<size_t, uint8_t>> changes;
    StatusCode code;
    std::string message;
  };
  // The head version is set to 1 while the tail keeps 2, which is what this message reports.
  const std::string disagree_version =
      "head and tail disagree (version 1/2, endianness 0/0, checksum 0/0) — the file is "
      "inconsistent with itself";
  // The cases fix the order. Head magic and head reserved come first. Head-tail agreement is
  // checked before the tail magic, which the two-change case shows. Version, endianness and
  // algorithm are judged only when both copies agree. Tail reserved and footer length come after.
  const Case cases[] = {
      {"head magic", {{0, 'X'}}, StatusCode::NotTevra, "not a .tevra file (head magic mismatch)"},
      {"head reserved", {{8, 1}}, StatusCode::Malformed,
       "head reserved bytes are 1, not 0 — either the file is corrupt or it was written by a "
       "version this build has misidentified"},
      {"head version only", {{4, 1}}, StatusCode::Malformed, disagree_version},
      {"head endianness only", {{6, 1}}, StatusCode::Malformed,
       "head and tail disagree (version 2/2, endianness 1/0, checksum 0/0) — the file is "
       "inconsistent with itself"},
      {"tail algorithm only", {{tail + 15, 4}}, StatusCode::Malformed,
       "head and tail disagree (version 2/2, endianness 0/0, checksum 0/4) — the file is "
       "inconsistent with itself"},
      {"disagreement before the tail magic", {{4, 1}, {tail + 20, 'X'}}, StatusCode::Malformed,
       disagree_version},
      {"tail magic", {{tail + 23, 'X'}}, StatusCode::NotTevra,
       "not a .tevra file (tail magic mismatch)"},
      {"version 3 in both", {{4, 3}, {tail + 12, 3}}, StatusCode::UnsupportedVersion, kNewer},
      {"version 0 in both", {{4, 0}, {tail + 12, 0}}, StatusCode::UnsupportedVersion, kOlder},
      {"endianness 1 in both", {{6, 1}, {tail + 14, 1}}, StatusCode::WrongEndianness,
       "file declares endianness 1; this build reads only little-endian (0). The format copies "
       "buffers verbatim, so byte-swapping is not a correct recovery."},
      {"algorithm 1 in both", {{7, 1}, {tail + 15, 1}}, StatusCode::UnknownChecksum,
       "file uses checksum algorithm 1; this build implements only 0 (XXH3-64), so its integrity "
       "cannot be verified"},
      {"tail reserved", {{tail + 16, 2}}, StatusCode::Malformed,
       "tail reserved bytes are 2, not 0 — either the file is corrupt or it was written by a "
       "version this build has misidentified"},
      // 141 = 0x8D; high byte 1 makes 397, past the 390 between head and tail.
      {"footer_bytes too long", {{tail + 1, 1}}, StatusCode::Truncated,
       "footer claims 397 bytes but only 390 are available between the head and the tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case edits a fresh copy of the good file, so earlier changes never carry over.
    std::vector<uint8_t> file = good;
    for (const auto& [at, value] : c.changes) file[at] = value;
    FileMetadata meta;
    // The sentinel checks that a refused read leaves the caller's metadata untouched.
    meta.writer_tag = "untouched";
    const Status s = read_metadata(file.data(), file.size(), &meta);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(meta.writer_tag, "untouched");
  }
}

TEST(Validation, FooterChecksumGuardsEveryEntryPoint) {
  std::vector<uint8_t> file = golden_file();
  file[300] ^= 0x40;  // inside the file footer (265-405)
  const std::string prefix = "footer checksum mismatch: recorded ";
  const std::string suffix = " — the directory is corrupt and every offset in it is suspect";
  FileMetadata meta;
  RowGroupMetadata rg;
  CxxMorsel morsel;
  // All three entry points report the footer mismatch, so they verify the file footer before any
  // row-group or column work.
  const Status statuses[] = {
      read_metadata(file.data(), file.size(), &meta),
      read_row_group_metadata(file.data(), file.size(), 0, &rg),
      read_morsel(file.data(), file.size(), 0, {}, &morsel),
  };
  for (const Status& s : statuses) {
    EXPECT_EQ(s.code, StatusCode::ChecksumMismatch);
    // rfind at position 0 is a starts-with test; the recorded and computed values between prefix
    // and suffix are not compared.
    EXPECT_EQ(s.message.rfind(prefix, 0), 0u) << s.message;
    EXPECT_NE(s.message.find(suffix), std::string::npos) << s.message;
  }

  // A flipped data byte is not the metadata's business, but the column's.
  file = golden_file();
  // Byte 64 is column x's data (byte_offset 64 below), outside both footers, so only read_morsel's
  // per-section checksum notices the flip.
  file[64] ^= 1;  // first byte of the kData section
  EXPECT_TRUE(read_metadata(file.data(), file.size(), &meta).ok());
  EXPECT_TRUE(read_row_group_metadata(file.data(), file.size(), 0, &rg).ok());
  const Status s = read_morsel(file.data(), file.size(), 0, {}, &morsel);
  EXPECT_EQ(s.code, StatusCode::ChecksumMismatch);
  EXPECT_EQ(s.message.rfind("column 'x': section kind 1 fails its checksum (recorded ", 0), 0u)
      << s.message;
  // The failed read leaves the output morsel with no columns.
  EXPECT_TRUE(morsel.columns.empty());
}

TEST(EntryPoints, RefuseNullOutputsAndShortImages) {
  // A null output is refused before the null buffer or zero size is looked at.
  EXPECT_EQ(read_metadata(nullptr, 0, nullptr).message, "read_metadata: out is null");
  EXPECT_EQ(read_row_group_metadata(nullptr, 0, 0, nullptr).message,
            "read_row_group_metadata: out is null");
  EXPECT_EQ(read_morsel(nullptr, 0, 0, {}, nullptr).message, "read_morsel: out is null");

  FileMetadata meta;
  // Unlike probe_version and footer_extent, read_metadata refuses a null buffer with its own
  // Malformed message.
  Status s = read_metadata(nullptr, 430, &meta);
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message, "file buffer is null");
  const std::vector<uint8_t> file = golden_file();
  // The 96-byte minimum is enforced here too, with the footer_extent prefix dropped from the
  // message.
  s = read_metadata(file.data(), 95, &meta);
  EXPECT_EQ(s.code, StatusCode::Truncated);
  EXPECT_EQ(s.message, "object is 95 bytes; the smallest well-formed .tevra file is 96");
}

TEST(GoldenFiles, TheSmallFilesReadAsDocumented) {
  const std::vector<uint8_t> file = golden_file();
  FileMetadata meta;
  ASSERT_TRUE(read_metadata(file.data(), file.size(), &meta).ok());
  ASSERT_EQ(meta.row_groups.size(), 1u);
  const RowGroupInfo& g = meta.row_groups[0];
  EXPECT_EQ(g.row_count, 3u);
  EXPECT_EQ(g.first_row, 0u);
  // Row group data spans 16..88. Its footer runs from 88 for 177 bytes, ending at 265, where the
  // file footer located above begins.
  EXPECT_EQ(g.byte_offset, 16u);
  EXPECT_EQ(g.byte_bytes, 72u);
  EXPECT_EQ(g.footer_offset, 88u);
  EXPECT_EQ(g.footer_bytes, 177u);
  ASSERT_EQ(g.column_statistics.size(), 1u);
  // With default options no column statistics are written, so the single entry is marked absent.
  EXPECT_FALSE(g.column_statistics[0].present);
  ASSERT_EQ(meta.schema.size(), 1u);
  EXPECT_EQ(meta.schema[0].name, "x");
  EXPECT_EQ(meta.schema[0].type, uint32_t{INT64});
  EXPECT_TRUE(meta.cluster_keys.empty());

  RowGroupMetadata rg;
  ASSERT_TRUE(read_row_group_metadata(file.data(), file.size(), 0, &rg).ok());
  ASSERT_EQ(rg.columns.size(), 1u);
  const ColumnMetadata& x = rg.columns[0];
  EXPECT_EQ(x.vector_flags, 3);
  EXPECT_EQ(x.selection_kind, 1);
  EXPECT_EQ(x.length, 3u);
  // Three INT64 rows take 3 * 8 = 24 bytes at 64, ending at 88 where the row group footer starts.
  EXPECT_EQ(x.byte_offset, 64u);
  EXPECT_EQ(x.byte_bytes, 24u);

  std::vector<uint8_t> empty;
  // A morsel with no columns still yields a 204-byte file with one row group. Its footer sits
  // right after the 16-byte head, since the group holds no data bytes.
  ASSERT_TRUE(write_morsel(empty_morsel(0), {}, &empty).ok());
  ASSERT_EQ(empty.size(), 204u);
  ASSERT_TRUE(read_metadata(empty.data(), empty.size(), &meta).ok());
  EXPECT_TRUE(meta.schema.empty());
  EXPECT_EQ(meta.row_groups[0].footer_offset, 16u);
  EXPECT_EQ(meta.row_groups[0].byte_bytes, 0u);
  CxxMorsel morsel;
  // Reading that row group gives no columns and a row count of 0.
  ASSERT_TRUE(read_morsel(empty.data(), empty.size(), 0, {}, &morsel).ok());
  EXPECT_TRUE(morsel.columns.empty());
  EXPECT_EQ(morsel.row_count, 0u);
}

}  // namespace
