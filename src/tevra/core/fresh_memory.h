// Large, fresh buffers: populating them before they are written, and
// growing them without holding their bytes twice.
//
// A large block from malloc is a fresh anonymous mapping: the first write to
// each 4 KiB page faults, and for the tens of megabytes a read's result
// buffers take, those faults cost more than the copies themselves.
// prefault_for_writing has the kernel populate such a block in one call
// before it is written.
//
// No block is advised for transparent huge pages. Their faults are fast only
// while the kernel has free huge pages at hand: on a virtual machine that
// reports free memory to its host, a 2 MiB block freed and left unused for a
// second or two is handed back to the host, and a fault that takes it again
// waits for the host to supply it, so a program that does anything between
// two reads (builds its next row group, runs another library) would meet the
// slow case. bench/README.md ("Huge pages in a process that pauses or
// shares") has the measurements.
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

// Fresh blocks of at least this size are populated by prefault_for_writing.
// Below it, the two residency probes cost a noticeable share of writing a
// block whose pages are already resident.
constexpr size_t kPrefaultMinBytes = size_t{256} << 10;

// Readies a block that the caller is about to write in full: when it holds
// at least kPrefaultMinBytes and its first or last whole page is not yet
// resident, has the kernel populate all its pages in one call
// (MADV_POPULATE_WRITE, Linux 5.14 on) instead of one fault per page. Only
// those two pages are probed: a block whose first and last whole pages are
// both resident, as one the allocator recycled usually is, is left alone,
// whatever its pages between them. Where the call is not supported it does
// nothing. Never changes the block's contents, never fails and leaves errno
// as it was.
void prefault_for_writing(void* p, size_t n);

// Vectors holding at least this many bytes are worth growing through
// grow_releasing: below it, the second copy costs little, and a released page
// of a recycled heap block would only fault again on its next use.
constexpr size_t kReleasingGrowthMinBytes = size_t{64} << 20;

// The stretch grow_releasing copies before releasing: small enough that the
// bytes held twice stay few, large enough that the system calls do not show.
constexpr size_t kReleasingGrowthChunkBytes = size_t{8} << 20;

// Moves *v into a fresh block of `capacity` bytes when that is more than its
// capacity. The bytes are copied `chunk_bytes` at a time (all at once when
// 0); after each chunk the whole pages of the old block that have been
// copied are released (madvise MADV_DONTNEED), so the resident memory grows
// by about one chunk rather than by the vector's size. Only pages wholly
// inside the old block's bytes are released, never the allocator's header
// before them nor anything after them, and the old block is freed without
// being read again. Contents, size and errno are unchanged; throws what
// vector::reserve throws, with *v untouched, when the block cannot be had.
void grow_releasing(std::vector<uint8_t>* v, size_t capacity,
                    size_t chunk_bytes = kReleasingGrowthChunkBytes);

}  // namespace tevra
