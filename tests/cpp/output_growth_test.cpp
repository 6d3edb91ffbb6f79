// Growing the output: reserve_output doubles, or grows to what is needed
// when that is more, and keeps the bytes; grow_releasing keeps the bytes and
// leaves the memory around the block alone; and a FileWriter whose output
// crosses the size where growth starts releasing writes the same file as one
// whose output never grows. Readying a fresh block for writing
// (prefault_for_writing) keeps every byte and populates the blocks it should.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/morsel_builder.h"
#include "tevra/core/fresh_memory.h"
#include "tevra/writer/file_writer.h"
#include "tevra/writer/output.h"

namespace {

using namespace tevra;
using namespace tevra_test;

// Bytes that repeat with no page-sized period, so that a page copied from
// the wrong place or released before it was copied shows.
std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed | 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[i] = static_cast<uint8_t>(x >> 32);
  }
  return v;
}

struct ReserveCase {
  size_t size;      // bytes held
  size_t capacity;  // before
  uint64_t more;    // asked for
  size_t expected;  // capacity after
};

TEST(ReserveOutput, DoublesOrGrowsToWhatIsNeeded) {
  const ReserveCase cases[] = {
      // size, capacity, more, expected capacity
      {10, 100, 90, 100},                  // fits: left alone
      {100, 100, 1, 200},                  // doubled
      {100, 100, 500, 600},                // more than doubling gives
      {0, 0, 16, 16},                      // an empty output
      {100, 100, ~uint64_t{0} - 50, 100},  // beyond what a vector holds: left to it
  };
  for (const ReserveCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " of " << c.capacity << " + " << c.more);
    const std::vector<uint8_t> bytes = pattern(c.size, 9);
    std::vector<uint8_t> out;
    out.reserve(c.capacity);
    out.assign(bytes.begin(), bytes.end());
    ASSERT_EQ(out.capacity(), c.capacity);
    reserve_output(&out, c.more);
    EXPECT_EQ(out.capacity(), c.expected);
    EXPECT_TRUE(out == bytes);
  }
}

struct GrowCase {
  size_t bytes;        // held by the vector before it grows
  size_t chunk_bytes;  // copied between releases (0: all at once)
  size_t capacity;     // asked for
};

TEST(GrowReleasing, KeepsBytesAndTheMemoryAroundTheBlock) {
  constexpr size_t kPage = 4096;
  constexpr size_t kMiB = size_t{1} << 20;
  // Small blocks come from the heap between the two guards; large ones are
  // mappings of their own. Chunks smaller than a page, ending off a page
  // boundary, and larger than the block are all covered.
  const GrowCase cases[] = {
      {0, 0, 64},
      {1, kPage, 2 * kPage},
      {kPage, kPage, 2 * kPage},
      {3 * kPage + 100, kPage, 8 * kPage},
      {3 * kPage + 100, 1000, 4 * kPage},
      {20 * kPage + 7, 3 * kPage + 1, 40 * kPage},
      {5 * kMiB + 123, 64 * 1024, 8 * kMiB},
      {9 * kMiB, kReleasingGrowthChunkBytes, 10 * kMiB},
      {9 * kMiB + 1, 0, 12 * kMiB},
  };
  for (const GrowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, chunk " << c.chunk_bytes);
    const std::vector<uint8_t> before_guard = pattern(100, 1);
    std::vector<uint8_t> v = pattern(c.bytes, c.bytes + 2);
    const std::vector<uint8_t> after_guard = pattern(100, 3);
    const std::vector<uint8_t> expected = v;
    std::vector<uint8_t> left = before_guard;
    std::vector<uint8_t> right = after_guard;

    errno = EDOM;
    grow_releasing(&v, c.capacity, c.chunk_bytes);
    EXPECT_EQ(errno, EDOM);
    EXPECT_GE(v.capacity(), c.capacity);
    EXPECT_TRUE(v == expected);
    EXPECT_TRUE(left == before_guard);
    EXPECT_TRUE(right == after_guard);
  }
}

TEST(GrowReleasing, NoLargerCapacityLeavesTheBlock) {
  std::vector<uint8_t> v = pattern(3 * 4096, 5);
  const uint8_t* block = v.data();
  grow_releasing(&v, v.capacity(), 4096);
  EXPECT_EQ(v.data(), block);
  EXPECT_TRUE(v == pattern(3 * 4096, 5));
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Whether every page of [begin, end) is resident.
bool all_resident(const uint8_t* begin, const uint8_t* end) {
  const size_t pages = static_cast<size_t>(end - begin) / 4096;
  std::vector<unsigned char> resident(pages);
  if (mincore(const_cast<uint8_t*>(begin), pages * 4096, resident.data()) != 0) return false;
  for (unsigned char r : resident) {
    if ((r & 1) == 0) return false;
  }
  return true;
}

struct PrefaultCase {
  size_t bytes;    // of the block, which starts 16 bytes into a fresh mapping
  bool populated;  // whether a fresh block of this size is populated
};

// What was written into the mapping before the call: nothing, every byte, or
// only the block's first whole page, its last whole page or both, the two
// pages the call probes. With both resident the block is left alone, though
// no page between them is.
enum class Touched { kNothing, kAll, kFirstPage, kLastPage, kFirstAndLastPages };
constexpr const char* kTouchedNames[] = {"nothing", "all", "first whole page", "last whole page",
                                         "first and last whole pages"};

TEST(PrefaultForWriting, KeepsEveryByteAndPopulatesFreshBlocksOfThePopulatedSizes) {
  constexpr size_t kPage = 4096;
  constexpr size_t kOffset = 16;  // as a heap block lies behind its header
  constexpr uint8_t kMark = 0xA5;
  void* probe = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const bool kernel_populates = madvise(probe, kPage, MADV_POPULATE_WRITE) == 0;
  munmap(probe, kPage);

  // Every size spans more than two whole pages, so that a page lies between
  // the two probed ones.
  static_assert(kOffset + kPrefaultMinBytes - 1 >= 4 * kPage);
  const PrefaultCase cases[] = {
      {kPrefaultMinBytes - 1, false},
      {kPrefaultMinBytes, true},
      {(size_t{3} << 20) + 5, true},
  };
  for (const PrefaultCase& c : cases) {
    for (Touched touched : {Touched::kNothing, Touched::kAll, Touched::kFirstPage,
                            Touched::kLastPage, Touched::kFirstAndLastPages}) {
      SCOPED_TRACE(testing::Message() << c.bytes << " bytes, touched: "
                                      << kTouchedNames[static_cast<int>(touched)]);
      // Whole pages around the block, partial ones at both of its ends.
      const size_t mapped = (kOffset + c.bytes + kPage - 1) / kPage * kPage + kPage;
      void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(map, MAP_FAILED);
#ifdef MADV_NOHUGEPAGE
      // Writing a page maps that page alone: where huge pages back the
      // mapping (the kernel's always mode), one write maps the whole aligned
      // 2 MiB around it.
      (void)madvise(map, mapped, MADV_NOHUGEPAGE);
#endif
      auto* bytes = static_cast<uint8_t*>(map);
      // The page holding the block's last byte. The block's first whole page
      // is the mapping's second; its last whole page ends at or before the
      // block's end.
      const uint8_t* last_page = bytes + (kOffset + c.bytes - 1) / kPage * kPage;
      uint8_t* const first_whole_page = bytes + kPage;
      uint8_t* const last_whole_page = bytes + (kOffset + c.bytes) / kPage * kPage - kPage;
      // The stretches written, [begin, end) each; an empty one marks nothing.
      struct Marked {
        uint8_t* begin;
        uint8_t* end;
      } marked[2] = {{bytes, bytes}, {bytes, bytes}};
      if (touched == Touched::kAll) marked[0] = {bytes, bytes + mapped};
      if (touched == Touched::kFirstPage || touched == Touched::kFirstAndLastPages) {
        marked[0] = {first_whole_page, first_whole_page + kPage};
      }
      if (touched == Touched::kLastPage || touched == Touched::kFirstAndLastPages) {
        marked[1] = {last_whole_page, last_whole_page + kPage};
      }
      for (const Marked& m : marked) {
        std::memset(m.begin, kMark, static_cast<size_t>(m.end - m.begin));
      }

      errno = EDOM;
      prefault_for_writing(bytes + kOffset, c.bytes);
      EXPECT_EQ(errno, EDOM);
      if (touched != Touched::kAll && kernel_populates) {
        // A block whose first or last whole page is not resident has every
        // page holding its bytes populated, and no page past them; one whose
        // first and last whole pages are both resident is left alone, the
        // page after its first whole one not resident. Looked at before
        // anything reads the bytes, which maps pages too.
        const bool populated = c.populated && touched != Touched::kFirstAndLastPages;
        EXPECT_EQ(all_resident(bytes, last_page + kPage), populated);
        EXPECT_FALSE(all_resident(bytes + mapped - kPage, bytes + mapped));
        if (touched == Touched::kFirstAndLastPages) {
          EXPECT_FALSE(all_resident(first_whole_page + kPage, first_whole_page + 2 * kPage));
        }
      }
      size_t changed = 0;
      for (size_t i = 0; i < mapped; ++i) {
        bool in_marked = false;
        for (const Marked& m : marked) in_marked |= bytes + i >= m.begin && bytes + i < m.end;
        changed += bytes[i] != (in_marked ? kMark : 0);
      }
      EXPECT_EQ(changed, 0u);
      munmap(map, mapped);
    }
  }
}

// 64-bit values with no pattern the encoders could shrink, so that a row
// group of them is about as large as its plain bytes.
CxxMorsel incompressible_morsel(uint32_t rows) {
  std::vector<int64_t> values(rows);
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (int64_t& value : values) {
    x += 0x9E3779B97F4A7C15u;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    value = static_cast<int64_t>(z ^ (z >> 31));
  }
  return make_morsel("v", dense<int64_t>(INT64, values));
}

TEST(FileWriterGrowth, OutputGrownPastTheReleasingSizeMatchesOneNeverGrown) {
  constexpr uint32_t kRows = 2'000'000;  // 16 MB per row group
  constexpr int kMaxRowGroups = 16;
  const CxxMorsel morsel = incompressible_morsel(kRows);

  // Row groups until the output has grown at least once while holding enough
  // bytes to take the releasing path.
  FileWriter grown;
  std::vector<uint8_t> out;
  ASSERT_TRUE(grown.begin({}, &out).ok());
  int row_groups = 0;
  bool released_growth = false;
  while (!released_growth && row_groups < kMaxRowGroups) {
    const uint8_t* block = out.data();
    const size_t size = out.size();
    ASSERT_TRUE(grown.add_row_group(morsel).ok());
    ++row_groups;
    released_growth = out.data() != block && size >= kReleasingGrowthMinBytes;
  }
  ASSERT_TRUE(released_growth) << out.size() << " bytes after " << row_groups << " row groups";
  ASSERT_TRUE(grown.finish().ok());

  // The same row groups into an output reserved for all of them up front.
  FileWriter reference;
  std::vector<uint8_t> whole;
  whole.reserve(out.size() + (size_t{64} << 20));
  const uint8_t* block = whole.data();
  ASSERT_TRUE(reference.begin({}, &whole).ok());
  for (int g = 0; g < row_groups; ++g) ASSERT_TRUE(reference.add_row_group(morsel).ok());
  ASSERT_TRUE(reference.finish().ok());
  ASSERT_EQ(whole.data(), block) << "the reference output grew";

  ASSERT_EQ(out.size(), whole.size());
  EXPECT_TRUE(out == whole);
}

}  // namespace
