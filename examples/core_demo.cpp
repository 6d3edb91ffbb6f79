// A small tour of the core: vectors over caller buffers, interned logical
// types, bit-packing, a section codec, the checksum, and a whole-file write
// and read in a temporary directory. Bit-packing, the codec and the checksum
// are internal: their headers are installed with the public ones, so this
// builds against an installed package as well as in this tree, but they are
// no stable interface and may change between versions. write_and_read.cpp
// shows what a program includes.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tevra/core/ambrel/constructors.h"
#include "tevra/core/ambrel/vector.h"
#include "tevra/core/bitpack.h"
#include "tevra/core/checksum.h"
#include "tevra/core/codec.h"
#include "tevra/core/file_io.h"

int main() {
  int64_t values[5] = {10, 20, 30, 40, 50};
  AmbrelVector v;
  ambrel_vector_from_dense(&v, reinterpret_cast<const uint8_t*>(values), 5, INT64, nullptr);
  std::printf("dense INT64 vector: %u rows, %u stored values, flags 0x%02X\n", v.length,
              v.data_length, v.flags);

  LogicalType fixed{};
  fixed.dimension = 4;
  const LogicalType* interned = logical_type_intern(fixed);
  std::printf("FIXED_102 with dimension %u: %llu bytes per value\n", interned->dimension,
              static_cast<unsigned long long>(item_width(FIXED_102, interned)));

  const uint32_t codes[] = {1, 2, 3};
  std::vector<uint8_t> packed;
  if (tevra::bitpack_encode_u32(codes, 3, &packed)) {
    std::printf("bit-packed 1, 2, 3:");
    for (uint8_t b : packed) std::printf(" %02X", b);
    std::printf("\n");
  }

  std::vector<uint8_t> section(64 * 1024);
  for (size_t i = 0; i < section.size(); ++i) section[i] = static_cast<uint8_t>(i % 200 / 50);
  tevra::CompressBuffer frame;
  size_t frame_bytes = 0;
  if (tevra::zstd_encode_into(section.data(), section.size(), 3, &frame, &frame_bytes)) {
    std::vector<uint8_t> back(section.size());
    tevra::Status s =
        tevra::zstd_decode(frame.bytes.get(), frame_bytes, back.size(), back.data());
    std::printf("zstd: %zu bytes -> %zu, decoded %s\n", section.size(), frame_bytes,
                s.ok() && back == section ? "intact" : "DAMAGED");
  }
  std::printf("XXH3-64 of nothing: 0x%016llX, of the section: 0x%016llX\n",
              static_cast<unsigned long long>(tevra::checksum_xxh3_64(nullptr, 0)),
              static_cast<unsigned long long>(
                  tevra::checksum_xxh3_64(section.data(), section.size())));

  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  dir += "/tevra_demo.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = dir + "/demo.tevra";
  const std::vector<uint8_t> image(section.begin(), section.begin() + 128);
  std::vector<uint8_t> read_back;
  tevra::Status s = tevra::write_file(path, image);
  if (s.ok()) s = tevra::read_file(path, &read_back);
  std::printf("write_file/read_file of %zu bytes: %s\n", image.size(),
              !s.ok() ? s.message.c_str() : read_back == image ? "identical" : "DIFFERENT");
  unlink(path.c_str());
  rmdir(dir.c_str());
  return s.ok() && read_back == image ? 0 : 1;
}
