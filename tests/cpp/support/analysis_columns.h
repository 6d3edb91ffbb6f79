// Small column builders for the analysis tests: vectors over buffers that
// the builder owns. Builders are not copyable, since the views point into
// them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tevra/core/ambrel/vector.h"

namespace tevra_test {

// Validity bitmap from per-row flags (true = valid).
inline std::vector<uint8_t> validity_bits(const std::vector<bool>& valid) {
  std::vector<uint8_t> bits((valid.size() + 7) / 8, 0);
  for (size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return bits;
}

inline std::vector<uint32_t> identity(uint32_t n) {
  std::vector<uint32_t> s(n);
  for (uint32_t i = 0; i < n; ++i) s[i] = i;
  return s;
}

// A fixed-width column: raw value bytes, a selection (identity unless set)
// and an optional validity bitmap.
struct FixedColumn {
  std::vector<uint8_t> data;
  std::vector<uint32_t> selection;
  std::vector<uint8_t> validity;  // empty = every row valid
  uint32_t type = 0;
  uint32_t data_length = 0;
  uint8_t flags = 0;

  FixedColumn() = default;
  FixedColumn(const FixedColumn&) = delete;
  FixedColumn& operator=(const FixedColumn&) = delete;

  template <typename T>
  static void fill(FixedColumn* c, uint32_t type, const std::vector<T>& values) {
    c->type = type;
    c->data.resize(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(c->data.data(), values.data(), c->data.size());
    c->data_length = static_cast<uint32_t>(values.size());
    c->selection = identity(c->data_length);
  }

  AmbrelVector view() const {
    AmbrelVector v{};
    v.data = data.empty() ? nullptr : data.data();
    v.selection = selection.data();
    v.data_length = data_length;
    v.length = static_cast<uint32_t>(selection.size());
    v.validity = validity.empty() ? nullptr : validity.data();
    v.type = type;
    v.flags = flags;
    return v;
  }
};

// A string column: slots built from payloads (short ones inline, long ones
// appended to the arena), behind a StringData header.
struct StringColumn {
  std::vector<StringSlot> slots;
  std::vector<uint8_t> arena;
  StringData header{};
  std::vector<uint32_t> selection;
  std::vector<uint8_t> validity;
  uint32_t type = STRING_60;
  uint8_t flags = 0;

  StringColumn() = default;
  StringColumn(const StringColumn&) = delete;
  StringColumn& operator=(const StringColumn&) = delete;

  explicit StringColumn(const std::vector<std::string>& values, uint32_t t = STRING_60) {
    type = t;
    for (const std::string& s : values) add(s);
    selection = identity(static_cast<uint32_t>(slots.size()));
  }

  // Appends one stored value; returns its data position.
  uint32_t add(const std::string& s, uint32_t word2 = 0) {
    StringSlot slot{};
    slot.length = static_cast<uint32_t>(s.size());
    if (s.size() <= kSlotInlineBytes) {
      std::memcpy(slot.inline_bytes(), s.data(), s.size());
    } else {
      std::memcpy(slot.prefix, s.data(), 4);
      slot.word2 = word2;
      slot.offset = static_cast<uint32_t>(arena.size());
      arena.insert(arena.end(), s.begin(), s.end());
    }
    slots.push_back(slot);
    return static_cast<uint32_t>(slots.size() - 1);
  }

  // Call after the last change to slots or arena.
  AmbrelVector view() {
    header = StringData{};
    header.slots = slots.empty() ? nullptr : slots.data();
    header.arena = arena.empty() ? nullptr : arena.data();
    header.slot_count = slots.size();
    header.arena_used = arena.size();
    header.arena_capacity = arena.size();
    header.type = type;
    AmbrelVector v{};
    v.data = reinterpret_cast<const uint8_t*>(&header);
    v.selection = selection.data();
    v.data_length = static_cast<uint32_t>(slots.size());
    v.length = static_cast<uint32_t>(selection.size());
    v.validity = validity.empty() ? nullptr : validity.data();
    v.type = type;
    v.flags = flags;
    return v;
  }
};

}  // namespace tevra_test
