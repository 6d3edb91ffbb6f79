#include "tevra/core/checksum.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>

namespace tevra {

namespace {
// Small enough to stay in the core's cache between hashing and copying.
constexpr size_t kChunkBytes = size_t{64} << 10;
}  // namespace

uint64_t checksum_xxh3_64(const void* data, size_t n) { return XXH3_64bits(data, n); }

uint64_t checksum_xxh3_64_and_append(const void* data, size_t n, std::vector<uint8_t>* out) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (n <= kChunkBytes) {
    const uint64_t h = XXH3_64bits(n == 0 ? nullptr : data, n);
    if (n > 0) out->insert(out->end(), p, p + n);
    return h;
  }
  // The streaming form gives the one-shot hash of the whole input.
  XXH3_state_t state;
  (void)XXH3_64bits_reset(&state);
  for (size_t done = 0; done < n;) {
    const size_t chunk = n - done < kChunkBytes ? n - done : kChunkBytes;
    (void)XXH3_64bits_update(&state, p + done, chunk);
    out->insert(out->end(), p + done, p + done + chunk);
    done += chunk;
  }
  return XXH3_64bits_digest(&state);
}

}  // namespace tevra
