/*
 * Decides which physical types support ordering, minimum and maximum, and sums, maps the value
 * stored at a data position to a signed 64-bit ordinal, and orders string slots. ordinal_at reads
 * a fixed-width value at position times its width; string types go through a StringView loaded
 * from the data header on every call. compare_string_slots compares a 4-byte key, then the common
 * payload bytes, then the lengths, and StringOps::less in the ordering code sorts string slots
 * with it.
 */
#include "analysis/ordinals.h"

#include <algorithm>
#include <bit>

#include "analysis/string_access.h"

namespace tevra {

// BOOL is absent here but present in type_has_min_max, while I128_103 is orderable yet has no
// minimum or maximum.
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

bool type_has_min_max(AmbrelType type) {
  switch (type) {
    case INT8: case INT16: case INT32: case INT64: case I64_5:
    case FLOAT32: case FLOAT64:
    case I32_30: case I64_40: case I32_41: case I64_42: case INTERVAL:
    case BOOL:
    case STRING_60: case STRING_63: case STRING_64:
    case UINT8: case UINT16: case UINT32: case UINT64:
      return true;
    default:
      return false;
  }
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

// Returns false, leaving *out untouched, for an unlisted type or a string slot whose payload
// cannot be read.
bool ordinal_at(const void* data, AmbrelType type, uint32_t position, int64_t* out) {
  const auto* base = static_cast<const uint8_t*>(data);
  const uint64_t pos = position;
  int64_t v;
  switch (type) {
    case INT8:
      v = static_cast<int8_t>(base[pos]);
      break;
    case INT16:
      v = load_i16(base + pos * 2);
      break;
    case INT32: case I32_30: case I32_41:
      v = load_i32(base + pos * 4);
      break;
    case INT64: case I64_5: case I64_40: case I64_42:
      v = load_i64(base + pos * 8);
      break;
    case UINT8:
      v = base[pos];
      break;
    case UINT16:
      v = load_u16(base + pos * 2);
      break;
    case UINT32:
      v = load_u32(base + pos * 4);
      break;
    case UINT64:
      // Flipping the top bit carries unsigned order onto signed order: 0 becomes INT64_MIN and
      // 2^63 becomes 0; the narrower unsigned types fit int64_t unchanged.
      v = static_cast<int64_t>(load_u64(base + pos * 8) ^ (uint64_t{1} << 63));
      break;
    case FLOAT64:
      v = detail::float64_bits_ordinal(load_u64(base + pos * 8));
      break;
    case FLOAT32: {
      // Widening is exact for numbers and keeps a NaN's sign.
      const double d = static_cast<double>(std::bit_cast<float>(load_u32(base + pos * 4)));
      v = detail::float64_bits_ordinal(std::bit_cast<uint64_t>(d));
      break;
    }
    case INTERVAL:
      v = detail::interval_key(base + pos * 16);
      break;
    case BOOL:
      // Bits are packed least significant first, so position 10 reads bit 2 of byte 1.
      v = (base[pos >> 3] >> (pos & 7)) & 1;
      break;
    case STRING_60: case STRING_63: case STRING_64: {
      StringView view;
      if (!load_string_view(data, &view) || !view.ordinal(position, &v)) return false;
      break;
    }
    default:
      return false;
  }
  *out = v;
  return true;
}

// The logical type is ignored; the physical type alone picks the ordinal.
bool column_ordinal_at(const AmbrelVector& vector, const LogicalType* /*logical*/,
                       uint32_t position, int64_t* out) {
  return ordinal_at(vector.data, static_cast<AmbrelType>(vector.type), position, out);
}

namespace {

uint32_t slot_key(const StringSlot& s) {
  // A long string's key is its first four prefix bytes as load_u32 reads them; a short string's
  // key is built below with the first byte highest and zeros after, so "ab" gives 0x61620000.
  if (s.length > kSlotInlineBytes) return load_u32(s.prefix);  // as stored
  uint32_t key = 0;
  const uint32_t n = std::min<uint32_t>(s.length, 4);
  for (uint32_t i = 0; i < n; ++i) key |= uint32_t{s.prefix[i]} << (24 - 8 * i);
  return key;
}

const uint8_t* slot_payload(const StringSlot& s, const uint8_t* arena) {
  return s.length > kSlotInlineBytes ? arena + s.offset : s.inline_bytes();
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
  // Once the keys and the common bytes are equal, the shorter string orders first.
  return detail::three_way(a.length, b.length);
}

}  // namespace tevra
