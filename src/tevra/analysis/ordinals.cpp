/*
 * Implements the type predicates, ordinal lookup and string slot comparison declared in
 * ordinals.h. Per-value work goes through ordinal_access::with_values, which picks the typed
 * accessor once and hands it to a lambda. String comparison first checks a 32-bit key per slot and
 * only reads payload bytes when the keys tie.
 */
#include "tevra/analysis/ordinals.h"

#include <algorithm>

#include "tevra/analysis/ordinal_access.h"
#include "tevra/analysis/string_access.h"

namespace tevra {

bool type_is_orderable(AmbrelType type) {
  switch (type) {
    case INT8: case INT16: case INT32: case INT64: case I64_5:
    case FLOAT32: case FLOAT64:
    case I32_30: case I64_40: case I32_41: case I64_42: case INTERVAL:
    case STRING_60: case STRING_63: case STRING_64:
    case I128_103:
    case UINT8: case UINT16: case UINT32: case UINT64:
      return true;
    default:
      return false;
  }
}

// The types with a minimum and maximum are exactly the types with an
// ordinal, the ones the typed accessors read.
bool type_has_min_max(AmbrelType type) {
  // The lambda ignores its accessor, so only with_values' return value counts: true for the types
  // its switch lists. BOOL qualifies here although type_is_orderable rejects it.
  return ordinal_access::with_values(type, nullptr, [](const auto&) {});
}

bool type_has_sum(AmbrelType type) {
  switch (type) {
    case INT8: case INT16: case INT32: case INT64: case I64_5:
    case UINT8: case UINT16: case UINT32: case UINT64:
      return true;
    default:
      return false;
  }
}

bool ordinal_at(const void* data, AmbrelType type, uint32_t position, int64_t* out) {
  // Stays false when with_values has no accessor and never calls the lambda, leaving *out
  // untouched.
  bool has_ordinal = false;
  ordinal_access::with_values(type, data, [&](const auto& values) {
    has_ordinal = values.ordinal(position, out);
  });
  return has_ordinal;
}

bool column_ordinal_at(const AmbrelVector& vector, const LogicalType* /*logical*/,
                       uint32_t position, int64_t* out) {
  return ordinal_at(vector.data, static_cast<AmbrelType>(vector.type), position, out);
}

namespace {

uint32_t slot_key(const StringSlot& s) {
  if (s.length > kSlotInlineBytes) return load_u32(s.prefix);  // as stored
  uint32_t key = 0;
  const uint32_t n = std::min<uint32_t>(s.length, 4);
  // Packs up to four bytes big-endian, so "ab" gives 0x61620000 and keys sort like the bytes.
  for (uint32_t i = 0; i < n; ++i) key |= uint32_t{s.prefix[i]} << (24 - 8 * i);
  return key;
}

}  // namespace

int compare_string_slots(const StringSlot& a, const StringSlot& b, const uint8_t* arena) {
  const uint32_t ka = slot_key(a);
  const uint32_t kb = slot_key(b);
  if (ka != kb) return ka < kb ? -1 : 1;
  const uint32_t n = std::min(a.length, b.length);
  if (n > 0) {
    const int c = std::memcmp(slot_payload(a, arena), slot_payload(b, arena), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // Ties over the common bytes go to length, so "ab" sorts before "abc".
  return detail::three_way(a.length, b.length);
}

}  // namespace tevra
