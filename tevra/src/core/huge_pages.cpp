#include "core/huge_pages.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

namespace tevra {

namespace {
constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;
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

}  // namespace tevra
