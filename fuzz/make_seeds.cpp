// Writes the fuzz target's seed corpus into the directory given: files from
// the writer that cover every physical type, every selection kind,
// validity, strings (short, long, elided, none), nested ARRAYs, both
// postures, all three codecs, zone maps, bloom filters, cluster keys and
// several row groups; and layout-version-1 files of the same morsels from
// the test builder, under each of its five encodings, with statistics, zone
// maps and bloom filters. Run at build time; no corpus file is kept in the
// tree.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tevra/core/file_io.h"
#include "support/morsel_builder.h"
#include "support/v1_file_builder.h"
#include "tevra/writer/file_writer.h"

namespace {

using namespace tevra;
using namespace tevra_test;

std::vector<bool> some_nulls(uint32_t rows) {
  std::vector<bool> v(rows);
  for (uint32_t i = 0; i < rows; ++i) v[i] = i % 5 != 2;
  return v;
}

std::string text(uint32_t i) {
  return i % 2 == 0 ? "t" + std::to_string(i % 9) : "a long payload " + std::to_string(i % 11);
}

// Every column kind, `rows` rows.
CxxMorsel wide(uint32_t rows) {
  NamedColumns cols;
  std::vector<int8_t> i8(rows);
  std::vector<int16_t> i16(rows);
  std::vector<int32_t> i32(rows);
  std::vector<int64_t> i64(rows);
  std::vector<uint32_t> u32(rows);
  std::vector<double> f64(rows);
  std::vector<std::array<uint8_t, 16>> wide16(rows);
  std::vector<std::array<uint8_t, 4>> fixed4(rows);
  std::vector<bool> bits(rows);
  std::vector<std::string> texts(rows);
  std::vector<uint32_t> codes(rows);
  std::vector<int32_t> offsets{0};
  std::vector<int32_t> elements;
  for (uint32_t i = 0; i < rows; ++i) {
    i8[i] = static_cast<int8_t>(i);
    i16[i] = static_cast<int16_t>(i * 3);
    i32[i] = static_cast<int32_t>(i % 17) - 4;
    i64[i] = static_cast<int64_t>(i) * 1000;
    u32[i] = i * 7;
    f64[i] = i / 4.0;
    for (int b = 0; b < 16; ++b) wide16[i][b] = static_cast<uint8_t>(i ^ b);
    for (int b = 0; b < 4; ++b) fixed4[i][b] = static_cast<uint8_t>(i + b);
    bits[i] = i % 3 == 0;
    texts[i] = text(i);
    codes[i] = i % 4;
    for (uint32_t k = 0; k < i % 3; ++k) elements.push_back(static_cast<int32_t>(i + k));
    offsets.push_back(static_cast<int32_t>(elements.size()));
  }
  const std::vector<bool> nulls = some_nulls(rows);
  cols.add("i8", dense<int8_t>(INT8, i8));
  cols.add("i16", dense<int16_t>(INT16, i16, nulls));
  cols.add("i32", dense<int32_t>(INT32, i32));
  cols.add("i64", dense<int64_t>(INT64, i64, nulls));
  cols.add("u32", dense<uint32_t>(UINT32, u32));
  cols.add("f64", dense<double>(FLOAT64, f64));
  cols.add("interval", dense<std::array<uint8_t, 16>>(INTERVAL, wide16));
  cols.add("i128", dense<std::array<uint8_t, 16>>(I128_103, wide16, {}, logical(4)));
  cols.add("fixed", dense<std::array<uint8_t, 4>>(FIXED_102, fixed4, nulls, logical(9, 2)));
  cols.add("bool", bools(bits, nulls));
  cols.add("s", strings(texts));
  cols.add("s nulls", strings(texts, {}, nulls, STRING_64));
  if (rows > 0) {  // without codes these would be dense over their dictionaries
    cols.add("dict", dict<int64_t>(INT64, {7, -7, 70, 700}, codes, nulls));
    cols.add("dict s", strings({"p", "q", "a long dictionary entry", "r"}, codes));
  }
  cols.add("const", constant<int32_t>(INT32, 5, rows));
  cols.add("null", all_null(rows));
  cols.add("arr", array(offsets, dense<int32_t>(INT32, elements), nulls));
  cols.add("arr s",
           array(offsets, strings(std::vector<std::string>(elements.size(), "element text!"))));
  {
    std::vector<int32_t> outer(rows + 1);
    for (uint32_t i = 0; i <= rows; ++i) outer[i] = static_cast<int32_t>(i);
    cols.add("arr arr", array(outer, array(offsets, dense<int32_t>(INT32, elements))));
  }
  if (rows > 0) {
    // Three slots read through codes, stretched to `rows` rows.
    std::vector<uint32_t> c(rows);
    for (uint32_t i = 0; i < rows; ++i) c[i] = i % 3;
    Owner e = strings({"short", "an elided long payload", "x"}, c);
    string_header(*e)->payloads_elided = 1;
    string_header(*e)->arena_used = 0;
    string_header(*e)->arena = nullptr;
    string_slots(*e)[1].offset = kElidedTrap;
    cols.add("elided", std::move(e));
  }
  return cols.morsel();
}

// 8193 rows: two zone-map chunks, sections large enough to compress.
CxxMorsel indexed() {
  const uint32_t rows = 8193;
  std::vector<int16_t> v(rows);
  std::vector<std::string> t(rows);
  for (uint32_t i = 0; i < rows; ++i) {
    v[i] = static_cast<int16_t>(i % 300);
    t[i] = text(i % 40);
  }
  return make_morsel(std::vector<std::string>{"v", "t"},
                     columns(dense<int16_t>(INT16, v, some_nulls(rows)), strings(t)));
}

WriteOptions posture(bool acceleration, uint8_t codec) {
  WriteOptions o;
  o.read_acceleration = acceleration;
  o.codec = codec;
  o.zstd_level = codec == 1 ? 1 : 0;
  if (acceleration) o.bloom_columns = {"s", "dict s", "t"};
  return o;
}

int written = 0;

void save(const std::string& dir, const char* name, const std::vector<uint8_t>& image) {
  const Status s = write_file(dir + "/" + name + ".tevra", image);
  if (!s.ok()) {
    std::fprintf(stderr, "make_seeds: %s\n", s.message.c_str());
    std::exit(1);
  }
  ++written;
}

void one(const std::string& dir, const char* name, const CxxMorsel& m, const WriteOptions& o) {
  std::vector<uint8_t> image;
  const Status s = write_morsel(m, o, &image);
  if (!s.ok()) {
    std::fprintf(stderr, "make_seeds: %s: %s\n", name, s.message.c_str());
    std::exit(1);
  }
  save(dir, name, image);
}

// A layout-version-1 file of the morsels; the builder throws where an
// encoding does not apply.
void one_v1(const std::string& dir, const char* name, const std::vector<CxxMorsel>& row_groups,
            const v1::Options& o) {
  std::vector<uint8_t> image;
  try {
    image = v1::serialize(v1::build_file(row_groups, o));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_seeds: %s: %s\n", name, e.what());
    std::exit(1);
  }
  save(dir, name, image);
}

v1::Options v1_encoded(uint16_t encoding) {
  v1::Options o;
  o.encodings = {encoding, encoding, encoding, encoding, encoding, encoding};
  return o;
}

void v1_seeds(const std::string& dir) {
  one_v1(dir, "v1_golden", {make_morsel("x", dense<int64_t>(INT64, {-7, 0, 1234567890123}))}, {});
  one_v1(dir, "v1_no_columns", {empty_morsel(3)}, {});
  one_v1(dir, "v1_no_rows", {wide(0)}, {});
  one_v1(dir, "v1_wide_plain", {wide(24)}, v1_encoded(v1::kPlain));
  one_v1(dir, "v1_wide_zstd", {wide(24)}, v1_encoded(v1::kZstdPlain));
  one_v1(dir, "v1_wide_lz4", {wide(24)}, v1_encoded(v1::kLz4Plain));
  // Bit-packed and delta streams where they pay: rising values, small codes.
  v1::Options streams;
  streams.column_encodings = {{"u32", {v1::kBitPacked}},
                              {"i64", {v1::kDeltaBitpack}},
                              {"dict", {v1::kPlain, v1::kBitPacked}},
                              {"dict s", {v1::kPlain, v1::kBitPacked}}};
  one_v1(dir, "v1_wide_streams", {wide(24)}, streams);
  v1::Options indexed_options = v1_encoded(v1::kZstdPlain);
  indexed_options.statistics = true;
  indexed_options.zone_maps = true;
  indexed_options.bloom_columns = {"t"};
  indexed_options.file_uuid[0] = 0x5A;
  indexed_options.created_at_unix_us = 1700000000000000;
  indexed_options.writer_tag = "v1 seed";
  indexed_options.field_ids = {3, 4};
  one_v1(dir, "v1_indexed", {indexed(), indexed()}, indexed_options);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  one(dir, "golden", make_morsel("x", dense<int64_t>(INT64, {-7, 0, 1234567890123})), {});
  one(dir, "no_columns", empty_morsel(3), {});
  one(dir, "no_rows", wide(0), posture(true, 0));
  one(dir, "wide_spill", wide(24), posture(false, 0));
  one(dir, "wide_storage", wide(24), posture(true, 0));
  one(dir, "indexed_zstd", indexed(), posture(true, 1));
  one(dir, "indexed_lz4", indexed(), posture(true, 2));
  one(dir, "indexed_spill_zstd", indexed(), posture(false, 1));
  {
    // Three row groups with a cluster key on "v".
    WriteOptions o = posture(true, 2);
    o.cluster_keys = {ClusterKey{0, 0, 1, 0}};
    FileWriter writer;
    std::vector<uint8_t> image;
    bool ok = writer.begin(o, &image).ok();
    for (int g = 0; g < 3 && ok; ++g) {
      std::vector<int64_t> v(5 + g);
      for (size_t i = 0; i < v.size(); ++i) v[i] = g * 100 + static_cast<int64_t>(i);
      ok = writer.add_row_group(make_morsel("v", dense<int64_t>(INT64, v))).ok();
    }
    ok = ok && writer.finish().ok();
    if (!ok) {
      std::fprintf(stderr, "make_seeds: row groups refused\n");
      return 1;
    }
    save(dir, "row_groups", image);
  }
  v1_seeds(dir);
  std::printf("%d seed files in %s\n", written, dir.c_str());
  return 0;
}
