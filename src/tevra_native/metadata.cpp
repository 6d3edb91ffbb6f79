// The metadata dictionaries: the results of read_metadata and
// read_row_group_metadata, built from the library's records once it has
// returned (interpreter lock held), with _schema_to_dict, _row_group_to_dict,
// _statistics_to_dict and _column_to_dict inside. Every dictionary holds its
// keys in one order; a key whose value depends on a presence flag is
// inserted in its place either way.
#include "tevra_native/metadata.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tevra_native/errors.h"

namespace tevra_native {

namespace {

// Sets dict[key] = value and drops the caller's reference to `value`; false
// when `value` is null (its error stays) or the insertion fails.
bool put(PyObject* dict, PyObject* key, PyObject* value) {
  Ref owned(value);
  return owned && PyDict_SetItem(dict, key, owned.get()) == 0;
}

// A new list of convert(item) for every item, in order; null with an error
// set. `convert` returns a new reference or null.
template <typename Items, typename Convert>
PyObject* list_of(const Items& items, Convert&& convert) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyObject* value = convert(item);
    if (value == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, value);  // steals
  }
  return list.release();
}

// Ints made afresh for every value.
struct FreshInts {
  static PyObject* u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
  static PyObject* i64(int64_t v) { return PyLong_FromLongLong(v); }
};

// The ints of the 64-bit values one read_metadata call has already made,
// handed out again for equal values. Statistics and row-group sizes repeat
// from row group to row group wherever a column's values do (flags, counts,
// ordinals, the KMV hashes of a low-cardinality column), an int is
// immutable, and a file of many row groups has tens of thousands of them.
// Direct-mapped: a value whose slot holds another is made afresh and takes
// the slot. The same interface as FreshInts.
class IntCache {
 public:
  IntCache() : slots_(std::make_unique<Slot[]>(kSlots)) {}

  // New references, or null with an error set.
  PyObject* u64(uint64_t v) { return get(v, false); }
  PyObject* i64(int64_t v) { return get(static_cast<uint64_t>(v), v < 0); }

 private:
  static constexpr size_t kSlots = 2048;
  static constexpr int kSlotShift = 64 - 11;  // log2(kSlots) high bits of the hash
  // `negative` tells an int made from a negative value: the same bits read
  // unsigned are another int. A value below 2^63 is the same int either way.
  struct Slot {
    uint64_t bits = 0;
    bool negative = false;
    Ref object;  // null while the slot is empty
  };

  PyObject* get(uint64_t bits, bool negative) {
    Slot& slot = slots_[(bits * 0x9E3779B97F4A7C15ull) >> kSlotShift];
    if (slot.object && slot.bits == bits && slot.negative == negative) return Py_NewRef(slot.object.get());
    PyObject* made = negative ? FreshInts::i64(static_cast<int64_t>(bits)) : FreshInts::u64(bits);
    if (made == nullptr) return nullptr;
    slot.bits = bits;
    slot.negative = negative;
    slot.object.reset(Py_NewRef(made));
    return made;
  }

  std::unique_ptr<Slot[]> slots_;
};

// Names are strict UTF-8: invalid bytes raise UnicodeDecodeError.
PyObject* name_to_str(const std::string& name) {
  return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
}

// The signed 128-bit sum (high << 64) + low, low taken as unsigned.
template <typename Ints>
PyObject* sum_to_int(int64_t high, uint64_t low, Ints& ints) {
  if (high == 0) return ints.u64(low);
  if (high == -1 && (low >> 63) != 0) return ints.i64(static_cast<int64_t>(low));
  Ref high_part(FreshInts::i64(high));
  if (!high_part) return nullptr;
  Ref shift(PyLong_FromLong(64));
  if (!shift) return nullptr;
  Ref shifted(PyNumber_Lshift(high_part.get(), shift.get()));
  if (!shifted) return nullptr;
  Ref low_part(FreshInts::u64(low));
  if (!low_part) return nullptr;
  return PyNumber_Add(shifted.get(), low_part.get());
}

PyObject* logical_to_dict(const LogicalType& logical) {
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), constants.key_kind, PyLong_FromUnsignedLong(logical.kind)) ||
      !put(dict.get(), constants.key_unit, PyLong_FromUnsignedLong(logical.unit)) ||
      !put(dict.get(), constants.key_offset_minutes, PyLong_FromLong(logical.offset_minutes)) ||
      !put(dict.get(), constants.key_precision, PyLong_FromUnsignedLong(logical.precision)) ||
      !put(dict.get(), constants.key_scale, PyLong_FromUnsignedLong(logical.scale)) ||
      !put(dict.get(), constants.key_dimension, PyLong_FromUnsignedLong(logical.dimension))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* optional_logical(bool has_logical, const LogicalType& logical) {
  return has_logical ? logical_to_dict(logical) : Py_NewRef(Py_None);
}

// The sketch a schema node had in the row group before, for
// _statistics_to_dict to copy when the next one holds the same hashes: a
// low-cardinality column keeps the same smallest hashes from row group to
// row group, and copying a list takes none of the per-hash conversions.
struct PreviousSketch {
  std::vector<uint64_t> hashes;
  Ref list;  // null before the first sketch
};

// The "sketch" value: a list of the hashes, a copy of `previous`'s list when
// it holds the same ones. `previous` (may be null) is replaced by this one.
template <typename Ints>
PyObject* sketch_to_list(const std::vector<uint64_t>& sketch, Ints& ints, PreviousSketch* previous) {
  Ref list;
  if (previous != nullptr && previous->list && previous->hashes == sketch) {
    list.reset(PyList_GetSlice(previous->list.get(), 0, static_cast<Py_ssize_t>(sketch.size())));
  } else {
    list.reset(list_of(sketch, [&ints](uint64_t hash) { return ints.u64(hash); }));
    if (list && previous != nullptr) previous->hashes = sketch;
  }
  if (list && previous != nullptr) previous->list.reset(Py_NewRef(list.get()));
  return list.release();
}

// Eight keys. "ndv" and "ndv_exact" are None without STAT_NDV, "sketch" None
// without STAT_SKETCH; the other four are reported whatever the flags say.
template <typename Ints>
PyObject* _statistics_to_dict(const tevra::ColumnStatistics& statistics, const std::vector<uint64_t>& sketch,
                             Ints& ints, PreviousSketch* previous) {
  const bool has_ndv = (statistics.flags & tevra::STAT_NDV) != 0;
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), constants.key_flags, ints.u64(statistics.flags)) ||
      !put(dict.get(), constants.key_min_ordinal, ints.i64(statistics.min_ordinal)) ||
      !put(dict.get(), constants.key_max_ordinal, ints.i64(statistics.max_ordinal)) ||
      !put(dict.get(), constants.key_null_count, ints.u64(statistics.null_count)) ||
      !put(dict.get(), constants.key_sum, sum_to_int(statistics.sum_high, statistics.sum_low, ints)) ||
      !put(dict.get(), constants.key_ndv, has_ndv ? ints.u64(statistics.ndv) : Py_NewRef(Py_None)) ||
      !put(dict.get(), constants.key_ndv_exact,
           has_ndv ? PyBool_FromLong((statistics.flags & tevra::STAT_NDV_EXACT) != 0) : Py_NewRef(Py_None)) ||
      !put(dict.get(), constants.key_sketch,
           (statistics.flags & tevra::STAT_SKETCH) != 0 ? sketch_to_list(sketch, ints, previous) : Py_NewRef(Py_None))) {
    return nullptr;
  }
  return dict.release();
}

// Five keys, children built recursively after their parent's own values, so
// that a name that does not decode is the first one met.
PyObject* _schema_to_dict(const tevra::SchemaField& field) {
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), constants.key_name, name_to_str(field.name)) ||
      !put(dict.get(), constants.key_field_id, PyLong_FromUnsignedLong(field.field_id)) ||
      !put(dict.get(), constants.key_type, PyLong_FromUnsignedLong(field.type)) ||
      !put(dict.get(), constants.key_logical, optional_logical(field.has_logical, field.logical)) ||
      !put(dict.get(), constants.key_children, list_of(field.children, _schema_to_dict))) {
    return nullptr;
  }
  return dict.release();
}

// Seven keys, "column_statistics" last with one item per schema node (None
// where no statistics are stored). `previous` holds an item per schema node:
// the sketches of the row group before, replaced by this one's.
PyObject* _row_group_to_dict(const tevra::RowGroupInfo& info, IntCache& ints, std::vector<PreviousSketch>& previous) {
  if (previous.size() < info.column_statistics.size()) previous.resize(info.column_statistics.size());
  PreviousSketch* node_previous = previous.data();
  auto entry_to_dict = [&](const tevra::ColumnStatisticsEntry& entry) {
    PreviousSketch* node = node_previous++;
    return entry.present ? _statistics_to_dict(entry.statistics, entry.sketch, ints, node) : Py_NewRef(Py_None);
  };
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), constants.key_row_count, ints.u64(info.row_count)) ||
      !put(dict.get(), constants.key_first_row, FreshInts::u64(info.first_row)) ||
      !put(dict.get(), constants.key_byte_offset, FreshInts::u64(info.byte_offset)) ||
      !put(dict.get(), constants.key_byte_bytes, ints.u64(info.byte_bytes)) ||
      !put(dict.get(), constants.key_footer_offset, FreshInts::u64(info.footer_offset)) ||
      !put(dict.get(), constants.key_footer_bytes, ints.u64(info.footer_bytes)) ||
      !put(dict.get(), constants.key_column_statistics, list_of(info.column_statistics, entry_to_dict))) {
    return nullptr;
  }
  return dict.release();
}

// {"chunk_rows": ..., "chunks": [(min_ordinal, max_ordinal), ...]}, or None
// without chunk rows or chunks.
PyObject* zone_map_to_dict(const tevra::ColumnMetadata& column) {
  if (column.chunk_rows == 0 || column.chunks.empty()) return Py_NewRef(Py_None);
  auto chunk_to_tuple = [](const auto& chunk) {
    return Py_BuildValue("(LL)", static_cast<long long>(chunk.min_ordinal), static_cast<long long>(chunk.max_ordinal));
  };
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), constants.key_chunk_rows, PyLong_FromUnsignedLong(column.chunk_rows)) ||
      !put(dict.get(), constants.key_chunks, list_of(column.chunks, chunk_to_tuple))) {
    return nullptr;
  }
  return dict.release();
}

// Fifteen keys, children built recursively after their parent's own values,
// so that a name that does not decode is the first one met.
PyObject* _column_to_dict(const tevra::ColumnMetadata& column) {
  FreshInts ints;
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), constants.key_name, name_to_str(column.name)) ||
      !put(dict.get(), constants.key_field_id, PyLong_FromUnsignedLong(column.field_id)) ||
      !put(dict.get(), constants.key_type, PyLong_FromUnsignedLong(column.type)) ||
      !put(dict.get(), constants.key_logical, optional_logical(column.has_logical, column.logical)) ||
      !put(dict.get(), constants.key_length, PyLong_FromUnsignedLong(column.length)) ||
      !put(dict.get(), constants.key_data_length, PyLong_FromUnsignedLong(column.data_length)) ||
      !put(dict.get(), constants.key_vector_flags, PyLong_FromUnsignedLong(column.vector_flags)) ||
      !put(dict.get(), constants.key_selection_kind, PyLong_FromUnsignedLong(column.selection_kind)) ||
      !put(dict.get(), constants.key_value_order, PyLong_FromUnsignedLong(column.value_order)) ||
      !put(dict.get(), constants.key_byte_offset, FreshInts::u64(column.byte_offset)) ||
      !put(dict.get(), constants.key_byte_bytes, FreshInts::u64(column.byte_bytes)) ||
      !put(dict.get(), constants.key_statistics,
           column.has_statistics ? _statistics_to_dict(column.statistics, column.sketch, ints, nullptr)
                                 : Py_NewRef(Py_None)) ||
      !put(dict.get(), constants.key_zone_map, zone_map_to_dict(column)) ||
      !put(dict.get(), constants.key_has_bloom, PyBool_FromLong(!column.bloom.empty())) ||
      !put(dict.get(), constants.key_children, list_of(column.children, _column_to_dict))) {
    return nullptr;
  }
  return dict.release();
}

// The dictionary of read_metadata; cluster keys are not reported. The int
// cache and the remembered sketches are C++ containers: run it through
// to_dict_translating.
PyObject* build_file_dict(const tevra::FileMetadata& metadata) {
  IntCache ints;
  std::vector<PreviousSketch> previous;
  auto info_to_dict = [&](const tevra::RowGroupInfo& info) { return _row_group_to_dict(info, ints, previous); };
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), constants.key_version, PyLong_FromUnsignedLong(metadata.version)) ||
      !put(dict.get(), constants.key_row_count, FreshInts::u64(metadata.row_count)) ||
      !put(dict.get(), constants.key_file_uuid,
           PyBytes_FromStringAndSize(reinterpret_cast<const char*>(metadata.file_uuid), 16)) ||
      !put(dict.get(), constants.key_created_at_unix_us, FreshInts::u64(metadata.created_at_unix_us)) ||
      !put(dict.get(), constants.key_writer_tag,
           PyUnicode_DecodeUTF8(metadata.writer_tag.data(), static_cast<Py_ssize_t>(metadata.writer_tag.size()),
                                "replace")) ||
      !put(dict.get(), constants.key_columns, list_of(metadata.schema, _schema_to_dict)) ||
      !put(dict.get(), constants.key_row_groups, list_of(metadata.row_groups, info_to_dict))) {
    return nullptr;
  }
  return dict.release();
}

// The dictionary of read_row_group_metadata.
PyObject* build_row_group_metadata_dict(const tevra::RowGroupMetadata& metadata) {
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), constants.key_row_count, FreshInts::u64(metadata.row_count)) ||
      !put(dict.get(), constants.key_columns, list_of(metadata.columns, _column_to_dict))) {
    return nullptr;
  }
  return dict.release();
}

// to_dict(metadata), with an escaping C++ exception translated: a new
// reference, or null with an error set.
template <typename Metadata>
PyObject* to_dict_translating(PyObject* (*to_dict)(const Metadata&), const Metadata& metadata) {
  PyObject* result = nullptr;
  return run_translating([&] { result = to_dict(metadata); }) ? result : nullptr;
}

}  // namespace

PyObject* file_metadata_to_dict(const tevra::FileMetadata& metadata) {
  return to_dict_translating(build_file_dict, metadata);
}

PyObject* row_group_metadata_to_dict(const tevra::RowGroupMetadata& metadata) {
  return to_dict_translating(build_row_group_metadata_dict, metadata);
}

}  // namespace tevra_native
