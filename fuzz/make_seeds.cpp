// Writes the fuzz target's seed corpus into the directory given: files from
// the writer that cover every kind of column the round-trip tests write
// (tests/cpp/support/wide_morsel.h) and I128_103 and STRING_64 besides,
// every selection kind, validity, strings (short, long, elided, none),
// nested ARRAYs, both postures, all three codecs, zone maps, bloom filters,
// cluster keys and several row groups; and layout-version-1 files of the
// same morsels from the test builder, under each of its five encodings,
// with statistics, zone maps and bloom filters. Run at build time; no corpus
// file is kept in the tree.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tevra/core/file_io.h"
#include "support/morsel_builder.h"
#include "support/v1_file_builder.h"
#include "support/wide_morsel.h"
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

// The wide morsel of `rows` rows, with its I128_103 and STRING_64 columns.
CxxMorsel wide(uint32_t rows) { return wide_morsel(rows, true); }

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
  if (acceleration) o.bloom_columns = {"strings", "dict strings", "t"};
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
  streams.column_encodings = {{"uint32 small", {v1::kBitPacked}},
                              {"int64 seq", {v1::kDeltaBitpack}},
                              {"dict", {v1::kPlain, v1::kBitPacked}},
                              {"dict strings", {v1::kPlain, v1::kBitPacked}}};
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
