// A small tour of the core: vectors over caller buffers and interned
// logical types.
#include <cstdio>

#include "core/ambrel/constructors.h"
#include "core/ambrel/vector.h"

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
  return 0;
}
