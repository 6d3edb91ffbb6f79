#include "tevra/core/fresh_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // the kernel's value since 5.14; older headers lack it
#endif

// Benchmark builds only (scripts/bench-ab): TEVRA_BENCH_NO_POPULATE compiles
// the populating out, so that the same code is timed with and without it. No
// other build defines it.
#if defined(MADV_POPULATE_WRITE) && !defined(TEVRA_BENCH_NO_POPULATE)
#define TEVRA_POPULATE 1
#endif

namespace tevra {

namespace {

uintptr_t page_bytes() {
  static const uintptr_t bytes = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uintptr_t>(n) : uintptr_t{4096};
  }();
  return bytes;
}

}  // namespace

void prefault_for_writing(void* p, size_t n) {
#ifdef TEVRA_POPULATE
  // Cleared for good once the kernel refuses the advice as unknown.
  static std::atomic<bool> supported{true};
  if (p == nullptr || n < kPrefaultMinBytes) return;
  if (!supported.load(std::memory_order_relaxed)) return;
  const uintptr_t page = page_bytes();
  const auto start = reinterpret_cast<uintptr_t>(p);
  if (n > UINTPTR_MAX - start - page) return;
  // n >= kPrefaultMinBytes spans several whole pages: first < last.
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t last = ((start + n) & ~(page - 1)) - page;
  const int saved_errno = errno;
  // A probe that fails reads as not resident: populating is then merely
  // unneeded work.
  unsigned char first_resident = 0;
  unsigned char last_resident = 0;
  (void)mincore(reinterpret_cast<void*>(first), page, &first_resident);
  (void)mincore(reinterpret_cast<void*>(last), page, &last_resident);
  if ((first_resident & 1) == 0 || (last_resident & 1) == 0) {
    // Every page holding a byte of the block is mapped, the partial ones at
    // either end included; populating writes nothing into them.
    const uintptr_t begin = start & ~(page - 1);
    const uintptr_t end = (start + n + page - 1) & ~(page - 1);
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0 &&
        errno == EINVAL) {
      supported.store(false, std::memory_order_relaxed);
    }
  }
  errno = saved_errno;
#else
  (void)p;
  (void)n;
#endif
}

void grow_releasing(std::vector<uint8_t>* v, size_t capacity, size_t chunk_bytes) {
  if (capacity <= v->capacity()) return;
  std::vector<uint8_t> block;
  block.reserve(capacity);

  const uint8_t* const old = v->data();
  const size_t size = v->size();
  if (chunk_bytes == 0) chunk_bytes = size;
  const int saved_errno = errno;
  const auto start = reinterpret_cast<uintptr_t>(old);
  const uintptr_t page = page_bytes();
  // Invariant: [start, start + done) is copied; the pages of the old block
  // from the first whole one up to `released` are released. A partial page
  // at either end is never released: the allocator's header for the block may
  // share the first, and whatever follows the block the last.
  uintptr_t released = (start + page - 1) & ~(page - 1);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(chunk_bytes, size - done);
    // Within the reserved capacity: no allocation, nothing thrown.
    block.insert(block.end(), old + done, old + done + n);
    done += n;
#ifdef MADV_DONTNEED
    // Between chunks the release stops at a huge-page boundary, so that a
    // huge page backing the old block is dropped whole instead of split.
    const uintptr_t align = done == size ? page : kHugePageBytes;
    const uintptr_t end = (start + done) & ~(align - 1);
    if (end > released) {
      // The released pages read as zeros if touched again; nothing reads them
      // again, the old block is only freed.
      (void)madvise(reinterpret_cast<void*>(released), end - released, MADV_DONTNEED);
      released = end;
    }
#endif
  }
  errno = saved_errno;
  v->swap(block);
}

}  // namespace tevra
