// Test helpers: columns over owned buffers and morsels made of them.
//
// Every builder returns a VectorOwner that holds all of its column's buffers
// (allocated with traced_malloc, as the readers allocate theirs), with the
// column's view in owner->vector. share() turns it into the OwnedVector a
// morsel holds. Tests that need a broken vector change the view or the
// buffers afterwards.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tevra/core/ambrel/vector.h"

namespace tevra_test {

using Owner = std::unique_ptr<VectorOwner>;

// Validity as one flag per row (true = valid); empty means no bitmap.
using Valid = std::vector<bool>;

// A fixed-width column: `count` values of `width` bytes at `values`, read
// through `codes` (rows = codes.size()) or, when `codes` is empty, densely
// (rows = count, flags SEL_IDENTITY | SEL_PERMUTATION).
Owner fixed_column(uint32_t type, const void* values, size_t width, uint32_t count,
                   const std::vector<uint32_t>& codes, const Valid& valid = {},
                   const LogicalType* logical = nullptr);

template <typename T>
Owner dense(uint32_t type, const std::vector<T>& values, const Valid& valid = {},
            const LogicalType* logical = nullptr) {
  return fixed_column(type, values.data(), sizeof(T), static_cast<uint32_t>(values.size()), {},
                      valid, logical);
}

template <typename T>
Owner dict(uint32_t type, const std::vector<T>& dictionary, const std::vector<uint32_t>& codes,
           const Valid& valid = {}, const LogicalType* logical = nullptr) {
  return fixed_column(type, dictionary.data(), sizeof(T), static_cast<uint32_t>(dictionary.size()),
                      codes, valid, logical);
}

// Turns a one-value column into a constant one of `rows` rows, as
// ambrel_vector_from_constant builds it: data_length 1, the shared zero
// selection, flags 0.
void make_constant(VectorOwner* owner, uint32_t rows, const Valid& valid);

// Makes a column read its first `data_length` stored values through a copy
// of `codes` (rows = codes.size()), as ambrel_vector_from_dict builds it
// (flags 0), or densely when `codes` is empty. An ARRAY column must already
// hold rows + 1 offsets.
void make_stored(VectorOwner* owner, uint32_t data_length, const std::vector<uint32_t>& codes,
                 const Valid& valid = {});

template <typename T>
Owner constant(uint32_t type, T value, uint32_t rows, const Valid& valid = {}) {
  Owner o = dense<T>(type, std::vector<T>{value});
  make_constant(o.get(), rows, valid);
  return o;
}

// A BOOL column: the bitmap of `bits`, dense.
Owner bools(const std::vector<bool>& bits, const Valid& valid = {});

// A string column of `type` (60, 63, 64 or 65) whose slots hold `values`
// (payloads longer than 12 bytes go to the arena in order), read through
// `codes` or densely when `codes` is empty.
Owner strings(const std::vector<std::string>& values, const std::vector<uint32_t>& codes = {},
              const Valid& valid = {}, uint32_t type = STRING_60);

// The StringData header of a string column, writable for tests that break it.
StringData* string_header(VectorOwner& owner);
StringSlot* string_slots(VectorOwner& owner);

// An ARRAY column over `element`: offsets.size() - 1 rows, dense.
Owner array(const std::vector<int32_t>& offsets, Owner element, const Valid& valid = {});

// An ALL_NULL column of `rows` rows (null data, identity selection).
Owner all_null(uint32_t rows);

// The interned descriptor with the given kind and dimension.
const LogicalType* logical(uint8_t kind, uint32_t dimension = 0);

// Every fixed-width physical type with its item width and, where it needs
// one, a descriptor (FIXED_102 of dimension 3: 6-byte items).
struct FixedType {
  uint32_t type;
  size_t width;
  const LogicalType* logical;
};
std::vector<FixedType> every_fixed_type();

OwnedVector share(Owner owner);

// The columns of a morsel: columns(dense<int64_t>(...), strings(...)).
template <typename... O>
std::vector<OwnedVector> columns(O... owners) {
  std::vector<OwnedVector> v;
  (v.push_back(share(std::move(owners))), ...);
  return v;
}

// A morsel of named columns (names.size() == columns.size() is not
// enforced, so that tests can break it).
CxxMorsel make_morsel(std::vector<std::string> names, std::vector<OwnedVector> columns);
CxxMorsel make_morsel(const std::string& name, Owner column);
CxxMorsel empty_morsel(uint32_t rows);

// A morsel assembled one named column at a time:
//   NamedColumns cols; cols.add("id", dense<int64_t>(...)); return cols.morsel();
struct NamedColumns {
  std::vector<std::string> names;
  std::vector<OwnedVector> columns;

  void add(std::string name, Owner column) {
    names.push_back(std::move(name));
    columns.push_back(share(std::move(column)));
  }
  // Moves the columns out.
  CxxMorsel morsel() { return make_morsel(std::move(names), std::move(columns)); }
};

}  // namespace tevra_test
