/*
 * Checks rebuilt vectors in two ways: vector_problem walks a vector's shape, reports an
 * out-of-range code, slot or ARRAY offset, and reads every byte its buffers must hold through
 * touch so that a sanitizer flags a buffer that is too short; row_difference compares two vectors
 * of equal length and type row by row. Both reach a value through the row's selection code before
 * reading data. String vectors are read through the StringData header at the data pointer. ARRAY
 * vectors recurse into the element vector held by the owner's child, so they need an owner.
 */
#include "support/vector_check.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace tevra_test {
namespace {

bool is_string(uint32_t type) {
  return type == STRING_60 || type == STRING_63 || type == STRING_64 || type == STRING_65;
}

// A null validity pointer means every row is valid; otherwise row r is bit r % 8 of byte r / 8,
// least significant first, so row 10 is bit 2 of byte 1.
bool row_valid(const AmbrelVector& v, uint32_t row) {
  return v.validity == nullptr || ((v.validity[row / 8] >> (row % 8)) & 1) != 0;
}

// A string vector's data pointer holds a StringData header, not the values; slots and arena are
// reached through it.
const StringData& header(const AmbrelVector& v) {
  return *reinterpret_cast<const StringData*>(v.data);
}

// Reads n bytes so that a sanitizer sees every one of them.
void touch(const uint8_t* p, uint64_t n) {
  // The volatile sink keeps the compiler from dropping reads whose results are otherwise never
  // used.
  volatile uint8_t sink = 0;
  for (uint64_t i = 0; i < n; ++i) sink = static_cast<uint8_t>(sink + p[i]);
  (void)sink;
}

// ARRAY offsets are int32 values at data + 4 * i; memcpy reads them without assuming the address
// is aligned for int32.
int32_t offset_at(const AmbrelVector& v, uint64_t i) {
  int32_t o;
  std::memcpy(&o, v.data + 4 * i, 4);
  return o;
}

std::string where(const char* what, uint64_t at) {
  return std::string(what) + " " + std::to_string(at);
}

// Payloads of at most kSlotInlineBytes live inside the slot. Longer ones sit at the slot's offset
// in the arena, unless the block elides payloads: then a zero-filled string of the recorded length
// is returned and *elided is set, so the caller compares lengths only.
std::string payload(const AmbrelVector& v, uint32_t position, bool* elided) {
  const StringData& h = header(v);
  const StringSlot& s = h.slots[position];
  *elided = false;
  if (s.length <= kSlotInlineBytes) {
    return std::string(reinterpret_cast<const char*>(s.inline_bytes()), s.length);
  }
  if (h.payloads_elided != 0) {
    *elided = true;
    return std::string(s.length, '\0');
  }
  return std::string(reinterpret_cast<const char*>(h.arena + s.offset), s.length);
}

std::string value_difference(const AmbrelVector& e, const VectorOwner* eo, uint32_t er,
                             const AmbrelVector& a, const VectorOwner* ao, uint32_t ar);

// Empty when row er of e equals row ar of a. Validity must agree; an invalid row, or any row of an
// ALL_NULL vector, compares equal without reading data. Each side is read through its own
// selection code, so a dense vector and a dictionary vector holding the same rows compare equal.
std::string value_difference(const AmbrelVector& e, const VectorOwner* eo, uint32_t er,
                             const AmbrelVector& a, const VectorOwner* ao, uint32_t ar) {
  const bool ev = row_valid(e, er);
  if (ev != row_valid(a, ar)) return where("validity differs at row", er);
  if (!ev || e.type == ALL_NULL) return "";
  const uint32_t pe = e.selection[er];
  const uint32_t pa = a.selection[ar];
  if (e.type == BOOL) {
    const bool be = ((e.data[pe / 8] >> (pe % 8)) & 1) != 0;
    const bool ba = ((a.data[pa / 8] >> (pa % 8)) & 1) != 0;
    return be == ba ? "" : where("BOOL value differs at row", er);
  }
  if (is_string(e.type)) {
    bool e_elided = false;
    bool a_elided = false;
    const std::string pe_bytes = payload(e, pe, &e_elided);
    const std::string pa_bytes = payload(a, pa, &a_elided);
    // If either side's payload is elided, only the lengths can be compared.
    if (e_elided || a_elided) {
      return pe_bytes.size() == pa_bytes.size() ? "" : where("payload length differs at row", er);
    }
    return pe_bytes == pa_bytes ? "" : where("payload differs at row", er);
  }
  // A row's size is the difference of two consecutive offsets: offsets 2 and 5 give three
  // elements, rows 2, 3 and 4 of the element vector, each compared recursively.
  if (e.type == ARRAY) {
    const int32_t e0 = offset_at(e, pe);
    const int32_t e1 = offset_at(e, pe + 1);
    const int32_t a0 = offset_at(a, pa);
    const int32_t a1 = offset_at(a, pa + 1);
    if (e1 - e0 != a1 - a0) return where("array size differs at row", er);
    for (int32_t k = 0; k < e1 - e0; ++k) {
      std::string d = value_difference(eo->child->vector, eo->child.get(),
                                       static_cast<uint32_t>(e0 + k), ao->child->vector,
                                       ao->child.get(), static_cast<uint32_t>(a0 + k));
      if (!d.empty()) return "element of row " + std::to_string(er) + ": " + d;
    }
    return "";
  }
  // The width comes from the type and, where the owner is known, its logical descriptor; the bytes
  // of that width are then compared directly.
  const uint64_t width = item_width(e.type, eo != nullptr ? eo->logical : nullptr);
  return std::memcmp(e.data + pe * width, a.data + pa * width, width) == 0
             ? ""
             : where("value differs at row", er);
}

}  // namespace

// The codes are checked first, so every later read that goes through a code stays below
// data_length.
std::string vector_problem(const AmbrelVector& v, const VectorOwner* owner) {
  if (v.selection == nullptr) return "null selection";
  for (uint32_t i = 0; i < v.length; ++i) {
    if (v.selection[i] >= v.data_length) return where("code out of range at row", i);
  }
  // Validity holds one bit per row, rounded up to whole bytes: 10 rows need 2 bytes.
  if (v.validity != nullptr) touch(v.validity, (uint64_t{v.length} + 7) / 8);
  if (v.type == ALL_NULL) return "";
  // A null data pointer is accepted only when there are no values to hold.
  if (v.data == nullptr) return v.data_length == 0 ? "" : "null data";
  if (is_string(v.type)) {
    const StringData& h = header(v);
    // A constant view of no rows reads one slot, which a block without
    // slots holds zeroed behind its header.
    const bool empty_constant = h.slot_count == 0 && v.data_length == 1 && v.length == 0;
    if (h.slot_count < v.data_length && !empty_constant) return "fewer slots than data_length";
    if (h.slots == nullptr) return "null slots";
    touch(reinterpret_cast<const uint8_t*>(h.slots), h.slot_count * sizeof(StringSlot));
    if (empty_constant) touch(reinterpret_cast<const uint8_t*>(h.slots), sizeof(StringSlot));
    if (h.arena_used != 0) touch(h.arena, h.arena_used);
    // With elided payloads, long slots address no arena, so the range check below is skipped.
    if (h.payloads_elided != 0) return "";
    for (uint64_t p = 0; p < h.slot_count; ++p) {
      const StringSlot& s = h.slots[p];
      // Only slots longer than kSlotInlineBytes address the arena; the end is summed in 64 bits,
      // so offset + length cannot wrap.
      if (s.length > kSlotInlineBytes && uint64_t{s.offset} + s.length > h.arena_used) {
        return where("slot runs past the arena:", p);
      }
    }
    return "";
  }
  if (v.type == BOOL) {
    touch(v.data, (uint64_t{v.data_length} + 7) / 8);
    return "";
  }
  if (v.type == ARRAY) {
    if (owner == nullptr || owner->child == nullptr) return "ARRAY without an element column";
    const AmbrelVector& element = owner->child->vector;
    // data_length positions need data_length + 1 offsets: 3 positions read 16 bytes.
    touch(v.data, 4 * (uint64_t{v.data_length} + 1));
    for (uint64_t p = 0; p < v.data_length; ++p) {
      const int32_t o0 = offset_at(v, p);
      const int32_t o1 = offset_at(v, p + 1);
      // Every position's offsets must start at zero or more, never fall, and end within the
      // element column's length.
      if (o0 < 0 || o1 < o0 || static_cast<uint32_t>(o1) > element.length) {
        return where("offsets out of order or range at position", p);
      }
    }
    std::string child = vector_problem(element, owner->child.get());
    return child.empty() ? "" : "element: " + child;
  }
  const uint64_t width = item_width(v.type, owner != nullptr ? owner->logical : nullptr);
  // A type without a fixed item width is reported here rather than read with width 0.
  if (width == 0) return "no item width";
  touch(v.data, uint64_t{v.data_length} * width);
  return "";
}

// Length and type are compared first, then the rows in order; the first differing row decides the
// result.
std::string row_difference(const AmbrelVector& expected, const VectorOwner* expected_owner,
                           const AmbrelVector& actual, const VectorOwner* actual_owner) {
  if (expected.length != actual.length) {
    return "length " + std::to_string(actual.length) + ", expected " +
           std::to_string(expected.length);
  }
  if (expected.type != actual.type) return "type differs";
  for (uint32_t row = 0; row < expected.length; ++row) {
    std::string d =
        value_difference(expected, expected_owner, row, actual, actual_owner, row);
    if (!d.empty()) return d;
  }
  return "";
}

}  // namespace tevra_test
