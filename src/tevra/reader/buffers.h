// The memory a read takes for the blocks it fills: result buffers, which
// end up in the vectors of a morsel, and scratch, which one read reuses for
// what a codec produces before it is decoded. One home for their sizes and
// for how a fresh block is taken. A result buffer is written in full by its
// column's rebuild, so it is populated before anything touches it where
// that pays; scratch is rounded up (below) and each use writes only the
// bytes it needs, so it is left to fault.
// Internal to the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "tevra/core/status.h"
#include "tevra/core/traced_alloc.h"

namespace tevra {

enum class BlockUse {
  // Ends up in a vector: from the traced allocator, released by traced_free.
  kResult,
  // Private to one read: plain memory, released by free. A large block is
  // aligned and sized to whole huge pages, so that where the kernel backs
  // large mappings with transparent huge pages unasked ("always" mode),
  // huge pages can back all of it.
  kScratch,
};

// OutOfMemory "failed to allocate %zu bytes".
Status out_of_memory(size_t n);

// The bytes a buffer of n bytes takes: n rounded up to whole 8-byte words,
// at least one word, and a scratch block of a huge page or more to whole
// huge pages, so that a buffer is never smaller than what was asked.
// OutOfMemory (with n) where that rounding would not fit a size_t.
Status buffer_bytes(uint64_t n, BlockUse use, size_t* out);

// A fresh block of `size` bytes for `use` (for scratch, a size from
// buffer_bytes); null when the memory cannot be had.
void* take_block(size_t size, BlockUse use);

// A result buffer for n bytes, sized by buffer_bytes, into *slot, releasing
// what it held. Its bytes from zero_from on are zero; the ones before are
// left for the caller to write.
Status alloc_buffer(size_t n, size_t zero_from, TracedPtr<uint8_t>* slot);

// A grow-only scratch block that one read reuses from section to section.
// Its bytes are not initialised: every user writes what it later reads.
class ScratchBuffer {
 public:
  // At least n bytes at *out, valid until the next reserve or the buffer's
  // end; what the buffer held is not kept.
  Status reserve(uint64_t n, uint8_t** out);

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  uint64_t capacity_ = 0;
};

}  // namespace tevra
