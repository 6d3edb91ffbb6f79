/*
 * Checks a column directory entry and turns its decoded buffers into an owned vector. column_view
 * picks dense, constant or dictionary from the selection kind; check_selection_rules, data_shape,
 * check_selection_codes and check_array_offsets reject entries and buffers that break the format,
 * each returning Malformed or UnsupportedType with the column name. String columns go through
 * StringBlock: begin takes one block for header, slots and arena and decodes the arena, and finish
 * checks the fault bits gathered by slot_rule_faults, writes the header and hands the block over.
 * assemble_column then builds the vector and moves every buffer into a shared VectorOwner that
 * keeps its pointers alive.
 */
#include "tevra/reader/columns.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstring>
#include <utility>

#include "tevra/core/ambrel/constructors.h"
#include "tevra/core/ambrel/rows.h"
#include "tevra/core/endian.h"
#include "tevra/core/status_macros.h"
#include "tevra/reader/buffers.h"

namespace tevra {
namespace {

// Raw byte values of the enums, so the uint8_t fields of a directory entry can be switched on and
// compared directly.
constexpr uint8_t kConstant = to_raw(SelectionKind::CONSTANT);
constexpr uint8_t kIdentity = to_raw(SelectionKind::IDENTITY);
constexpr uint8_t kStored = to_raw(SelectionKind::STORED);
// The highest known value_order; any raw value above it is rejected by check_selection_rules.
constexpr uint8_t kLastValueOrder = to_raw(ValueOrder::kSortedDistinct);

}  // namespace

// Any kind other than IDENTITY or CONSTANT, including an unknown one, maps to kDictionary here;
// check_selection_rules, which takes the view, is what rejects unknown kinds.
ColumnView column_view(const ColumnDirectoryEntry& e) {
  switch (e.selection_kind) {
    case kIdentity:
      return ColumnView::kDense;
    case kConstant:
      // A CONSTANT column of zero rows has no value to repeat when it is an ARRAY, or a FIXED_102
      // with no stored data, so it is viewed as dense instead.
      if (e.length == 0 && (e.type == ARRAY || (e.type == FIXED_102 && e.data_length == 0))) {
        return ColumnView::kDense;
      }
      return ColumnView::kConstant;
    default:
      return ColumnView::kDictionary;
  }
}

// The first broken rule is reported. The view is needed only for the ARRAY rule at the end.
Status check_selection_rules(const ColumnDirectoryEntry& e, ColumnView view, const char* name) {
  // In this order: the kind's data_length rule, value_order, and the flag
  // bits of every kind but IDENTITY, whose flags are taken as they are.
  switch (e.selection_kind) {
    case kIdentity:
      if (e.data_length != e.length) {
        return make_status(StatusCode::Malformed,
                           "column '%s': selection_kind is IDENTITY but data_length (%u) != "
                           "length (%u)",
                           name, e.data_length, e.length);
      }
      break;
    case kConstant:
      // Zero rows lift the rule: length 0 with data_length 0 passes, while length 5 with
      // data_length 2 fails.
      if (e.data_length != 1 && e.length != 0) {
        return make_status(StatusCode::Malformed,
                           "column '%s': selection_kind is CONSTANT but data_length is %u, not 1",
                           name, e.data_length);
      }
      break;
    case kStored:
      break;
    default:
      return make_status(StatusCode::Malformed, "column '%s': unknown selection_kind %u", name,
                         unsigned{e.selection_kind});
  }
  if (e.value_order > kLastValueOrder) {
    return make_status(StatusCode::Malformed, "column '%s': unknown value_order %u", name,
                       unsigned{e.value_order});
  }
  if (e.selection_kind != kIdentity) {
    if ((e.vector_flags & SEL_IDENTITY) != 0) {
      return make_status(StatusCode::Malformed,
                         "column '%s': SEL_IDENTITY is set but selection_kind is %u", name,
                         unsigned{e.selection_kind});
    }
    // A permutation must hold exactly one stored value per row.
    if ((e.vector_flags & SEL_PERMUTATION) != 0 && e.data_length != e.length) {
      return make_status(StatusCode::Malformed,
                         "column '%s': SEL_PERMUTATION is set but data_length (%u) != length "
                         "(%u)",
                         name, e.data_length, e.length);
    }
  }
  // A dense ARRAY, such as a zero-row CONSTANT one, skips this. A dictionary ARRAY with length 3
  // and data_length 5 fails.
  if (e.type == ARRAY && view != ColumnView::kDense && e.data_length > e.length) {
    return make_status(StatusCode::Malformed,
                       "column '%s': ARRAY with selection_kind %u stores %u values for %u rows; "
                       "values past the rows address no pair of offsets",
                       name, unsigned{e.selection_kind}, e.data_length, e.length);
  }
  return Status::OK();
}

// Only bytes is set for every type; item_bytes and one_item keep their defaults for ARRAY, and
// BOOL sets only one_item.
Status data_shape(const ColumnDirectoryEntry& e, const LogicalTypeDescriptor& descriptor,
                  const char* name, DataShape* out) {
  DataShape shape;
  if (e.type == BOOL) {
    // BOOL data is a bitmap of data_length bits, not one byte per value.
    shape.bytes = bitmap_bytes(e.data_length);
    shape.one_item = 1;
  } else if (e.type == ARRAY) {
    // An ARRAY stores length + 1 int32 offsets, the count check_array_offsets walks: length 3
    // gives 16 bytes. The math is in 64 bits, so a length of UINT32_MAX cannot wrap.
    shape.bytes = uint64_t{4} * e.length + 4;
  } else {
    uint64_t width = 0;
    if (e.type == FIXED_102) {
      // A FIXED_102 item is 2 bytes per dimension, and has no width at all without a logical
      // descriptor.
      width = e.has_logical != 0 ? uint64_t{2} * descriptor.dimension : 0;
    } else if (e.type >= 1 && e.type <= 107) {
      // The table is indexed from type 1, so type 0 and types above 107 fall through with width 0.
      width = kFixedItemWidth[e.type - 1];
    }
    if (width == 0) {
      return make_status(StatusCode::UnsupportedType,
                         "column '%s': no fixed item width for physical type %u", name, e.type);
    }
    // The width comes from 2 × dimension, so the product is checked: 1000 values of 8 bytes give
    // 8000 bytes.
    if (__builtin_mul_overflow(uint64_t{e.data_length}, width, &shape.bytes)) {
      return make_status(StatusCode::Malformed,
                         "column '%s': %u values of %llu bytes each overflow a 64-bit size", name,
                         e.data_length, static_cast<unsigned long long>(width));
    }
    shape.item_bytes = static_cast<size_t>(width);
    shape.one_item = width;
  }
  *out = shape;
  return Status::OK();
}

const LogicalType* intern_descriptor(const LogicalTypeDescriptor& d) {
  return logical_type_intern(logical_from_descriptor(d));
}

Status check_selection_codes(const uint32_t* codes, uint32_t length, uint32_t data_length,
                             const char* name) {
  // The largest code in a branch-free pass; the row of the first code out
  // of range is looked for only when there is one.
  uint32_t largest = 0;
  for (uint32_t row = 0; row < length; ++row) largest = codes[row] > largest ? codes[row] : largest;
  // An empty selection passes even against data_length 0. Codes {0, 4, 2} with data_length 4 give
  // largest 4, so the second pass reports row 1.
  if (length == 0 || largest < data_length) return Status::OK();
  for (uint32_t row = 0; row < length; ++row) {
    if (codes[row] >= data_length) {
      return make_status(StatusCode::Malformed, kSelectionOutOfRange, name, row, codes[row],
                         data_length);
    }
  }
  return Status::OK();
}

namespace {

// Slot fields are read through load_u32 at their offsets within StringSlot, not through a
// StringSlot pointer.
constexpr size_t kSlotLengthAt = offsetof(StringSlot, length);
constexpr size_t kSlotOffsetAt = offsetof(StringSlot, offset);

uint32_t slot_length(const uint8_t* slot) { return load_u32(slot + kSlotLengthAt); }
uint32_t slot_offset(const uint8_t* slot) { return load_u32(slot + kSlotOffsetAt); }

// The first of slot_count slots that breaks `rule` under slot_faults.
uint64_t first_breaking(const uint8_t* slots, uint64_t slot_count, uint64_t present,
                        unsigned rule) {
  // Returns slot_count when no slot breaks the rule. Callers run this linear scan only after the
  // fault bits showed that one does.
  uint64_t j = 0;
  for (; j < slot_count; ++j) {
    const uint8_t* s = slots + j * sizeof(StringSlot);
    if ((slot_faults(slot_length(s), slot_offset(s), present) & rule) != 0) break;
  }
  return j;
}

}  // namespace

// The scalar rule: the OR of slot_faults over n pairs taken from two packed arrays of 4-byte
// words. It serves as the SIMD tail and as the whole path without SSE2.
unsigned slot_word_faults_by_rule(const uint8_t* lengths, const uint8_t* offsets, uint32_t n,
                                  uint64_t present) {
  unsigned faults = 0;
  for (uint32_t j = 0; j < n; ++j) {
    faults |= slot_faults(load_u32(lengths + 4 * j), load_u32(offsets + 4 * j), present);
  }
  return faults;
}

unsigned slot_word_faults(const uint8_t* lengths, const uint8_t* offsets, uint32_t n,
                          uint64_t present) {
  unsigned faults = 0;
  uint32_t j = 0;
#if defined(__SSE2__)
  // slot_faults four slots at a time where an end offset fits 32 bits
  // unless it wrapped: present < 2^32, and an end that wrapped lies past it.
  if (present <= UINT32_MAX) {
    // SSE2 compares only signed 32-bit lanes, so each side is XORed with the sign bit to compare
    // in unsigned order.
    const __m128i sign = _mm_set1_epi32(INT32_MIN);  // unsigned compares as signed
    const __m128i inline_max = _mm_set1_epi32(INT32_MIN + static_cast<int>(kSlotInlineBytes));
    const __m128i limit =
        _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(present) ^ 0x80000000u));
    const __m128i trap = _mm_set1_epi32(static_cast<int>(kElidedTrap));
    __m128i past_any = _mm_setzero_si128();
    __m128i untrapped_any = _mm_setzero_si128();
    // j never passes n, so the unsigned difference cannot wrap. With n = 10 the loop covers slots
    // 0–7, and slots 8–9 go to the scalar tail.
    for (; n - j >= 4; j += 4) {
      const __m128i length = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lengths + 4 * j));
      const __m128i offset = _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + 4 * j));
      const __m128i end = _mm_add_epi32(offset, length);
      // A lane is in the arena when its length is over kSlotInlineBytes; only those lanes can
      // fault.
      const __m128i in_arena = _mm_cmpgt_epi32(_mm_xor_si128(length, sign), inline_max);
      // offset greater than end means offset + length wrapped 32 bits.
      const __m128i wrapped =
          _mm_cmpgt_epi32(_mm_xor_si128(offset, sign), _mm_xor_si128(end, sign));
      const __m128i beyond = _mm_cmpgt_epi32(_mm_xor_si128(end, sign), limit);
      past_any = _mm_or_si128(past_any, _mm_and_si128(in_arena, _mm_or_si128(wrapped, beyond)));
      untrapped_any = _mm_or_si128(untrapped_any,
                                   _mm_andnot_si128(_mm_cmpeq_epi32(offset, trap), in_arena));
    }
    // Lanes are only ORed into the accumulators, so one test per mask after the loop tells whether
    // any slot was hit.
    if (_mm_movemask_epi8(past_any) != 0) faults |= kSlotSpansPast;
    if (_mm_movemask_epi8(untrapped_any) != 0) faults |= kSlotLacksTrap;
  }
#endif
  // When present exceeds 32 bits, j is still 0 and every slot takes the scalar path.
  return faults | slot_word_faults_by_rule(lengths + 4 * j, offsets + 4 * j, n - j, present);
}

// Returns only the OR of fault bits, not which slot broke a rule. StringBlock::finish finds that
// slot.
unsigned slot_rule_faults(const uint8_t* slots, uint32_t n, uint64_t present) {
  // Lengths and offsets gathered a few at a time into words.
  constexpr uint32_t kGather = 64;
  // Slots interleave length and offset, so each field is copied into its own packed 256-byte stack
  // array, letting slot_word_faults load four words at once. With n = 130 there are chunks of 64,
  // 64 and 2.
  uint8_t lengths[4 * kGather];
  uint8_t offsets[4 * kGather];
  unsigned faults = 0;
  for (uint32_t first = 0; first < n; first += kGather) {
    const uint32_t count = n - first < kGather ? n - first : kGather;
    for (uint32_t j = 0; j < count; ++j) {
      const uint8_t* s = slots + size_t{first + j} * sizeof(StringSlot);
      std::memcpy(lengths + 4 * j, s + kSlotLengthAt, 4);
      std::memcpy(offsets + 4 * j, s + kSlotOffsetAt, 4);
    }
    faults |= slot_word_faults(lengths, offsets, count, present);
  }
  return faults;
}

Status StringBlock::begin(const ColumnDirectoryEntry& e, const char* name,
                          const ByteSection* arena) {
  // present_ is the arena's decoded size, or 0 without an arena. finish checks it against
  // arena_used.
  has_arena_ = arena != nullptr;
  present_ = has_arena_ ? arena->section.plain_bytes : 0;
  // slot_count < 2^32 and the arena bytes are bounded by the stored bytes:
  // no wrap. A column without slots still holds one zeroed slot in front of
  // its arena.
  slot_bytes_ = (e.slot_count == 0 ? 1 : e.slot_count) * sizeof(StringSlot);
  // One block holds the StringData header, then the slots, then the arena. It is taken at its
  // exact size through take_block, not rounded by buffer_bytes.
  const uint64_t block_bytes = sizeof(StringData) + slot_bytes_ + present_;
  void* raw = take_block(block_bytes, BlockUse::kResult);
  if (raw == nullptr) {
    return make_status(StatusCode::OutOfMemory, "failed to allocate %zu string bytes",
                       static_cast<size_t>(block_bytes));
  }
  block_.reset(static_cast<uint8_t*>(raw));
  // Header, slots and arena cover the block but for the zeroed slot of a
  // column without slots.
  if (e.slot_count == 0) std::memset(slot_area(), 0, sizeof(StringSlot));
  // The arena is decoded straight into its place behind the slots. On failure, block_ still owns
  // the block.
  if (has_arena_) TEVRA_RETURN_IF_ERROR(decode_byte_section(*arena, name, arena_area()));
  return Status::OK();
}

// faults must cover the slots as written, as slot_rule_faults gives. Full scans run only when a
// bit is set. Must follow a successful begin: it writes into block_ and leaves it empty.
Status StringBlock::finish(const ColumnDirectoryEntry& e, const char* name, unsigned faults,
                           const uint8_t* validity, TracedPtr<uint8_t>* out) {
  const uint64_t slot_count = e.slot_count;
  if (has_arena_) {
    if (present_ != e.arena_used) {
      return make_status(StatusCode::Malformed,
                         "column '%s': arena section is %llu bytes but arena_used is %llu", name,
                         static_cast<unsigned long long>(present_),
                         static_cast<unsigned long long>(e.arena_used));
    }
    if (e.payloads_elided != 0) {
      return make_status(StatusCode::Malformed,
                         "column '%s': payloads_elided is set but the file carries %llu arena "
                         "bytes",
                         name, static_cast<unsigned long long>(present_));
    }
  } else {
    if (e.arena_used != 0) {
      return make_status(StatusCode::Malformed,
                         "column '%s': arena_used is %llu but there is no arena section", name,
                         static_cast<unsigned long long>(e.arena_used));
    }
    // With payloads elided there is no arena, and every arena slot must carry kElidedTrap as its
    // offset.
    if (e.payloads_elided != 0 && (faults & kSlotLacksTrap) != 0) {
      // Every slot, not only those below data_length.
      const uint64_t j = first_breaking(slot_area(), slot_count, present_, kSlotLacksTrap);
      if (j < slot_count) {
        return make_status(StatusCode::Malformed,
                           "column '%s': payloads_elided is set but slot %llu carries arena "
                           "offset %u instead of the elided trap value",
                           name, static_cast<unsigned long long>(j), slot_offset(slot(j)));
      }
    }
  }
  // Skipped for elided payloads: with present_ at 0, every arena slot would otherwise span past.
  if (e.payloads_elided == 0 && (faults & kSlotSpansPast) != 0) {
    const uint64_t j = first_breaking(slot_area(), slot_count, present_, kSlotSpansPast);
    if (j < slot_count) {
      const uint32_t offset = slot_offset(slot(j));
      const uint64_t end = uint64_t{offset} + slot_length(slot(j));
      return make_status(StatusCode::Malformed,
                         "column '%s': slot %llu spans arena bytes [%u, %llu) but only %llu are "
                         "present",
                         name, static_cast<unsigned long long>(j), offset,
                         static_cast<unsigned long long>(end),
                         static_cast<unsigned long long>(present_));
    }
  }
  StringData header{};
  header.slots = reinterpret_cast<const StringSlot*>(slot_area());
  // The header points into the same block, so the block is moved to *out, never copied.
  header.arena = present_ != 0 ? arena_area() : nullptr;
  // The constant view of a column of no rows reads slot 0, which a column
  // without slots has as the zeroed slot behind the header.
  header.slot_count = slot_count == 0 && e.selection_kind == kConstant ? 1 : slot_count;
  header.arena_used = present_;
  // The arena is sized exactly to its bytes, so capacity equals what is used.
  header.arena_capacity = present_;
  header.validity = validity;
  header.reserved = 0;
  header.payloads_elided = e.payloads_elided;
  header.type = e.type;
  std::memcpy(block_.get(), &header, sizeof header);
  *out = std::move(block_);
  return Status::OK();
}

// Reads length + 1 offsets. Each must be non-negative, not below the one before, and at most
// element_length: {0, 2, 2, 5} passes for 5 elements, while an end of 6 fails. offset[0] need not
// be 0.
Status check_array_offsets(const uint8_t* offsets, uint32_t length, uint32_t element_length,
                           const char* name) {
  int32_t previous = 0;
  // i is 64-bit, so i <= length ends even when length is UINT32_MAX.
  for (uint64_t i = 0; i <= length; ++i) {
    const int32_t offset = load_i32(offsets + 4 * i);
    const unsigned index = static_cast<unsigned>(i);
    if (offset < 0) {
      return make_status(StatusCode::Malformed, "column '%s': array offset[%u] is negative (%d)",
                         name, index, offset);
    }
    if (i > 0 && offset < previous) {
      return make_status(StatusCode::Malformed,
                         "column '%s': array offsets are not monotonic (offset[%u] == %d follows "
                         "%d)",
                         name, index, offset, previous);
    }
    if (static_cast<uint32_t>(offset) > element_length) {
      return make_status(StatusCode::Malformed,
                         "column '%s': array offset[%u] == %d addresses past the %u child elements",
                         name, index, offset, element_length);
    }
    previous = offset;
  }
  return Status::OK();
}

void assemble_column(const ColumnDirectoryEntry& e, ColumnView view, ColumnBuffers&& buffers,
                     OwnedVector* out) {
  AmbrelVector v{};
  // The raw pointers are taken before the buffers are moved into the owner, and they stay valid
  // because the owner keeps the same blocks.
  const uint8_t* data = buffers.data.get();
  const uint8_t* validity = buffers.validity.get();
  switch (view) {
    case ColumnView::kDictionary:
      ambrel_vector_from_dict(&v, data, e.data_length,
                              reinterpret_cast<const uint32_t*>(buffers.selection.get()), e.length,
                              e.type, validity);
      break;
    case ColumnView::kConstant:
      ambrel_vector_from_constant(&v, data, e.length, e.type, validity);
      break;
    case ColumnView::kDense:
      ambrel_vector_from_dense(&v, data, e.length, e.type, validity);
      break;
  }
  // The entry's vector_flags replace whatever flags the constructor set.
  v.flags = e.vector_flags;
  // The vector's pointers reach into buffers only the owner holds, so both the vector and the
  // owner go into *out.
  auto owner = std::make_shared<VectorOwner>();
  owner->vector = v;
  owner->data_buffer = std::move(buffers.data);
  owner->validity_buffer = std::move(buffers.validity);
  owner->selection_buffer = std::move(buffers.selection);
  owner->logical = buffers.logical;
  owner->child = std::move(buffers.child);
  out->vector = v;
  out->owner = std::move(owner);
}

// element.owner must be non-null, since it is dereferenced. Its contents move into a uniquely
// owned VectorOwner, and the shared pointer is dropped.
std::unique_ptr<VectorOwner> adopt_element(OwnedVector&& element) {
  auto child = std::make_unique<VectorOwner>(std::move(*element.owner));
  element.owner.reset();
  return child;
}

}  // namespace tevra
