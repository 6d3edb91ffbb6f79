#include "writer/column_encoding.h"

#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "analysis/bloom.h"
#include "analysis/ordering.h"
#include "analysis/ordinals.h"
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

bool row_is_valid(const uint8_t* validity, uint32_t row) {
  return validity == nullptr || ((validity[row >> 3] >> (row & 7)) & 1) != 0;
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

Status code_out_of_range(const std::string& name, uint32_t row, uint32_t code,
                         uint32_t data_length) {
  return make_write_status(kMalformed,
                           "column '%s': selection[%u] == %u is out of range for data_length %u",
                           name.c_str(), row, code, data_length);
}

// Checks every code against data_length and tells the selection's kind:
// IDENTITY when every code equals its row (so a single code 0 is IDENTITY),
// else CONSTANT when every code is 0, else STORED. `length` is at least 1.
// Each phase is a tight loop; the first offending row is looked for only
// once a range check has failed.
Status scan_selection(const uint32_t* codes, uint32_t length, uint32_t data_length,
                      const std::string& name, SelectionKind* kind) {
  uint32_t i = 0;
  while (i < length && codes[i] == i) ++i;
  // Rows [0, i) read their own position: all in range exactly when i <= D,
  // and otherwise row D is the first that is not.
  if (i > data_length) return code_out_of_range(name, data_length, data_length, data_length);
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
      if (codes[j] >= data_length) return code_out_of_range(name, j, codes[j], data_length);
    }
  }
  return Status::OK();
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
    for (uint64_t i = 0; i < h.slot_count; ++i) {
      const StringSlot& s = h.slots[i];
      if (s.length > kSlotInlineBytes && s.offset != kElidedTrap) {
        return make_write_status(kMalformed,
                                 "column '%s': payloads_elided is set but slot %llu carries "
                                 "arena offset %u, not the elided trap value",
                                 n, static_cast<unsigned long long>(i), s.offset);
      }
    }
    if (h.arena_used != 0) {
      return make_write_status(kMalformed, "column '%s': payloads_elided is set but arena_used is %llu",
                               n, static_cast<unsigned long long>(h.arena_used));
    }
  } else {
    for (uint64_t i = 0; i < h.slot_count; ++i) {
      const StringSlot& s = h.slots[i];
      if (s.length <= kSlotInlineBytes) continue;
      const uint64_t end = uint64_t{s.offset} + s.length;
      if (end > h.arena_used) {
        return make_write_status(kMalformed,
                                 "column '%s': slot %llu spans arena bytes [%u, %llu) but only "
                                 "%llu bytes are used",
                                 n, static_cast<unsigned long long>(i), s.offset,
                                 static_cast<unsigned long long>(end),
                                 static_cast<unsigned long long>(h.arena_used));
      }
    }
  }
  if (h.arena_used > 0 && h.arena == nullptr) {
    return make_write_status(kMalformed, "column '%s': arena_used is %llu but the arena is null", n,
                             static_cast<unsigned long long>(h.arena_used));
  }
  return Status::OK();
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

// ARRAY data: length + 1 int32 offsets, non-negative, never decreasing and
// at most the element column's length.
Status check_array(const OwnedVector& column, const std::string& name) {
  const AmbrelVector& v = column.vector;
  const char* n = name.c_str();
  if (v.data == nullptr) {
    return make_write_status(kMalformed,
                             "column '%s': ARRAY data is null but %u rows need %llu offsets", n,
                             v.length, static_cast<unsigned long long>(uint64_t{v.length} + 1));
  }
  if (v.data_length < v.length) {
    return make_write_status(kMalformed,
                             "column '%s': ARRAY data_length (%u) is below its length (%u), so "
                             "its data cannot hold length + 1 offsets",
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

// The zone map of a column of more than kZoneMapChunkRows rows: per chunk of
// rows, the smallest and largest ordinal of its valid rows, or the all-null
// sentinel {INT64_MAX, INT64_MIN}. False when a value has no ordinal.
bool build_zone_map(const AmbrelVector& v, const LogicalType* logical,
                    std::vector<uint8_t>* payload) {
  const auto chunk_count = static_cast<uint32_t>(
      (uint64_t{v.length} + (kZoneMapChunkRows - 1)) / kZoneMapChunkRows);
  std::vector<uint8_t> bytes(kZoneMapHeaderBytes + sizeof(ZoneMapChunk) * size_t{chunk_count});
  store_u32(bytes.data(), kZoneMapChunkRows);
  store_u32(bytes.data() + 4, chunk_count);
  for (uint32_t c = 0; c < chunk_count; ++c) {
    ZoneMapChunk chunk{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    const uint32_t begin = c * kZoneMapChunkRows;
    const uint32_t end = v.length - begin < kZoneMapChunkRows ? v.length : begin + kZoneMapChunkRows;
    for (uint32_t row = begin; row < end; ++row) {
      if (!row_is_valid(v.validity, row)) continue;
      int64_t ordinal;
      if (!column_ordinal_at(v, logical, v.selection[row], &ordinal)) return false;
      if (ordinal < chunk.min_ordinal) chunk.min_ordinal = ordinal;
      if (ordinal > chunk.max_ordinal) chunk.max_ordinal = ordinal;
    }
    store_record(bytes.data() + kZoneMapHeaderBytes + sizeof(ZoneMapChunk) * size_t{c}, chunk);
  }
  payload->swap(bytes);
  return true;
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

  if (type_is_string(v.type)) {
    RETURN_IF_ERROR(check_strings(v, name));
  } else if (v.type == ARRAY) {
    RETURN_IF_ERROR(check_array(column, name));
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
      if (v.data_length > kLargest / width) {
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
  const AmbrelVector& v = column.vector;
  const char* n = name.c_str();
  const LogicalType* logical = column.owner ? column.owner->logical : nullptr;
  ColumnDirectoryEntry& e = state->entry;

  state->name = name;
  e.field_id = field_id;
  e.name_bytes = static_cast<uint32_t>(name.size());
  e.type = v.type;
  e.vector_flags = v.flags;
  e.length = v.length;
  // A column of 0 rows stores no value whatever data_length its vector
  // claims (an empty constant vector claims 1), and is IDENTITY.
  e.data_length = v.length == 0 ? 0 : v.data_length;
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
  const uint32_t* codes = v.selection;
  if (options.read_acceleration) {
    if (top_level) {
      RETURN_IF_ERROR(order_column(v, logical, n, &ordered));
      if (ordered.present) {
        e.value_order = to_raw(ValueOrder::kSortedDistinct);
        e.vector_flags = ordered.flags;
        e.data_length = ordered.distinct_count;
        codes = ordered.ordinals.data();
      }
    }
    const bool string_type = type_is_string(v.type);
    const void* sorted = ordered.present && !string_type ? ordered.values.get() : nullptr;
    const uint32_t sorted_count = ordered.present ? ordered.distinct_count : 0;
    RETURN_IF_ERROR(compute_statistics(v, logical, n, &state->statistics, sorted, sorted_count));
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
    const uint64_t bytes = (uint64_t{v.length} + 1) * 4;
    writer.write(kData, kPlain, v.data, bytes, bytes);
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
      std::vector<uint8_t> delta;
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
    std::vector<uint8_t> packed;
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

  // Index sections, queued: the zone map, then the bloom filter. Both read
  // the vector as it is.
  if (options.read_acceleration) {
    if (v.length > kZoneMapChunkRows && type_has_min_max(v.type)) {
      PendingIndexSection zone_map;
      zone_map.kind = to_raw(SectionKind::kZoneMap);
      if (build_zone_map(v, logical, &zone_map.payload)) {
        state->index_sections.push_back(std::move(zone_map));
      }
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
