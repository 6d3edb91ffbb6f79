/*
 * Builds test columns over buffers that a VectorOwner holds, and assembles them into morsels. Each
 * builder allocates zero-filled traced buffers and copies the values in. It then calls build_view,
 * which attaches the validity bitmap and fills owner->vector through the ambrel constructors, over
 * a selection the owner holds. make_constant and make_stored rebuild an existing owner's view over
 * its data buffer. share moves an owner into shared ownership beside a copy of its view, and
 * make_morsel collects named columns.
 */
#include "support/morsel_builder.h"

#include <new>
#include <utility>

#include "tevra/core/ambrel/constructors.h"
#include "tevra/core/traced_alloc.h"

namespace tevra_test {
namespace {

TracedPtr<uint8_t> allocate(size_t n) {
  // Zero is rounded up to one byte so an empty column still gets a buffer, and a null result is
  // turned into std::bad_alloc.
  auto* p = static_cast<uint8_t*>(traced_malloc(n == 0 ? 1 : n));
  if (p == nullptr) throw std::bad_alloc();
  // Zero-filling lets every bitmap loop below set bits with |= alone.
  std::memset(p, 0, n == 0 ? 1 : n);
  return TracedPtr<uint8_t>(p);
}

// The bitmap of `valid` into the owner's validity buffer; null when empty.
const uint8_t* attach_validity(VectorOwner* owner, const Valid& valid) {
  // An empty Valid means no bitmap at all, not that every row is null.
  if (valid.empty()) return nullptr;
  owner->validity_buffer = allocate((valid.size() + 7) / 8);
  uint8_t* bits = owner->validity_buffer.get();
  for (size_t i = 0; i < valid.size(); ++i) {
    // Bit i % 8 of byte i / 8, least significant first: {true, false, true} gives the byte 5.
    if (valid[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return bits;
}

// A selection of its own in the owner. The vectors are filled as the
// ambrel constructors fill them, but over owned selections rather than the
// process-wide grow-only buffers, whose replaced generations leak sanitizers'
// bookkeeping.
const uint32_t* own_selection(VectorOwner* owner, uint32_t rows, bool identity) {
  owner->selection_buffer = allocate(size_t{rows} * 4);
  auto* sel = reinterpret_cast<uint32_t*>(owner->selection_buffer.get());
  // A non-identity selection is all zeros, so every row reads value 0, as the constant columns
  // need.
  for (uint32_t i = 0; i < rows; ++i) sel[i] = identity ? i : 0;
  return sel;
}

// Reads `data` (data_length values) through a copy of `codes`, or densely.
void build_view(VectorOwner* owner, uint32_t type, uint32_t data_length,
                const std::vector<uint32_t>& codes, const Valid& valid) {
  const uint8_t* validity = attach_validity(owner, valid);
  const uint8_t* data = owner->data_buffer.get();
  if (codes.empty()) {
    // The constructor is given 0 rows; the owned identity selection, data_length and length are
    // set afterwards.
    ambrel_vector_from_dense(&owner->vector, data, 0, type, validity);
    owner->vector.selection = own_selection(owner, data_length, true);
    owner->vector.data_length = data_length;
    owner->vector.length = data_length;
    return;
  }
  // Codes are copied into the owner so that the view never points into the caller's vector; rows
  // is codes.size() and data_length counts the stored values.
  owner->selection_buffer = allocate(codes.size() * 4);
  std::memcpy(owner->selection_buffer.get(), codes.data(), codes.size() * 4);
  ambrel_vector_from_dict(&owner->vector, data, data_length,
                          reinterpret_cast<const uint32_t*>(owner->selection_buffer.get()),
                          static_cast<uint32_t>(codes.size()), type, validity);
}

}  // namespace

Owner fixed_column(uint32_t type, const void* values, size_t width, uint32_t count,
                   const std::vector<uint32_t>& codes, const Valid& valid,
                   const LogicalType* logical) {
  auto owner = std::make_unique<VectorOwner>();
  owner->data_buffer = allocate(width * count);
  // values may be null when count is 0, so the copy is skipped then.
  if (count > 0) std::memcpy(owner->data_buffer.get(), values, width * count);
  owner->logical = logical;
  build_view(owner.get(), type, count, codes, valid);
  return owner;
}

void make_constant(VectorOwner* owner, uint32_t rows, const Valid& valid) {
  // The old bitmap is dropped first, so an empty valid leaves the column without one.
  owner->validity_buffer.reset();
  const uint8_t* validity = attach_validity(owner, valid);
  // The single stored value is the first one in the data buffer; rows then read it through an
  // all-zero selection of rows entries.
  ambrel_vector_from_constant(&owner->vector, owner->data_buffer.get(), 0, owner->vector.type,
                              validity);
  owner->vector.selection = own_selection(owner, rows, false);
  owner->vector.length = rows;
}

void make_stored(VectorOwner* owner, uint32_t data_length, const std::vector<uint32_t>& codes,
                 const Valid& valid) {
  // Keeps the data buffer and the type, and replaces validity, selection and view.
  owner->validity_buffer.reset();
  build_view(owner, owner->vector.type, data_length, codes, valid);
}

Owner bools(const std::vector<bool>& bits, const Valid& valid) {
  auto owner = std::make_unique<VectorOwner>();
  owner->data_buffer = allocate((bits.size() + 7) / 8);
  for (size_t i = 0; i < bits.size(); ++i) {
    // Values are bit-packed like validity, bit i % 8 of byte i / 8.
    if (bits[i]) owner->data_buffer.get()[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  build_view(owner.get(), BOOL, static_cast<uint32_t>(bits.size()), {}, valid);
  return owner;
}

Owner strings(const std::vector<std::string>& values, const std::vector<uint32_t>& codes,
              const Valid& valid, uint32_t type) {
  // Only payloads longer than kSlotInlineBytes take arena space; shorter ones live inside their
  // slot.
  size_t arena_bytes = 0;
  for (const std::string& v : values) {
    if (v.size() > kSlotInlineBytes) arena_bytes += v.size();
  }
  // One block holds the header, then one slot per value, then the arena; values of 3 and 20 bytes
  // need sizeof(StringData) + 2 * sizeof(StringSlot) + 20 bytes.
  const size_t slots_at = sizeof(StringData);
  const size_t arena_at = slots_at + sizeof(StringSlot) * values.size();
  auto owner = std::make_unique<VectorOwner>();
  owner->data_buffer = allocate(arena_at + arena_bytes);
  uint8_t* block = owner->data_buffer.get();
  auto* slots = reinterpret_cast<StringSlot*>(block + slots_at);
  uint8_t* arena = block + arena_at;
  // Arena offsets accumulate in value order, so the long payloads sit back to back.
  uint32_t offset = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    StringSlot& s = slots[i];
    s.length = static_cast<uint32_t>(v.size());
    if (v.size() <= kSlotInlineBytes) {
      std::memcpy(s.inline_bytes(), v.data(), v.size());
    } else {
      // A long slot keeps its first 4 bytes as a prefix and reaches the rest by its arena offset.
      std::memcpy(s.prefix, v.data(), 4);
      s.offset = offset;
      std::memcpy(arena + offset, v.data(), v.size());
      offset += static_cast<uint32_t>(v.size());
    }
  }
  StringData header{};
  header.slots = slots;
  // With no long payloads the arena pointer is null and arena_used and arena_capacity are 0.
  header.arena = arena_bytes > 0 ? arena : nullptr;
  header.slot_count = values.size();
  header.arena_used = arena_bytes;
  header.arena_capacity = arena_bytes;
  header.type = type;
  std::memcpy(block, &header, sizeof header);
  build_view(owner.get(), type, static_cast<uint32_t>(values.size()), codes, valid);
  // The header is copied in again once build_view has set the validity, so header.validity matches
  // the vector's bitmap.
  header.validity = owner->vector.validity;
  std::memcpy(block, &header, sizeof header);
  return owner;
}

StringData* string_header(VectorOwner& owner) {
  return reinterpret_cast<StringData*>(owner.data_buffer.get());
}

StringSlot* string_slots(VectorOwner& owner) {
  return reinterpret_cast<StringSlot*>(owner.data_buffer.get() + sizeof(StringData));
}

Owner array(const std::vector<int32_t>& offsets, Owner element, const Valid& valid) {
  // Rows are one fewer than the offsets: {0, 2, 5} gives 2 rows.
  const auto rows = static_cast<uint32_t>(offsets.size() - 1);
  auto owner = std::make_unique<VectorOwner>();
  owner->data_buffer = allocate(offsets.size() * 4);
  std::memcpy(owner->data_buffer.get(), offsets.data(), offsets.size() * 4);
  // The element column becomes the child, so its buffers live as long as the array's owner.
  owner->child = std::move(element);
  build_view(owner.get(), ARRAY, rows, {}, valid);
  return owner;
}

Owner all_null(uint32_t rows) {
  auto owner = std::make_unique<VectorOwner>();
  // No data buffer is allocated, so the view's data stays null.
  build_view(owner.get(), ALL_NULL, rows, {}, {});
  return owner;
}

const LogicalType* logical(uint8_t kind, uint32_t dimension) {
  LogicalType l{};
  l.kind = kind;
  l.dimension = dimension;
  // Built on the stack and passed to logical_type_intern, whose returned pointer is what FixedType
  // and the columns keep.
  return logical_type_intern(l);
}

std::vector<FixedType> every_fixed_type() {
  return {
      {INT8, 1, nullptr},       {INT16, 2, nullptr},       {INT32, 4, nullptr},
      {INT64, 8, nullptr},      {I64_5, 8, logical(3)},    {FLOAT32, 4, nullptr},
      {FLOAT64, 8, nullptr},    {I32_30, 4, nullptr},      {I64_40, 8, logical(4)},
      {I32_41, 4, logical(5)},  {I64_42, 8, logical(6)},   {INTERVAL, 16, nullptr},
      {FIXED_102, 6, logical(9, 3)},                       {I128_103, 16, logical(7)},
      {UINT8, 1, nullptr},      {UINT16, 2, nullptr},      {UINT32, 4, nullptr},
      {UINT64, 8, nullptr},
  };
}

OwnedVector share(Owner owner) {
  // The view is copied before the move empties owner; the shared_ptr then keeps every buffer the
  // view points at alive for every copy of the column.
  const AmbrelVector v = owner->vector;
  return OwnedVector{v, std::shared_ptr<VectorOwner>(std::move(owner))};
}

CxxMorsel make_morsel(const std::string& name, Owner column) {
  return make_morsel(std::vector<std::string>{name}, columns(std::move(column)));
}

CxxMorsel make_morsel(std::vector<std::string> names, std::vector<OwnedVector> columns) {
  CxxMorsel m;
  m.names = std::move(names);
  m.columns = std::move(columns);
  return m;
}

CxxMorsel empty_morsel(uint32_t rows) {
  CxxMorsel m;
  // Only the row count is set: no names and no columns.
  m.row_count = rows;
  return m;
}

}  // namespace tevra_test
