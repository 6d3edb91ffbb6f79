// The checksum of every section, row-group footer and file footer: XXH3-64
// with seed 0 and the library's default secret (checksum algorithm 0,
// "XXH3-64"). The empty input hashes to 0x2D06800538D394C2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tevra {

uint64_t checksum_xxh3_64(const void* data, size_t n);

// checksum_xxh3_64 of the n bytes at `data`, which are appended to *out at
// the same time: a chunk at a time, hashed and then copied while it is
// still in cache, so that each byte is read from memory once. `data` must
// not lie inside *out.
uint64_t checksum_xxh3_64_and_append(const void* data, size_t n, std::vector<uint8_t>* out);

}  // namespace tevra
