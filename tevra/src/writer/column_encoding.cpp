#include "writer/column_encoding.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "analysis/bloom.h"
#include "analysis/ordering.h"
#include "analysis/ordinals.h"
#include "core/ambrel/rows.h"
#include "core/bitpack.h"
#include "core/delta.h"
#include "core/status_macros.h"

namespace tevra {
namespace {

constexpr StatusCode kMalformed = StatusCode::Malformed;

// Types whose stored bits mean nothing without a LogicalType descriptor.
bool requires_descriptor(uint32_t type) {
  return type == I64_5 || type == I64_40 || type == I32_41 || type == I64_42 ||
         type == FIXED_102 || type == I128_103;
}

StringData load_string_header(const uint8_t* data) {
  StringData h;
  std::memcpy(&h, data, sizeof h);
  return h;
}

// True when one of the bits of rows [0, length) is clear; bits past the last
// row are not looked at.
bool has_null_row(const uint8_t* validity, uint32_t length) {
  const uint32_t full = length / 8;
  for (uint32_t i = 0; i < full; ++i) {
    if (validity[i] != 0xFF) return true;
  }
  const uint32_t rest = length % 8;
  if (rest == 0) return false;
  const auto mask = static_cast<uint8_t>((1u << rest) - 1);
  return (validity[full] & mask) != mask;
}

Status descriptor_missing(const std::string& name, uint32_t type) {
  return make_write_status(kMalformed,
                           "column '%s': physical type %u requires a LogicalType descriptor and "
                           "has none — the stored bits would be uninterpretable",
                           name.c_str(), type);
}

// Four u32 lanes (GCC vector extension; plain SSE2 on x86-64).
typedef uint32_t U32x4 __attribute__((vector_size(16)));

// A multiple of 16 not above `length`, such that codes [0, result) equal
// their rows: the identity prefix, 16 codes at a time and without a branch
// per code. The caller finishes it code by code.
uint32_t identity_prefix_blocks(const uint32_t* codes, uint32_t length) {
  U32x4 expected = {0, 1, 2, 3};
  const U32x4 four = {4, 4, 4, 4};
  uint32_t i = 0;
  for (; length - i >= 16; i += 16) {
    U32x4 a, b, c, d;
    std::memcpy(&a, codes + i, 16);
    std::memcpy(&b, codes + i + 4, 16);
    std::memcpy(&c, codes + i + 8, 16);
    std::memcpy(&d, codes + i + 12, 16);
    const U32x4 differs = (a ^ expected) | (b ^ (expected + four)) |
                          (c ^ (expected + 2 * four)) | (d ^ (expected + 3 * four));
    if ((differs[0] | differs[1] | differs[2] | differs[3]) != 0) break;
    expected += 4 * four;
  }
  return i;
}

// Checks every code against data_length and tells the selection's kind:
// IDENTITY when every code equals its row (so a single code 0 is IDENTITY),
// else CONSTANT when every code is 0, else STORED. `length` is at least 1.
// Each phase is a tight loop; the first offending row is looked for only
// once a range check has failed.
Status scan_selection(const uint32_t* codes, uint32_t length, uint32_t data_length,
                      const std::string& name, SelectionKind* kind) {
  uint32_t i = identity_prefix_blocks(codes, length);
  while (i < length && codes[i] == i) ++i;
  // Rows [0, i) read their own position: all in range exactly when i <= D,
  // and otherwise row D is the first that is not.
  if (i > data_length) {
    return selection_out_of_range(name.c_str(), data_length, data_length, data_length);
  }
  if (i == length) {
    *kind = SelectionKind::IDENTITY;
    return Status::OK();
  }
  *kind = SelectionKind::STORED;
  if (i <= 1) {
    uint32_t j = i;
    while (j < length && codes[j] == 0) ++j;
    if (j == length) *kind = SelectionKind::CONSTANT;
  }
  uint32_t largest = 0;
  for (uint32_t j = i; j < length; ++j) largest = codes[j] > largest ? codes[j] : largest;
  if (largest >= data_length) {
    for (uint32_t j = i; j < length; ++j) {
      if (codes[j] >= data_length) {
        return selection_out_of_range(name.c_str(), j, codes[j], data_length);
      }
    }
  }
  return Status::OK();
}

// The index of the first slot for which `bad` holds, or `count` when none
// does. Blocks of slots are tested without a branch per slot, so the common
// case (every slot good) runs at the speed of reading the slots.
template <typename Bad>
uint64_t first_failing_slot(const StringSlot* slots, uint64_t count, Bad bad) {
  constexpr uint64_t kBlock = 64;
  uint64_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    bool any = false;
    for (uint64_t j = i; j < i + kBlock; ++j) any |= bad(slots[j]);
    if (any) break;
  }
  for (; i < count; ++i) {
    if (bad(slots[i])) return i;
  }
  return count;
}

// The StringData header, slots and arena of a string vector, checked so
// that every slot the writer or analysis reads exists and every long
// payload lies inside the arena in use (spans in 64 bits).
Status check_strings(const AmbrelVector& v, const std::string& name) {
  const char* n = name.c_str();
  if (v.data == nullptr) {
    return make_write_status(kMalformed, "column '%s': string vector has null data", n);
  }
  const StringData h = load_string_header(v.data);
  if (h.slot_count < v.data_length) {
    return make_write_status(kMalformed, "column '%s': data_length %u exceeds slot count %llu", n,
                             v.data_length, static_cast<unsigned long long>(h.slot_count));
  }
  if (h.slot_count > 0 && h.slots == nullptr) {
    return make_write_status(kMalformed, "column '%s': %llu slots but null slot array", n,
                             static_cast<unsigned long long>(h.slot_count));
  }
  if (h.slot_count > std::numeric_limits<uint32_t>::max()) {
    return make_write_status(kMalformed,
                             "column '%s': slot count %llu exceeds the 4294967295 slots a "
                             "column can store",
                             n, static_cast<unsigned long long>(h.slot_count));
  }
  if (h.payloads_elided != 0) {
    const uint64_t first_bad = first_failing_slot(h.slots, h.slot_count, [](const StringSlot& s) {
      return s.length > kSlotInlineBytes && s.offset != kElidedTrap;
    });
    if (first_bad < h.slot_count) {
      const StringSlot& s = h.slots[first_bad];
      return make_write_status(kMalformed,
                               "column '%s': payloads_elided is set but slot %llu carries "
                               "arena offset %u, not the elided trap value",
                               n, static_cast<unsigned long long>(first_bad), s.offset);
    }
    if (h.arena_used != 0) {
      return make_write_status(kMalformed, "column '%s': payloads_elided is set but arena_used is %llu",
                               n, static_cast<unsigned long long>(h.arena_used));
    }
  } else {
    const uint64_t used = h.arena_used;
    const uint64_t first_bad =
        first_failing_slot(h.slots, h.slot_count, [used](const StringSlot& s) {
          return s.length > kSlotInlineBytes && uint64_t{s.offset} + s.length > used;
        });
    if (first_bad < h.slot_count) {
      const StringSlot& s = h.slots[first_bad];
      const uint64_t end = uint64_t{s.offset} + s.length;
      return make_write_status(kMalformed,
                               "column '%s': slot %llu spans arena bytes [%u, %llu) but only "
                               "%llu bytes are used",
                               n, static_cast<unsigned long long>(first_bad), s.offset,
                               static_cast<unsigned long long>(end),
                               static_cast<unsigned long long>(used));
    }
  }
  if (h.arena_used > 0 && h.arena == nullptr) {
    return make_write_status(kMalformed, "column '%s': arena_used is %llu but the arena is null", n,
                             static_cast<unsigned long long>(h.arena_used));
  }
  return Status::OK();
}

// The view of a column of 0 rows as it is stored: no data and no value.
AmbrelVector without_values(const AmbrelVector& v) {
  AmbrelVector empty = v;
  empty.data = nullptr;
  empty.data_length = 0;
  return empty;
}

Status no_child_owner(const std::string& name) {
  return make_write_status(kMalformed,
                           "column '%s': ARRAY column has no child owner; its elements are "
                           "unreachable",
                           name.c_str());
}

// The element column of an ARRAY, sharing ownership with the ARRAY's owner.
OwnedVector element_of(const OwnedVector& column) {
  VectorOwner* child = column.owner->child.get();
  return OwnedVector{child->vector, std::shared_ptr<VectorOwner>(column.owner, child)};
}

// ARRAY data: length + 1 int32 offsets whatever the selection,
// non-negative, never decreasing and at most the element column's length.
// Stored value i reads offsets i and i + 1, so a selection that is not the
// identity may store at most `length` values. A column of 0 rows stores
// one offset, 0, without reading its data.
Status check_array(const OwnedVector& column, const std::string& name, SelectionKind kind) {
  const AmbrelVector& v = column.vector;
  const char* n = name.c_str();
  if (v.length == 0) {
    if (!column.owner || !column.owner->child) return no_child_owner(name);
    return Status::OK();
  }
  if (v.data == nullptr) {
    return make_write_status(kMalformed,
                             "column '%s': ARRAY data is null but %u rows need %llu offsets", n,
                             v.length, static_cast<unsigned long long>(uint64_t{v.length} + 1));
  }
  if (kind != SelectionKind::IDENTITY && v.data_length > v.length) {
    return make_write_status(kMalformed,
                             "column '%s': ARRAY data_length (%u) exceeds its length (%u); its "
                             "data holds length + 1 offsets, so values past its rows address no "
                             "pair of offsets",
                             n, v.data_length, v.length);
  }
  if (!column.owner || !column.owner->child) return no_child_owner(name);
  const uint32_t element_length = column.owner->child->vector.length;
  int32_t previous = 0;
  for (uint64_t i = 0; i <= v.length; ++i) {
    const int32_t o = load_i32(v.data + 4 * i);
    if (o < 0) {
      return make_write_status(kMalformed, "column '%s': ARRAY offset[%llu] is %d, which is negative",
                               n, static_cast<unsigned long long>(i), o);
    }
    if (i > 0 && o < previous) {
      return make_write_status(kMalformed,
                               "column '%s': ARRAY offset[%llu] == %d is below offset[%llu] == %d "
                               "— offsets never decrease",
                               n, static_cast<unsigned long long>(i), o,
                               static_cast<unsigned long long>(i - 1), previous);
    }
    if (static_cast<uint32_t>(o) > element_length) {
      return make_write_status(kMalformed,
                               "column '%s': ARRAY offset[%llu] == %d exceeds the element "
                               "column's length %u",
                               n, static_cast<unsigned long long>(i), o, element_length);
    }
    previous = o;
  }
  return Status::OK();
}

// The ZoneMap section payload: chunk_rows, chunk_count, then per chunk its
// minimum and maximum ordinal.
std::vector<uint8_t> zone_map_payload(const std::vector<OrdinalRange>& chunks) {
  const auto chunk_count = static_cast<uint32_t>(chunks.size());
  std::vector<uint8_t> bytes(kZoneMapHeaderBytes + sizeof(ZoneMapChunk) * size_t{chunk_count});
  store_u32(bytes.data(), kZoneMapChunkRows);
  store_u32(bytes.data() + 4, chunk_count);
  for (uint32_t c = 0; c < chunk_count; ++c) {
    store_record(bytes.data() + kZoneMapHeaderBytes + sizeof(ZoneMapChunk) * size_t{c},
                 ZoneMapChunk{chunks[c].min, chunks[c].max});
  }
  return bytes;
}

uint64_t ndv_from_estimate(double estimate) {
  const double rounded = estimate + 0.5;
  // 2^64: anything at or above it saturates instead of overflowing the cast.
  if (!(rounded < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rounded);
}

}  // namespace

Status validate_column(const OwnedVector& column, const std::string& name, uint32_t depth,
                       bool top_level, uint32_t row_count, ColumnCheck* out) {
  const AmbrelVector& v = column.vector;
  const char* n = name.c_str();
  if (depth > kMaxNestingDepth) {
    return make_write_status(kMalformed,
                             "column '%s' lies %u levels below its top-level column; the format "
                             "allows at most %u",
                             n, depth, kMaxNestingDepth);
  }
  if (top_level && v.length != row_count) {
    return make_write_status(kMalformed,
                             "column '%s' has %u rows but the row group has %u — every column of "
                             "a morsel must have the same length",
                             n, v.length, row_count);
  }
  const LogicalType* logical = column.owner ? column.owner->logical : nullptr;
  if (logical == nullptr && requires_descriptor(v.type)) return descriptor_missing(name, v.type);

  SelectionKind kind = SelectionKind::IDENTITY;
  if (v.length > 0) {
    if (v.selection == nullptr) {
      return make_write_status(kMalformed,
                               "column '%s': selection is null; the unified vector model "
                               "guarantees it is never null",
                               n);
    }
    RETURN_IF_ERROR(scan_selection(v.selection, v.length, v.data_length, name, &kind));
  }
  // The readers refuse SEL_IDENTITY on a column not stored as IDENTITY and
  // SEL_PERMUTATION where data_length differs from length. Value ordering
  // drops both bits, and an unordered column keeps its selection's kind, so
  // a vector whose flags agree with its own selection is always readable.
  if ((v.flags & SEL_IDENTITY) != 0 && kind != SelectionKind::IDENTITY) {
    return make_write_status(kMalformed,
                             "column '%s': flags carry SEL_IDENTITY but the selection is not the "
                             "identity",
                             n);
  }
  if ((v.flags & SEL_PERMUTATION) != 0 && v.length > 0 && v.data_length != v.length) {
    return make_write_status(kMalformed,
                             "column '%s': flags carry SEL_PERMUTATION but data_length (%u) != "
                             "length (%u)",
                             n, v.data_length, v.length);
  }

  // A column of 0 rows is written without reading its data, slots or
  // offsets (encode_column stores no value), so only its type is checked.
  if (type_is_string(v.type)) {
    if (v.length > 0) RETURN_IF_ERROR(check_strings(v, name));
  } else if (v.type == ARRAY) {
    RETURN_IF_ERROR(check_array(column, name, kind));
  } else if (v.type != ALL_NULL) {
    uint64_t bytes;
    if (v.type == BOOL) {
      bytes = (uint64_t{v.data_length} + 7) / 8;
    } else {
      const uint64_t width = item_width(v.type, logical);
      if (width == 0) {
        return make_write_status(StatusCode::UnsupportedType,
                                 "column '%s': no fixed item width for physical type %u", n,
                                 v.type);
      }
      // data_length x width, refused where it cannot be a buffer's size.
      constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max());
      if (v.length > 0 && v.data_length > kLargest / width) {
        return make_write_status(kMalformed,
                                 "column '%s': %u values of %llu bytes exceed the largest "
                                 "representable size",
                                 n, v.data_length, static_cast<unsigned long long>(width));
      }
      bytes = v.data_length * width;
    }
    if (v.length > 0 && bytes > 0 && v.data == nullptr) {
      return make_write_status(kMalformed, "column '%s': data is null but data_length is %u", n,
                               v.data_length);
    }
  }

  out->selection_kind = kind;
  out->children.clear();
  if (v.type == ARRAY) {
    out->children.emplace_back();
    RETURN_IF_ERROR(validate_column(element_of(column), name + ".element", depth + 1, false, 0,
                                    &out->children[0]));
  }
  return Status::OK();
}

Status encode_column(SectionWriter& writer, const OwnedVector& column, const std::string& name,
                     uint32_t field_id, const WriteOptions& options, bool top_level,
                     const ColumnCheck& check, ColumnWriteState* state) {
  // A column of 0 rows stores no value whatever its vector holds (an empty
  // constant vector claims one): everything below sees it without data.
  const AmbrelVector v = column.vector.length > 0 ? column.vector : without_values(column.vector);
  const char* n = name.c_str();
  const LogicalType* logical = column.owner ? column.owner->logical : nullptr;
  ColumnDirectoryEntry& e = state->entry;

  state->name = name;
  e.field_id = field_id;
  e.name_bytes = static_cast<uint32_t>(name.size());
  e.type = v.type;
  e.vector_flags = v.flags;
  e.length = v.length;
  e.data_length = v.data_length;
  e.value_order = to_raw(ValueOrder::kUnordered);
  if (logical != nullptr) {
    e.has_logical = 1;
    state->logical = *logical;
    state->logical.reserved[0] = 0;
    state->logical.reserved[1] = 0;
  } else if (requires_descriptor(v.type)) {
    return descriptor_missing(name, v.type);
  }

  // Ordering and statistics (for_storage only). The ordering result is owned
  // here and released as soon as the column's sections are out.
  OrderedColumn ordered;
  // The column as it is stored: for a value-ordered column its sorted
  // distinct values (for strings, a StringData header over the sorted slots
  // and their arena) read through the ranks. Every row holds the same value
  // as in the vector, so the statistics and the zone map are the vector's.
  AmbrelVector stored = v;
  StringData stored_strings{};
  std::vector<OrdinalRange> zone_map;  // empty: the column gets none
  const uint32_t* codes = v.selection;
  if (options.read_acceleration) {
    if (top_level) {
      RETURN_IF_ERROR(order_column(v, logical, n, &ordered));
      if (ordered.present) {
        e.value_order = to_raw(ValueOrder::kSortedDistinct);
        e.vector_flags = ordered.flags;
        e.data_length = ordered.distinct_count;
        codes = ordered.ordinals.data();
        stored.data = ordered.values.get();
        stored.selection = codes;
        stored.data_length = ordered.distinct_count;
        stored.flags = ordered.flags;
        if (type_is_string(v.type)) {
          stored_strings.slots = reinterpret_cast<const StringSlot*>(ordered.values.get());
          stored_strings.arena = ordered.arena.get();
          stored_strings.slot_count = ordered.slot_count;
          stored_strings.arena_used = ordered.arena_bytes;
          stored_strings.arena_capacity = ordered.arena_bytes;
          stored_strings.type = v.type;
          stored.data = reinterpret_cast<const uint8_t*>(&stored_strings);
        }
      }
    }
    // A column of more than kZoneMapChunkRows rows whose type has a minimum
    // and maximum gets a zone map, taken in the statistics' pass over the
    // rows.
    if (v.length > kZoneMapChunkRows && type_has_min_max(v.type)) {
      RETURN_IF_ERROR(compute_statistics_and_zone_map(stored, n, kZoneMapChunkRows,
                                                      &state->statistics, &zone_map));
    } else {
      RETURN_IF_ERROR(compute_statistics(stored, logical, n, &state->statistics, nullptr, 0));
    }
    state->has_statistics = true;
    if (ordered.present) {
      state->statistics.ndv = ordered.distinct_count;
      state->statistics.flags |= STAT_NDV | STAT_NDV_EXACT;
    } else if (ordered.ndv_estimate > 0) {
      state->statistics.ndv = ndv_from_estimate(ordered.ndv_estimate);
      state->statistics.flags |= STAT_NDV;
    }
    state->sketch = ordered.sketch;
    if (!state->sketch.empty()) state->statistics.flags |= STAT_SKETCH;
    e.statistics_bytes = static_cast<uint32_t>(statistics_block_bytes(state->sketch.size()));
  }

  // Selection kind. An unordered column keeps the kind validation found;
  // ordinals are scanned afresh.
  const uint32_t data_length = e.data_length;
  SelectionKind kind = SelectionKind::IDENTITY;
  if (v.length > 0) {
    if (ordered.present) {
      RETURN_IF_ERROR(scan_selection(codes, v.length, data_length, name, &kind));
    } else {
      kind = check.selection_kind;
    }
  }
  if (kind == SelectionKind::IDENTITY && data_length != v.length) {
    return make_write_status(kMalformed,
                             "column '%s': selection is the identity but data_length (%u) != "
                             "length (%u)",
                             n, data_length, v.length);
  }
  if (kind == SelectionKind::CONSTANT && data_length != 1) {
    return make_write_status(kMalformed,
                             "column '%s': every selection code is 0 but data_length is %u, so %u "
                             "data values are unreachable",
                             n, data_length, data_length - 1);
  }
  e.selection_kind = to_raw(kind);

  // Data sections.
  e.first_section = static_cast<uint32_t>(writer.directory->size());
  const auto kData = to_raw(SectionKind::kData);
  const auto kPlain = to_raw(SectionEncoding::kPlain);
  if (v.type == BOOL) {
    const uint64_t bytes = (uint64_t{data_length} + 7) / 8;
    writer.write(kData, kPlain, v.data, bytes, bytes);
  } else if (v.type == ARRAY) {
    // A column of 0 rows has the one offset 0.
    static constexpr uint8_t kNoArrays[4] = {};
    const uint64_t bytes = (uint64_t{v.length} + 1) * 4;
    writer.write(kData, kPlain, v.length > 0 ? v.data : kNoArrays, bytes, bytes);
  } else if (v.type == ALL_NULL) {
    // No data: every row is null.
  } else if (type_is_string(v.type)) {
    const auto kArena = to_raw(SectionKind::kArena);
    if (ordered.present) {
      e.slot_count = ordered.slot_count;
      e.arena_used = ordered.arena_bytes;
      e.arena_capacity = ordered.arena_bytes;
      e.payloads_elided = 0;
      writer.write_slot_lanes(reinterpret_cast<const StringSlot*>(ordered.values.get()),
                              ordered.slot_count);
      if (ordered.arena_bytes != 0) {
        writer.write(kArena, kPlain, ordered.arena.get(), ordered.arena_bytes,
                     ordered.arena_bytes);
      }
    } else if (v.length == 0) {
      writer.write_slot_lanes(nullptr, 0);
    } else {
      const StringData h = load_string_header(v.data);
      e.slot_count = h.slot_count;
      e.arena_used = h.arena_used;
      e.arena_capacity = h.arena_capacity;
      e.payloads_elided = h.payloads_elided;
      writer.write_slot_lanes(h.slots, h.slot_count);
      if (h.arena_used != 0) writer.write(kArena, kPlain, h.arena, h.arena_used, h.arena_used);
    }
  } else {
    const uint64_t width = item_width(v.type, logical);
    if (width == 0) {
      return make_write_status(StatusCode::UnsupportedType,
                               "column '%s': no fixed item width for physical type %u", n, v.type);
    }
    const uint64_t bytes = data_length * width;  // validation bounded it
    if (ordered.present) {
      std::vector<uint8_t>& delta = writer.scratch.encoded[0];
      if (type_supports_delta(static_cast<AmbrelType>(v.type)) &&
          delta_bitpack_encode(ordered.values.get(), ordered.distinct_count,
                               static_cast<size_t>(width), &delta)) {
        writer.write(kData, to_raw(SectionEncoding::kDeltaBitpack), delta.data(), delta.size(),
                     bytes);
      } else {
        writer.write(kData, kPlain, ordered.values.get(), bytes, bytes);
      }
    } else {
      writer.write(kData, kPlain, v.data, bytes, bytes);
    }
  }

  // Validity: only when some row is null.
  if (v.validity != nullptr && v.type != ALL_NULL && v.length > 0 &&
      has_null_row(v.validity, v.length)) {
    const uint64_t bytes = (uint64_t{v.length} + 7) / 8;
    writer.write(to_raw(SectionKind::kValidity), kPlain, v.validity, bytes, bytes);
  }

  // Selection codes: STORED only, bit-packed when that is smaller.
  if (kind == SelectionKind::STORED) {
    const uint64_t plain = 4 * uint64_t{v.length};
    std::vector<uint8_t>& packed = writer.scratch.encoded[0];
    if (bitpack_encode_codes(codes, v.length, data_length, &packed)) {
      writer.write(to_raw(SectionKind::kSelection), to_raw(SectionEncoding::kBitPacked),
                   packed.data(), packed.size(), plain);
    } else {
      writer.write(to_raw(SectionKind::kSelection), kPlain, codes, plain, plain);
    }
  }
  e.section_count = static_cast<uint32_t>(writer.directory->size()) - e.first_section;
  ordered.values.reset();
  ordered.arena.reset();
  std::vector<uint32_t>().swap(ordered.ordinals);

  // Index sections, queued: the zone map, then the bloom filter.
  if (options.read_acceleration) {
    if (!zone_map.empty()) {
      PendingIndexSection section;
      section.kind = to_raw(SectionKind::kZoneMap);
      section.payload = zone_map_payload(zone_map);
      state->index_sections.push_back(std::move(section));
    }
    for (const std::string& bloom_name : options.bloom_columns) {
      if (bloom_name != name) continue;
      PendingIndexSection bloom;
      bloom.kind = to_raw(SectionKind::kBloomFilter);
      if (bloom_build(v, options.bloom_false_positive_rate, &bloom.payload)) {
        state->index_sections.push_back(std::move(bloom));
      }
      break;
    }
  }

  // The element column of an ARRAY follows the ARRAY's own sections.
  if (v.type == ARRAY) {
    if (!column.owner || !column.owner->child || check.children.empty()) {
      return no_child_owner(name);
    }
    state->children.emplace_back();
    RETURN_IF_ERROR(encode_column(writer, element_of(column), name + ".element", field_id,
                                  options, false, check.children[0], &state->children[0]));
    e.child_count = 1;
  }
  return Status::OK();
}

}  // namespace tevra
