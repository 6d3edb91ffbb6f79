// Bitmaps of the vector model: a validity bitmap has one bit per row, BOOL
// data one bit per value, numbered least significant first within each
// byte. Inline only and standing on nothing else of the library, so that
// the shared buffers (core/ambrel/constructors.cpp), which the ambrel
// stand-in compiles on its own, can use it.
#pragma once

#include <cstdint>

namespace tevra {

// Bit i of a bitmap laid out least significant bit first.
inline bool bitmap_bit(const uint8_t* bits, uint64_t i) {
  return ((bits[i >> 3] >> (i & 7)) & 1) != 0;
}

// The bytes of a bitmap of n bits: one bit per row of a validity bitmap,
// one per value of BOOL data. In 64 bits, so that n + 7 cannot wrap.
inline uint64_t bitmap_bytes(uint64_t n) { return (n + 7) / 8; }

}  // namespace tevra
