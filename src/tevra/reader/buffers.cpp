#include "tevra/reader/buffers.h"

#include <cstring>

#include "tevra/core/fresh_memory.h"
#include "tevra/core/status_macros.h"

namespace tevra {
namespace {

static_assert(sizeof(size_t) == sizeof(uint64_t), "buffer sizes are computed in 64 bits");

constexpr size_t kWordBytes = 8;

}  // namespace

Status out_of_memory(size_t n) {
  return make_status(StatusCode::OutOfMemory, "failed to allocate %zu bytes", n);
}

Status buffer_bytes(uint64_t n, BlockUse use, size_t* out) {
  // Refused before rounding, so that neither rounding below wraps. Scratch
  // keeps a whole huge page of headroom: a block that rounds to the last
  // huge page below SIZE_MAX can never be had, and asking for it would
  // abort under a sanitizer's allocator instead of failing.
  const size_t headroom = use == BlockUse::kScratch ? kHugePageBytes : kWordBytes - 1;
  if (n > SIZE_MAX - headroom) return out_of_memory(static_cast<size_t>(n));
  size_t size = static_cast<size_t>(n + kWordBytes - 1) / kWordBytes * kWordBytes;
  if (use == BlockUse::kScratch && size >= kHugePageBytes) {
    size = (static_cast<size_t>(n) + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  }
  *out = size == 0 ? kWordBytes : size;
  return Status::OK();
}

void* take_block(size_t size, BlockUse use) {
  void* block = nullptr;
  if (use == BlockUse::kResult) {
    block = traced_malloc(size);
  } else if (size >= kHugePageBytes) {
    block = std::aligned_alloc(kHugePageBytes, size);  // size is whole huge pages
  } else {
    block = std::malloc(size);
  }
  if (block == nullptr) return nullptr;
  // A result is written in full next, so its fresh pages are populated at
  // once where that pays; scratch is left to fault (populating it measured
  // slower: it is reused from column to column within a read).
  if (use == BlockUse::kResult) prefault_for_writing(block, size);
  return block;
}

Status alloc_buffer(size_t n, size_t zero_from, TracedPtr<uint8_t>* slot) {
  size_t size = 0;
  TEVRA_RETURN_IF_ERROR(buffer_bytes(n, BlockUse::kResult, &size));
  void* block = take_block(size, BlockUse::kResult);
  if (block == nullptr) return out_of_memory(size);
  if (zero_from < size) std::memset(static_cast<uint8_t*>(block) + zero_from, 0, size - zero_from);
  slot->reset(static_cast<uint8_t*>(block));
  return Status::OK();
}

Status ScratchBuffer::reserve(uint64_t n, uint8_t** out) {
  if (n > capacity_ || bytes_ == nullptr) {
    bytes_.reset();
    capacity_ = 0;
    size_t size = 0;
    TEVRA_RETURN_IF_ERROR(buffer_bytes(n, BlockUse::kScratch, &size));
    void* block = take_block(size, BlockUse::kScratch);
    if (block == nullptr) return out_of_memory(size);
    bytes_.reset(static_cast<uint8_t*>(block));
    capacity_ = size;
  }
  *out = bytes_.get();
  return Status::OK();
}

}  // namespace tevra
