// Transparent huge pages for large, fresh buffers.
//
// A large block from malloc is a fresh anonymous mapping: the first write to
// each 4 KiB page faults, and for the tens of megabytes a row group's output,
// its bytes result and its scratch buffers take, those faults cost more than
// the copies themselves. Where the kernel runs transparent huge pages in
// "madvise" mode, asking for them on the block before it is first touched
// makes one fault per 2 MiB instead. The advice is a hint: where it is not
// supported it does nothing, and it never changes a buffer's contents.
#pragma once

#include <cstddef>
#include <vector>

namespace tevra {

// Blocks below this size are left alone: they are usually recycled heap
// memory, and a huge page would not fit inside them anyway.
constexpr size_t kHugePageAdviceMinBytes = size_t{4} << 20;

// Asks for huge pages on the 2 MiB-aligned interior of [p, p + n) when n is
// at least kHugePageAdviceMinBytes. Call it on a block before its pages are
// first written. Never fails and leaves errno as it was.
void advise_huge_pages(void* p, size_t n);

// Reserves room for n elements and, when that took a new block, advises it.
// The elements already held are moved into the block, which touches only its
// first pages.
template <typename T>
void reserve_with_huge_pages(std::vector<T>* v, size_t n) {
  if (n <= v->capacity()) return;
  v->reserve(n);
  advise_huge_pages(v->data(), v->capacity() * sizeof(T));
}

}  // namespace tevra
