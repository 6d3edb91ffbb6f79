// Internal to the analysis code and the writer: bounds-checked access to the
// payloads of a string vector. A column reaches analysis before the writer
// has checked its slots, so nothing here trusts slot_count, offsets or
// lengths.
#pragma once

#include <cstdint>
#include <cstring>

#include "tevra/core/ambrel/vector.h"
#include "tevra/core/endian.h"

namespace tevra {

// A slot's payload: inline in the slot (bytes 4-15) when it is at most 12
// bytes long, else `length` arena bytes at the slot's offset.
inline const uint8_t* slot_payload(const StringSlot& s, const uint8_t* arena) {
  return s.length > kSlotInlineBytes ? arena + s.offset : s.inline_bytes();
}

// True when a slot's payload lies inside an arena of which `arena_used`
// bytes are in use: it is inline, or its span [offset, offset + length)
// ends within them (compared in a form that cannot wrap).
inline bool payload_in_arena(const StringSlot& s, uint64_t arena_used) {
  return s.length <= kSlotInlineBytes ||
         (uint64_t{s.offset} <= arena_used && s.length <= arena_used - s.offset);
}

// The ordinal of a slot's payload, for a slot whose payload is readable: its
// first min(len, 8) bytes big-endian, left-aligned in 64 bits, shifted right
// by one (so never negative). Eight bytes can always be loaded at once: a
// short payload lies in the slot's bytes 4-15, a long one (more than 12
// bytes) in the arena; bytes past a payload shorter than 8 are masked off.
inline int64_t slot_ordinal(const StringSlot& s, const uint8_t* arena) {
  uint64_t word = __builtin_bswap64(load_u64(slot_payload(s, arena)));  // first byte on top
  if (s.length < 8) word = s.length == 0 ? 0 : word & (~uint64_t{0} << (64 - 8 * s.length));
  return static_cast<int64_t>(word >> 1);
}

struct StringView {
  const StringSlot* slots;
  const uint8_t* arena;
  uint64_t slot_count;
  uint64_t arena_used;

  // True when the payload of slot p can be read: p is a slot, and a long
  // payload lies inside the arena in use.
  bool readable(uint64_t p) const {
    if (slots == nullptr || p >= slot_count) return false;
    const StringSlot& s = slots[p];
    if (s.length <= kSlotInlineBytes) return true;
    return arena != nullptr && payload_in_arena(s, arena_used);
  }

  // The ordinal of slot p's payload; false when it cannot be read.
  bool ordinal(uint64_t p, int64_t* out) const {
    if (!readable(p)) return false;
    *out = slot_ordinal(slots[p], arena);
    return true;
  }
};

// The StringData header at `data` (not null), copied out of a buffer that
// need not be aligned for it.
inline StringData load_string_data(const void* data) {
  StringData header;
  std::memcpy(&header, data, sizeof header);
  return header;
}

// Reads the StringData header at `data`. False when there is none or the
// payloads are elided (the vector keeps lengths only).
inline bool load_string_view(const void* data, StringView* out) {
  if (data == nullptr) return false;
  const StringData header = load_string_data(data);
  if (header.payloads_elided != 0) return false;
  *out = StringView{header.slots, header.arena, header.slot_count, header.arena_used};
  return true;
}

}  // namespace tevra
