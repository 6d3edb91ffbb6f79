#include "tevra/core/ambrel/constructors.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "tevra/core/ambrel/bitmap.h"
#include "tevra/core/shared_identity.h"

namespace {

// Requests of 0 entries are served from here.
alignas(16) const uint8_t kSharedZeroArea[16] = {};

enum class Fill { Identity, Zero };

// A process-wide buffer that only grows. A published buffer is never freed or
// changed again, so every pointer handed out stays valid with its contents.
// Invariant: a newer buffer is at least twice as large as the one it replaces.
struct GrowOnlyBuffer {
  std::mutex mutex;
  std::atomic<const void*> pointer{nullptr};
  std::atomic<uint32_t> capacity{0};  // entries: uint32 for selections, bytes for validity
  // Replaced buffers stay allocated for vectors built on them. Capacities
  // double from 1024 to at most 2^31, so there are never more than 22; they
  // are kept here only so that they stay reachable, not to be freed.
  const void* retired[32] = {};
  uint32_t retired_count = 0;
};

const void* grow_only_get(GrowOnlyBuffer& b, uint64_t request, size_t entry_bytes, Fill fill) {
  if (request == 0) return kSharedZeroArea;
  // Fast path: the acquire load of capacity pairs with the release store
  // below, so a sufficient capacity implies a completely filled pointer.
  if (b.capacity.load(std::memory_order_acquire) >= request) {
    return b.pointer.load(std::memory_order_acquire);
  }
  std::lock_guard<std::mutex> lock(b.mutex);
  uint64_t old_capacity = b.capacity.load(std::memory_order_acquire);
  if (old_capacity >= request) return b.pointer.load(std::memory_order_acquire);
  // A 32-bit capacity that doubles cannot reach beyond 2^31 entries.
  if (request > (1ull << 31)) throw std::bad_alloc();
  uint64_t capacity = old_capacity != 0 ? old_capacity * 2 : 1024;
  while (capacity < request) capacity *= 2;
  void* fresh = traced_malloc(static_cast<size_t>(capacity) * entry_bytes);
  if (fresh == nullptr) throw std::bad_alloc();
  if (fill == Fill::Identity) {
    uint32_t* entries = static_cast<uint32_t*>(fresh);
    for (uint64_t i = 0; i < capacity; ++i) entries[i] = static_cast<uint32_t>(i);
  } else {
    std::memset(fresh, 0, static_cast<size_t>(capacity) * entry_bytes);
  }
  if (const void* old = b.pointer.load(std::memory_order_relaxed)) {
    b.retired[b.retired_count++] = old;
  }
  b.pointer.store(fresh, std::memory_order_release);
  b.capacity.store(static_cast<uint32_t>(capacity), std::memory_order_release);
  // The old buffer stays: vectors built on it keep using it.
  return fresh;
}

GrowOnlyBuffer g_identity_sel;
GrowOnlyBuffer g_zero_sel;
GrowOnlyBuffer g_zero_validity;

}  // namespace

const uint32_t* ambrel_identity_sel(uint32_t n) {
  return static_cast<const uint32_t*>(grow_only_get(g_identity_sel, n, 4, Fill::Identity));
}

// For the library alone: declared in core/shared_identity.h, not in the
// vector model's headers, and not exported. The ambrel stand-in compiles
// this file too and carries a hidden copy it never calls.
namespace tevra {

bool selection_is_shared_identity(const uint32_t* selection, uint32_t length) {
  // Capacity first, with acquire ordering: a buffer is published pointer
  // first, so the pointer loaded after it belongs to a buffer at least that
  // large (capacities only grow), and every buffer holds i at entry i over
  // its whole capacity.
  const uint32_t capacity = g_identity_sel.capacity.load(std::memory_order_acquire);
  const void* current = g_identity_sel.pointer.load(std::memory_order_acquire);
  return selection != nullptr && selection == current && length <= capacity;
}

}  // namespace tevra

const uint32_t* ambrel_zero_sel(uint32_t n) {
  return static_cast<const uint32_t*>(grow_only_get(g_zero_sel, n, 4, Fill::Zero));
}

const uint8_t* ambrel_zero_validity(uint32_t n) {
  uint64_t bytes = tevra::bitmap_bytes(n);
  bytes = (bytes + 7) / 8 * 8;
  return static_cast<const uint8_t*>(grow_only_get(g_zero_validity, bytes, 1, Fill::Zero));
}

AmbrelVector* ambrel_vector_from_dense(AmbrelVector* out, const uint8_t* data, uint32_t n,
                                       uint32_t type, const uint8_t* validity) {
  out->data = data;
  out->selection = ambrel_identity_sel(n);
  out->data_length = n;
  out->length = n;
  out->validity = validity;
  out->type = type;
  out->flags = SEL_IDENTITY | SEL_PERMUTATION;
  return out;
}

AmbrelVector* ambrel_vector_from_constant(AmbrelVector* out, const uint8_t* data, uint32_t n,
                                          uint32_t type, const uint8_t* validity) {
  out->data = data;
  out->selection = ambrel_zero_sel(n);
  out->data_length = 1;
  out->length = n;
  out->validity = validity;
  out->type = type;
  out->flags = 0;
  return out;
}

AmbrelVector* ambrel_vector_from_dict(AmbrelVector* out, const uint8_t* dict_data,
                                      uint32_t dict_size, const uint32_t* codes, uint32_t n,
                                      uint32_t type, const uint8_t* validity) {
  out->data = dict_data;
  out->selection = codes;
  out->data_length = dict_size;
  out->length = n;
  out->validity = validity;
  out->type = type;
  out->flags = 0;
  return out;
}
