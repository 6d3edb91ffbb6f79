// zstd sections of one or several frames against the plain size the
// directory declares: the size check a reader runs before it sizes the
// section's buffer, then the decode into that buffer; and the same sections
// as the data of a column in a layout-version-2 file, in a layout-version-1
// file, and migrated from version 1.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tevra/core/codec.h"
#include "tevra/reader/migrate.h"
#include "tevra/reader/reader.h"
#include "tevra/writer/file_writer.h"
#include "support/file_patch.h"
#include "support/morsel_builder.h"
#include "support/v1_file_builder.h"
#include "support/vector_check.h"

namespace {

using namespace tevra;
using namespace tevra_test;
namespace v1f = tevra_test::v1;

using Bytes = std::vector<uint8_t>;

// Every case declares the plain bytes of the column "x": 4000 INT64 values.
constexpr uint32_t kRows = 4000;
constexpr size_t kDeclared = kRows * sizeof(int64_t);

// One value more than the column holds, so that a frame can hold 8 bytes
// more than the directory declares.
std::vector<int64_t> values() {
  std::vector<int64_t> v(kRows + 1);
  for (uint32_t i = 0; i < v.size(); ++i) v[i] = int64_t{i} * 1000 + i % 7 - 50;
  return v;
}

// Bytes [from, to) of the values' little-endian image.
Bytes plain(size_t from, size_t to) {
  const std::vector<int64_t> v = values();
  const auto* bytes = reinterpret_cast<const uint8_t*>(v.data());
  return Bytes(bytes + from, bytes + to);
}

// A frame that records its content size, as ZSTD_compress makes it.
Bytes frame(const Bytes& in) {
  Bytes out(ZSTD_compressBound(in.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A frame that records no content size, as a streaming compressor may make it.
Bytes unsized_frame(const Bytes& in) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes out(ZSTD_compressBound(in.size()));
  const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), in.data(), in.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

// `f` with its header recording `size` instead. The header: magic (4), the
// frame header descriptor (1), a window descriptor (1, absent from a
// single-segment frame), the dictionary id (0, 1, 2 or 4 bytes) and last
// the content size; frames of 256 to 65791 bytes record it in 2 bytes as
// size - 256. zstd keeps no checksum over the header.
Bytes recording(Bytes f, uint64_t size) {
  const uint8_t descriptor = f[4];
  EXPECT_EQ(descriptor >> 6, 1) << "a 2-byte content size field";
  const size_t window = (descriptor >> 5 & 1) != 0 ? 0 : 1;
  constexpr size_t kDictionaryIdBytes[] = {0, 1, 2, 4};
  const size_t dictionary = kDictionaryIdBytes[descriptor & 3];
  const size_t at = 5 + window + dictionary;
  f[at] = static_cast<uint8_t>((size - 256) & 0xFF);
  f[at + 1] = static_cast<uint8_t>((size - 256) >> 8);
  EXPECT_EQ(ZSTD_getFrameContentSize(f.data(), f.size()), size);
  return f;
}

// A skippable frame: magic 0x184D2A50, its u32 length, that many bytes.
Bytes skippable(uint32_t n) {
  Bytes f(8 + size_t{n}, 0xAB);
  const uint32_t words[2] = {0x184D2A50, n};
  for (size_t i = 0; i < 8; ++i) f[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return f;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes cut(Bytes a, size_t n) {
  a.resize(a.size() - n);
  return a;
}

struct Case {
  std::string what;
  Bytes stored;
  std::string message;  // through a reader: check, then decode; "" = the column's values
  std::string alone;    // zstd_decode without the check
};

std::vector<Case> cases() {
  const std::string too_small = "zstd section failed to decode: Destination buffer is too small";
  const std::string corrupt = "zstd section failed to decode: Data corruption detected";
  const std::string src_size = "zstd section failed to decode: Src size is incorrect";
  const std::string record_31992 =
      "zstd section's frames record 31992 bytes but the directory declares 32000";
  const std::string decodes_31992 =
      "zstd section decodes to 31992 bytes but the directory declares 32000";
  const Bytes all = plain(0, kDeclared);
  const Bytes first = plain(0, kDeclared / 2);
  Bytes broken_magic = frame(all);
  broken_magic[0] ^= 0xFF;
  // Columns: what, the stored section, the message through a reader, the
  // message of the decode alone ("" = the 32000 bytes of the values).
  return {
      {"one frame", frame(all), "", ""},
      {"one frame recording 31992 of its 32000 bytes", recording(frame(all), 31992), record_31992,
       corrupt},
      {"one frame recording 32008 of its 32000 bytes", recording(frame(all), 32008), too_small,
       corrupt},
      {"one frame of 31999 bytes", frame(plain(0, kDeclared - 1)),
       "zstd section's frames record 31999 bytes but the directory declares 32000",
       "zstd section decodes to 31999 bytes but the directory declares 32000"},
      {"one frame of 32001 bytes", frame(plain(0, kDeclared + 1)), too_small, too_small},
      {"one frame without a recorded size", unsized_frame(all), "", ""},
      {"one frame without a recorded size, of 31992 bytes", unsized_frame(plain(0, 31992)),
       decodes_31992, decodes_31992},
      {"one frame without a recorded size, of 32008 bytes", unsized_frame(plain(0, 32008)),
       too_small, too_small},
      {"two frames of 16000 bytes", cat(frame(first), frame(plain(16000, 32000))), "", ""},
      {"two frames of 16000 and 15992 bytes", cat(frame(first), frame(plain(16000, 31992))),
       record_31992, decodes_31992},
      {"two frames of 16000 and 16008 bytes", cat(frame(first), frame(plain(16000, 32008))),
       too_small, too_small},
      {"a frame without a recorded size, then one of 15992 bytes",
       cat(unsized_frame(first), frame(plain(16000, 31992))), decodes_31992, decodes_31992},
      {"a frame, then an empty frame", cat(frame(all), frame({})), "", ""},
      {"a frame, then a skippable frame", cat(frame(all), skippable(100)), "", ""},
      {"a skippable frame, then a frame", cat(skippable(0), frame(all)), "", ""},
      {"two frames, the second cut 10 bytes short",
       cut(cat(frame(first), frame(plain(16000, 32000))), 10), src_size, src_size},
      {"a frame, then 7 bytes that are no frame", cat(frame(all), Bytes(7, 0x42)), src_size,
       src_size},
      {"a frame whose magic is broken", broken_magic,
       "zstd section failed to decode: Unknown frame descriptor",
       "zstd section failed to decode: Unknown frame descriptor"},
  };
}

void expect_result(const Status& s, const std::string& message) {
  EXPECT_EQ(s.message, message);
  EXPECT_EQ(s.code, message.empty() ? StatusCode::Ok : StatusCode::Malformed);
}

TEST(ZstdSections, TheCheckClaimsWhatTheFramesRecordAndTheDecodeTheRest) {
  const Bytes all = plain(0, kDeclared);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // Exactly sized: ASan sees any write past the declared size.
    Bytes dst(kDeclared);
    Status s = zstd_check_plain_size(c.stored.data(), c.stored.size(), kDeclared);
    if (s.ok()) s = zstd_decode(c.stored.data(), c.stored.size(), kDeclared, dst.data());
    expect_result(s, c.message);
    if (s.ok()) {
      EXPECT_EQ(dst, all);
    }
    expect_result(zstd_decode(c.stored.data(), c.stored.size(), kDeclared, dst.data()), c.alone);
  }
}

CxxMorsel column_x() {
  std::vector<int64_t> v = values();
  v.resize(kRows);
  return make_morsel("x", dense<int64_t>(INT64, v));
}

// Reads row group 0 and, when the case decodes, compares it with the
// column it was written from; a refused read leaves the morsel empty.
void expect_read(const Bytes& file, const Case& c) {
  CxxMorsel morsel;
  expect_result(read_morsel(file.data(), file.size(), 0, {}, &morsel), c.message);
  if (!c.message.empty()) {
    EXPECT_TRUE(morsel.columns.empty());
    return;
  }
  ASSERT_EQ(morsel.columns.size(), 1u);
  const CxxMorsel expected = column_x();
  EXPECT_EQ(row_difference(expected.columns[0].vector, expected.columns[0].owner.get(),
                           morsel.columns[0].vector, morsel.columns[0].owner.get()),
            "");
}

// Written without a codec, the data section stores its 32000 plain bytes;
// each case puts its frames at the front of them, marks the section zstd
// and reseals the file.
TEST(ZstdSections, ALayoutVersion2FileReadsThemAsTheCodecDoes) {
  Bytes written;
  ASSERT_TRUE(write_morsel(column_x(), WriteOptions{}, &written).ok());
  const FileMap map = map_file(written);
  const RowGroupAt& rg = map.row_groups[0];
  const ColumnAt& x = rg.column("x");
  ASSERT_EQ(get_u32(written, x.entry + 32), 1u);  // section_count: kData alone
  const uint64_t entry = rg.section(get_u32(written, x.entry + 28));
  ASSERT_EQ(get_u32(written, entry), 1u);  // kind kData, PLAIN, no codec
  ASSERT_EQ(get_u64(written, entry + 16), kDeclared);  // stored_bytes
  const uint64_t offset = get_u64(written, entry + 8);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.stored.size(), kDeclared);
    Bytes file = written;
    put_u8(file, entry + 3, 1);                   // codec zstd
    put_u64(file, entry + 16, c.stored.size());  // stored_bytes
    std::copy(c.stored.begin(), c.stored.end(), file.begin() + static_cast<ptrdiff_t>(offset));
    reseal(file);
    expect_read(file, c);
  }
}

// The column's data section stored with encoding 3, one zstd frame of the
// plain bytes as version 1 writes it, replaced by each case's frames.
v1f::File v1_file(const Case& c) {
  std::vector<CxxMorsel> morsels;
  morsels.push_back(column_x());
  v1f::File f = v1f::build_file(morsels);
  v1f::Section& s = v1f::find_section(f.row_groups[0].columns[0], v1f::kData);
  s.encoding = v1f::kZstdPlain;
  s.stored = c.stored;
  s.plain_bytes = kDeclared;
  return f;
}

TEST(ZstdSections, ALayoutVersion1FileReadsThemAsTheCodecDoes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    expect_read(v1f::serialize(v1_file(c)), c);
  }
}

// Migration reads each row group through the version-1 reader: a refusal
// comes back unchanged, and a section that decodes is written again.
TEST(ZstdSections, MigrationReadsThemAsTheCodecDoes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const Bytes source = v1f::serialize(v1_file(c));
    Bytes migrated;
    expect_result(migrate_file(source.data(), source.size(), WriteOptions{}, &migrated),
                  c.message);
    if (c.message.empty()) expect_read(migrated, c);
  }
}

}  // namespace
