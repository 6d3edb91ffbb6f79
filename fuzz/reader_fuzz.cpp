// libFuzzer target over the reader: probe_version, footer_extent, the three
// read entry points and bloom_may_contain, on arbitrary images, and
// migrate_file on the version-1 ones.
//
// Every failure must come back as a Status with a code and a message; no
// exception may escape. On success a rebuilt morsel must be
// self-consistent (codes below data_length, buffers as large as their
// shape, which the sanitizers check by reading every byte of it).
//
// The custom mutator mutates (bytes, or one field of one record, of either
// layout version) and then reseals the file, recomputing every checksum over
// the range its record declares, so that the checks behind the checksums are
// reached; now and then it leaves the checksums broken.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tevra/format.h"
#include "tevra/reader/layout_reader.h"
#include "tevra/reader/migrate.h"
#include "tevra/reader/reader.h"
#include "tevra/reader/v1_reader.h"
#include "tevra/reader/v2_reader.h"
#include "tevra/reader/validation.h"
#include "support/file_patch.h"
#include "support/vector_check.h"

namespace {

using namespace tevra;

// A read may take memory in proportion to what a file visibly declares: the
// row counts that read_metadata reports, and the counts of the column
// entries (slot_count among them, which no metadata reports; a width-0
// bit-packed stream of 2^32 codes is 8 bytes), besides
// what its sections' codecs expand to. The fuzzer rebuilds only row groups
// whose declarations stay under these bounds; everything else a read takes
// is a finding under the run's memory limits (scripts/fuzz). A top-level
// column's own rows are not such a declaration: they are checked against
// the row group's before anything is built for the column.
constexpr uint64_t kMaxCount = uint64_t{1} << 20;
constexpr uint64_t kMaxSectionBytes = uint64_t{1} << 26;
constexpr uint32_t kMaxRowGroups = 4;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "reader_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

void expect_status(const Status& s, const char* what) {
  if (!s.ok() && s.message.empty()) fail(what, "a failure without a message");
  if (s.ok() && !s.message.empty()) fail(what, "success with a message");
}

// An element column's rows, and stored values or slots beyond a column's
// rows (a dictionary may be larger than its column), count against the
// budget.
bool node_within_budget(const ColumnNode& node, bool top_level) {
  const ColumnDirectoryEntry& e = node.entry;
  if (!top_level && e.length > kMaxCount) return false;
  const uint64_t values = std::max<uint64_t>(e.data_length, e.slot_count);
  if (values > kMaxCount && values > e.length) return false;
  for (const ColumnNode& child : node.children) {
    if (!node_within_budget(child, false)) return false;
  }
  return true;
}

bool section_within_budget(const SectionDirectoryEntry& s) {
  return s.plain_bytes <= kMaxSectionBytes && s.encoded_bytes <= kMaxSectionBytes;
}
bool section_within_budget(const SectionDirectoryEntryV1& s) {
  return s.plain_bytes <= kMaxSectionBytes;
}

// Whether the row group's declared sizes stay within the bounds; *row_count
// is its footer's row count when the footer parses.
template <class Layout>
bool footer_within_budget(const uint8_t* data, uint64_t footer_offset, uint32_t footer_bytes,
                          uint32_t row_group, uint64_t* row_count) {
  FileFooter file_footer;
  RowGroupFooterOf<typename Layout::Entry> footer;
  RowGroupDirectoryEntry entry{};
  if (!parse_row_group_footer_in<Layout>(data, footer_offset, footer_bytes, row_group,
                                         &file_footer, &footer, &entry)
           .ok()) {
    return true;  // the read fails at the same place, before any column
  }
  *row_count = footer.header.row_count;
  // The rows cost memory through the columns only.
  if (!footer.columns.empty() && footer.header.row_count > kMaxCount) return false;
  for (const auto& s : footer.sections) {
    if (!section_within_budget(s)) return false;
  }
  for (const ColumnNode& node : footer.columns) {
    if (!node_within_budget(node, true)) return false;
  }
  return true;
}

bool row_group_within_budget(const uint8_t* data, size_t size, uint32_t row_group,
                             uint64_t* row_count) {
  uint16_t version = 0;
  uint64_t footer_offset = 0;
  uint32_t footer_bytes = 0;
  if (!check_head_and_tail(data, size, &version, &footer_offset, &footer_bytes).ok()) return false;
  if (version == 1) {
    return footer_within_budget<v1::Layout>(data, footer_offset, footer_bytes, row_group,
                                            row_count);
  }
  if (version == 2) {
    return footer_within_budget<v2::Layout>(data, footer_offset, footer_bytes, row_group,
                                            row_count);
  }
  return false;
}

void check_morsel(const CxxMorsel& m, uint64_t row_count) {
  if (m.columns.size() != m.names.size()) fail("read_morsel", "names and columns differ");
  for (size_t c = 0; c < m.columns.size(); ++c) {
    const OwnedVector& v = m.columns[c];
    if (v.owner == nullptr) fail("read_morsel", "a column without an owner");
    if (v.vector.length != row_count) fail("read_morsel", "a column of another row count");
    const std::string problem = tevra_test::vector_problem(v.vector, v.owner.get());
    if (!problem.empty()) fail("read_morsel", m.names[c] + ": " + problem);
  }
}

void probe_bloom(const ColumnMetadata& column, const uint8_t* data, size_t size) {
  bool may = false;
  const uint32_t len = static_cast<uint32_t>(size < 24 ? size : 24);
  const Status s = bloom_may_contain(column, data, len, &may);
  expect_status(s, "bloom_may_contain");
  if (column.bloom.empty() && !(s.ok() && may)) fail("bloom_may_contain", "empty filter refused");
  for (const ColumnMetadata& child : column.children) probe_bloom(child, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t version = 0;
  expect_status(probe_version(data, size, &version), "probe_version");
  uint64_t offset = 0;
  uint64_t nbytes = 0;
  expect_status(footer_extent(data, size, size, &offset, &nbytes), "footer_extent");
  if (size >= kFileTailBytes) {
    const uint8_t* tail = data + size - kFileTailBytes;
    expect_status(footer_extent(tail, kFileTailBytes, size, &offset, &nbytes), "footer_extent");
  }

  FileMetadata meta;
  const Status s = read_metadata(data, size, &meta);
  expect_status(s, "read_metadata");
  const uint32_t row_groups = s.ok() ? static_cast<uint32_t>(meta.row_groups.size()) : 1;
  bool every_row_group_rebuilt = s.ok() && row_groups <= kMaxRowGroups;
  for (uint32_t g = 0; g < row_groups && g < kMaxRowGroups; ++g) {
    RowGroupMetadata rg;
    const Status rs = read_row_group_metadata(data, size, g, &rg);
    expect_status(rs, "read_row_group_metadata");
    if (rs.ok()) {
      for (const ColumnMetadata& c : rg.columns) probe_bloom(c, data, size);
    }
    uint64_t row_count = 0;
    if (!row_group_within_budget(data, size, g, &row_count)) {
      every_row_group_rebuilt = false;
      continue;
    }
    CxxMorsel morsel;
    const Status ms = read_morsel(data, size, g, {}, &morsel);
    expect_status(ms, "read_morsel");
    if (ms.ok()) {
      check_morsel(morsel, row_count);
      if (!morsel.names.empty()) {
        // The first column twice, by name.
        ReadOptions options;
        options.columns = {morsel.names[0], morsel.names[0]};
        CxxMorsel chosen;
        const Status cs = read_morsel(data, size, g, options, &chosen);
        expect_status(cs, "read_morsel");
        if (cs.ok()) check_morsel(chosen, row_count);
      }
    } else if (!morsel.columns.empty() || !morsel.names.empty()) {
      fail("read_morsel", "a failed read changed the morsel");
    }
  }
  // A version-1 file whose row groups all fit the budget is migrated too;
  // what migration accepts must come out as a readable file.
  if (every_row_group_rebuilt && meta.version == 1) {
    WriteOptions posture;
    posture.read_acceleration = (size & 1) != 0;  // both postures, by input
    std::vector<uint8_t> migrated;
    const Status ms = migrate_file(data, size, posture, &migrated);
    expect_status(ms, "migrate_file");
    if (ms.ok()) {
      FileMetadata migrated_meta;
      const Status rs = read_metadata(migrated.data(), migrated.size(), &migrated_meta);
      if (!rs.ok()) fail("migrate_file", "an unreadable result: " + rs.message);
      if (migrated_meta.row_count != meta.row_count) fail("migrate_file", "rows lost");
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The mutator.

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

struct Field {
  uint8_t at;
  uint8_t width;
};

// Fields worth changing, per record.
constexpr Field kFooterHeaderFields[] = {{4, 2}, {6, 2}, {8, 8}, {16, 4}, {20, 4}, {48, 4}};
constexpr Field kDirectoryFields[] = {{0, 8}, {8, 8}, {16, 8}, {24, 8}, {32, 8}, {48, 4}, {52, 4}};
constexpr Field kRowGroupHeaderFields[] = {{0, 8}, {8, 4}, {12, 4}, {40, 4}};
constexpr Field kColumnFields[] = {{8, 4},  {12, 1}, {14, 1}, {15, 1}, {16, 4}, {20, 4},
                                   {24, 4}, {28, 4}, {32, 4}, {36, 4}, {40, 8}, {48, 8},
                                   {64, 1}, {68, 4}, {72, 4}};
constexpr Field kSectionFields[] = {{0, 2},  {2, 1},  {3, 1},  {4, 4},
                                    {8, 8},  {16, 8}, {24, 8}, {32, 8}};
// The 36-byte entry of layout version 1: kind, encoding, offset, stored and
// plain bytes.
constexpr Field kSectionFieldsV1[] = {{0, 2}, {2, 2}, {4, 8}, {12, 8}, {20, 8}};
constexpr Field kDescriptorFields[] = {{8, 4}};

uint64_t interesting(std::minstd_rand& rng, uint64_t old) {
  static constexpr uint64_t kValues[] = {0,          1,          2,          3,
                                         4,          5,          7,          8,
                                         9,          12,         13,         80,
                                         255,        256,        257,        258,
                                         300,        0x7FFF,     0xFFFF,     0x7FFFFFFF,
                                         0x80000000, 0xFFFFFFFF, 1ull << 32, 1ull << 63,
                                         ~0ull};
  switch (rng() % 4) {
    case 0:
      return old + 1;
    case 1:
      return old - 1;
    case 2:
      return old ^ (uint64_t{1} << (rng() % 64));
    default:
      return kValues[rng() % (sizeof kValues / sizeof kValues[0])];
  }
}

void store(uint8_t* p, uint8_t width, uint64_t v) {
  for (uint8_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t load(const uint8_t* p, uint8_t width) {
  uint64_t v = 0;
  for (uint8_t i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

template <size_t N>
void change_field(uint8_t* data, size_t size, uint64_t record, const Field (&fields)[N],
                  std::minstd_rand& rng) {
  const Field f = fields[rng() % N];
  if (record + f.at + f.width > size) return;
  uint8_t* p = data + record + f.at;
  store(p, f.width, interesting(rng, load(p, f.width)));
}

void collect_columns(const std::vector<tevra_test::ColumnAt>& columns,
                     std::vector<const tevra_test::ColumnAt*>* out) {
  for (const tevra_test::ColumnAt& c : columns) {
    out->push_back(&c);
    collect_columns(c.children, out);
  }
}

// Changes one field of one record that the map found.
bool mutate_record(uint8_t* data, size_t size, std::minstd_rand& rng) {
  bool complete = false;
  const tevra_test::FileMap map = tevra_test::map_image(data, size, &complete);
  if (map.tail == 0 || map.row_groups.empty()) return false;
  const tevra_test::RowGroupAt& rg = map.row_groups[rng() % map.row_groups.size()];
  std::vector<const tevra_test::ColumnAt*> columns;
  collect_columns(rg.columns, &columns);
  switch (rng() % 6) {
    case 0:
      change_field(data, size, map.footer, kFooterHeaderFields, rng);
      return true;
    case 1:
      change_field(data, size, rg.directory_entry, kDirectoryFields, rng);
      return true;
    case 2:
      if (rg.footer == 0) return false;
      change_field(data, size, rg.footer, kRowGroupHeaderFields, rng);
      return true;
    case 3:
    case 4: {
      if (rg.section_count == 0) return false;
      const uint64_t entry = rg.section(static_cast<uint32_t>(rng() % rg.section_count));
      if (map.version == 1) {
        change_field(data, size, entry, kSectionFieldsV1, rng);
      } else {
        change_field(data, size, entry, kSectionFields, rng);
      }
      return true;
    }
    default: {
      if (columns.empty()) return false;
      const tevra_test::ColumnAt& c = *columns[rng() % columns.size()];
      if (c.descriptor != 0 && rng() % 4 == 0) {
        change_field(data, size, c.descriptor, kDescriptorFields, rng);
      } else {
        change_field(data, size, c.entry, kColumnFields, rng);
      }
      return true;
    }
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::minstd_rand rng(seed);
  size_t n = size;
  if (rng() % 2 == 0 || !mutate_record(data, size, rng)) {
    n = LLVMFuzzerMutate(data, size, max_size);
  }
  if (rng() % 16 != 0) tevra_test::reseal(data, n);
  return n;
}
