// ambrel.vectors.vector: the stand-in's Vector type and its builders.
//
// A Vector is one OwnedVector: a view of the vector model and shared
// ownership of the VectorOwner that holds its buffers. The builders copy the
// caller's values into malloc'd buffers and hand them to a fresh owner (which
// releases them through traced_free, free underneath); the views are built
// with the model's own constructors. The normal builders refuse input that
// would break the model's invariants; raw() builds whatever it is told, but
// still sizes every buffer for the counts it declares, so that nothing that
// trusts those counts reads past a buffer.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "tevra/core/ambrel/constructors.h"
#include "tevra/core/endian.h"
#include "errors.h"
#include "objects.h"

namespace {

using ambrel_standin::raise_from_exception;
using ambrel_standin::VectorMethods;
using ambrel_standin::VectorObject;
using Buffer = TracedPtr<uint8_t>;

// The type every builder and wrap_vector instantiates; set by PyInit_vector once Vector is in the
// module, and reached from the morsel module through the exported wrap, so wrap works only after
// this module's init.
PyTypeObject* g_vector_type = nullptr;
// The struct-sequence type string_value returns for a long payload whose bytes were elided;
// created in PyInit_vector and kept for the process.
PyTypeObject* g_elided_type = nullptr;

// The StringData header opens every string block; the slots start this many bytes in and the arena
// follows the slots.
constexpr uint64_t kStringHeaderBytes = sizeof(StringData);

// For these four codes data points at a StringData block rather than at values, which read_rows,
// get_data and string_header all test through this function.
bool is_string_type(uint32_t type) {
  return type == STRING_60 || type == STRING_63 || type == STRING_64 || type == STRING_65;
}

// from_buffer refuses these types without a logical descriptor; no other builder consults this
// list.
bool requires_logical(uint32_t type) {
  return type == I64_5 || type == I64_40 || type == I32_41 || type == I64_42 || type == FIXED_102 ||
         type == I128_103;
}

// ---------------------------------------------------------------------------
// Arguments

// A C-contiguous view of a bytes-like argument, released on every path.
class BytesArg {
 public:
  BytesArg() = default;
  // Copying is deleted so the Py_buffer is released exactly once, by the destructor of its one
  // holder.
  BytesArg(const BytesArg&) = delete;
  BytesArg& operator=(const BytesArg&) = delete;
  ~BytesArg() {
    if (held_) PyBuffer_Release(&view_);
  }

  // PyBUF_C_CONTIGUOUS makes data() and size() one flat run of bytes; a strided view, such as a
  // memoryview with a step, is refused with the exporter's error. On failure held_ stays false, so
  // the destructor releases nothing.
  int acquire(PyObject* obj) {
    if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS) < 0) return -1;
    held_ = true;
    return 0;
  }
  const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
  // Before acquire, or after a failed one, the zeroed view reports size 0 and a null data pointer,
  // which raw_string_block uses for an absent argument.
  uint64_t size() const { return static_cast<uint64_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// n bytes from malloc (at least one, so that an empty buffer is not null).
int allocate(uint64_t n, Buffer* out) {
  // The limit is Python's largest object size; anything larger fails as MemoryError before the
  // cast to size_t.
  if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_NoMemory();
    return -1;
  }
  // malloc(1) for n == 0 keeps the pointer non-null, so a column of zero values still has a data
  // pointer that read_rows's null-data test does not take for missing data.
  out->reset(static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : static_cast<size_t>(n))));
  if (!*out) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

// As allocate, zero-filled (calloc, so a large padded buffer is not touched).
int allocate_zeroed(uint64_t n, Buffer* out) {
  if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_NoMemory();
    return -1;
  }
  // calloc(n, 1) zero-fills; for n == 0 one byte, as in allocate.
  out->reset(static_cast<uint8_t*>(std::calloc(n == 0 ? 1 : static_cast<size_t>(n), 1)));
  if (!*out) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

// width x count bytes of `count` values of `type`; refused (ValueError) where
// that would pass the largest buffer, checked before the product can wrap.
int values_bytes(uint64_t width, uint64_t count, uint32_t type, uint64_t* out) {
  // Dividing instead of multiplying keeps the test exact: with width 8 on a 64-bit build any count
  // above 2^60 - 1 is refused. Width 0 skips the test and gives 0 bytes.
  if (width != 0 && count > static_cast<uint64_t>(PY_SSIZE_T_MAX) / width) {
    PyErr_Format(PyExc_ValueError, "%llu values of type %u at %llu bytes each exceed the largest buffer",
                 static_cast<unsigned long long>(count), type, static_cast<unsigned long long>(width));
    return -1;
  }
  *out = width * count;
  return 0;
}

int as_u64(PyObject* obj, const char* what, uint64_t max, uint64_t* out) {
  // PyNumber_Index accepts int and anything with __index__, so a float is refused with TypeError.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return -1;
  // Negatives are caught here so the message names the argument, instead of
  // PyLong_AsUnsignedLongLong's own OverflowError.
  if (PyLong_Check(index) && _PyLong_Sign(index) < 0) {
    Py_DECREF(index);
    PyErr_Format(PyExc_OverflowError, "%s must not be negative", what);
    return -1;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The all-ones value is also a valid result, so only a pending error means failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
  // Example: as_u32 passes UINT32_MAX as max, so 4294967296 raises "must be at most 4294967295".
  if (v > max) {
    PyErr_Format(PyExc_OverflowError, "%s must be at most %llu, got %llu", what,
                 static_cast<unsigned long long>(max), v);
    return -1;
  }
  *out = v;
  return 0;
}

int as_u32(PyObject* obj, const char* what, uint32_t* out) {
  uint64_t v = 0;
  if (as_u64(obj, what, UINT32_MAX, &v) < 0) return -1;
  *out = static_cast<uint32_t>(v);
  return 0;
}

// Optional 32-bit count: None leaves *present false.
int as_optional_u32(PyObject* obj, const char* what, bool* present, uint32_t* out) {
  *present = obj != nullptr && obj != Py_None;
  // A missing argument (null) and None both count as absent, and *out is then left as it was.
  return *present ? as_u32(obj, what, out) : 0;
}

// 32-bit integers, as little-endian bytes (a buffer whose size is a multiple
// of 4) or a sequence of ints (unsigned, or signed when `is_signed`). The
// result holds at least max(count, min_count) entries; entries past count
// are zero.
int take_int32s(PyObject* obj, const char* what, bool is_signed, uint64_t min_count, Buffer* out,
                uint64_t* count) {
  // Bytes-like input is copied as it stands, so its values must already be little-endian; 8 bytes
  // give count 2.
  if (PyObject_CheckBuffer(obj)) {
    BytesArg bytes;
    if (bytes.acquire(obj) < 0) return -1;
    if (bytes.size() % 4 != 0) {
      PyErr_Format(PyExc_ValueError, "%s: a buffer of 32-bit values must be a multiple of 4 bytes, got %llu",
                   what, static_cast<unsigned long long>(bytes.size()));
      return -1;
    }
    *count = bytes.size() / 4;
    // min_count pads with zero entries: raw passes its row count, so 2 codes for 5 rows give a
    // 20-byte buffer whose last 3 codes are 0.
    uint64_t entries = *count > min_count ? *count : min_count;
    if (allocate_zeroed(entries * 4, out) < 0) return -1;
    if (bytes.size() != 0) std::memcpy(out->get(), bytes.data(), bytes.size());
    return 0;
  }
  // Any other input goes through PySequence_Fast, which returns a list or tuple and turns other
  // iterables into a list.
  PyObject* seq = PySequence_Fast(obj, "expected a bytes-like object or a sequence of ints");
  if (seq == nullptr) return -1;
  // An item's __index__ runs Python code that may change a list under the
  // loop: read a snapshot of it instead.
  if (PyList_Check(seq)) {
    // The tuple holds its own references to the items, so none can be freed while the loop reads
    // them.
    PyObject* snapshot = PyList_AsTuple(seq);
    Py_DECREF(seq);
    if (snapshot == nullptr) return -1;
    seq = snapshot;
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  *count = static_cast<uint64_t>(n);
  uint64_t entries = *count > min_count ? *count : min_count;
  // The buffer is zero-filled, so entries past n stay 0.
  if (allocate_zeroed(entries * 4, out) < 0) {
    Py_DECREF(seq);
    return -1;
  }
  PyObject** items = PySequence_Fast_ITEMS(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Values beyond long long raise OverflowError here, before the 32-bit range check.
    long long v = PyLong_AsLongLong(items[i]);
    if (v == -1 && PyErr_Occurred()) {
      Py_DECREF(seq);
      return -1;
    }
    long long lo = is_signed ? INT32_MIN : 0;
    long long hi = is_signed ? INT32_MAX : static_cast<long long>(UINT32_MAX);
    // Signed input accepts -2147483648 to 2147483647, unsigned 0 to 4294967295; anything else is
    // refused before storing.
    if (v < lo || v > hi) {
      Py_DECREF(seq);
      PyErr_Format(PyExc_OverflowError, "%s[%zd] == %lld is outside the %s 32-bit range", what, i, v,
                   is_signed ? "signed" : "unsigned");
      return -1;
    }
    // The cast keeps the low 32 bits, so signed -1 is stored as 0xFFFFFFFF and load_i32 reads it
    // back as -1.
    tevra::store_u32(out->get() + 4 * i, static_cast<uint32_t>(v));
  }
  Py_DECREF(seq);
  return 0;
}

// The descriptor for `obj` (a dict with some of the keys kind, unit,
// offset_minutes, precision, scale and dimension; missing keys are 0),
// interned; null for None. Every builder hands it to the column's owner
// whatever the type: the owner carries a descriptor for any column, and the
// writer stores one for every column whose owner has it.
int parse_logical(PyObject* obj, const LogicalType** out) {
  *out = nullptr;
  if (obj == nullptr || obj == Py_None) return 0;
  if (!PyDict_Check(obj)) {
    PyErr_SetString(PyExc_TypeError,
                    "logical must be a dict with the keys kind, unit, offset_minutes, precision, "
                    "scale and dimension");
    return -1;
  }
  struct Field {
    const char* name;
    long long min;
    long long max;
  };
  static const Field kFields[] = {
      {"kind", 0, UINT8_MAX},        {"unit", 0, UINT8_MAX},  {"offset_minutes", INT16_MIN, INT16_MAX},
      {"precision", 0, UINT8_MAX},   {"scale", 0, UINT8_MAX}, {"dimension", 0, UINT32_MAX},
  };
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Unknown keys, non-str keys included, are refused before any value is read, so a misspelt key
  // is an error rather than a silent 0.
  while (PyDict_Next(obj, &pos, &key, &value)) {
    bool known = false;
    for (const Field& f : kFields) {
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, f.name) == 0) known = true;
    }
    if (!known) {
      PyErr_Format(PyExc_ValueError, "logical: unknown key %R", key);
      return -1;
    }
  }
  // Missing keys stay 0; each present value must be an int within its field's range, e.g.
  // offset_minutes -32768 to 32767 and kind at most 255, before it is narrowed below.
  long long values[6] = {};
  for (int i = 0; i < 6; ++i) {
    // PyDict_GetItemString returns a borrowed reference and sets no error for a missing key.
    PyObject* item = PyDict_GetItemString(obj, kFields[i].name);
    if (item == nullptr) continue;
    values[i] = PyLong_AsLongLong(item);
    if (values[i] == -1 && PyErr_Occurred()) return -1;
    if (values[i] < kFields[i].min || values[i] > kFields[i].max) {
      PyErr_Format(PyExc_ValueError, "logical: %s must be in [%lld, %lld], got %lld", kFields[i].name,
                   kFields[i].min, kFields[i].max, values[i]);
      return -1;
    }
  }
  LogicalType d{};
  d.kind = static_cast<uint8_t>(values[0]);
  d.unit = static_cast<uint8_t>(values[1]);
  d.offset_minutes = static_cast<int16_t>(values[2]);
  d.precision = static_cast<uint8_t>(values[3]);
  d.scale = static_cast<uint8_t>(values[4]);
  d.dimension = static_cast<uint32_t>(values[5]);
  *out = logical_type_intern(d);  // may throw; the builders catch
  return 0;
}

// A copy of the validity bitmap of `length` rows, or null for None. A short
// bitmap is refused, or padded with set bits (valid rows) when `pad`.
int take_validity(PyObject* obj, uint32_t length, bool pad, Buffer* out) {
  if (obj == nullptr || obj == Py_None) return 0;
  BytesArg bytes;
  if (bytes.acquire(obj) < 0) return -1;
  // One bit per row, rounded up: 10 rows need 2 bytes.
  uint64_t need = (static_cast<uint64_t>(length) + 7) / 8;
  // With pad a short bitmap is accepted: for 10 rows and one given byte the second byte becomes
  // 0xFF, so rows 8 and 9 are valid.
  if (bytes.size() < need && !pad) {
    PyErr_Format(PyExc_ValueError, "validity holds %llu bytes but %u rows need %llu",
                 static_cast<unsigned long long>(bytes.size()), length, static_cast<unsigned long long>(need));
    return -1;
  }
  // For 0 rows need is 0 and allocate still returns one byte, so a given bitmap stays a non-null
  // pointer.
  if (allocate(need, out) < 0) return -1;
  // Bytes past need are ignored, so the copy is exactly need bytes.
  uint64_t copied = bytes.size() < need ? bytes.size() : need;
  if (copied != 0) std::memcpy(out->get(), bytes.data(), copied);
  if (need > copied) std::memset(out->get() + copied, 0xFF, need - copied);
  return 0;
}

// ---------------------------------------------------------------------------
// Selections of the normal builders

enum class SelKind { Identity, Constant, Stored };

// kind picks the model constructor in make_view and length is the row count; codes, little-endian
// uint32 row codes, is filled only for Stored and goes to the owner because the view points into
// it.
struct Selection {
  SelKind kind = SelKind::Identity;
  Buffer codes;  // Stored only
  uint32_t length = 0;
};

// `selection`: None (identity over the stored values), "constant" (`length`
// rows reading stored value 0) or the row codes (bytes of little-endian
// uint32, or a sequence of ints), each below data_length.
int parse_selection(PyObject* selection, PyObject* length_obj, uint32_t data_length, Selection* out) {
  bool has_length = false;
  uint32_t length = 0;
  if (as_optional_u32(length_obj, "length", &has_length, &length) < 0) return -1;
  // An identity selection may name length, but it must equal the stored count: 4 values with
  // length=5 raise ValueError.
  if (selection == nullptr || selection == Py_None) {
    if (has_length && length != data_length) {
      PyErr_Format(PyExc_ValueError,
                   "length (%u) differs from the %u stored values of an identity selection", length,
                   data_length);
      return -1;
    }
    out->kind = SelKind::Identity;
    out->length = data_length;
    return 0;
  }
  if (PyUnicode_Check(selection)) {
    if (PyUnicode_CompareWithASCIIString(selection, "constant") != 0) {
      PyErr_SetString(PyExc_ValueError, "selection must be None, \"constant\" or the row codes");
      return -1;
    }
    // Every row of a constant selection reads stored value 0, so exactly one stored value is
    // allowed and length is required: data_length 1 with length=5 gives 5 rows.
    if (data_length != 1) {
      PyErr_Format(PyExc_ValueError, "a constant selection reads one stored value, not %u", data_length);
      return -1;
    }
    if (!has_length) {
      PyErr_SetString(PyExc_ValueError, "a constant selection needs length");
      return -1;
    }
    out->kind = SelKind::Constant;
    out->length = length;
    return 0;
  }
  uint64_t count = 0;
  // Codes are unsigned 32-bit with no padding.
  if (take_int32s(selection, "selection", false, 0, &out->codes, &count) < 0) return -1;
  // A long sequence or buffer can hold more codes than a 32-bit row count allows.
  if (count > UINT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "selection has more than 2^32 - 1 rows");
    return -1;
  }
  if (has_length && length != count) {
    PyErr_Format(PyExc_ValueError, "length (%u) differs from the %llu selection codes", length,
                 static_cast<unsigned long long>(count));
    return -1;
  }
  const uint8_t* codes = out->codes.get();
  // Every code is checked here, so readers of the view can index the stored values with it: for
  // data_length 3, codes [0, 2, 2, 1] pass and a code of 3 is refused.
  for (uint64_t row = 0; row < count; ++row) {
    uint32_t code = tevra::load_u32(codes + 4 * row);
    if (code >= data_length) {
      PyErr_Format(PyExc_ValueError, "selection[%llu] == %u is out of range for data_length %u",
                   static_cast<unsigned long long>(row), code, data_length);
      return -1;
    }
  }
  out->kind = SelKind::Stored;
  out->length = static_cast<uint32_t>(count);
  return 0;
}

// The view keeps raw pointers into data, the codes and validity without owning them, which is why
// the caller hands those same Buffers to finish_vector. For identity data_length is also the row
// count; a constant view has sel.length rows.
void make_view(AmbrelVector* view, const uint8_t* data, uint32_t data_length, const Selection& sel,
               uint32_t type, const uint8_t* validity) {
  switch (sel.kind) {
    case SelKind::Identity:
      ambrel_vector_from_dense(view, data, data_length, type, validity);
      break;
    case SelKind::Constant:
      ambrel_vector_from_constant(view, data, sel.length, type, validity);
      break;
    case SelKind::Stored:
      ambrel_vector_from_dict(view, data, data_length, reinterpret_cast<const uint32_t*>(sel.codes.get()),
                              sel.length, type, validity);
      break;
  }
}

// Replaces the constructor's flag byte when `flags_obj` is given, refusing
// the two selection bits where the selection does not have their property.
int apply_flags(PyObject* flags_obj, const Selection& sel, AmbrelVector* view) {
  if (flags_obj == nullptr || flags_obj == Py_None) return 0;
  uint64_t flags = 0;
  // The flag byte given replaces the constructor's byte entirely rather than adding bits to it.
  if (as_u64(flags_obj, "flags", UINT8_MAX, &flags) < 0) return -1;
  // A stored selection with SEL_IDENTITY is refused even when its codes happen to be 0, 1, 2.
  if ((flags & SEL_IDENTITY) != 0 && sel.kind != SelKind::Identity) {
    PyErr_SetString(PyExc_ValueError, "flags: SEL_IDENTITY needs an identity selection");
    return -1;
  }
  if ((flags & SEL_PERMUTATION) != 0) {
    // A permutation needs as many rows as stored values; identity then passes as is, and stored
    // codes must each appear once: for data_length 3, [2, 0, 1] passes and [0, 0, 1] fails at row
    // 1. A constant selection passes only with length 1.
    bool permutation = view->data_length == view->length;
    if (permutation && sel.kind == SelKind::Stored) {
      // Indexing seen by code stays in range because parse_selection checked every code against
      // data_length.
      std::vector<bool> seen(view->data_length, false);
      for (uint32_t row = 0; row < view->length && permutation; ++row) {
        uint32_t code = view->selection[row];
        permutation = !seen[code];
        seen[code] = true;
      }
    }
    if (!permutation) {
      PyErr_SetString(PyExc_ValueError,
                      "flags: SEL_PERMUTATION needs every row to read its own stored value");
      return -1;
    }
  }
  // Bits other than the two selection bits are stored as given.
  view->flags = static_cast<uint8_t>(flags);
  return 0;
}

// ---------------------------------------------------------------------------
// Vector objects

PyObject* wrap_vector(const OwnedVector& column);

// Published as Vector's "__pyx_vtable__" capsule; wrap_vector is declared ahead so its address can
// go in here.
const VectorMethods kVectorMethods = {&wrap_vector};

PyObject* wrap_vector(const OwnedVector& column) {
  // Built through tp_alloc rather than a call of the type, since Vector cannot be instantiated
  // from Python.
  PyObject* obj = g_vector_type->tp_alloc(g_vector_type, 0);
  if (obj == nullptr) return nullptr;
  auto* self = reinterpret_cast<VectorObject*>(obj);
  self->methods = &kVectorMethods;
  // An empty shared_ptr is constructed first so that, if the copy below throws, the Py_DECREF runs
  // vector_dealloc on a valid member.
  new (&self->column) std::shared_ptr<const OwnedVector>();
  try {
    // Copies the view and shares its owner, so the new Vector keeps the buffers alive on its own.
    self->column = std::make_shared<const OwnedVector>(column);
  } catch (...) {
    // The object is dropped before the error is set; raise_from_exception still finds the current
    // exception because this runs inside the handler.
    Py_DECREF(obj);
    raise_from_exception();
    return nullptr;
  }
  return obj;
}

// Called only by Vector's own slots and getters, so obj is always a Vector.
const OwnedVector& column_of(PyObject* obj) { return *reinterpret_cast<VectorObject*>(obj)->column; }

// Hands the buffers to a fresh owner and wraps the column.
PyObject* finish_vector(const AmbrelVector& view, Buffer data, Buffer validity, Buffer selection,
                        const LogicalType* logical, std::unique_ptr<VectorOwner> child, bool with_owner) {
  // The owner takes over every buffer and a copy of the view, whose pointers still lead into those
  // buffers; logical and the element owner go with it for get_logical, read_rows and get_elements.
  auto owner = std::make_shared<VectorOwner>();
  owner->vector = view;
  owner->data_buffer = std::move(data);
  owner->validity_buffer = std::move(validity);
  owner->selection_buffer = std::move(selection);
  owner->logical = logical;
  owner->child = std::move(child);
  OwnedVector column{view, owner};
  // Without an owner the column still keeps its buffers alive: the aliasing
  // pointer shares the owner's count but points at nothing, so whoever looks
  // at the column finds no owner (no descriptor, no element column).
  if (!with_owner) column.owner = std::shared_ptr<VectorOwner>(owner, nullptr);
  return wrap_vector(column);
}

// The element owner of an ARRAY built over an existing Vector: a chain of
// owners that view the element column (and its own element columns) and
// keep the element column's owner alive instead of owning buffers.
std::unique_ptr<VectorOwner> view_chain(const AmbrelVector& view, const VectorOwner* source,
                                        const std::shared_ptr<void>& keep) {
  // Each level is a fresh owner holding no buffers; its view copies the source level's view, which
  // points into buffers kept alive by keep.
  auto owner = std::make_unique<VectorOwner>();
  owner->vector = view;
  // Every level holds a copy of keep, the element column's owner, so the element buffers live as
  // long as any level.
  owner->keep_alive = keep;
  if (source != nullptr) {
    owner->logical = source->logical;
    // The source's element owners are copied down recursively with the same keep, to a depth
    // bounded by element_owner's check; elements that are an ARRAY of INT32 give a two-owner
    // chain.
    if (source->child) owner->child = view_chain(source->child->vector, source->child.get(), keep);
  }
  return owner;
}

// The most ARRAY levels a Vector nests, itself included. Every level copies
// the chain of owners below it and keeps the level below alive, so owners
// grow with the square of the depth and are released by a recursion that
// deep; this bound keeps both small. It is the file format's own: a column
// holds at most 32 ARRAY levels above its leaf, so nothing deeper can be
// written or read.
constexpr unsigned kMaxArrayNesting = 32;

// The element owner of an ARRAY over `elements`, or null with ValueError
// when the ARRAY would nest deeper than kMaxArrayNesting.
std::unique_ptr<VectorOwner> element_owner(const OwnedVector& elements) {
  // Counts the ARRAY levels below elements by following each owner's child while the level's view
  // is an ARRAY: elements that are an ARRAY of ARRAY of INT32 give levels 2, so the new ARRAY has
  // 3. An element column without an owner counts no deeper levels.
  unsigned levels = 0;
  const AmbrelVector* v = &elements.vector;
  for (const VectorOwner* o = elements.owner.get(); v->type == ARRAY && o != nullptr && o->child;
       o = o->child.get()) {
    ++levels;
    v = &o->child->vector;
  }
  // levels excludes the new ARRAY, so 31 still allows it as the 32nd level and 32 is refused.
  if (levels >= kMaxArrayNesting) {
    PyErr_Format(PyExc_ValueError,
                 "elements nest %u ARRAY levels; an ARRAY vector nests at most %u, itself included",
                 levels, kMaxArrayNesting);
    return nullptr;
  }
  // An element column made with owner=False still shares its buffers' count through its aliasing
  // pointer, so keep holds them alive even though no source owner, descriptor or child is found.
  return view_chain(elements.vector, elements.owner.get(), elements.owner);
}

VectorObject* as_vector(PyObject* obj, const char* what) {
  // Vector is not a base type, so the check accepts only Vector instances themselves.
  if (!PyObject_TypeCheck(obj, g_vector_type)) {
    PyErr_Format(PyExc_TypeError, "%s must be an ambrel Vector, not %.200s", what, Py_TYPE(obj)->tp_name);
    return nullptr;
  }
  return reinterpret_cast<VectorObject*>(obj);
}

void vector_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  using Column = std::shared_ptr<const OwnedVector>;
  // tp_free does not run C++ destructors, so the shared_ptr is destroyed by hand, dropping this
  // Vector's share of the owner.
  reinterpret_cast<VectorObject*>(obj)->column.~Column();
  type->tp_free(obj);
  // Instances of a heap type hold a reference to it, released after the memory.
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Reading values back

PyObject* read_rows(const AmbrelVector& v, const VectorOwner* owner, uint64_t begin, uint64_t end);

PyObject* string_value(const AmbrelVector& v, uint32_t position) {
  // read_rows has already checked that position is below both data_length and the header's
  // slot_count, and that data is not null.
  const auto* header = reinterpret_cast<const StringData*>(v.data);
  if (header->slots == nullptr) {
    PyErr_SetString(PyExc_ValueError, "string vector has a null slot array");
    return nullptr;
  }
  StringSlot slot;
  std::memcpy(&slot, header->slots + position, sizeof slot);
  // A payload of at most kSlotInlineBytes lies inside the slot itself and needs no arena.
  if (slot.length <= kSlotInlineBytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(slot.inline_bytes()), slot.length);
  }
  // An elided vector kept only the length and the 4-byte prefix of each long payload, returned as
  // Elided(length, prefix); PyStructSequence_SetItem takes over both references.
  if (header->payloads_elided != 0) {
    PyObject* elided = PyStructSequence_New(g_elided_type);
    if (elided == nullptr) return nullptr;
    PyObject* length = PyLong_FromUnsignedLong(slot.length);
    PyObject* prefix = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(slot.prefix), 4);
    if (length == nullptr || prefix == nullptr) {
      Py_XDECREF(length);
      Py_XDECREF(prefix);
      Py_DECREF(elided);
      return nullptr;
    }
    PyStructSequence_SetItem(elided, 0, length);
    PyStructSequence_SetItem(elided, 1, prefix);
    return elided;
  }
  // The sum is formed in 64 bits, so an offset near 2^32 cannot wrap past the check: offset 10 and
  // length 20 need arena_used of at least 30.
  uint64_t end = static_cast<uint64_t>(slot.offset) + slot.length;
  if (header->arena == nullptr || end > header->arena_used) {
    PyErr_Format(PyExc_ValueError, "slot %u spans arena bytes [%u, %llu) but only %llu are present", position,
                 slot.offset, static_cast<unsigned long long>(end),
                 static_cast<unsigned long long>(header->arena == nullptr ? 0 : header->arena_used));
    return nullptr;
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(header->arena + slot.offset), slot.length);
}

PyObject* array_value(const AmbrelVector& v, const VectorOwner* owner, uint32_t position) {
  // An ARRAY's data holds length + 1 offsets, so position p has a pair only
  // below length.
  if (position >= v.length) {
    PyErr_Format(PyExc_ValueError, "ARRAY data position %u has no pair among the %llu offsets", position,
                 static_cast<unsigned long long>(v.length) + 1);
    return nullptr;
  }
  // A column built with owner=False, or a raw ARRAY without elements, has no element column to
  // read.
  if (owner == nullptr || !owner->child) {
    PyErr_SetString(PyExc_ValueError, "ARRAY vector has no element column");
    return nullptr;
  }
  // Offsets are signed 32-bit values 4 bytes apart: with offsets [0, 2, 5], position 1 reads
  // element rows [2, 5), a list of 3 values.
  int32_t start = tevra::load_i32(v.data + 4ull * position);
  int32_t stop = tevra::load_i32(v.data + 4ull * position + 4);
  const AmbrelVector& elements = owner->child->vector;
  // Checked before the recursive read, so a bad offset raises ValueError instead of reading
  // outside the elements.
  if (start < 0 || stop < start || static_cast<uint32_t>(stop) > elements.length) {
    PyErr_Format(PyExc_ValueError, "ARRAY offsets [%d, %d) do not lie within the %u elements", start, stop,
                 elements.length);
    return nullptr;
  }
  // Nested ARRAYs recurse through read_rows and array_value; the guard turns too deep a recursion
  // into RecursionError rather than running out of C stack.
  if (Py_EnterRecursiveCall(" while reading nested ARRAY values")) return nullptr;
  PyObject* list = read_rows(elements, owner->child.get(), static_cast<uint64_t>(start),
                             static_cast<uint64_t>(stop));
  Py_LeaveRecursiveCall();
  return list;
}

PyObject* fixed_value(const AmbrelVector& v, uint64_t width, uint32_t p) {
  // width comes from read_rows, which refused 0, and p is below data_length.
  const uint8_t* at = v.data + width * p;
  // Values are little-endian and read through the tevra load helpers; codes in one case share one
  // representation.
  switch (v.type) {
    case INT8:
      return PyLong_FromLong(static_cast<int8_t>(at[0]));
    case INT16:
      return PyLong_FromLong(tevra::load_i16(at));
    case INT32:
    case I32_30:
    case I32_41:
      return PyLong_FromLong(tevra::load_i32(at));
    case INT64:
    case I64_5:
    case I64_40:
    case I64_42:
      return PyLong_FromLongLong(tevra::load_i64(at));
    case UINT8:
      return PyLong_FromUnsignedLong(at[0]);
    case UINT16:
      return PyLong_FromUnsignedLong(tevra::load_u16(at));
    case UINT32:
      return PyLong_FromUnsignedLong(tevra::load_u32(at));
    case UINT64:
      return PyLong_FromUnsignedLongLong(tevra::load_u64(at));
    case FLOAT32: {
      float f;
      std::memcpy(&f, at, sizeof f);
      return PyFloat_FromDouble(f);
    }
    case FLOAT64: {
      double d;
      std::memcpy(&d, at, sizeof d);
      return PyFloat_FromDouble(d);
    }
    // Two int64 in 16 bytes, returned as the (months, microseconds) pair to_pylist documents.
    case INTERVAL:
      return Py_BuildValue("(LL)", static_cast<long long>(tevra::load_i64(at)),
                           static_cast<long long>(tevra::load_i64(at + 8)));
    case I128_103:
      // 16 signed little-endian bytes become one Python int.
      return _PyLong_FromByteArray(at, 16, /*little_endian=*/1, /*is_signed=*/1);
    default:  // FIXED_102 and any other fixed width: the raw bytes
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(at), static_cast<Py_ssize_t>(width));
  }
}

// Rows [begin, end) of `v` as a list: None for a null row, else the value of
// the row's stored position. Checks every pointer and code before use.
PyObject* read_rows(const AmbrelVector& v, const VectorOwner* owner, uint64_t begin, uint64_t end) {
  if (end > v.length || begin > end) {
    PyErr_Format(PyExc_ValueError, "rows [%llu, %llu) are outside the %u rows of the vector",
                 static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end), v.length);
    return nullptr;
  }
  // A column without an owner is read with no descriptor; a type whose width comes from the
  // descriptor, such as FIXED_102, then has width 0 and is refused below.
  const LogicalType* logical = owner != nullptr ? owner->logical : nullptr;
  uint64_t width = 0;
  bool needs_data = v.type != ALL_NULL;
  if (is_string_type(v.type)) {
    if (v.data != nullptr) {
      const auto* header = reinterpret_cast<const StringData*>(v.data);
      // The positions of a string view index its slots, so slot_count must cover data_length
      // before any row is read.
      if (header->slot_count < v.data_length) {
        PyErr_Format(PyExc_ValueError, "data_length %u exceeds slot count %llu", v.data_length,
                     static_cast<unsigned long long>(header->slot_count));
        return nullptr;
      }
    }
  } else if (v.type != BOOL && v.type != ARRAY && v.type != ALL_NULL) {
    // BOOL, ARRAY and ALL_NULL have no item width; every other type needs one for fixed_value.
    width = item_width(v.type, logical);
    if (width == 0) {
      PyErr_Format(PyExc_ValueError, "no fixed item width for physical type %u", v.type);
      return nullptr;
    }
  }
  // PyList_New leaves the items null and the list's release skips null items, so a part-filled
  // list can be dropped on error.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(end - begin));
  if (list == nullptr) return nullptr;
  for (uint64_t row = begin; row < end; ++row) {
    PyObject* item = nullptr;
    // Every ALL_NULL row is None; otherwise row r's bit is bit r % 8, least significant first, of
    // byte r / 8, so row 10 is bit 2 of byte 1. A null row reads neither selection nor data.
    bool valid = v.type != ALL_NULL && (v.validity == nullptr || ((v.validity[row >> 3] >> (row & 7)) & 1) != 0);
    if (!valid) {
      item = Py_NewRef(Py_None);
    } else if (v.selection == nullptr) {
      PyErr_SetString(PyExc_ValueError, "selection is null");
    } else {
      // The row's code leads to its stored position, checked against data_length before data is
      // touched.
      uint32_t p = v.selection[row];
      if (p >= v.data_length) {
        PyErr_Format(PyExc_ValueError, "selection[%llu] == %u is out of range for data_length %u",
                     static_cast<unsigned long long>(row), p, v.data_length);
      } else if (needs_data && v.data == nullptr) {
        PyErr_Format(PyExc_ValueError, "vector of type %u has %u stored values but null data", v.type,
                     v.data_length);
      } else if (is_string_type(v.type)) {
        item = string_value(v, p);
      } else if (v.type == ARRAY) {
        item = array_value(v, owner, p);
      } else if (v.type == BOOL) {
        // BOOL values are a bitmap indexed by stored position, in the same bit order as validity.
        item = PyBool_FromLong((v.data[p >> 3] >> (p & 7)) & 1);
      } else {
        item = fixed_value(v, width, p);
      }
    }
    // Every failing branch leaves item null with the error set.
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(row - begin), item);
  }
  return list;
}

PyObject* vector_to_pylist(PyObject* obj, PyObject*) {
  const OwnedVector& c = column_of(obj);
  return read_rows(c.vector, c.owner.get(), 0, c.vector.length);
}

Py_ssize_t vector_len(PyObject* obj) { return column_of(obj).vector.length; }

PyObject* vector_repr(PyObject* obj) {
  const AmbrelVector& v = column_of(obj).vector;
  return PyUnicode_FromFormat("<ambrel Vector type=%u length=%u data_length=%u flags=0x%02x>", v.type, v.length,
                              v.data_length, static_cast<unsigned>(v.flags));
}

const AmbrelVector& view_of(PyObject* obj) { return column_of(obj).vector; }
// Null for a column built with owner=False.
const VectorOwner* owner_of(PyObject* obj) { return column_of(obj).owner.get(); }

PyObject* get_type(PyObject* obj, void*) { return PyLong_FromUnsignedLong(view_of(obj).type); }
PyObject* get_length(PyObject* obj, void*) { return PyLong_FromUnsignedLong(view_of(obj).length); }
PyObject* get_data_length(PyObject* obj, void*) { return PyLong_FromUnsignedLong(view_of(obj).data_length); }
PyObject* get_flags(PyObject* obj, void*) { return PyLong_FromUnsignedLong(view_of(obj).flags); }
PyObject* get_has_owner(PyObject* obj, void*) { return PyBool_FromLong(owner_of(obj) != nullptr); }

// Reads one code per row; raw pads given codes to at least length entries, and parse_selection's
// codes number exactly length.
PyObject* get_selection(PyObject* obj, void*) {
  const AmbrelVector& v = view_of(obj);
  if (v.selection == nullptr) Py_RETURN_NONE;
  PyObject* list = PyList_New(v.length);
  if (list == nullptr) return nullptr;
  for (uint32_t row = 0; row < v.length; ++row) {
    PyObject* code = PyLong_FromUnsignedLong(v.selection[row]);
    if (code == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, row, code);
  }
  return list;
}

PyObject* get_validity(PyObject* obj, void*) {
  const AmbrelVector& v = view_of(obj);
  if (v.validity == nullptr) Py_RETURN_NONE;
  // Returns ceil(length / 8) bytes, one bit per row.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.validity),
                                   static_cast<Py_ssize_t>((static_cast<uint64_t>(v.length) + 7) / 8));
}

// The stored values' bytes: fixed-width values, the BOOL bitmap, or the
// length + 1 ARRAY offsets; None for strings, ALL_NULL and null data.
PyObject* get_data(PyObject* obj, void*) {
  const AmbrelVector& v = view_of(obj);
  const VectorOwner* owner = owner_of(obj);
  // A string type's data is a StringData block rather than values, and ALL_NULL stores none.
  if (v.data == nullptr || is_string_type(v.type) || v.type == ALL_NULL) Py_RETURN_NONE;
  uint64_t bytes = 0;
  // BOOL gives data_length bits rounded up to bytes, ARRAY length + 1 offsets (16 bytes for 3
  // rows), other types width times data_length, with the width from the descriptor.
  if (v.type == BOOL) {
    bytes = (static_cast<uint64_t>(v.data_length) + 7) / 8;
  } else if (v.type == ARRAY) {
    bytes = (static_cast<uint64_t>(v.length) + 1) * 4;
  } else if (values_bytes(item_width(v.type, owner != nullptr ? owner->logical : nullptr), v.data_length, v.type,
                          &bytes) < 0) {
    return nullptr;
  }
  if (bytes > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data), static_cast<Py_ssize_t>(bytes));
}

PyObject* get_logical(PyObject* obj, void*) {
  const VectorOwner* owner = owner_of(obj);
  // The dict has the six keys parse_logical accepts, so it can be passed back as logical= to any
  // builder.
  if (owner == nullptr || owner->logical == nullptr) Py_RETURN_NONE;
  const LogicalType& d = *owner->logical;
  return Py_BuildValue("{s:I,s:I,s:i,s:I,s:I,s:k}", "kind", static_cast<unsigned>(d.kind), "unit",
                       static_cast<unsigned>(d.unit), "offset_minutes", static_cast<int>(d.offset_minutes),
                       "precision", static_cast<unsigned>(d.precision), "scale", static_cast<unsigned>(d.scale),
                       "dimension", static_cast<unsigned long>(d.dimension));
}

PyObject* get_elements(PyObject* obj, void*) {
  const OwnedVector& c = column_of(obj);
  // None when the column has no owner or its owner has no element column.
  if (!c.owner || !c.owner->child) Py_RETURN_NONE;
  VectorOwner* child = c.owner->child.get();
  // Shares the parent's count: the element column lives as long as its ARRAY.
  OwnedVector elements{child->vector, std::shared_ptr<VectorOwner>(c.owner, child)};
  return wrap_vector(elements);
}

// Null for a type other than the four string types, and also for a string vector whose data is
// null, as raw with header=False builds.
const StringData* string_header(PyObject* obj) {
  const AmbrelVector& v = view_of(obj);
  return is_string_type(v.type) ? reinterpret_cast<const StringData*>(v.data) : nullptr;
}

PyObject* get_string_header(PyObject* obj, void*) {
  const StringData* h = string_header(obj);
  if (h == nullptr) Py_RETURN_NONE;
  return Py_BuildValue("{s:K,s:K,s:K,s:O,s:I}", "slot_count", static_cast<unsigned long long>(h->slot_count),
                       "arena_used", static_cast<unsigned long long>(h->arena_used), "arena_capacity",
                       static_cast<unsigned long long>(h->arena_capacity), "payloads_elided",
                       h->payloads_elided != 0 ? Py_True : Py_False, "type", static_cast<unsigned>(h->type));
}

PyObject* get_slots(PyObject* obj, void*) {
  const StringData* h = string_header(obj);
  if (h == nullptr || h->slots == nullptr) Py_RETURN_NONE;
  // The product is checked against the largest object size before it is formed, so a large
  // declared slot_count cannot wrap it.
  if (h->slot_count > static_cast<uint64_t>(PY_SSIZE_T_MAX) / sizeof(StringSlot)) return PyErr_NoMemory();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(h->slots),
                                   static_cast<Py_ssize_t>(h->slot_count * sizeof(StringSlot)));
}

PyObject* get_arena(PyObject* obj, void*) {
  const StringData* h = string_header(obj);
  if (h == nullptr || h->arena == nullptr) Py_RETURN_NONE;
  // arena_used is the declared count; raw_string_block pads the arena to at least that many bytes,
  // and strings() makes it the arena's exact size.
  if (h->arena_used > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(h->arena),
                                   static_cast<Py_ssize_t>(h->arena_used));
}

PyGetSetDef kVectorGetSet[] = {
    {"type", get_type, nullptr, "The physical type code (AmbrelType).", nullptr},
    {"length", get_length, nullptr, "Rows.", nullptr},
    {"data_length", get_data_length, nullptr, "Stored values.", nullptr},
    {"flags", get_flags, nullptr, "The flag byte.", nullptr},
    {"selection", get_selection, nullptr, "The data position of every row; None when null.", nullptr},
    {"validity", get_validity, nullptr, "The validity bitmap of the rows (bytes), or None.", nullptr},
    {"data", get_data, nullptr, "Bytes of the stored values, the BOOL bitmap or the ARRAY offsets.", nullptr},
    {"logical", get_logical, nullptr, "The logical type descriptor as a dict, or None.", nullptr},
    {"elements", get_elements, nullptr, "The element column of an ARRAY, or None.", nullptr},
    {"has_owner", get_has_owner, nullptr, "Whether the column has a VectorOwner.", nullptr},
    {"string_header", get_string_header, nullptr, "The StringData header fields as a dict, or None.", nullptr},
    {"slots", get_slots, nullptr, "The 16-byte string slots as bytes, or None.", nullptr},
    {"arena", get_arena, nullptr, "The string arena in use as bytes, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kVectorMethodDefs[] = {
    {"to_pylist", vector_to_pylist, METH_NOARGS,
     "The rows as Python values: None for a null row; int, float, bool, bytes (strings, FIXED_102), "
     "(months, microseconds) for INTERVAL, a list for ARRAY, Elided for a long payload that was elided."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Builders

#define BUILDER_TRY try {
// The two macros wrap each builder's body so that a C++ exception, such as bad_alloc or one from
// logical_type_intern, becomes a Python error; Buffers and BytesArgs inside are released as the
// exception leaves their scope.
#define BUILDER_CATCH          \
  }                            \
  catch (...) {                \
    raise_from_exception();    \
    return nullptr;            \
  }

PyObject* from_buffer(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"type", "data", "length", "selection", "data_length",
                                    "validity", "logical", "flags", nullptr};
  PyObject *type_obj, *data_obj, *length_obj = Py_None, *selection = Py_None, *data_length_obj = Py_None;
  PyObject *validity_obj = Py_None, *logical_obj = Py_None, *flags_obj = Py_None;
  // type and data are required and length may be positional; everything after "$" is keyword-only.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O$OOOOO:from_buffer", const_cast<char**>(kKeywords),
                                   &type_obj, &data_obj, &length_obj, &selection, &data_length_obj,
                                   &validity_obj, &logical_obj, &flags_obj)) {
    return nullptr;
  }
  BUILDER_TRY
  uint32_t type = 0;
  if (as_u32(type_obj, "type", &type) < 0) return nullptr;
  // item_width without a descriptor decides what counts as fixed-width; FIXED_102 takes its width
  // from the descriptor, so it passes here and is checked once the descriptor is parsed.
  if (type != BOOL && type != FIXED_102 && item_width(type, nullptr) == 0) {
    PyErr_Format(PyExc_ValueError,
                 "from_buffer builds fixed-width and BOOL vectors; type %u is not one (strings(), array() "
                 "and all_null() build the others)",
                 type);
    return nullptr;
  }
  const LogicalType* logical = nullptr;
  if (parse_logical(logical_obj, &logical) < 0) return nullptr;
  if (requires_logical(type) && logical == nullptr) {
    PyErr_Format(PyExc_ValueError, "type %u requires a logical type descriptor", type);
    return nullptr;
  }
  // The width now uses the descriptor, so for FIXED_102 it follows the descriptor.
  uint64_t width = item_width(type, logical);
  if (type == FIXED_102 && width == 0) {
    PyErr_SetString(PyExc_ValueError, "FIXED_102 needs a descriptor whose dimension is not 0");
    return nullptr;
  }
  BytesArg data;
  if (data.acquire(data_obj) < 0) return nullptr;
  bool has_data_length = false;
  uint32_t data_length = 0;
  if (as_optional_u32(data_length_obj, "data_length", &has_data_length, &data_length) < 0) return nullptr;
  if (!has_data_length) {
    if (type == BOOL) {
      // The bitmap's size does not tell its bit count; an identity selection's
      // length does.
      bool has_length = false;
      if (selection == Py_None && as_optional_u32(length_obj, "length", &has_length, &data_length) < 0) {
        return nullptr;
      }
      if (!has_length) {
        PyErr_SetString(PyExc_ValueError, "a BOOL vector needs data_length (the number of stored bits)");
        return nullptr;
      }
    } else {
      // Without data_length the count is inferred from the size: 12 bytes of a 4-byte type give 3
      // values, and 10 bytes are refused.
      if (data.size() % width != 0 || data.size() / width > UINT32_MAX) {
        PyErr_Format(PyExc_ValueError,
                     "data holds %llu bytes, not a whole number of at most 2^32 - 1 values of %llu bytes",
                     static_cast<unsigned long long>(data.size()), static_cast<unsigned long long>(width));
        return nullptr;
      }
      data_length = static_cast<uint32_t>(data.size() / width);
    }
  }
  uint64_t need = 0;
  if (type == BOOL) {
    need = (static_cast<uint64_t>(data_length) + 7) / 8;
  } else if (values_bytes(width, data_length, type, &need) < 0) {
    return nullptr;
  }
  // The size must match exactly: a BOOL vector of 10 bits needs 2 bytes, and 4 values of an 8-byte
  // type need 32.
  if (data.size() != need) {
    PyErr_Format(PyExc_ValueError, "data holds %llu bytes but %u values of type %u need %llu",
                 static_cast<unsigned long long>(data.size()), data_length, type,
                 static_cast<unsigned long long>(need));
    return nullptr;
  }
  Selection sel;
  // The selection is checked against data_length, and validity is sized by the resulting row
  // count, which a constant or stored selection can make differ from data_length.
  if (parse_selection(selection, length_obj, data_length, &sel) < 0) return nullptr;
  Buffer validity;
  if (take_validity(validity_obj, sel.length, false, &validity) < 0) return nullptr;
  Buffer values;
  // The values are copied into a buffer the owner will hold, so the caller's object may change or
  // go afterwards.
  if (allocate(need, &values) < 0) return nullptr;
  if (need != 0) std::memcpy(values.get(), data.data(), need);
  AmbrelVector view;
  make_view(&view, values.get(), data_length, sel, type, validity.get());
  if (apply_flags(flags_obj, sel, &view) < 0) return nullptr;
  // The codes buffer goes to the owner because a stored view points into it.
  return finish_vector(view, std::move(values), std::move(validity), std::move(sel.codes), logical, nullptr,
                       true);
  BUILDER_CATCH
}

PyObject* strings(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"type", "offsets", "payload", "length", "selection",
                                    "validity", "elided", "logical", "flags", nullptr};
  PyObject *type_obj, *offsets_obj, *payload_obj, *length_obj = Py_None, *selection = Py_None;
  PyObject *validity_obj = Py_None, *logical_obj = Py_None, *flags_obj = Py_None;
  int elided = 0;
  // "p" takes elided by its truth value.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O$OOpOO:strings", const_cast<char**>(kKeywords), &type_obj,
                                   &offsets_obj, &payload_obj, &length_obj, &selection, &validity_obj, &elided,
                                   &logical_obj, &flags_obj)) {
    return nullptr;
  }
  BUILDER_TRY
  uint32_t type = 0;
  if (as_u32(type_obj, "type", &type) < 0) return nullptr;
  if (!is_string_type(type)) {
    PyErr_Format(PyExc_ValueError, "strings builds types 60, 63, 64 and 65, not %u", type);
    return nullptr;
  }
  const LogicalType* logical = nullptr;
  if (parse_logical(logical_obj, &logical) < 0) return nullptr;
  Buffer offsets;
  uint64_t count = 0;
  // Offsets are unsigned 32-bit, and n + 1 of them describe n strings.
  if (take_int32s(offsets_obj, "offsets", false, 0, &offsets, &count) < 0) return nullptr;
  // An empty offsets argument is refused, since even zero strings need one offset.
  if (count == 0 || count - 1 > UINT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "offsets needs one entry more than there are strings (at least one)");
    return nullptr;
  }
  uint32_t data_length = static_cast<uint32_t>(count - 1);
  BytesArg payload;
  if (payload.acquire(payload_obj) < 0) return nullptr;
  const uint8_t* off = offsets.get();
  uint64_t arena_bytes = 0;
  // One pass checks the offsets and sums the arena: offsets [0, 5, 25] over 25 payload bytes give
  // a 5-byte string kept in its slot and a 20-byte one that, being longer than kSlotInlineBytes,
  // adds 20 arena bytes unless elided.
  for (uint64_t i = 0; i < data_length; ++i) {
    uint32_t start = tevra::load_u32(off + 4 * i);
    uint32_t stop = tevra::load_u32(off + 4 * i + 4);
    if (stop < start) {
      PyErr_Format(PyExc_ValueError, "offsets are not monotonic at %llu (%u follows %u)",
                   static_cast<unsigned long long>(i + 1), stop, start);
      return nullptr;
    }
    if (stop > payload.size()) {
      PyErr_Format(PyExc_ValueError, "offsets[%llu] == %u is past the %llu payload bytes",
                   static_cast<unsigned long long>(i + 1), stop, static_cast<unsigned long long>(payload.size()));
      return nullptr;
    }
    if (stop - start > kSlotInlineBytes && !elided) arena_bytes += stop - start;
  }
  // Slot offsets are 32 bits, so the whole arena must be reachable by one.
  if (arena_bytes > UINT32_MAX) {
    PyErr_Format(PyExc_ValueError, "the long payloads need %llu arena bytes; slot offsets reach 4 GiB at most",
                 static_cast<unsigned long long>(arena_bytes));
    return nullptr;
  }
  Selection sel;
  if (parse_selection(selection, length_obj, data_length, &sel) < 0) return nullptr;
  Buffer validity;
  if (take_validity(validity_obj, sel.length, false, &validity) < 0) return nullptr;
  // One block, as the readers build it: header, slots, arena.
  uint64_t slot_bytes = static_cast<uint64_t>(data_length) * sizeof(StringSlot);
  Buffer block;
  // data_length is below 2^32 and each slot is 16 bytes, so the sum cannot wrap 64 bits; allocate
  // refuses a block past the largest object size.
  if (allocate(kStringHeaderBytes + slot_bytes + arena_bytes, &block) < 0) return nullptr;
  uint8_t* slots = block.get() + kStringHeaderBytes;
  uint8_t* arena = slots + slot_bytes;
  // cursor walks the arena in string order and cannot overflow, since the total was checked
  // against UINT32_MAX.
  uint32_t cursor = 0;
  for (uint64_t i = 0; i < data_length; ++i) {
    uint32_t start = tevra::load_u32(off + 4 * i);
    // The subtraction cannot wrap, as stop >= start was checked for every string.
    uint32_t length = tevra::load_u32(off + 4 * i + 4) - start;
    const uint8_t* bytes = payload.data() + start;
    StringSlot slot{};  // bytes behind a short payload stay zero
    slot.length = length;
    if (length <= kSlotInlineBytes) {
      std::memcpy(slot.inline_bytes(), bytes, length);
    } else {
      // A long payload keeps only its first 4 bytes in the slot; word2 is zeroed.
      std::memcpy(slot.prefix, bytes, 4);
      slot.word2 = 0;
      if (elided) {
        // Elided payloads get kElidedTrap as their offset and no arena bytes; string_value returns
        // them as Elided without reading the offset.
        slot.offset = kElidedTrap;
      } else {
        slot.offset = cursor;
        std::memcpy(arena + cursor, bytes, length);
        cursor += length;
      }
    }
    std::memcpy(slots + i * sizeof(StringSlot), &slot, sizeof slot);
  }
  StringData header{};
  header.slots = reinterpret_cast<const StringSlot*>(slots);
  // With no long payloads the arena pointer is null rather than pointing at zero bytes.
  header.arena = arena_bytes != 0 ? arena : nullptr;
  header.slot_count = data_length;
  header.arena_used = arena_bytes;
  header.arena_capacity = arena_bytes;
  // The header carries the same validity pointer as the view.
  header.validity = validity.get();
  header.payloads_elided = elided ? 1 : 0;
  header.type = type;
  // The header is copied into the block's first bytes, where string_value and get_string_header
  // find it through data.
  std::memcpy(block.get(), &header, sizeof header);
  AmbrelVector view;
  make_view(&view, block.get(), data_length, sel, type, validity.get());
  if (apply_flags(flags_obj, sel, &view) < 0) return nullptr;
  return finish_vector(view, std::move(block), std::move(validity), std::move(sel.codes), logical, nullptr, true);
  BUILDER_CATCH
}

PyObject* array(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"offsets",  "elements", "length", "selection",
                                    "validity", "logical",  "flags",  nullptr};
  PyObject *offsets_obj, *elements_obj, *length_obj = Py_None, *selection = Py_None;
  PyObject *validity_obj = Py_None, *logical_obj = Py_None, *flags_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O$OOOO:array", const_cast<char**>(kKeywords), &offsets_obj,
                                   &elements_obj, &length_obj, &selection, &validity_obj, &logical_obj,
                                   &flags_obj)) {
    return nullptr;
  }
  BUILDER_TRY
  VectorObject* elements = as_vector(elements_obj, "elements");
  if (elements == nullptr) return nullptr;
  const LogicalType* logical = nullptr;
  if (parse_logical(logical_obj, &logical) < 0) return nullptr;
  Buffer given;
  uint64_t count = 0;
  // Signed 32-bit offsets here, unlike the unsigned offsets of strings.
  if (take_int32s(offsets_obj, "offsets", true, 0, &given, &count) < 0) return nullptr;
  if (count == 0 || count - 1 > UINT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "offsets needs one entry more than there are arrays (at least one)");
    return nullptr;
  }
  uint32_t data_length = static_cast<uint32_t>(count - 1);
  const OwnedVector& element_column = *elements->column;
  uint32_t element_rows = element_column.vector.length;
  int32_t previous = 0;
  // Offsets must be non-negative, never decrease and stay within the element rows: with 5
  // elements, [0, 2, 5] gives two arrays, while [0, 3, 2] and [0, 6] are refused.
  for (uint64_t i = 0; i < count; ++i) {
    int32_t offset = tevra::load_i32(given.get() + 4 * i);
    if (offset < 0 || (i > 0 && offset < previous) || static_cast<uint32_t>(offset) > element_rows) {
      PyErr_Format(PyExc_ValueError,
                   "offsets[%llu] == %d: offsets must be non-negative, non-decreasing and at most the %u elements",
                   static_cast<unsigned long long>(i), offset, element_rows);
      return nullptr;
    }
    // previous ends as the last offset, which fills the trailing entries below.
    previous = offset;
  }
  Selection sel;
  if (parse_selection(selection, length_obj, data_length, &sel) < 0) return nullptr;
  // Readers pair offsets only below length, so when there are rows no more arrays may be stored
  // than rows: 3 stored arrays under a 2-row stored selection are refused.
  if (sel.length > 0 && data_length > sel.length) {
    PyErr_Format(PyExc_ValueError,
                 "an ARRAY vector holds length + 1 offsets, so data_length (%u) cannot exceed length (%u)",
                 data_length, sel.length);
    return nullptr;
  }
  Buffer validity;
  if (take_validity(validity_obj, sel.length, false, &validity) < 0) return nullptr;
  // Whatever the selection, readers of the model take length + 1 offsets;
  // the ones past the stored arrays repeat the last offset.
  uint64_t entries = (sel.length > data_length ? sel.length : data_length) + 1ull;
  Buffer offsets;
  if (allocate(entries * 4, &offsets) < 0) return nullptr;
  // The given offsets come first: a constant selection of 4 rows over 1 stored array [0, 3] gives
  // 5 entries, [0, 3, 3, 3, 3].
  std::memcpy(offsets.get(), given.get(), count * 4);
  for (uint64_t i = count; i < entries; ++i) tevra::store_i32(offsets.get() + 4 * i, previous);
  // The element owner chain comes last among the checks; it refuses nesting beyond
  // kMaxArrayNesting.
  std::unique_ptr<VectorOwner> child = element_owner(element_column);
  if (!child) return nullptr;
  AmbrelVector view;
  // The offsets buffer serves as the ARRAY's data.
  make_view(&view, offsets.get(), data_length, sel, ARRAY, validity.get());
  if (apply_flags(flags_obj, sel, &view) < 0) return nullptr;
  return finish_vector(view, std::move(offsets), std::move(validity), std::move(sel.codes), logical,
                       std::move(child), true);
  BUILDER_CATCH
}

PyObject* all_null(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"length", "validity", "logical", "flags", nullptr};
  PyObject *length_obj, *validity_obj = Py_None, *logical_obj = Py_None, *flags_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOO:all_null", const_cast<char**>(kKeywords), &length_obj,
                                   &validity_obj, &logical_obj, &flags_obj)) {
    return nullptr;
  }
  BUILDER_TRY
  uint32_t length = 0;
  if (as_u32(length_obj, "length", &length) < 0) return nullptr;
  const LogicalType* logical = nullptr;
  if (parse_logical(logical_obj, &logical) < 0) return nullptr;
  // A default Selection is an identity over length rows, so flags are checked as for an identity
  // selection.
  Selection sel;
  sel.length = length;
  Buffer validity;
  if (take_validity(validity_obj, length, false, &validity) < 0) return nullptr;
  AmbrelVector view;
  // There is no data buffer: the view has a null data pointer and length stored values, while
  // validity and logical are still carried.
  make_view(&view, nullptr, length, sel, ALL_NULL, validity.get());
  if (apply_flags(flags_obj, sel, &view) < 0) return nullptr;
  return finish_vector(view, nullptr, std::move(validity), nullptr, logical, nullptr, true);
  BUILDER_CATCH
}

// A copy of `obj`'s bytes padded with zeros to at least `need`; null for None.
int take_padded(PyObject* obj, uint64_t need, Buffer* out) {
  if (obj == nullptr || obj == Py_None) return 0;
  BytesArg bytes;
  if (bytes.acquire(obj) < 0) return -1;
  // Larger input is kept whole, shorter input padded with zeros: 3 bytes with need 8 give 8 bytes,
  // the last 5 zero.
  if (allocate_zeroed(bytes.size() > need ? bytes.size() : need, out) < 0) return -1;
  if (bytes.size() != 0) std::memcpy(out->get(), bytes.data(), bytes.size());
  return 0;
}

// The StringData block of raw(): the header, then the slots (null when
// `slots_obj` is None) padded to slot_count, then the arena (null when
// `arena_obj` is None) padded to arena_used.
int raw_string_block(uint32_t type, PyObject* slots_obj, PyObject* arena_obj, PyObject* slot_count_obj,
                     PyObject* arena_used_obj, PyObject* arena_capacity_obj, bool elided, const uint8_t* validity,
                     Buffer* out) {
  BytesArg slots;
  BytesArg arena;
  bool has_slots = slots_obj != Py_None;
  bool has_arena = arena_obj != Py_None;
  if (has_slots && slots.acquire(slots_obj) < 0) return -1;
  if (has_arena && arena.acquire(arena_obj) < 0) return -1;
  // An absent slots argument has size 0 here, so only given bytes are checked for whole 16-byte
  // slots.
  if (slots.size() % sizeof(StringSlot) != 0) {
    PyErr_SetString(PyExc_ValueError, "slots must be a whole number of 16-byte slots");
    return -1;
  }
  // The counts default to what was given: slot_count to the given slots, arena_used to the arena's
  // size, arena_capacity to arena_used; each may be declared larger or smaller.
  uint64_t slot_count = slots.size() / sizeof(StringSlot);
  uint64_t arena_used = arena.size();
  if (slot_count_obj != Py_None && as_u64(slot_count_obj, "slot_count", UINT64_MAX, &slot_count) < 0) return -1;
  if (arena_used_obj != Py_None && as_u64(arena_used_obj, "arena_used", UINT64_MAX, &arena_used) < 0) return -1;
  uint64_t arena_capacity = arena_used;
  if (arena_capacity_obj != Py_None &&
      as_u64(arena_capacity_obj, "arena_capacity", UINT64_MAX, &arena_capacity) < 0) {
    return -1;
  }
  // Each region is held to half the largest object size, so header plus both regions cannot wrap
  // 64 bits, and allocate turns an oversized total into MemoryError.
  constexpr uint64_t kLimit = static_cast<uint64_t>(PY_SSIZE_T_MAX) / 2;
  uint64_t slot_region = 0;
  uint64_t arena_region = 0;
  // The limits apply only to regions that will be allocated; a declared count without its bytes
  // allocates nothing.
  if ((has_slots && slot_count > kLimit / sizeof(StringSlot)) || (has_arena && arena_used > kLimit)) {
    PyErr_NoMemory();
    return -1;
  }
  if (has_slots) {
    // A region is the larger of the declared and the given size: 16 bytes of slots with slot_count
    // 4 give 64 bytes, the last three slots zero.
    slot_region = slot_count * sizeof(StringSlot) > slots.size() ? slot_count * sizeof(StringSlot) : slots.size();
  }
  if (has_arena) {
    arena_region = arena_used > arena.size() ? arena_used : arena.size();
  }
  if (allocate_zeroed(kStringHeaderBytes + slot_region + arena_region, out) < 0) return -1;
  uint8_t* slot_area = out->get() + kStringHeaderBytes;
  uint8_t* arena_area = slot_area + slot_region;
  if (slots.size() != 0) std::memcpy(slot_area, slots.data(), slots.size());
  if (arena.size() != 0) std::memcpy(arena_area, arena.data(), arena.size());
  StringData header{};
  // None keeps the pointer null whatever the counts say.
  header.slots = has_slots ? reinterpret_cast<const StringSlot*>(slot_area) : nullptr;
  header.arena = has_arena ? arena_area : nullptr;
  header.slot_count = slot_count;
  header.arena_used = arena_used;
  header.arena_capacity = arena_capacity;
  header.validity = validity;
  header.payloads_elided = elided ? 1 : 0;
  header.type = type;
  std::memcpy(out->get(), &header, sizeof header);
  return 0;
}

PyObject* raw(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"type",  "length",  "data_length", "data",       "selection",
                                    "validity", "flags", "logical",   "elements",    "owner",
                                    "header", "slots",  "arena",       "slot_count", "arena_used",
                                    "arena_capacity", "elided", nullptr};
  // selection starts null rather than None: omitted means identity, while None asks for a null
  // selection pointer.
  PyObject *type_obj, *length_obj, *data_length_obj, *data_obj = Py_None, *selection = nullptr;
  PyObject *validity_obj = Py_None, *flags_obj = Py_None, *logical_obj = Py_None, *elements_obj = Py_None;
  PyObject *slots_obj = Py_None, *arena_obj = Py_None, *slot_count_obj = Py_None, *arena_used_obj = Py_None;
  PyObject* arena_capacity_obj = Py_None;
  int with_owner = 1, header = 1, elided = 0;
  // "p" takes owner, header and elided by their truth values.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOOOOOppOOOOOp:raw", const_cast<char**>(kKeywords),
                                   &type_obj, &length_obj, &data_length_obj, &data_obj, &selection, &validity_obj,
                                   &flags_obj, &logical_obj, &elements_obj, &with_owner, &header, &slots_obj,
                                   &arena_obj, &slot_count_obj, &arena_used_obj, &arena_capacity_obj, &elided)) {
    return nullptr;
  }
  BUILDER_TRY
  uint32_t type = 0, length = 0, data_length = 0;
  if (as_u32(type_obj, "type", &type) < 0 || as_u32(length_obj, "length", &length) < 0 ||
      as_u32(data_length_obj, "data_length", &data_length) < 0) {
    return nullptr;
  }
  const LogicalType* logical = nullptr;
  if (parse_logical(logical_obj, &logical) < 0) return nullptr;
  VectorObject* elements = nullptr;
  if (elements_obj != Py_None && (elements = as_vector(elements_obj, "elements")) == nullptr) return nullptr;
  Buffer validity;
  // Passes pad, so a short bitmap is filled with set bits out to length rows.
  if (take_validity(validity_obj, length, true, &validity) < 0) return nullptr;

  // The selection: "identity", "zero", None (a null pointer) or codes padded
  // with zeros to `length` entries.
  const uint32_t* codes = nullptr;
  Buffer stored;
  bool identity = false;
  if (selection == nullptr || (PyUnicode_Check(selection) &&
                               PyUnicode_CompareWithASCIIString(selection, "identity") == 0)) {
    // Identity and "zero" codes come from the model's functions for length rows, and no selection
    // buffer is stored.
    codes = ambrel_identity_sel(length);
    identity = true;
  } else if (PyUnicode_Check(selection)) {
    if (PyUnicode_CompareWithASCIIString(selection, "zero") != 0) {
      PyErr_SetString(PyExc_ValueError, "selection must be \"identity\", \"zero\", None or the row codes");
      return nullptr;
    }
    codes = ambrel_zero_sel(length);
  } else if (selection != Py_None) {
    uint64_t count = 0;
    // Given codes are padded with zeros to at least length entries and are not checked against
    // data_length.
    if (take_int32s(selection, "selection", false, length, &stored, &count) < 0) return nullptr;
    codes = reinterpret_cast<const uint32_t*>(stored.get());
  }
  // Identity defaults to SEL_IDENTITY | SEL_PERMUTATION and every other selection to 0; a given
  // flag byte replaces either without apply_flags's checks.
  uint64_t flags = identity ? (SEL_IDENTITY | SEL_PERMUTATION) : 0;
  if (flags_obj != Py_None && as_u64(flags_obj, "flags", UINT8_MAX, &flags) < 0) return nullptr;

  Buffer data;
  if (is_string_type(type)) {
    // With header=False no block is built and data stays null.
    if (header && raw_string_block(type, slots_obj, arena_obj, slot_count_obj, arena_used_obj,
                                   arena_capacity_obj, elided != 0, validity.get(), &data) < 0) {
      return nullptr;
    }
  } else {
    uint64_t need = 0;
    // Sized as readers expect: BOOL data_length bits, ARRAY length + 1 offsets, other types width
    // times data_length with the descriptor's width; take_padded pads data to that size, and None
    // leaves data null.
    if (type == BOOL) {
      need = (static_cast<uint64_t>(data_length) + 7) / 8;
    } else if (type == ARRAY) {
      need = (static_cast<uint64_t>(length) + 1) * 4;
    } else if (values_bytes(item_width(type, logical), data_length, type, &need) < 0) {
      return nullptr;
    }
    if (take_padded(data_obj, need, &data) < 0) return nullptr;
  }
  std::unique_ptr<VectorOwner> child;
  // elements attach an element chain whatever the type, with the same nesting limit.
  if (elements != nullptr && !(child = element_owner(*elements->column))) return nullptr;
  AmbrelVector view;
  // The view is assembled field by field, without the model constructors.
  view.data = data.get();
  view.selection = codes;
  view.data_length = data_length;
  view.length = length;
  view.validity = validity.get();
  view.type = type;
  view.flags = static_cast<uint8_t>(flags);
  // with_owner false gives the column finish_vector's aliasing owner.
  return finish_vector(view, std::move(data), std::move(validity), std::move(stored), logical, std::move(child),
                       with_owner != 0);
  BUILDER_CATCH
}

#undef BUILDER_TRY
#undef BUILDER_CATCH

PyMethodDef kModuleFunctions[] = {
    {"from_buffer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_buffer)),
     METH_VARARGS | METH_KEYWORDS,
     "from_buffer(type, data, length=None, *, selection=None, data_length=None, validity=None, logical=None, "
     "flags=None)\n\nA fixed-width or BOOL vector over a copy of `data` (the little-endian values, or the "
     "bitmap of data_length bits). `selection`: None (identity), \"constant\" (length rows reading the one "
     "stored value) or the row codes (bytes of little-endian uint32, or ints)."},
    {"strings", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(strings)), METH_VARARGS | METH_KEYWORDS,
     "strings(type, offsets, payload, length=None, *, selection=None, validity=None, elided=False, logical=None, "
     "flags=None)\n\nA string vector: stored value i is payload[offsets[i]:offsets[i + 1]] (offsets: uint32). "
     "With elided, payloads longer than 12 bytes keep their length and first 4 bytes only."},
    {"array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(array)), METH_VARARGS | METH_KEYWORDS,
     "array(offsets, elements, length=None, *, selection=None, validity=None, logical=None, flags=None)\n\n"
     "An ARRAY vector: stored array i is elements[offsets[i]:offsets[i + 1]] (offsets: int32). `logical` is "
     "the ARRAY's own descriptor; the elements keep theirs. ARRAYs nest at most 32 levels deep (ValueError "
     "beyond)."},
    {"all_null", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(all_null)),
     METH_VARARGS | METH_KEYWORDS,
     "all_null(length, *, validity=None, logical=None, flags=None)\n\nAn ALL_NULL vector."},
    {"raw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raw)), METH_VARARGS | METH_KEYWORDS,
     "raw(type, length, data_length, *, data=None, selection=\"identity\", validity=None, flags=None, "
     "logical=None, elements=None, owner=True, header=True, slots=None, arena=None, slot_count=None, "
     "arena_used=None, arena_capacity=None, elided=False)\n\nA vector exactly as described, consistent or "
     "not. None gives a null pointer (data, selection, slots, arena); every buffer is padded with zeros to "
     "the size its declared counts imply (validity with set bits). owner=False leaves the column without a "
     "VectorOwner; header=False gives a string vector null data."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kVectorSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vector_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(vector_repr)},
    {Py_tp_getset, kVectorGetSet},
    {Py_tp_methods, kVectorMethodDefs},
    {Py_sq_length, reinterpret_cast<void*>(vector_len)},
    {Py_tp_doc, const_cast<char*>("One column of the vector model: a view and the owner of its buffers. "
                                  "Built by the module's builders; immutable.")},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION blocks Vector() from Python, so instances come only from the builders and
// wrap; without BASETYPE there are no subclasses, so PyObject_TypeCheck here and in the morsel
// module accepts Vector alone.
PyType_Spec kVectorSpec = {
    "ambrel.vectors.vector.Vector",
    static_cast<int>(sizeof(VectorObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kVectorSlots,
};

PyStructSequence_Field kElidedFields[] = {
    {"length", "the payload length"},
    {"prefix", "the first 4 payload bytes"},
    {nullptr, nullptr},
};

// n_in_sequence is 2, so both fields are tuple items and an Elided unpacks as (length, prefix).
PyStructSequence_Desc kElidedDesc = {
    "ambrel.vectors.vector.Elided",
    "A payload longer than 12 bytes of a vector whose payloads are elided.",
    kElidedFields,
    2,
};

// m_size -1 declares no per-module state: the module's state lives in the globals above.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "ambrel.vectors.vector", "The ambrel stand-in's Vector type and builders.", -1,
    kModuleFunctions,      nullptr,                 nullptr,                                            nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_vector() {
  PyObject* module = PyModule_Create(&kModuleDef);
  if (module == nullptr) return nullptr;
  PyObject* type = PyType_FromSpec(&kVectorSpec);
  PyObject* table = nullptr;
  if (type == nullptr) goto fail;
  table = PyCapsule_New(const_cast<VectorMethods*>(&kVectorMethods), nullptr, nullptr);
  if (table == nullptr || PyObject_SetAttrString(type, "__pyx_vtable__", table) < 0) goto fail;
  // The type's attribute now holds the capsule; the local reference is cleared so the fail path
  // does not drop it twice.
  Py_CLEAR(table);
  if (PyModule_AddObjectRef(module, "Vector", type) < 0) goto fail;
  g_vector_type = reinterpret_cast<PyTypeObject*>(type);  // the module keeps it alive
  // The module holds the type from here on; clearing the local keeps the fail path from dropping
  // it again.
  Py_CLEAR(type);
  // PyStructSequence_NewType returns a new reference, kept in the global for string_value for the
  // process.
  g_elided_type = PyStructSequence_NewType(&kElidedDesc);
  if (g_elided_type == nullptr ||
      PyModule_AddObjectRef(module, "Elided", reinterpret_cast<PyObject*>(g_elided_type)) < 0) {
    goto fail;
  }
  return module;
fail:
  Py_XDECREF(table);
  Py_XDECREF(type);
  Py_DECREF(module);
  return nullptr;
}
