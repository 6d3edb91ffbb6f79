#include "tevra/writer/column_encoding.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include "tevra/analysis/bloom.h"
#include "tevra/analysis/ordering.h"
#include "tevra/analysis/ordinals.h"
#include "tevra/analysis/string_access.h"
#include "tevra/core/ambrel/rows.h"
#include "tevra/core/ambrel/types.h"
#include "tevra/core/bitpack.h"
#include "tevra/core/delta.h"
#include "tevra/core/shared_identity.h"
#include "tevra/core/status_macros.h"

namespace tevra {
namespace {

constexpr StatusCode kMalformed = StatusCode::Malformed;

// Types whose stored bits mean nothing without a LogicalType descriptor.
bool requires_descriptor(uint32_t type) {
  return type == I64_5 || type == I64_40 || type == I32_41 || type == I64_42 ||
         type == FIXED_102 || type == I128_103;
}

// Checks every code against data_length and tells the selection's kind:
// IDENTITY when every code equals its row (so a single code 0 is IDENTITY),
// else CONSTANT when every code is 0, else STORED. `length` is at least 1.
Status scan_selection(const uint32_t* codes, uint32_t length, uint32_t data_length,
                      const std::string& name, SelectionKind* kind) {
  // Rows [0, row) read their own position: all in range exactly when
  // row <= data_length, and otherwise row data_length is the first that is
  // not. The shared identity buffer is the identity over every row without
  // being read.
  uint32_t row = 0;
  if (selection_is_shared_identity(codes, length)) {
    row = length;
  } else {
    while (row < length && codes[row] == row) ++row;
  }
  if (row > data_length) {
    return selection_out_of_range(name.c_str(), data_length, data_length, data_length);
  }
  if (row == length) {
    *kind = SelectionKind::IDENTITY;
    return Status::OK();
  }
  // Not the identity; every code is 0 only where the identity prefix is at
  // most row 0.
  *kind = SelectionKind::STORED;
  if (row <= 1) {
    uint32_t zero = row;
    while (zero < length && codes[zero] == 0) ++zero;
    // Every code 0 with row 1 reached: 0 < data_length, all in range.
    if (zero == length) {
      *kind = SelectionKind::CONSTANT;
      return Status::OK();
    }
  }
  for (; row < length; ++row) {
    if (codes[row] >= data_length) {
      return selection_out_of_range(name.c_str(), row, codes[row], data_length);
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
  const StringData h = load_string_data(v.data);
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
      if (!payload_in_arena(s, h.arena_used)) {
        return make_write_status(kMalformed,
                                 "column '%s': slot %llu spans arena bytes [%u, %llu) but only "
                                 "%llu bytes are used",
                                 n, static_cast<unsigned long long>(i), s.offset,
                                 static_cast<unsigned long long>(uint64_t{s.offset} + s.length),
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

// ARRAY data: length + 1 int32 offsets whatever the selection,
// non-negative, never decreasing and at most the element column's length.
// Stored value i reads offsets i and i + 1, so a selection that is not the
// identity may store at most `length` values. `v` is the column as stored:
// a column of 0 rows without data stores the one offset 0, read from
// nowhere.
Status check_array(const OwnedVector& column, const AmbrelVector& v, const std::string& name,
                   SelectionKind kind) {
  const char* n = name.c_str();
  if (v.length == 0 && v.data == nullptr) {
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

// The posture's part in value ordering: the for_storage posture offers it
// every top-level column, before the writer reads the column; element
// columns and the spill posture never.
bool offered_to_ordering(bool read_acceleration, bool top_level) {
  return read_acceleration && top_level;
}

// Whether value ordering stores the column through its ranks
// (out->present; `out` as constructed): where the posture offers it the
// column and tevra::order_column finds that the sorted distinct values pay.
// The one place that answers this: encode_column asks it to store the
// column, validate_column on its one refusing path, where the answer picks
// the message. Both hand it the column as stored (stored_vector) and so get
// the same answer; validation asks only where ordering can read the column
// (ordering_can_read).
Status stores_through_ranks(const AmbrelVector& v, const LogicalType* logical, const char* name,
                            bool read_acceleration, bool top_level, OrderedColumn* out) {
  if (!offered_to_ordering(read_acceleration, top_level)) return Status::OK();
  return order_column(v, logical, name, out);
}

// Whether value ordering, offered a column with rows, reads its codes: an
// orderable type and, for strings, payloads (a header without elided
// payloads). It then refuses the first valid row whose code is out of
// range.
bool ordering_reads_codes(const AmbrelVector& v, bool read_acceleration, bool top_level) {
  if (!offered_to_ordering(read_acceleration, top_level) || !type_is_orderable(v.type)) {
    return false;
  }
  StringView view;
  return !type_is_string(v.type) || load_string_view(v.data, &view);
}

// The selection of a column with rows: not null, every code in range, and
// its kind (IDENTITY for a column of 0 rows). Where value ordering reads
// the codes of the valid rows before the writer reads any, the first valid
// row out of range is the one reported; a null row's code is refused
// after. A null selection is refused before anything reads it.
Status check_selection(const AmbrelVector& v, const std::string& name, bool read_acceleration,
                       bool top_level, SelectionKind* kind) {
  if (v.length == 0) return Status::OK();
  if (v.selection == nullptr) {
    return make_write_status(kMalformed,
                             "column '%s': selection is null; the unified vector model "
                             "guarantees it is never null",
                             name.c_str());
  }
  Status scanned = scan_selection(v.selection, v.length, v.data_length, name, kind);
  if (scanned.ok() || v.validity == nullptr ||
      !ordering_reads_codes(v, read_acceleration, top_level)) {
    return scanned;
  }
  for (uint32_t row = 0; row < v.length; ++row) {
    if (row_is_valid(v.validity, row) && v.selection[row] >= v.data_length) {
      return selection_out_of_range(name.c_str(), row, v.selection[row], v.data_length);
    }
  }
  return scanned;
}

// The rule a selection kind sets for data_length: IDENTITY needs a value
// per row (a column of 0 rows none) and CONSTANT exactly one value.
Status check_data_length(const std::string& name, SelectionKind kind, uint32_t data_length,
                         uint32_t length) {
  if (kind == SelectionKind::IDENTITY && data_length != length) {
    return make_write_status(kMalformed,
                             "column '%s': selection is the identity but data_length (%u) != "
                             "length (%u)",
                             name.c_str(), data_length, length);
  }
  if (kind == SelectionKind::CONSTANT && data_length != 1) {
    return make_write_status(kMalformed,
                             "column '%s': every selection code is 0 but data_length is %u, so %u "
                             "data values are unreachable",
                             name.c_str(), data_length, data_length - 1);
  }
  return Status::OK();
}

// The readers refuse SEL_IDENTITY on a column not stored as IDENTITY and
// SEL_PERMUTATION where data_length differs from length. Value ordering
// drops both bits, and an unordered column keeps its selection's kind, so
// a vector whose flags agree with its own selection is always readable.
Status check_flags(const AmbrelVector& v, const std::string& name, SelectionKind kind) {
  if ((v.flags & SEL_IDENTITY) != 0 && kind != SelectionKind::IDENTITY) {
    return make_write_status(kMalformed,
                             "column '%s': flags carry SEL_IDENTITY but the selection is not the "
                             "identity",
                             name.c_str());
  }
  if ((v.flags & SEL_PERMUTATION) != 0 && v.data_length != v.length) {
    return make_write_status(kMalformed,
                             "column '%s': flags carry SEL_PERMUTATION but data_length (%u) != "
                             "length (%u)",
                             name.c_str(), v.data_length, v.length);
  }
  return Status::OK();
}

// The data of a BOOL or fixed-width column as stored: an item width, and a
// buffer wherever data_length values take bytes (a column of 0 rows is
// stored with none).
Status check_fixed_data(const AmbrelVector& v, const std::string& name,
                        const LogicalType* logical) {
  const char* n = name.c_str();
  uint64_t bytes;
  if (v.type == BOOL) {
    bytes = bitmap_bytes(v.data_length);
  } else {
    const uint64_t width = item_width(v.type, logical);
    if (width == 0) {
      return make_write_status(StatusCode::UnsupportedType,
                               "column '%s': no fixed item width for physical type %u", n, v.type);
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
  if (bytes > 0 && v.data == nullptr) {
    return make_write_status(kMalformed, "column '%s': data is null but data_length is %u", n,
                             v.data_length);
  }
  return Status::OK();
}

// The values behind the selection, by type, of the column as stored (`v`):
// a string column of 0 rows without data has no slot to check.
Status check_values(const OwnedVector& column, const AmbrelVector& v, const std::string& name,
                    const LogicalType* logical, SelectionKind kind) {
  if (type_is_string(v.type)) {
    return v.length == 0 && v.data == nullptr ? Status::OK() : check_strings(v, name);
  }
  if (v.type == ARRAY) return check_array(column, v, name, kind);
  if (v.type == ALL_NULL) return Status::OK();
  return check_fixed_data(v, name, logical);
}

// Whether value ordering can read the values of a column whose own checks
// failed: it reads string slots and payloads only after checking them
// itself, but fixed-width values from the data pointer as they are.
bool ordering_can_read(const AmbrelVector& v, const std::string& name, const LogicalType* logical) {
  return type_is_string(v.type) || check_fixed_data(v, name, logical).ok();
}

// What follows the selection's checks: the flag bits, the values, and the
// element column of an ARRAY.
Status check_after_selection(const OwnedVector& column, const AmbrelVector& v,
                             const std::string& name, uint32_t depth, bool read_acceleration,
                             const LogicalType* logical, SelectionKind kind, ColumnCheck* out) {
  TEVRA_RETURN_IF_ERROR(check_flags(v, name, kind));
  TEVRA_RETURN_IF_ERROR(check_values(column, v, name, logical, kind));
  out->selection_kind = kind;
  out->children.clear();
  if (v.type == ARRAY) {
    out->children.emplace_back();
    TEVRA_RETURN_IF_ERROR(
        validate_column(element_of(column), name + ".element", depth + 1, 0, read_acceleration,
                        &out->children[0]));
  }
  return Status::OK();
}

}  // namespace

AmbrelVector stored_vector(const AmbrelVector& v) {
  if (v.length > 0 || (v.data_length == 0 && v.data != nullptr)) return v;
  AmbrelVector empty = v;
  empty.data = nullptr;
  empty.data_length = 0;
  return empty;
}

Status validate_column(const OwnedVector& column, const std::string& name, uint32_t depth,
                       uint32_t row_count, bool read_acceleration, ColumnCheck* out) {
  const AmbrelVector v = stored_vector(column.vector);
  const char* n = name.c_str();
  const bool top_level = depth == 0;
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
  if (logical == nullptr && requires_descriptor(v.type)) {
    return make_write_status(kMalformed,
                             "column '%s': physical type %u requires a LogicalType descriptor and "
                             "has none — the stored bits would be uninterpretable",
                             n, v.type);
  }

  SelectionKind kind = SelectionKind::IDENTITY;
  TEVRA_RETURN_IF_ERROR(check_selection(v, name, read_acceleration, top_level, &kind));
  const Status rest =
      check_after_selection(column, v, name, depth, read_acceleration, logical, kind, out);
  const Status rule = check_data_length(name, kind, v.data_length, v.length);
  // A column whose own selection breaks the data_length rule and that
  // passes every later check is refused by encode_column, after the columns
  // before it are written, unless value ordering stores it through its
  // ranks, which keep the rule.
  if (rule.ok() || rest.ok()) return rest;
  // With a later fault too, the rule is reported first, unless value
  // ordering would store the column: then the later fault stands.
  if (ordering_can_read(v, name, logical)) {
    OrderedColumn ordered;
    TEVRA_RETURN_IF_ERROR(
        stores_through_ranks(v, logical, n, read_acceleration, top_level, &ordered));
    if (ordered.present) return rest;
  }
  return rule;
}

namespace {

// One column while it is encoded: `vector` is its vector as stored
// (stored_vector) and `stored` what its sections hold. For a
// value-ordered column `stored` reads the sorted distinct values (for
// strings, `stored_strings`, a StringData header over the sorted slots and
// their arena) through the ranks; every row holds the same value in both, so
// the statistics and the zone map are the vector's. `stored` may point into
// this record, which is therefore neither copied nor moved.
struct EncodingColumn {
  EncodingColumn(const AmbrelVector& v, const LogicalType* l)
      : vector(v), logical(l), stored(v) {}
  EncodingColumn(const EncodingColumn&) = delete;
  EncodingColumn& operator=(const EncodingColumn&) = delete;

  const AmbrelVector vector;
  const LogicalType* const logical;
  // The ordering result, owned for the call; its buffers are released as
  // soon as the column's own sections are out.
  OrderedColumn ordered;
  AmbrelVector stored;
  StringData stored_strings{};
  std::vector<OrdinalRange> zone_map;  // empty: the column gets none
  SelectionKind kind = SelectionKind::IDENTITY;
};

// The column entry's identity: name, field id, type, flags, rows, data
// values and descriptor. The descriptor's two bytes that carry no field are
// stored as zero whatever the vector's LogicalType holds there.
void describe_column(const EncodingColumn& c, const std::string& name, uint32_t field_id,
                     ColumnWriteState* state) {
  ColumnDirectoryEntry& e = state->entry;
  state->name = name;
  e.field_id = field_id;
  e.name_bytes = static_cast<uint32_t>(name.size());
  e.type = c.vector.type;
  e.vector_flags = c.vector.flags;
  e.length = c.vector.length;
  e.data_length = c.vector.data_length;
  e.value_order = to_raw(ValueOrder::kUnordered);
  if (c.logical != nullptr) {
    e.has_logical = 1;
    state->logical = *c.logical;
    state->logical.reserved[0] = 0;
    state->logical.reserved[1] = 0;
  }
}

// Value ordering: where it pays, the column is stored as its sorted
// distinct values read through their ranks.
Status order_values(EncodingColumn& c, const char* name, bool read_acceleration, bool top_level,
                    ColumnWriteState* state) {
  OrderedColumn& ordered = c.ordered;
  TEVRA_RETURN_IF_ERROR(
      stores_through_ranks(c.vector, c.logical, name, read_acceleration, top_level, &ordered));
  if (!ordered.present) return Status::OK();
  ColumnDirectoryEntry& e = state->entry;
  e.value_order = to_raw(ValueOrder::kSortedDistinct);
  e.vector_flags = ordered.flags;
  e.data_length = ordered.distinct_count;
  c.stored.data = ordered.values.get();
  c.stored.selection = ordered.ordinals.data();
  c.stored.data_length = ordered.distinct_count;
  c.stored.flags = ordered.flags;
  if (type_is_string(c.vector.type)) {
    StringData& h = c.stored_strings;
    h.slots = reinterpret_cast<const StringSlot*>(ordered.values.get());
    h.arena = ordered.arena.get();
    h.slot_count = ordered.slot_count;
    h.arena_used = ordered.arena_bytes;
    h.arena_capacity = ordered.arena_bytes;
    h.type = c.vector.type;
    c.stored.data = reinterpret_cast<const uint8_t*>(&h);
  }
  return Status::OK();
}

uint64_t ndv_from_estimate(double estimate) {
  const double rounded = estimate + 0.5;
  // 2^64: anything at or above it saturates instead of overflowing the cast.
  if (!(rounded < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rounded);
}

// Statistics of every column, with the distinct count that ordering found
// and the sketch it kept. A column of more than kZoneMapChunkRows rows whose
// type has a minimum and maximum gets its zone map in the same pass over
// the rows.
Status summarise(EncodingColumn& c, const char* name, ColumnWriteState* state) {
  const OrderedColumn& ordered = c.ordered;
  if (c.vector.length > kZoneMapChunkRows && type_has_min_max(c.vector.type)) {
    TEVRA_RETURN_IF_ERROR(compute_statistics_and_zone_map(c.stored, name, kZoneMapChunkRows,
                                                          &state->statistics, &c.zone_map));
  } else {
    TEVRA_RETURN_IF_ERROR(
        compute_statistics(c.stored, c.logical, name, &state->statistics, nullptr, 0));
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
  state->entry.statistics_bytes =
      static_cast<uint32_t>(statistics_block_bytes(state->sketch.size()));
  return Status::OK();
}

// The stored selection's kind. An unordered column keeps the kind that
// validation found; the ranks of a value-ordered column are scanned afresh.
// Either is then held to the data_length rule of its kind, which validation
// left to this point for a column that breaks nothing else.
Status decide_selection_kind(EncodingColumn& c, const std::string& name, const ColumnCheck& check,
                             ColumnDirectoryEntry& e) {
  const uint32_t length = c.vector.length;
  const uint32_t data_length = e.data_length;
  SelectionKind kind = check.selection_kind;
  // Value ordering takes no column of 0 rows.
  if (c.ordered.present) {
    TEVRA_RETURN_IF_ERROR(scan_selection(c.stored.selection, length, data_length, name, &kind));
  }
  TEVRA_RETURN_IF_ERROR(check_data_length(name, kind, data_length, length));
  c.kind = kind;
  e.selection_kind = to_raw(kind);
  return Status::OK();
}

// A string column's slots as four lanes, then its arena when it uses one.
// Every slot goes out, not only the first data_length.
void write_strings(SectionWriter& writer, const EncodingColumn& c, ColumnDirectoryEntry& e) {
  const auto kArena = to_raw(SectionKind::kArena);
  const auto kPlain = to_raw(SectionEncoding::kPlain);
  // Only a column of 0 rows is stored without data, and value ordering
  // takes none.
  if (c.vector.data == nullptr) {
    writer.write_slot_lanes(nullptr, 0);
    return;
  }
  const StringData h = c.ordered.present ? c.stored_strings : load_string_data(c.vector.data);
  e.slot_count = h.slot_count;
  e.arena_used = h.arena_used;
  e.arena_capacity = h.arena_capacity;
  e.payloads_elided = h.payloads_elided;
  writer.write_slot_lanes(h.slots, h.slot_count);
  if (h.arena_used != 0) writer.write(kArena, kPlain, h.arena, h.arena_used, h.arena_used);
}

// The column's values by type: a BOOL bitmap, ARRAY offsets, string slots
// and arena, or data_length fixed-width items; an ALL_NULL column has none.
// The values of a value-ordered column of a delta-capable type are stored
// delta-bit-packed when that is smaller.
void write_data(SectionWriter& writer, const EncodingColumn& c, ColumnDirectoryEntry& e) {
  const AmbrelVector& v = c.vector;
  const uint32_t data_length = e.data_length;
  const auto kData = to_raw(SectionKind::kData);
  const auto kPlain = to_raw(SectionEncoding::kPlain);
  if (v.type == BOOL) {
    const uint64_t bytes = bitmap_bytes(data_length);
    writer.write(kData, kPlain, v.data, bytes, bytes);
  } else if (v.type == ARRAY) {
    // Length + 1 offsets whatever the selection; a column of 0 rows stored
    // without data has the one offset 0.
    static constexpr uint8_t kNoArrays[4] = {};
    const uint64_t bytes = (uint64_t{v.length} + 1) * 4;
    writer.write(kData, kPlain, v.data != nullptr ? v.data : kNoArrays, bytes, bytes);
  } else if (v.type == ALL_NULL) {
    // No data: every row is null.
  } else if (type_is_string(v.type)) {
    write_strings(writer, c, e);
  } else {
    const uint64_t width = item_width(v.type, c.logical);  // validation found one
    const uint64_t bytes = data_length * width;           // and bounded this
    std::vector<uint8_t>& delta = writer.scratch.encoded[0];
    if (c.ordered.present && type_supports_delta(static_cast<AmbrelType>(v.type)) &&
        delta_bitpack_encode(c.stored.data, data_length, static_cast<size_t>(width), &delta)) {
      writer.write(kData, to_raw(SectionEncoding::kDeltaBitpack), delta.data(), delta.size(),
                   bytes);
    } else {
      writer.write(kData, kPlain, c.stored.data, bytes, bytes);
    }
  }
}

// The validity bitmap, only when some row is null.
void write_validity(SectionWriter& writer, const AmbrelVector& v) {
  if (v.validity == nullptr || v.type == ALL_NULL || !has_null_row(v.validity, v.length)) {
    return;
  }
  const uint64_t bytes = bitmap_bytes(v.length);
  writer.write(to_raw(SectionKind::kValidity), to_raw(SectionEncoding::kPlain), v.validity, bytes,
               bytes);
}

// The selection codes of a STORED column, bit-packed when that is smaller.
void write_selection_codes(SectionWriter& writer, const EncodingColumn& c, uint32_t data_length) {
  if (c.kind != SelectionKind::STORED) return;
  const uint32_t length = c.vector.length;
  const uint32_t* codes = c.stored.selection;
  const uint64_t plain = 4 * uint64_t{length};
  std::vector<uint8_t>& packed = writer.scratch.encoded[0];
  if (bitpack_encode_codes(codes, length, data_length, &packed)) {
    writer.write(to_raw(SectionKind::kSelection), to_raw(SectionEncoding::kBitPacked),
                 packed.data(), packed.size(), plain);
  } else {
    writer.write(to_raw(SectionKind::kSelection), to_raw(SectionEncoding::kPlain), codes, plain,
                 plain);
  }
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

// The index sections, queued for after the row group's data sections: the
// zone map, then the bloom filter of a column named in bloom_columns (none
// where the builder declines the column).
void queue_index_sections(const EncodingColumn& c, const std::string& name,
                          const WriteOptions& options, ColumnWriteState* state) {
  if (!c.zone_map.empty()) {
    PendingIndexSection section;
    section.kind = to_raw(SectionKind::kZoneMap);
    section.payload = zone_map_payload(c.zone_map);
    state->index_sections.push_back(std::move(section));
  }
  for (const std::string& bloom_name : options.bloom_columns) {
    if (bloom_name != name) continue;
    PendingIndexSection bloom;
    bloom.kind = to_raw(SectionKind::kBloomFilter);
    if (bloom_build(c.vector, options.bloom_false_positive_rate, &bloom.payload)) {
      state->index_sections.push_back(std::move(bloom));
    }
    break;
  }
}

}  // namespace

Status encode_column(SectionWriter& writer, const OwnedVector& column, const std::string& name,
                     uint32_t field_id, const WriteOptions& options, bool top_level,
                     const ColumnCheck& check, ColumnWriteState* state) {
  // Everything below sees the column as it is stored.
  EncodingColumn c(stored_vector(column.vector), column.owner ? column.owner->logical : nullptr);
  ColumnDirectoryEntry& e = state->entry;
  describe_column(c, name, field_id, state);
  TEVRA_RETURN_IF_ERROR(order_values(c, name.c_str(), options.read_acceleration, top_level, state));
  if (options.read_acceleration) TEVRA_RETURN_IF_ERROR(summarise(c, name.c_str(), state));
  TEVRA_RETURN_IF_ERROR(decide_selection_kind(c, name, check, e));

  e.first_section = static_cast<uint32_t>(writer.directory->size());
  write_data(writer, c, e);
  write_validity(writer, c.vector);
  write_selection_codes(writer, c, e.data_length);
  e.section_count = static_cast<uint32_t>(writer.directory->size()) - e.first_section;
  c.ordered.values.reset();
  c.ordered.arena.reset();
  std::vector<uint32_t>().swap(c.ordered.ordinals);

  if (options.read_acceleration) queue_index_sections(c, name, options, state);

  // The element column of an ARRAY follows the ARRAY's own sections.
  if (c.vector.type == ARRAY) {
    state->children.emplace_back();
    TEVRA_RETURN_IF_ERROR(encode_column(writer, element_of(column), name + ".element", field_id,
                                        options, false, check.children[0], &state->children[0]));
    e.child_count = 1;
  }
  return Status::OK();
}

}  // namespace tevra
