/*
 * Checksums a byte range as XXH3-64, using the xxHash library.
 */
#include "core/checksum.h"

#include <xxhash.h>

namespace tevra {

uint64_t checksum_xxh3_64(const void* data, size_t n) { return XXH3_64bits(data, n); }

}  // namespace tevra
