// Little-endian byte images built by hand, independently of format.h, for
// the known-answer files of both layout versions.
#pragma once

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tevra_test {

struct Image {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { for (int i = 0; i < 2; ++i) b.push_back(uint8_t(v >> (8 * i))); }
  void u32(uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }
  void u64(uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i))); }
  void text(const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }
  void zeros(size_t n) { b.resize(b.size() + n); }
  uint64_t xxh3(size_t from, size_t n) const { return XXH3_64bits(b.data() + from, n); }
};

}  // namespace tevra_test
