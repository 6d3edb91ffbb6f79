// Column reconstruction steps that do not depend on how a layout version
// stores its sections: the selection rules, the data shape, string slots
// and arena into a StringData block, ARRAY offsets, and the owner that
// takes every buffer. Internal to the reader; the layout templates in
// reader/layout_reader.h call them in the order of a column's checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tevra/core/ambrel/vector.h"
#include "tevra/core/status.h"
#include "tevra/core/status_macros.h"
#include "tevra/core/traced_alloc.h"
#include "tevra/format.h"
#include "tevra/reader/footer.h"
#include "tevra/reader/sections.h"

namespace tevra {

// The view a column is rebuilt as, decided once from its directory entry
// (column_view) and read by the selection rules, the sizing of its data
// buffer and its assembly:
//   - kDictionary: a STORED column, over its selection codes;
//   - kConstant: a CONSTANT column, whose one value its data buffer holds
//     also where a column of no rows stores none (the buffer then holds one
//     zeroed item; a string column's block one zeroed slot);
//   - kDense: an IDENTITY column, and two CONSTANT columns of no rows,
//     rebuilt as the dense view of no rows, which declares no value:
//       - a FIXED_102 column that stores no value: its one zeroed item
//         would take 2 x dimension bytes (up to 8 GiB) that the file does
//         not hold;
//       - an ARRAY column, whatever data_length it declares: its data is
//         its length + 1 offsets, here one, and a value is a pair of
//         offsets. The constant view would declare one value that no pair
//         of stored offsets holds, against the rule that an ARRAY not
//         stored as IDENTITY has at most as many values as rows; the dense
//         view keeps the one offset as stored and declares none.
// A selection kind that the selection rules refuse reads as kDictionary.
enum class ColumnView : uint8_t { kDense, kConstant, kDictionary };
ColumnView column_view(const ColumnDirectoryEntry& e);

// selection_kind, value_order and the flag bits against data_length and
// length; an ARRAY that is not rebuilt dense must not store more values
// than it has rows, since value i reads offsets i and i + 1 of length + 1.
Status check_selection_rules(const ColumnDirectoryEntry& e, ColumnView view, const char* name);

// The column's data section's expected size and decoding parameters.
struct DataShape {
  uint64_t bytes = 0;     // what the data section must decode to
  size_t item_bytes = 0;  // item size handed to a delta decoder
  // Bytes of one stored value, which the constant view reads: more than
  // `bytes` only for a column of no rows that stores none. Not set for an
  // ARRAY, whose constant view has rows and so offsets for its value.
  uint64_t one_item = 0;
};

// The shape of every type that stores a kData section (not ALL_NULL, not
// strings). `descriptor` is the node's, used when has_logical is set.
Status data_shape(const ColumnDirectoryEntry& e, const LogicalTypeDescriptor& descriptor,
                  const char* name, DataShape* out);

// The interned descriptor of an entry: bytes 6-7 do not take part.
const LogicalType* intern_descriptor(const LogicalTypeDescriptor& d);

// Every selection code, in row order, below data_length.
Status check_selection_codes(const uint32_t* codes, uint32_t length, uint32_t data_length,
                             const char* name);

// The slot rules. A slot longer than kSlotInlineBytes keeps its payload in
// the arena: its bytes [offset, offset + length) lie within the arena bytes
// `present`, or it breaks kSlotSpansPast; in a column whose payloads are
// elided it carries the trap offset instead, or it breaks kSlotLacksTrap.
// Shorter slots are taken as they are.
constexpr unsigned kSlotSpansPast = 1;
constexpr unsigned kSlotLacksTrap = 2;

// The rules one slot breaks, as bits, computed without a branch. Every
// check of slots applies this function.
inline unsigned slot_faults(uint32_t length, uint32_t offset, uint64_t present) {
  const unsigned in_arena = length > kSlotInlineBytes ? 1u : 0u;
  const unsigned past = uint64_t{offset} + length > present ? kSlotSpansPast : 0u;
  const unsigned untrapped = offset != kElidedTrap ? kSlotLacksTrap : 0u;
  return in_arena * (past | untrapped);
}

// The rules some of n slots break, the slots given as n little-endian
// lengths and n little-endian offsets: slot_faults slot by slot.
unsigned slot_word_faults_by_rule(const uint8_t* lengths, const uint8_t* offsets, uint32_t n,
                                  uint64_t present);

// The same answer, four slots at a time where SSE2 is there, which pays on
// a column of short strings.
unsigned slot_word_faults(const uint8_t* lengths, const uint8_t* offsets, uint32_t n,
                          uint64_t present);

// The rules some of n 16-byte slots break.
unsigned slot_rule_faults(const uint8_t* slots, uint32_t n, uint64_t present);

// The most slots make_string_block writes at once: 16 KiB of them, which
// stay in the core's cache while the slot rules look at them.
constexpr uint32_t kSlotChunk = 1024;

// A string column's StringData block in one allocation: header, slots,
// arena. Built by make_string_block.
class StringBlock {
 public:
  // Takes the block for e.slot_count slots (one zeroed slot when there are
  // none) and the arena's plain bytes, and decodes the arena into it.
  // `arena` null: the column has no arena section.
  Status begin(const ColumnDirectoryEntry& e, const char* name, const ByteSection* arena);
  // The arena bytes the slots may address once finish's checks pass.
  uint64_t present() const { return present_; }
  uint8_t* slot(uint64_t j) const { return slot_area() + j * sizeof(StringSlot); }
  // The arena rules, then the slot rules that `faults` says some slot
  // breaks, reported at the first slot that breaks them; then the header.
  Status finish(const ColumnDirectoryEntry& e, const char* name, unsigned faults,
                const uint8_t* validity, TracedPtr<uint8_t>* out);

 private:
  uint8_t* slot_area() const { return block_.get() + sizeof(StringData); }
  uint8_t* arena_area() const { return slot_area() + slot_bytes_; }

  TracedPtr<uint8_t> block_;
  uint64_t slot_bytes_ = 0;
  bool has_arena_ = false;
  uint64_t present_ = 0;
};

// A string column's block. The arena is decoded first; the slots are
// written next, by write_slots(first, n, present, dst) for consecutive
// ranges of at most kSlotChunk slots from 0, which writes slots [first,
// first + n) to dst and returns the rules they break (it cannot fail:
// whatever may fail happened while its source was opened); then the
// checks run over them, so that a damaged column reports what it reported
// when each step had a buffer of its own.
template <class WriteSlots>
Status make_string_block(const ColumnDirectoryEntry& e, const char* name,
                         const ByteSection* arena, WriteSlots&& write_slots,
                         const uint8_t* validity, TracedPtr<uint8_t>* out) {
  StringBlock block;
  TEVRA_RETURN_IF_ERROR(block.begin(e, name, arena));
  unsigned faults = 0;
  for (uint64_t first = 0; first < e.slot_count; first += kSlotChunk) {
    const uint64_t left = e.slot_count - first;
    const uint32_t n = left < kSlotChunk ? static_cast<uint32_t>(left) : kSlotChunk;
    faults |= write_slots(first, n, block.present(), block.slot(first));
  }
  return block.finish(e, name, faults, validity, out);
}

// The length + 1 int32 offsets at `offsets` against the element column's
// length.
Status check_array_offsets(const uint8_t* offsets, uint32_t length, uint32_t element_length,
                           const char* name);

// The buffers of one rebuilt column, handed to its owner at the end.
struct ColumnBuffers {
  TracedPtr<uint8_t> data;
  TracedPtr<uint8_t> validity;
  TracedPtr<uint8_t> selection;
  const LogicalType* logical = nullptr;
  std::unique_ptr<VectorOwner> child;
};

// The view (flags replaced by the entry's) and the owner that takes every
// buffer, into *out.
void assemble_column(const ColumnDirectoryEntry& e, ColumnView view, ColumnBuffers&& buffers,
                     OwnedVector* out);

// Takes over an element column's owner as the plain child of its ARRAY.
std::unique_ptr<VectorOwner> adopt_element(OwnedVector&& element);

}  // namespace tevra
