// The checksum of every section, row-group footer and file footer: XXH3-64
// with seed 0 and the library's default secret (checksum algorithm 0,
// "XXH3-64"). The empty input hashes to 0x2D06800538D394C2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tevra {

uint64_t checksum_xxh3_64(const void* data, size_t n);

}  // namespace tevra
