/*
 * Builds and serialises test files in the namespace-v1 layout from in-memory vectors. build_file,
 * build_row_group and build_column turn morsels into File, RowGroup and Column values; each column
 * holds its encoded data sections, index sections and statistics bytes. Tests may edit these
 * values before writing, including the `pin` fields that override a declared count, offset or
 * checksum. serialize lays the image out as head, row groups (aligned sections, then a row-group
 * footer), file footer and tail. It records each checksum slot as it goes and fills the slots only
 * once all bytes are written.
 */
#include "support/v1_file_builder.h"

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "tevra/analysis/bloom.h"
#include "tevra/analysis/ordinals.h"
#include "tevra/analysis/statistics.h"
#include "tevra/core/ambrel/types.h"
#include "tevra/core/bitpack.h"
#include "tevra/core/checksum.h"
#include "tevra/core/delta.h"
#include "support/morsel_builder.h"

namespace tevra_test::v1 {
namespace {

using namespace tevra;

// Every builder error goes through here as a std::runtime_error whose message carries the "v1
// builder: " prefix.
[[noreturn]] void fail(const std::string& what) {
  std::string message("v1 builder: ");
  message += what;
  throw std::runtime_error(message);
}

// ---------------------------------------------------------------------------
// Building from vectors

const Encodings& encodings_for(const Options& o, const std::string& name) {
  // The first column_encodings entry with a matching name wins; a column not listed there uses the
  // file-wide o.encodings.
  for (const auto& [column, e] : o.column_encodings) {
    if (column == name) return e;
  }
  return o.encodings;
}

// Encodings 0, 3 and 4 apply to any bytes; 1 and 2 only where a reader
// decodes the kind with a value count (the caller says which widths).
void check_encoding(uint16_t encoding, const std::string& name, const char* kind,
                    bool bitpack_ok, bool delta_ok) {
  if (encoding == kPlain || encoding == kZstdPlain || encoding == kLz4Plain) return;
  // The caller decides bitpack_ok and delta_ok: a 4-byte value stream allows both, an 8-byte one
  // allows only delta, and slots, arena and validity allow neither.
  if ((encoding == kBitPacked && bitpack_ok) || (encoding == kDeltaBitpack && delta_ok)) return;
  fail("column '" + name + "': encoding " + std::to_string(encoding) + " does not apply to its " +
       kind + " section");
}

std::vector<uint8_t> bytes_of(const void* p, uint64_t n, const std::string& name, const char* what) {
  // A null pointer is accepted only with n 0, which yields an empty vector.
  if (n != 0 && p == nullptr) fail("column '" + name + "': null " + what);
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// The version-2 writer's rule, so that a migrated column keeps its kind.
uint8_t selection_kind_of(const AmbrelVector& v, const std::string& name) {
  // Every code is checked against data_length, then the first kind that fits is taken: codes
  // {0,1,2} with data_length 3 give IDENTITY, and {0,0,0} with data_length 1 give CONSTANT. A
  // single row with code 0 fits both, and IDENTITY wins because it is tested first. Identity or
  // all-zero codes with any other data_length fail instead of falling back to STORED.
  if (v.length == 0) return to_raw(SelectionKind::IDENTITY);
  if (v.selection == nullptr) fail("column '" + name + "': null selection");
  bool identity = true;
  bool zero = true;
  for (uint32_t i = 0; i < v.length; ++i) {
    const uint32_t code = v.selection[i];
    if (code >= v.data_length) fail("column '" + name + "': selection code out of range");
    identity = identity && code == i;
    zero = zero && code == 0;
  }
  if (identity) {
    if (v.data_length != v.length) fail("column '" + name + "': identity codes, data_length != length");
    return to_raw(SelectionKind::IDENTITY);
  }
  if (zero) {
    if (v.data_length != 1) fail("column '" + name + "': all codes 0, data_length != 1");
    return to_raw(SelectionKind::CONSTANT);
  }
  return to_raw(SelectionKind::STORED);
}

bool has_null_row(const AmbrelVector& v) {
  if (v.validity == nullptr) return false;
  for (uint32_t i = 0; i < v.length; ++i) {
    // Row i is bit i % 8 of byte i / 8, least significant bit first, and a clear bit marks a null
    // row; row 10 is bit 2 of byte 1.
    if ((v.validity[i / 8] & (1u << (i % 8))) == 0) return true;
  }
  return false;
}

void add_string_data(const AmbrelVector& v, const std::string& name, const Encodings& enc,
                     Column* c) {
  // A column of no rows stored without data keeps no slot, as the
  // version-2 writer stores it; every other column keeps all of its slots.
  StringData sd{};
  if (v.length > 0 || v.data != nullptr) {
    if (v.data == nullptr) fail("column '" + name + "': null string data");
    // StringData is copied byte for byte out of v.data, so v.data must point at one whole
    // StringData record.
    std::memcpy(&sd, v.data, sizeof sd);
  }
  // Slots and arena accept only the byte-generic encodings.
  check_encoding(enc.slots, name, "slots", false, false);
  check_encoding(enc.arena, name, "arena", false, false);
  c->entry.slot_count = sd.slot_count;
  c->entry.arena_used = sd.arena_used;
  c->entry.arena_capacity = sd.arena_capacity;
  c->entry.payloads_elided = sd.payloads_elided;
  c->data.push_back(make_section(kStringSlots, enc.slots,
                                 bytes_of(sd.slots, sd.slot_count * sizeof(StringSlot), name, "slots")));
  // The slots section is always added, even when empty; the arena section is added only when arena
  // bytes are used.
  if (sd.arena_used != 0) {
    c->data.push_back(make_section(kArena, enc.arena, bytes_of(sd.arena, sd.arena_used, name, "arena")));
  }
}

void add_fixed_data(const AmbrelVector& v, const LogicalType* logical, const std::string& name,
                    const Encodings& enc, Column* c) {
  // Four zero bytes: the single u32 offset 0 of an ARRAY column with no rows.
  static constexpr uint8_t kNoArrays[4] = {};
  uint64_t bytes = 0;
  uint64_t width = 0;  // 0: not a stream of values (BOOL, ARRAY)
  const void* source = v.data;
  if (v.type == BOOL) {
    // One bit per value, rounded up: 10 values take 2 bytes.
    bytes = (uint64_t{v.data_length} + 7) / 8;
  } else if (v.type == ARRAY) {
    // length + 1 u32 offsets: 3 rows take 16 bytes.
    bytes = (uint64_t{v.length} + 1) * 4;
    // A column of no rows stored without data has the one offset 0.
    if (v.length == 0 && v.data == nullptr) source = kNoArrays;
  } else {
    width = item_width(v.type, logical);
    if (width == 0) fail("column '" + name + "': type without an item width");
    bytes = v.data_length * width;
  }
  // BOOL and ARRAY have width 0, so they can use neither bit-packing nor delta; make_section is
  // still given 4 as their item width.
  check_encoding(enc.data, name, "data", width == 4, width == 4 || width == 8);
  c->data.push_back(make_section(kData, enc.data, bytes_of(source, bytes, name, "data"),
                                 width == 0 ? 4 : width));
}

std::vector<uint8_t> zone_map(const AmbrelVector& v, const LogicalType* logical, bool* ok) {
  // Rounded up, so a column one row longer than two chunks gets 3. The payload is a header holding
  // the chunk size and the chunk count, followed by one ZoneMapChunk per chunk.
  const uint32_t chunks = (v.length + kZoneMapChunkRows - 1) / kZoneMapChunkRows;
  std::vector<uint8_t> payload(kZoneMapHeaderBytes + uint64_t{chunks} * sizeof(ZoneMapChunk));
  store_u32(payload.data(), kZoneMapChunkRows);
  store_u32(payload.data() + 4, chunks);
  for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
    // Starts inverted, so a chunk whose rows are all null keeps min INT64_MAX and max INT64_MIN.
    ZoneMapChunk z{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    const uint32_t end = std::min<uint64_t>(uint64_t{chunk + 1} * kZoneMapChunkRows, v.length);
    for (uint32_t row = chunk * kZoneMapChunkRows; row < end; ++row) {
      if (v.validity != nullptr && (v.validity[row / 8] & (1u << (row % 8))) == 0) continue;
      int64_t ordinal = 0;
      // The ordinal is looked up through the row's selection code, not the row index. One value
      // without an ordinal drops the whole zone map, not only its chunk.
      if (!column_ordinal_at(v, logical, v.selection[row], &ordinal)) {
        *ok = false;
        return {};
      }
      z.min_ordinal = std::min(z.min_ordinal, ordinal);
      z.max_ordinal = std::max(z.max_ordinal, ordinal);
    }
    store_record(payload.data() + kZoneMapHeaderBytes + uint64_t{chunk} * sizeof(ZoneMapChunk), z);
  }
  *ok = true;
  return payload;
}

Column build_node(const AmbrelVector& view, const VectorOwner* owner, const std::string& name,
                  uint32_t field_id, const Options& o) {
  // A column of no rows is IDENTITY and is stored as the version-2 writer
  // stores it: without data where its vector claims values (an empty
  // constant vector claims 1) or has no data, else with its slots or its
  // one offset.
  AmbrelVector v = view;
  // Only the local copy is rewritten; the caller's view is left as it was.
  if (v.length == 0 && (v.data_length != 0 || v.data == nullptr)) {
    v.data_length = 0;
    v.data = nullptr;
  }
  // Without an owner there is no logical type, so has_logical stays 0 and c.logical keeps its
  // default.
  const LogicalType* logical = owner != nullptr ? owner->logical : nullptr;
  const Encodings& enc = encodings_for(o, name);
  Column c;
  c.name = name;
  ColumnDirectoryEntry& e = c.entry;
  e.field_id = field_id;
  e.type = v.type;
  e.vector_flags = v.flags;
  e.has_logical = logical != nullptr ? 1 : 0;
  if (logical != nullptr) c.logical = descriptor_from_logical(*logical);
  e.selection_kind = selection_kind_of(v, name);
  e.value_order = to_raw(ValueOrder::kUnordered);
  e.length = v.length;
  e.data_length = v.data_length;

  // Data sections are added in this order: values (string slots and arena, or the fixed stream),
  // then validity when a row is null, then selection codes when the kind is STORED. An ALL_NULL
  // column gets no value or validity section.
  if (type_is_string(v.type)) {
    add_string_data(v, name, enc, &c);
  } else if (v.type != ALL_NULL) {
    add_fixed_data(v, logical, name, enc, &c);
  }
  if (v.type != ALL_NULL && has_null_row(v)) {
    check_encoding(enc.validity, name, "validity", false, false);
    c.data.push_back(make_section(kValidity, enc.validity,
                                  bytes_of(v.validity, (uint64_t{v.length} + 7) / 8, name, "validity")));
  }
  if (e.selection_kind == to_raw(SelectionKind::STORED)) {
    check_encoding(enc.selection, name, "selection", true, true);
    c.data.push_back(make_section(kSelection, enc.selection,
                                  bytes_of(v.selection, uint64_t{v.length} * 4, name, "selection")));
  }

  // With statistics off, c.statistics stays empty, which later makes the entry's statistics_bytes
  // 0.
  if (o.statistics) {
    ColumnStatistics statistics{};
    const Status s = compute_statistics(v, logical, name.c_str(), &statistics, nullptr, 0);
    if (!s.ok()) fail(s.message);
    c.statistics.resize(kColumnStatisticsBytes);
    store_record(c.statistics.data(), statistics);
  }
  // A zone map is built only when the rows span more than one chunk and the type has a min and
  // max; a failed build leaves no zone map section and raises no error.
  if (o.zone_maps && v.length > kZoneMapChunkRows && type_has_min_max(v.type)) {
    bool ok = false;
    std::vector<uint8_t> payload = zone_map(v, logical, &ok);
    if (ok) c.index.push_back(make_section(kZoneMap, enc.index, payload));
  }
  if (std::find(o.bloom_columns.begin(), o.bloom_columns.end(), name) != o.bloom_columns.end()) {
    std::vector<uint8_t> filter;
    // A column listed in bloom_columns still gets no filter when bloom_build returns false.
    if (bloom_build(v, o.bloom_false_positive_rate, &filter)) {
      c.index.push_back(make_section(kBloomFilter, enc.index, filter));
    }
  }

  // The element column is built from the owner's child vector, keeps the parent's field_id and
  // takes the ".element" suffix, so an ARRAY column needs its owner.
  if (v.type == ARRAY) {
    if (owner == nullptr || owner->child == nullptr) fail("column '" + name + "': ARRAY without child");
    std::string element(name);
    element += ".element";
    c.children.push_back(
        build_node(owner->child->vector, owner->child.get(), element, field_id, o));
  }
  return c;
}

// ---------------------------------------------------------------------------
// Serialisation

void flatten(const std::vector<Column>& columns, std::vector<const Column*>* out) {
  // Pre-order: each column, then its children. The stored pointers stay valid only while the
  // column vectors are not changed.
  for (const Column& c : columns) {
    out->push_back(&c);
    flatten(c.children, out);
  }
}

void append_schema(std::vector<uint8_t>* out, const SchemaNode& node) {
  SchemaEntryHeader h = node.header;
  // Pins override only the declared counts; the name and children are always written in full, so a
  // pinned value makes the header disagree with the bytes that follow.
  h.name_bytes = node.pin.name_bytes.value_or(static_cast<uint32_t>(node.name.size()));
  h.child_count = node.pin.child_count.value_or(static_cast<uint32_t>(node.children.size()));
  append_record(out, h);
  append_bytes(out, node.name.data(), node.name.size());
  if (h.has_logical != 0) append_record(out, node.logical);
  for (const SchemaNode& child : node.children) append_schema(out, child);
}

// Where each node's slices lie in the row group's section directory, by
// pre-order position.
struct Slices {
  uint32_t first_section = 0;
  uint32_t first_index_section = 0;
};

void append_column(std::vector<uint8_t>* out, const Column& c, const std::vector<Slices>& slices,
                   size_t* node) {
  // *node advances in the same pre-order that flatten uses, so slices[*node] belongs to this
  // column; both are built from the same column tree.
  const Slices& s = slices[(*node)++];
  ColumnDirectoryEntry e = c.entry;
  e.name_bytes = c.pin.name_bytes.value_or(static_cast<uint32_t>(c.name.size()));
  e.child_count = c.pin.child_count.value_or(static_cast<uint32_t>(c.children.size()));
  // Slice starts and counts default to where write_row_group placed this column's sections, and
  // each one can be pinned separately.
  e.first_section = c.pin.first_section.value_or(s.first_section);
  e.section_count = c.pin.section_count.value_or(static_cast<uint32_t>(c.data.size()));
  e.statistics_bytes = c.pin.statistics_bytes.value_or(static_cast<uint32_t>(c.statistics.size()));
  e.first_index_section = c.pin.first_index_section.value_or(s.first_index_section);
  e.index_section_count = c.pin.index_section_count.value_or(static_cast<uint32_t>(c.index.size()));
  append_record(out, e);
  append_bytes(out, c.name.data(), c.name.size());
  if (e.has_logical != 0) append_record(out, c.logical);
  for (const Column& child : c.children) append_column(out, child, slices, node);
}

// A u64 checksum at `at`, filled in once the image is complete: the pinned
// value, else XXH3-64 of the declared range, else of the bytes written.
struct ChecksumFix {
  // Image offset of the u64 checksum slot.
  size_t at = 0;
  // from and n are the range the directory declares, which may come from a pin.
  uint64_t from = 0;
  uint64_t n = 0;
  // The range actually written, used when the declared one does not fit in the image.
  uint64_t written_from = 0;
  uint64_t written_n = 0;
  std::optional<uint64_t> pinned;
};

void fill_checksums(std::vector<uint8_t>* image, const std::vector<ChecksumFix>& fixes) {
  for (const ChecksumFix& f : fixes) {
    uint64_t value = 0;
    if (f.pinned) {
      value = *f.pinned;
    } else if (f.from <= image->size() && f.n <= image->size() - f.from) {
      value = checksum_xxh3_64(image->data() + f.from, f.n);
    } else {
      value = checksum_xxh3_64(image->data() + f.written_from, f.written_n);
    }
    store_u64(image->data() + f.at, value);
  }
}

// Where a row group ended up, for its directory entry.
struct Placement {
  uint64_t byte_offset = 0;
  uint64_t byte_bytes = 0;
  uint64_t footer_offset = 0;
  uint64_t footer_bytes = 0;
};

Placement write_row_group(std::vector<uint8_t>* out, const File& f, const RowGroup& rg,
                          std::vector<ChecksumFix>* section_fixes) {
  // Gap bytes go before byte_offset and so lie outside the row group's data region.
  append_bytes(out, rg.gap.data(), rg.gap.size());
  Placement p;
  p.byte_offset = out->size();

  // Directory order: every data slice in pre-order, then every index slice.
  std::vector<const Column*> nodes;
  flatten(rg.columns, &nodes);
  std::vector<Slices> slices(nodes.size());
  std::vector<const Section*> directory;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Records where each node's data slice starts; index slices start only after every data slice.
    slices[i].first_section = static_cast<uint32_t>(directory.size());
    for (const Section& s : nodes[i]->data) directory.push_back(&s);
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    slices[i].first_index_section = static_cast<uint32_t>(directory.size());
    for (const Section& s : nodes[i]->index) directory.push_back(&s);
  }

  std::vector<uint64_t> offsets;
  offsets.reserve(directory.size());
  for (const Section* s : directory) {
    // Zero-pads to the next multiple of kSectionAlignment before each section, so every offset is
    // aligned; padding before any section, the first included, counts toward byte_bytes.
    out->resize((out->size() + kSectionAlignment - 1) / kSectionAlignment * kSectionAlignment);
    offsets.push_back(out->size());
    append_bytes(out, s->stored.data(), s->stored.size());
  }
  p.byte_bytes = out->size() - p.byte_offset;

  p.footer_offset = out->size();
  RowGroupFooterHeader h{};
  // Counts default to the real ones. The uuid, creation time and writer tag are copied from the
  // file footer, so every row-group footer repeats them.
  h.row_count = rg.pin.footer_row_count.value_or(rg.row_count);
  h.column_count = rg.pin.column_count.value_or(static_cast<uint32_t>(rg.columns.size()));
  h.section_count = rg.pin.section_count.value_or(static_cast<uint32_t>(directory.size()));
  std::memcpy(h.file_uuid, f.footer.file_uuid, sizeof h.file_uuid);
  h.created_at_unix_us = f.footer.created_at_unix_us;
  h.writer_tag_bytes = rg.pin.writer_tag_bytes.value_or(static_cast<uint32_t>(f.writer_tag.size()));
  h.pad = rg.header_pad;
  append_record(out, h);
  append_bytes(out, f.writer_tag.data(), f.writer_tag.size());
  size_t node = 0;
  for (const Column& c : rg.columns) append_column(out, c, slices, &node);

  for (size_t i = 0; i < directory.size(); ++i) {
    const Section& s = *directory[i];
    const size_t at = out->size();
    // Each directory entry is kSectionEntryBytes of zeroes filled field by field: kind at 0,
    // encoding at 2, offset at 4, stored bytes at 12, plain bytes at 20, and the checksum at 28
    // once fill_checksums runs.
    out->resize(at + kSectionEntryBytes);
    uint8_t* e = out->data() + at;
    ChecksumFix fix;
    fix.at = at + 28;
    // The entry declares the pinned offset and length when there are any, while the fix also keeps
    // the written ones for its fallback.
    fix.from = s.pin.offset.value_or(offsets[i]);
    fix.n = s.pin.stored_bytes.value_or(s.stored.size());
    fix.written_from = offsets[i];
    fix.written_n = s.stored.size();
    fix.pinned = s.pin.checksum;
    store_u16(e, s.kind);
    store_u16(e + 2, s.encoding);
    store_u64(e + 4, fix.from);
    store_u64(e + 12, fix.n);
    store_u64(e + 20, s.plain_bytes);
    section_fixes->push_back(fix);
  }
  // Column statistics follow in pre-order with no length prefix; each entry's statistics_bytes
  // tells a reader how many bytes to take.
  for (const Column* c : nodes) append_bytes(out, c->statistics.data(), c->statistics.size());
  // footer_trailer bytes are appended after everything a reader expects, and they count toward
  // footer_bytes.
  append_bytes(out, rg.footer_trailer.data(), rg.footer_trailer.size());
  p.footer_bytes = out->size() - p.footer_offset;
  // footer_bytes goes into a u32 directory field, so larger footers are refused.
  if (p.footer_bytes > std::numeric_limits<uint32_t>::max()) fail("row-group footer over 4 GiB");
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------

Section make_section(uint16_t kind, uint16_t encoding, const std::vector<uint8_t>& plain,
                     size_t item_bytes, int zstd_level) {
  Section s;
  s.kind = kind;
  s.encoding = encoding;
  // plain_bytes is always the unencoded size; stored holds the bytes that go into the file.
  s.plain_bytes = plain.size();
  const std::string what = "section kind " + std::to_string(kind);
  switch (encoding) {
    case kPlain:
      s.stored = plain;
      break;
    case kBitPacked: {
      if (plain.size() % 4 != 0) fail(what + ": bit-packing needs 4-byte values");
      std::vector<uint32_t> words(plain.size() / 4);
      if (!words.empty()) std::memcpy(words.data(), plain.data(), plain.size());
      // A false return from the encoder fails the build, so a request for bit-packing yields
      // either a packed section or an error.
      if (!bitpack_encode_u32(words.data(), static_cast<unsigned>(words.size()), &s.stored)) {
        fail(what + ": bit-packing would not shrink these values");
      }
      break;
    }
    case kDeltaBitpack:
      // item_bytes is the value width: 24 plain bytes with item_bytes 8 make 3 values, and 24
      // bytes with item_bytes 16 are refused.
      if ((item_bytes != 4 && item_bytes != 8) || plain.size() % item_bytes != 0) {
        fail(what + ": delta bit-packing needs 4- or 8-byte values");
      }
      if (!delta_bitpack_encode(plain.data(), static_cast<unsigned>(plain.size() / item_bytes),
                                item_bytes, &s.stored)) {
        fail(what + ": delta bit-packing would not shrink these values");
      }
      break;
    case kZstdPlain: {
      // Always a frame, also where it does not shrink the bytes: a stored
      // form larger than the plain one is legal in this layout.
      s.stored.resize(ZSTD_compressBound(plain.size()));
      const size_t n = ZSTD_compress(s.stored.data(), s.stored.size(), plain.data(), plain.size(),
                                     zstd_level);
      if (ZSTD_isError(n)) fail(what + ": " + ZSTD_getErrorName(n));
      s.stored.resize(n);
      break;
    }
    case kLz4Plain: {
      // Keeps the int casts below in range.
      if (plain.size() > LZ4_MAX_INPUT_SIZE) fail(what + ": too large for lz4");
      s.stored.resize(LZ4_compressBound(static_cast<int>(plain.size())));
      const int n = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()),
                                         reinterpret_cast<char*>(s.stored.data()),
                                         static_cast<int>(plain.size()),
                                         static_cast<int>(s.stored.size()));
      // LZ4_compress_default returns 0 on failure.
      if (n <= 0) fail(what + ": lz4 failed");
      s.stored.resize(static_cast<size_t>(n));
      break;
    }
    default:
      fail(what + ": unknown encoding " + std::to_string(encoding));
  }
  return s;
}

Column build_column(const OwnedVector& column, const std::string& name, uint32_t field_id,
                    const Options& options) {
  return build_node(column.vector, column.owner.get(), name, field_id, options);
}

RowGroup build_row_group(const CxxMorsel& morsel, const Options& options) {
  if (morsel.names.size() != morsel.columns.size()) fail("morsel names and columns differ");
  // field_ids is either empty, which gives every column field_id 0, or holds one id per column.
  if (!options.field_ids.empty() && options.field_ids.size() != morsel.columns.size()) {
    fail("field_ids and columns differ");
  }
  RowGroup rg;
  rg.row_count = morsel.rows();
  for (size_t i = 0; i < morsel.columns.size(); ++i) {
    const uint32_t field_id = options.field_ids.empty() ? 0 : options.field_ids[i];
    rg.columns.push_back(build_column(morsel.columns[i], morsel.names[i], field_id, options));
  }
  return rg;
}

File build_file(const std::vector<CxxMorsel>& row_groups, const Options& options) {
  File f;
  // Through write_row_group, the uuid and creation time also reach every row-group footer.
  std::memcpy(f.footer.file_uuid, options.file_uuid.data(), sizeof f.footer.file_uuid);
  f.footer.created_at_unix_us = options.created_at_unix_us;
  f.writer_tag = options.writer_tag;
  for (const CxxMorsel& m : row_groups) f.row_groups.push_back(build_row_group(m, options));
  return f;
}

// Rebuilds the schema tree from the column tree, keeping field_id, type, logical flag, name and
// descriptor for each node.
std::vector<SchemaNode> schema_of(const std::vector<Column>& columns) {
  std::vector<SchemaNode> nodes;
  for (const Column& c : columns) {
    SchemaNode n;
    n.header.field_id = c.entry.field_id;
    n.header.type = c.entry.type;
    n.header.has_logical = c.entry.has_logical != 0 ? 1 : 0;
    n.name = c.name;
    n.logical = c.logical;
    n.children = schema_of(c.children);
    nodes.push_back(std::move(n));
  }
  return nodes;
}

Section& find_section(Column& column, uint16_t kind) {
  // Searches the data slice before the index slice and returns the first section of the kind. The
  // result is a reference, so a built section can be edited before serialize.
  for (auto* slice : {&column.data, &column.index}) {
    for (Section& s : *slice) {
      if (s.kind == kind) return s;
    }
  }
  fail("column '" + column.name + "' has no section of kind " + std::to_string(kind));
}

std::vector<uint8_t> serialize(const File& f) {
  std::vector<uint8_t> out;
  append_record(&out, f.head);

  std::vector<ChecksumFix> section_fixes;
  std::vector<Placement> placements;
  for (const RowGroup& rg : f.row_groups) placements.push_back(write_row_group(&out, f, rg, &section_fixes));

  const uint64_t footer_at = out.size();
  // Without an explicit schema, the first row group's columns supply it; a file with no row groups
  // gets an empty schema.
  const std::vector<SchemaNode> schema =
      f.schema ? *f.schema
               : (f.row_groups.empty() ? std::vector<SchemaNode>{} : schema_of(f.row_groups[0].columns));
  FileFooterHeader h = f.footer;
  uint64_t rows = 0;
  // The total sums the row groups' own row_count, ignoring any pinned directory counts.
  for (const RowGroup& rg : f.row_groups) rows += rg.row_count;
  h.row_count = f.pin.row_count.value_or(rows);
  h.row_group_count = f.pin.row_group_count.value_or(static_cast<uint32_t>(f.row_groups.size()));
  h.column_count = f.pin.column_count.value_or(static_cast<uint32_t>(schema.size()));
  h.writer_tag_bytes = f.pin.writer_tag_bytes.value_or(static_cast<uint32_t>(f.writer_tag.size()));
  append_record(&out, h);
  append_bytes(&out, f.writer_tag.data(), f.writer_tag.size());

  std::vector<ChecksumFix> footer_fixes;
  uint64_t first_row = 0;
  for (size_t i = 0; i < f.row_groups.size(); ++i) {
    const RowGroup& rg = f.row_groups[i];
    const Placement& p = placements[i];
    RowGroupDirectoryEntry e{};
    e.row_count = rg.pin.row_count.value_or(rg.row_count);
    // first_row is the running sum of the earlier row counts: groups of 3 and 5 rows start at 0
    // and at 3.
    e.first_row = rg.pin.first_row.value_or(first_row);
    e.byte_offset = rg.pin.byte_offset.value_or(p.byte_offset);
    e.byte_bytes = rg.pin.byte_bytes.value_or(p.byte_bytes);
    e.footer_offset = rg.pin.footer_offset.value_or(p.footer_offset);
    e.footer_bytes = rg.pin.footer_bytes.value_or(static_cast<uint32_t>(p.footer_bytes));
    e.reserved = rg.directory_reserved;
    first_row += rg.row_count;
    // The slot is footer_checksum inside the entry about to be appended at out.size(); it covers
    // the range the entry declares, with the written footer as fallback.
    footer_fixes.push_back({out.size() + offsetof(RowGroupDirectoryEntry, footer_checksum),
                            e.footer_offset, e.footer_bytes, p.footer_offset, p.footer_bytes,
                            rg.pin.footer_checksum});
    append_record(&out, e);
  }
  for (const SchemaNode& n : schema) append_schema(&out, n);
  // For each row group, one u32 length and then the bytes per node in pre-order; file_statistics,
  // when set, replaces the row-group statistics in this table only.
  for (const RowGroup& rg : f.row_groups) {
    std::vector<const Column*> nodes;
    flatten(rg.columns, &nodes);
    for (const Column* c : nodes) {
      const std::vector<uint8_t>& item = c->file_statistics ? *c->file_statistics : c->statistics;
      append_u32(&out, static_cast<uint32_t>(item.size()));
      append_bytes(&out, item.data(), item.size());
    }
  }
  append_bytes(&out, f.footer_trailer.data(), f.footer_trailer.size());
  const uint64_t footer_bytes = out.size() - footer_at;
  if (footer_bytes > std::numeric_limits<uint32_t>::max()) fail("file footer over 4 GiB");

  FileTail t = f.tail;
  t.footer_bytes = f.pin.footer_bytes.value_or(static_cast<uint32_t>(footer_bytes));
  const size_t tail_at = out.size();
  append_record(&out, t);
  // The footer a reader locates from the tail: it ends where the tail begins.
  // A footer_bytes beyond the head-and-footer bytes declares no range.
  const uint64_t located_at =
      t.footer_bytes <= tail_at ? tail_at - t.footer_bytes : std::numeric_limits<uint64_t>::max();
  // A footer_bytes larger than tail_at gives located_at UINT64_MAX, which fill_checksums rejects,
  // so the footer as written is checksummed instead.
  ChecksumFix file_fix{tail_at + offsetof(FileTail, footer_checksum), located_at, t.footer_bytes,
                       footer_at, footer_bytes, f.pin.footer_checksum};

  // The order matters: row-group footers contain the section checksums, and the file footer
  // contains the row-group footer checksums, so each pass has to follow the one whose slots its
  // range covers.
  fill_checksums(&out, section_fixes);
  fill_checksums(&out, footer_fixes);
  fill_checksums(&out, {file_fix});
  return out;
}

CxxMorsel known_answer_morsel() {
  // A single INT64 column named x with three dense rows.
  return make_morsel("x", dense<int64_t>(INT64, {-7, 0, 1234567890123}));
}

// Uses default Options, so the image depends only on this morsel and the builder.
std::vector<uint8_t> known_answer_file() { return serialize(build_file({known_answer_morsel()})); }

}  // namespace tevra_test::v1
