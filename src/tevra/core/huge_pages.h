// Transparent huge pages for large, fresh buffers.
//
// A large block from malloc is a fresh anonymous mapping: the first write to
// each 4 KiB page faults, and for the tens of megabytes a read's buffers and
// its scratch take, those faults cost more than the copies themselves. Where
// the kernel runs transparent huge pages in "madvise" mode, asking for them
// on the block before it is first touched makes one fault per 2 MiB instead.
// The advice is a hint: where it is not supported it does nothing, and it
// never changes a buffer's contents.
//
// A huge page is fast to fault only while the kernel has one at hand. On a
// virtual machine that reports free memory to its host, a 2 MiB block freed
// and left unused for a second or two is handed back to the host, and a
// fault that takes it again waits for the host to supply it: measured, 256
// MiB written into advised fresh memory took 55 ms right after the previous
// block was freed and 470-780 ms after a pause of 2-5 s, against 130-170 ms
// in 4 KiB pages either way. The writer's output image and the bytes result
// of a write, each as large as the file and fresh on every call, are
// therefore not advised: between two writes a program builds its next row
// group, and with the advice those writes took twice as long and varied
// threefold from call to call once another library worked in the process
// (bench/README.md, "Fresh memory in a shared process"). A read's blocks and
// the scratch of reads and writes stay advised: there the advice measured
// faster both alone and beside another library.
//
// Growing such a buffer has the opposite problem: a vector copies its bytes
// into the new block while the old one is still resident, so for a moment it
// holds its contents twice. grow_releasing copies in chunks and hands each
// copied stretch of the old block back to the kernel as it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tevra {

// The size and alignment of a transparent huge page on x86-64.
constexpr size_t kHugePageBytes = size_t{2} << 20;

// Blocks below this size are left alone: they are usually recycled heap
// memory, and a huge page would not fit inside them anyway.
constexpr size_t kHugePageAdviceMinBytes = size_t{4} << 20;

// Asks for huge pages on the 2 MiB-aligned interior of [p, p + n) when n is
// at least kHugePageAdviceMinBytes. Call it on a block before its pages are
// first written. Never fails and leaves errno as it was.
void advise_huge_pages(void* p, size_t n);

// Fresh blocks of at least this size that get no huge pages are populated
// by prefault_for_writing. Below it, the two residency probes cost a
// noticeable share of writing a block whose pages are already resident.
constexpr size_t kPrefaultMinBytes = size_t{256} << 10;

// Blocks advised for huge pages are populated by prefault_for_writing only
// from this size on. Such a block faults once per 2 MiB anyway, and while
// it is written through the cache, a huge page zeroed at its first write is
// still cached when the write reaches it, which populating ahead loses
// (measured: 4-7% slower copies of 48-120 MiB). A copy this large bypasses
// the cache (glibc's memcpy streams above a threshold derived from the
// cache size, 126 MiB where measured), and then pages zeroed beforehand
// save a quarter of the copy's time.
constexpr size_t kPrefaultHugeMinBytes = size_t{128} << 20;

// Readies a block that the caller is about to write in full: advises it for
// huge pages as advise_huge_pages does and then, when it is of a size where
// that pays (kPrefaultMinBytes up to kHugePageAdviceMinBytes, and from
// kPrefaultHugeMinBytes on) and its first or last whole page is not yet
// resident, has the kernel populate all its pages in one call
// (MADV_POPULATE_WRITE, Linux 5.14 on) instead of one fault per page. A
// block recycled by the allocator is resident and left alone. Where the call
// is not supported it does nothing. Never changes the block's contents,
// never fails and leaves errno as it was.
void prefault_for_writing(void* p, size_t n);

// prefault_for_writing without the huge-page advice: the block is populated
// in 4 KiB pages where prefault_for_writing would populate it (the same
// sizes and residency probes), and otherwise left to fault. For a fresh
// block that is written in full next and should not take huge pages.
void populate_for_writing(void* p, size_t n);

// Reserves room for n elements and, when that took a new block, advises it.
// The elements already held are moved into the block, which touches only its
// first pages.
template <typename T>
void reserve_with_huge_pages(std::vector<T>* v, size_t n) {
  if (n <= v->capacity()) return;
  v->reserve(n);
  advise_huge_pages(v->data(), v->capacity() * sizeof(T));
}

// Vectors holding at least this many bytes are worth growing through
// grow_releasing: below it, the second copy costs little, and a released page
// of a recycled heap block would only fault again on its next use.
constexpr size_t kReleasingGrowthMinBytes = size_t{64} << 20;

// The stretch grow_releasing copies before releasing: small enough that the
// bytes held twice stay few, large enough that the system calls do not show.
constexpr size_t kReleasingGrowthChunkBytes = size_t{8} << 20;

// Moves *v into a fresh block of `capacity` bytes (not advised for huge
// pages) when that is more than its capacity. The bytes are copied `chunk_bytes` at a
// time (all at once when 0); after each chunk the whole pages of the old
// block that have been copied are released (madvise MADV_DONTNEED), so the
// resident memory grows by about one chunk rather than by the vector's size.
// Only pages wholly inside the old block's bytes are released, never the
// allocator's header before them nor anything after them, and the old block
// is freed without being read again. Contents, size and errno are unchanged;
// throws what vector::reserve throws, with *v untouched, when the block
// cannot be had.
void grow_releasing(std::vector<uint8_t>* v, size_t capacity,
                    size_t chunk_bytes = kReleasingGrowthChunkBytes);

}  // namespace tevra
