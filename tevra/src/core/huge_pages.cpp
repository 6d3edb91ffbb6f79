#include "core/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tevra {

namespace {
constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;

uintptr_t page_bytes() {
  static const uintptr_t bytes = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uintptr_t>(n) : uintptr_t{4096};
  }();
  return bytes;
}
}  // namespace

void advise_huge_pages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  if (p == nullptr || n < kHugePageAdviceMinBytes) return;
  const auto start = reinterpret_cast<uintptr_t>(p);
  if (n > UINTPTR_MAX - start) return;
  const uintptr_t begin = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t end = (start + n) & ~(kHugePageBytes - 1);
  if (end <= begin) return;
  const int saved_errno = errno;
  // Only the interior is advised: the range lies inside the caller's block,
  // so no neighbouring allocation changes its backing.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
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
  advise_huge_pages(block.data(), block.capacity());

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
