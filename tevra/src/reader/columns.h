// Column reconstruction steps that do not depend on how a layout version
// stores its sections: the selection rules, the data shape, string slots
// and arena into a StringData block, ARRAY offsets, and the owner that
// takes every buffer. Internal to the reader; the layout templates in
// reader/layout_reader.h call them in the order of a column's checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ambrel/vector.h"
#include "core/status.h"
#include "core/traced_alloc.h"
#include "format.h"
#include "reader/footer.h"

namespace tevra {

inline bool is_string_type(uint32_t type) {
  return type == STRING_60 || type == STRING_63 || type == STRING_64 || type == STRING_65;
}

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

// The shape of every type that stores a kData section (not ALL_NULL, not
// strings). `descriptor` is the node's, used when has_logical is set.
Status data_shape(const ColumnDirectoryEntry& e, const LogicalTypeDescriptor& descriptor,
                  const char* name, DataShape* out);

// The interned descriptor of an entry: bytes 6-7 do not take part.
const LogicalType* intern_descriptor(const LogicalTypeDescriptor& d);

// Every selection code, in row order, below data_length.
Status check_selection_codes(const uint32_t* codes, uint32_t length, uint32_t data_length,
                             const char* name);

// The arena checks of a string column whose slots and arena bytes have been
// read, then its StringData block: header, slots, arena. `arena` is null
// when the column has no arena section.
Status make_string_block(const ColumnDirectoryEntry& e, const char* name,
                         const std::vector<StringSlot>& slots, const std::vector<uint8_t>* arena,
                         const uint8_t* validity, TracedPtr<uint8_t>* out);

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
