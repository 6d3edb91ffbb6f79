// Column reconstruction steps that do not depend on how a layout version
// stores its sections: the selection rules, the data shape, string slots
// and arena into a StringData block, ARRAY offsets, and the owner that
// takes every buffer. Internal to the reader; the layout templates in
// reader/layout_reader.h call them in the order of a column's checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/ambrel/vector.h"
#include "core/status.h"
#include "core/traced_alloc.h"
#include "format.h"
#include "reader/footer.h"

namespace tevra {

// selection_kind, value_order and the flag bits against data_length and
// length; an ARRAY that is not IDENTITY must not store more values than it
// has rows, since value i reads offsets i and i + 1 of length + 1.
Status check_selection_rules(const ColumnDirectoryEntry& e, const char* name);

// The column's data section's expected size and decoding parameters.
struct DataShape {
  uint64_t bytes = 0;       // what the data section must decode to
  size_t item_bytes = 0;    // item size handed to a delta decoder
  uint64_t one_item = 0;    // bytes of one stored value
};

// Whether the column is rebuilt with the dense view whatever its selection
// kind: a CONSTANT FIXED_102 column of no rows that stores no value. Its
// constant view would read one item of 2 x dimension bytes (up to 8 GiB)
// that the file does not hold; the dense view of no rows reads nothing.
// Every other CONSTANT column of no rows is rebuilt as the constant view
// over one zeroed item (a string column: one zeroed slot).
bool rebuilt_dense(const ColumnDirectoryEntry& e);

// The shape of every type that stores a kData section (not ALL_NULL, not
// strings). `descriptor` is the node's, used when has_logical is set.
Status data_shape(const ColumnDirectoryEntry& e, const LogicalTypeDescriptor& descriptor,
                  const char* name, DataShape* out);

// The interned descriptor of an entry: bytes 6-7 do not take part.
const LogicalType* intern_descriptor(const LogicalTypeDescriptor& d);

// Every selection code, in row order, below data_length.
Status check_selection_codes(const uint32_t* codes, uint32_t length, uint32_t data_length,
                             const char* name);

// The most slots a SlotWriter is asked for at once: 16 KiB of them, which
// stay in the core's cache while the slot rules look at them.
constexpr uint32_t kSlotChunk = 1024;

// Which slot rules some slots break, as bits: a slot whose payload lies in
// the arena spans bytes past the `present` ones, or does not carry the
// elided trap offset. Computed without a branch per slot, for the checks to
// look for the first offending slot only where there is one.
constexpr unsigned kSlotSpansPast = 1;
constexpr unsigned kSlotLacksTrap = 2;

// The faults of n slots given as their lengths and their offsets, each an
// array of n little-endian words.
unsigned slot_word_faults(const uint8_t* lengths, const uint8_t* offsets, uint32_t n,
                          uint64_t present);

// The faults of n 16-byte slots.
unsigned slot_rule_faults(const uint8_t* slots, uint32_t n, uint64_t present);

// Writes slots [first, first + n) of a string column to dst, 16 bytes each,
// n at most kSlotChunk, and returns their faults against `present`; called
// for consecutive ranges from 0. Cannot fail: whatever may fail happened
// while its source was opened.
using SlotWriter =
    std::function<unsigned(uint64_t first, uint32_t n, uint64_t present, uint8_t* dst)>;

// Decodes a string column's arena section into dst, which holds its plain
// bytes.
using ArenaWriter = std::function<Status(uint8_t* dst)>;

// Where a string column's block takes its slots and arena bytes from.
struct StringBlockSource {
  uint64_t slot_count = 0;
  SlotWriter write_slots;
  bool has_arena = false;    // the column has an arena section
  uint64_t arena_bytes = 0;  // its plain bytes, proven producible
  ArenaWriter write_arena;   // called only when arena_bytes is not 0
};

// A string column's StringData block in one allocation: header, slots,
// arena. The arena is decoded first, the slots are written next, and then
// the arena checks run over them, so that a damaged column reports what it
// reported when each step had a buffer of its own.
Status make_string_block(const ColumnDirectoryEntry& e, const char* name,
                         const StringBlockSource& source, const uint8_t* validity,
                         TracedPtr<uint8_t>* out);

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

// The view by selection kind (flags replaced by the entry's) and the owner
// that takes every buffer, into *out.
void assemble_column(const ColumnDirectoryEntry& e, ColumnBuffers&& buffers, OwnedVector* out);

// Takes over an element column's owner as the plain child of its ARRAY.
std::unique_ptr<VectorOwner> adopt_element(OwnedVector&& element);

}  // namespace tevra
