// ambrel.morsels.morsel: the stand-in's Morsel type and the two exported
// native functions morsel_to_cxx and cxx_to_morsel.
//
// A Morsel holds shared ownership of one CxxMorsel, which it never changes
// once built: morsel_to_cxx hands out another reference to it, cxx_to_morsel
// wraps one it is given. The functions are published the way Cython
// publishes a module's C functions: a dict "__pyx_capi__" whose entries are
// capsules named by the functions' signature texts.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "errors.h"
#include "objects.h"

namespace {

using ambrel_standin::CxxToMorselFn;
using ambrel_standin::kCxxToMorselSignature;
using ambrel_standin::kMorselToCxxSignature;
using ambrel_standin::MorselMethods;
using ambrel_standin::MorselObject;
using ambrel_standin::MorselToCxxFn;
using ambrel_standin::raise_from_exception;
using ambrel_standin::VectorMethods;
using ambrel_standin::VectorObject;

// Set by PyInit_morsel only after every step of the module's setup has succeeded; morsel_to_cxx,
// cxx_to_morsel and raw all check against it or build instances of it, so they rely on the module
// having been initialized.
PyTypeObject* g_morsel_type = nullptr;
PyTypeObject* g_vector_type = nullptr;            // imported from ambrel.vectors.vector
const VectorMethods* g_vector_methods = nullptr;  // its method table

// The to_cxx entry of the method table returns a copy of the shared_ptr, so the caller becomes a
// co-owner of the same CxxMorsel rather than receiving a new one.
std::shared_ptr<CxxMorsel> morsel_cxx(MorselObject* self) { return self->cxx; }

// Every Morsel built here points at this one table, and PyInit_morsel also publishes its address
// as the type's "__pyx_vtable__" capsule, so outside code can reach morsel_cxx either way.
const MorselMethods kMorselMethods = {&morsel_cxx};

// A new instance of `type` sharing `cxx` (never empty).
PyObject* new_morsel(PyTypeObject* type, std::shared_ptr<CxxMorsel> cxx) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* self = reinterpret_cast<MorselObject*>(obj);
  self->methods = &kMorselMethods;
  // tp_alloc hands out raw memory with no C++ object in it, so the shared_ptr is constructed in
  // place here and destroyed by hand in morsel_dealloc.
  new (&self->cxx) std::shared_ptr<CxxMorsel>(std::move(cxx));
  // Both caches start empty; get_names and get_columns fill them on first use.
  self->names = nullptr;
  self->columns = nullptr;
  return obj;
}

MorselObject* as_morsel(PyObject* obj) { return reinterpret_cast<MorselObject*>(obj); }

// ---------------------------------------------------------------------------
// The exported native functions

std::shared_ptr<CxxMorsel> morsel_to_cxx(MorselObject* morsel) {
  PyObject* obj = reinterpret_cast<PyObject*>(morsel);
  // The null test comes first because PyObject_TypeCheck reads the object's type. Failure returns
  // an empty pointer with TypeError set, which is how callers such as roundtrip tell it apart,
  // through PyErr_Occurred.
  if (obj == nullptr || !PyObject_TypeCheck(obj, g_morsel_type)) {
    PyErr_Format(PyExc_TypeError, "morsel_to_cxx needs an ambrel Morsel, not %.200s",
                 obj == nullptr ? "NULL" : Py_TYPE(obj)->tp_name);
    return nullptr;
  }
  // Dispatches through the instance's own table; for a Morsel built here that is kMorselMethods,
  // so the result shares the morsel's CxxMorsel.
  return morsel->methods->to_cxx(morsel);
}

MorselObject* cxx_to_morsel(std::shared_ptr<CxxMorsel> cxx) {
  // An empty pointer is refused because the Morsel's getters, repr and subscript dereference cxx
  // without checking it.
  if (!cxx) {
    PyErr_SetString(PyExc_ValueError, "cxx_to_morsel needs a morsel, got an empty pointer");
    return nullptr;
  }
  // A new reference of exactly the Morsel type, or null with tp_alloc's error set.
  return as_morsel(new_morsel(g_morsel_type, std::move(cxx)));
}

// ---------------------------------------------------------------------------
// The Morsel type

PyObject* name_object(const std::string& name) {
  // Names are kept as raw bytes and are tried as UTF-8 first.
  PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
  // Only a decode failure falls back to bytes; any other error, such as MemoryError, is passed on.
  // Example: a name made of the single byte 0xFF fails to decode and comes back as b'\xff'.
  if (text != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text;
  PyErr_Clear();
  return PyBytes_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// str (stored as UTF-8) or bytes (stored as they are).
int name_bytes(PyObject* obj, std::string* out) {
  // Returns 0 on success and -1 with a Python error set; add_columns, morsel_getitem and raw all
  // test for the -1.
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    // Fails for a str that cannot be encoded as UTF-8, such as one holding a lone surrogate; that
    // error is passed on.
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) return -1;
    out->assign(utf8, static_cast<size_t>(size));
    return 0;
  }
  if (PyBytes_Check(obj)) {
    out->assign(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return 0;
  }
  PyErr_Format(PyExc_TypeError, "a column name must be str or bytes, not %.200s", Py_TYPE(obj)->tp_name);
  return -1;
}

// Returns a pointer into the Vector object itself, valid only while that object lives; every
// caller copies the OwnedVector while still holding a reference to the Vector.
const OwnedVector* vector_column(PyObject* obj) {
  if (!PyObject_TypeCheck(obj, g_vector_type)) {
    PyErr_Format(PyExc_TypeError, "a column must be an ambrel Vector, not %.200s", Py_TYPE(obj)->tp_name);
    return nullptr;
  }
  return reinterpret_cast<VectorObject*>(obj)->column.get();
}

// Appends the (name, Vector) pairs of `columns` (a mapping, or an iterable of
// pairs) to `cxx`.
int add_columns(PyObject* columns, CxxMorsel* cxx) {
  // Lists and tuples also pass PyMapping_Check, so the extra sequence test sends them to
  // PySequence_List, which accepts any iterable, while a dict goes through PyMapping_Items. Either
  // way the result is a new list, which is what makes the list macros below valid. Example: {"a":
  // v} becomes [("a", v)].
  PyObject* pairs = PyMapping_Check(columns) && !PySequence_Check(columns) ? PyMapping_Items(columns)
                                                                           : PySequence_List(columns);
  if (pairs == nullptr) return -1;
  Py_ssize_t n = PyList_GET_SIZE(pairs);
  cxx->columns.reserve(static_cast<size_t>(n));
  cxx->names.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(pairs, i);
    // Each item must be a tuple of exactly two items; a two-item list such as ["a", v] is refused.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      PyErr_SetString(PyExc_TypeError, "columns must be a mapping or an iterable of (name, Vector) pairs");
      Py_DECREF(pairs);
      return -1;
    }
    std::string name;
    const OwnedVector* column = nullptr;
    // The pair's items are borrowed from the list, which holds them until the Py_DECREF after the
    // loop. A failure part way leaves cxx partly filled, and morsel_init then discards it.
    if (name_bytes(PyTuple_GET_ITEM(pair, 0), &name) < 0 ||
        (column = vector_column(PyTuple_GET_ITEM(pair, 1))) == nullptr) {
      Py_DECREF(pairs);
      return -1;
    }
    // Every column is compared with the first one: a first column of 3 rows and a second of 4
    // raise ValueError naming both. Repeated names are not checked and are kept.
    if (!cxx->columns.empty() && column->vector.length != cxx->columns[0].vector.length) {
      PyErr_Format(PyExc_ValueError, "column '%s' has %u rows but column '%s' has %u", name.c_str(),
                   column->vector.length, cxx->names[0].c_str(), cxx->columns[0].vector.length);
      Py_DECREF(pairs);
      return -1;
    }
    cxx->names.push_back(std::move(name));
    // Copies the OwnedVector, whose owner is a shared_ptr, so the CxxMorsel shares each column's
    // buffers with the Vector it came from.
    cxx->columns.push_back(*column);
  }
  Py_DECREF(pairs);
  return 0;
}

PyObject* morsel_new(PyTypeObject* type, PyObject*, PyObject*) {
  // Every Morsel starts with an empty CxxMorsel here, so cxx is never empty even when __init__
  // does not run, as for a subclass that overrides it without calling it. make_shared may throw
  // std::bad_alloc, which must become a Python error.
  try {
    return new_morsel(type, std::make_shared<CxxMorsel>());
  } catch (...) {
    raise_from_exception();
    return nullptr;
  }
}

// Morsel(columns=None, *, row_count=None): builds a new CxxMorsel and only
// then replaces the old one, which stays unchanged for whoever shares it.
int morsel_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"columns", "row_count", nullptr};
  PyObject* columns = Py_None;
  PyObject* row_count_obj = Py_None;
  // "|O$O" makes columns optional and positional or keyword, and row_count keyword-only.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$O:Morsel", const_cast<char**>(kKeywords), &columns,
                                   &row_count_obj)) {
    return -1;
  }
  try {
    // Every check returns before the assignment to self->cxx, so a failed re-initialization leaves
    // the Morsel exactly as it was.
    auto cxx = std::make_shared<CxxMorsel>();
    if (columns != Py_None && add_columns(columns, cxx.get()) < 0) return -1;
    if (row_count_obj != Py_None) {
      // PyLong_AsUnsignedLong refuses negative numbers and non-int objects with a Python error;
      // since -1 is also a possible result, only a pending error means failure.
      unsigned long row_count = PyLong_AsUnsignedLong(row_count_obj);
      if (row_count == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
      // unsigned long can be 64 bits wide, so 2^32 would pass the conversion and is refused here.
      if (row_count > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "row_count must fit in 32 bits");
        return -1;
      }
      // With columns the count must agree with them: columns of 3 rows and row_count=5 raise
      // ValueError, while row_count=3 is accepted but not stored; only a Morsel without columns
      // stores row_count.
      if (!cxx->columns.empty() && row_count != cxx->columns[0].vector.length) {
        PyErr_Format(PyExc_ValueError, "row_count is %lu but the columns have %u rows", row_count,
                     cxx->columns[0].vector.length);
        return -1;
      }
      if (cxx->columns.empty()) cxx->row_count = static_cast<uint32_t>(row_count);
    }
    MorselObject* self = as_morsel(obj);
    self->cxx = std::move(cxx);
    // The cached tuples describe the old CxxMorsel, so they are dropped and rebuilt from the new
    // one on next access.
    Py_CLEAR(self->names);
    Py_CLEAR(self->columns);
    return 0;
  } catch (...) {
    raise_from_exception();
    return -1;
  }
}

void morsel_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  MorselObject* self = as_morsel(obj);
  Py_CLEAR(self->names);
  Py_CLEAR(self->columns);
  // tp_free releases raw memory without running C++ destructors, so the shared_ptr is destroyed by
  // hand first, releasing this Morsel's share of the CxxMorsel.
  self->cxx.~shared_ptr<CxxMorsel>();
  type->tp_free(obj);
  // Instances of a type made by PyType_FromSpec hold a reference to their type, released last,
  // once the memory is gone.
  Py_DECREF(type);
}

PyObject* get_names(PyObject* obj, void*) {
  MorselObject* self = as_morsel(obj);
  // Built on the first call and kept; the cache stays valid because cxx changes only in
  // morsel_init, which clears it.
  if (self->names == nullptr) {
    const std::vector<std::string>& names = self->cxx->names;
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (tuple == nullptr) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
      PyObject* name = name_object(names[i]);
      if (name == nullptr) {
        Py_DECREF(tuple);
        return nullptr;
      }
      // PyTuple_SET_ITEM takes over the reference from name_object, so no decref follows.
      PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), name);
    }
    self->names = tuple;
  }
  // Returns a new reference; the Morsel keeps its own in the cache.
  return Py_NewRef(self->names);
}

PyObject* get_columns(PyObject* obj, void*) {
  MorselObject* self = as_morsel(obj);
  if (self->columns == nullptr) {
    const std::vector<OwnedVector>& columns = self->cxx->columns;
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(columns.size()));
    if (tuple == nullptr) return nullptr;
    for (size_t i = 0; i < columns.size(); ++i) {
      // Each column becomes a new Vector through the vector module's exported wrap; repeated reads
      // of columns then return the same cached Vectors, while morsel[i] wraps a fresh one each
      // time.
      PyObject* vector = g_vector_methods->wrap(columns[i]);
      if (vector == nullptr) {
        Py_DECREF(tuple);
        return nullptr;
      }
      PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), vector);
    }
    self->columns = tuple;
  }
  return Py_NewRef(self->columns);
}

PyObject* get_row_count(PyObject* obj, void*) { return PyLong_FromUnsignedLong(as_morsel(obj)->cxx->rows()); }

PyObject* get_num_columns(PyObject* obj, void*) { return PyLong_FromSize_t(as_morsel(obj)->cxx->columns.size()); }

// morsel[i] (a column index, negative from the end) or morsel[name] (the
// first column of that name, str or bytes).
PyObject* morsel_getitem(PyObject* obj, PyObject* key) {
  const CxxMorsel& cxx = *as_morsel(obj)->cxx;
  Py_ssize_t count = static_cast<Py_ssize_t>(cxx.columns.size());
  // PyIndex_Check sends ints, bools and anything with __index__ to the position path before names
  // are tried.
  if (PyIndex_Check(key)) {
    // PyNumber_AsSsize_t raises IndexError, not OverflowError, for an integer too large for
    // Py_ssize_t.
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    // Example with 3 columns: key -1 becomes 2, key -4 becomes -1 and raises IndexError, and key 3
    // raises IndexError.
    if (i < 0) i += count;
    if (i < 0 || i >= count) {
      PyErr_SetString(PyExc_IndexError, "column index out of range");
      return nullptr;
    }
    return g_vector_methods->wrap(cxx.columns[static_cast<size_t>(i)]);
  }
  try {
    std::string name;
    // A key that is neither an index, str nor bytes gets name_bytes's TypeError rather than
    // KeyError; the try catches bad_alloc from building the std::string.
    if (name_bytes(key, &name) < 0) return nullptr;
    // Both sizes bound the loop because a Morsel made by raw can have more names than columns or
    // fewer; the first matching name wins.
    for (size_t i = 0; i < cxx.names.size() && i < cxx.columns.size(); ++i) {
      if (cxx.names[i] == name) return g_vector_methods->wrap(cxx.columns[i]);
    }
  } catch (...) {
    raise_from_exception();
    return nullptr;
  }
  // No column of that name: KeyError carries the key as given, str or bytes.
  PyErr_SetObject(PyExc_KeyError, key);
  return nullptr;
}

PyObject* morsel_repr(PyObject* obj) {
  const CxxMorsel& cxx = *as_morsel(obj)->cxx;
  return PyUnicode_FromFormat("<ambrel Morsel columns=%zu rows=%u>", cxx.columns.size(), cxx.rows());
}

// {name: column.to_pylist()} in column order (a repeated name keeps the last).
PyObject* morsel_to_pydict(PyObject* obj, PyObject*) {
  // Each step runs only if the one before succeeded, and the cleanup below uses Py_XDECREF so it
  // covers whichever tuples were obtained.
  PyObject* names = get_names(obj, nullptr);
  PyObject* columns = names != nullptr ? get_columns(obj, nullptr) : nullptr;
  PyObject* result = columns != nullptr ? PyDict_New() : nullptr;
  if (result != nullptr) {
    // Pairs up to the shorter of the two tuples, as a Morsel made by raw may hold unequal counts.
    Py_ssize_t n = PyTuple_GET_SIZE(names) < PyTuple_GET_SIZE(columns) ? PyTuple_GET_SIZE(names)
                                                                       : PyTuple_GET_SIZE(columns);
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Calls each Vector's to_pylist method by name; any failure drops the half-built dict and
      // returns null with the error set.
      PyObject* values = PyObject_CallMethod(PyTuple_GET_ITEM(columns, i), "to_pylist", nullptr);
      if (values == nullptr || PyDict_SetItem(result, PyTuple_GET_ITEM(names, i), values) < 0) {
        Py_XDECREF(values);
        Py_CLEAR(result);
        break;
      }
      Py_DECREF(values);
    }
  }
  Py_XDECREF(names);
  Py_XDECREF(columns);
  return result;
}

// All four attributes are read-only: none has a setter.
PyGetSetDef kMorselGetSet[] = {
    {"names", get_names, nullptr, "The column names (str, or bytes where not UTF-8).", nullptr},
    {"columns", get_columns, nullptr, "The columns as Vectors.", nullptr},
    {"row_count", get_row_count, nullptr, "Rows: the first column's length, or the row count without columns.",
     nullptr},
    {"num_columns", get_num_columns, nullptr, "Number of columns.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMorselMethodDefs[] = {
    {"to_pydict", morsel_to_pydict, METH_NOARGS, "{name: column.to_pylist()} in column order."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kMorselSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(morsel_new)},
    {Py_tp_init, reinterpret_cast<void*>(morsel_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(morsel_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(morsel_repr)},
    {Py_tp_getset, kMorselGetSet},
    {Py_tp_methods, kMorselMethodDefs},
    {Py_mp_subscript, reinterpret_cast<void*>(morsel_getitem)},
    {Py_tp_doc, const_cast<char*>("Morsel(columns=None, *, row_count=None)\n\nA row group in memory: named "
                                  "Vectors of equal length (a mapping or (name, Vector) pairs), or no "
                                  "columns and a row count.")},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE lets Python code subclass Morsel; the instance size is sizeof(MorselObject),
// the 80 bytes objects.h asserts.
PyType_Spec kMorselSpec = {
    "ambrel.morsels.morsel.Morsel",
    static_cast<int>(sizeof(MorselObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    kMorselSlots,
};

// ---------------------------------------------------------------------------
// Module functions

// raw(vectors, names, row_count=0): a Morsel exactly as given, consistent or
// not (any number of names, columns of any lengths).
PyObject* raw(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"vectors", "names", "row_count", nullptr};
  PyObject *vectors, *names;
  unsigned int row_count = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|I:raw", const_cast<char**>(kKeywords), &vectors, &names,
                                   &row_count)) {
    return nullptr;
  }
  // PySequence_Fast gives a list or tuple whose items can be read by index; the message is the
  // TypeError text when the argument is neither a sequence nor an iterable.
  PyObject* vector_list = PySequence_Fast(vectors, "vectors must be a sequence of Vectors");
  if (vector_list == nullptr) return nullptr;
  PyObject* name_list = PySequence_Fast(names, "names must be a sequence of str or bytes");
  if (name_list == nullptr) {
    Py_DECREF(vector_list);
    return nullptr;
  }
  PyObject* result = nullptr;
  try {
    auto cxx = std::make_shared<CxxMorsel>();
    bool ok = true;
    // The ok flag stops each loop at the first bad item and skips the second loop, leaving the
    // Python error from vector_column or name_bytes in place.
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(vector_list); ++i) {
      const OwnedVector* column = vector_column(PySequence_Fast_GET_ITEM(vector_list, i));
      ok = column != nullptr;
      if (ok) cxx->columns.push_back(*column);
    }
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(name_list); ++i) {
      std::string name;
      ok = name_bytes(PySequence_Fast_GET_ITEM(name_list, i), &name) == 0;
      if (ok) cxx->names.push_back(std::move(name));
    }
    // Nothing links row_count, names and columns: two names, one column of 5 rows and row_count=9
    // are built exactly as given.
    cxx->row_count = row_count;
    if (ok) result = new_morsel(g_morsel_type, std::move(cxx));
  } catch (...) {
    // result stays null, so the Python error set here is what the caller sees; the two sequences
    // are released below on every path.
    raise_from_exception();
  }
  Py_DECREF(vector_list);
  Py_DECREF(name_list);
  return result;
}

// Test hook: passes `morsel` through the published morsel_to_cxx and then
// cxx_to_morsel, found in this module's "__pyx_capi__" by their signatures.
PyObject* roundtrip(PyObject* module, PyObject* morsel) {
  // The lookup goes through the module's attribute, so it uses what an outside importer finds
  // rather than calling the functions here directly.
  PyObject* capi = PyObject_GetAttrString(module, "__pyx_capi__");
  if (capi == nullptr) return nullptr;
  // PyDict_GetItemString returns borrowed references and sets no error for a missing key; the
  // function pointers are taken out before capi is released.
  PyObject* to_cxx_capsule = PyDict_GetItemString(capi, "morsel_to_cxx");
  PyObject* to_morsel_capsule = PyDict_GetItemString(capi, "cxx_to_morsel");
  // PyCapsule_GetPointer compares the capsule's name with the expected signature text and sets a
  // Python error on a mismatch.
  auto to_cxx = to_cxx_capsule == nullptr ? nullptr : reinterpret_cast<MorselToCxxFn>(
      PyCapsule_GetPointer(to_cxx_capsule, kMorselToCxxSignature));
  auto to_morsel = to_morsel_capsule == nullptr ? nullptr : reinterpret_cast<CxxToMorselFn>(
      PyCapsule_GetPointer(to_morsel_capsule, kCxxToMorselSignature));
  Py_DECREF(capi);
  if (to_cxx == nullptr || to_morsel == nullptr) {
    // A missing key leaves no error, so one is set here; a name mismatch has already set its own.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "__pyx_capi__ lacks the exported functions");
    return nullptr;
  }
  std::shared_ptr<CxxMorsel> cxx = to_cxx(reinterpret_cast<MorselObject*>(morsel));
  // morsel_to_cxx signals failure by an empty pointer with an error set, so a pending error is the
  // test.
  if (PyErr_Occurred()) return nullptr;
  return reinterpret_cast<PyObject*>(to_morsel(std::move(cxx)));
}

// The double cast turns the three-argument function into a PyCFunction without a function-type
// conversion warning; METH_KEYWORDS makes Python call it with the keyword dict.
PyMethodDef kModuleFunctions[] = {
    {"raw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raw)), METH_VARARGS | METH_KEYWORDS,
     "raw(vectors, names, row_count=0)\n\nA Morsel exactly as given: any number of names and columns of any "
     "lengths."},
    {"_roundtrip", roundtrip, METH_O,
     "Test hook: cxx_to_morsel(morsel_to_cxx(morsel)) through the published capsules."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size -1 declares no per-module state: the module's state lives in the globals above.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "ambrel.morsels.morsel", "The ambrel stand-in's Morsel type.", -1,
    kModuleFunctions,      nullptr,                 nullptr,                              nullptr,
    nullptr,
};

// Adds a capsule named `signature` holding `function` to `capi`.
int export_function(PyObject* capi, const char* name, void* function, const char* signature) {
  // The capsule keeps the name pointer rather than a copy, so the signature text must outlive it;
  // the constexpr arrays of objects.h have static storage. No destructor is given because the
  // functions are never freed.
  PyObject* capsule = PyCapsule_New(function, signature, nullptr);
  if (capsule == nullptr) return -1;
  // The dict takes its own reference, so the local one is dropped whether or not the insertion
  // succeeded.
  int rc = PyDict_SetItemString(capi, name, capsule);
  Py_DECREF(capsule);
  return rc;
}

int import_vector_type() {
  PyObject* module = PyImport_ImportModule(ambrel_standin::kVectorModule);
  if (module == nullptr) return -1;
  PyObject* type = PyObject_GetAttrString(module, "Vector");
  Py_DECREF(module);
  if (type == nullptr) return -1;
  // Vector's method table is found the way this module publishes Morsel's: an unnamed capsule
  // under "__pyx_vtable__". A null name makes PyCapsule_GetPointer accept only an unnamed capsule.
  PyObject* table = PyObject_GetAttrString(type, "__pyx_vtable__");
  if (table != nullptr) {
    g_vector_methods = static_cast<const VectorMethods*>(PyCapsule_GetPointer(table, nullptr));
    Py_DECREF(table);
  }
  // A missing attribute or a mismatched capsule has already set a Python error; either way the
  // import fails.
  if (g_vector_methods == nullptr) {
    Py_DECREF(type);
    return -1;
  }
  g_vector_type = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
  return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit_morsel() {
  // The vector module is imported first because vector_column, get_columns and morsel_getitem use
  // its type and method table; once g_vector_type is set, a later init of this module skips the
  // import.
  if (g_vector_type == nullptr && import_vector_type() < 0) return nullptr;
  PyObject* module = PyModule_Create(&kModuleDef);
  if (module == nullptr) return nullptr;
  PyObject* type = PyType_FromSpec(&kMorselSpec);
  // table and capi are declared and nulled before the first goto, because a goto may not jump over
  // an initialized declaration and the fail path must find them null.
  PyObject* table = nullptr;
  PyObject* capi = nullptr;
  if (type == nullptr) goto fail;
  table = PyCapsule_New(const_cast<MorselMethods*>(&kMorselMethods), nullptr, nullptr);
  // The type's attribute holds the capsule, so the local reference is dropped on both paths.
  if (table == nullptr || PyObject_SetAttrString(type, "__pyx_vtable__", table) < 0) goto fail;
  if (PyModule_AddObjectRef(module, "Morsel", type) < 0) goto fail;
  capi = PyDict_New();
  if (capi == nullptr ||
      export_function(capi, "morsel_to_cxx", reinterpret_cast<void*>(&morsel_to_cxx), kMorselToCxxSignature) < 0 ||
      export_function(capi, "cxx_to_morsel", reinterpret_cast<void*>(&cxx_to_morsel), kCxxToMorselSignature) < 0 ||
      PyModule_AddObjectRef(module, "__pyx_capi__", capi) < 0) {
    goto fail;
  }
  // Set only after every step succeeded; the references dropped next are held by the module, the
  // type and the module's attributes.
  g_morsel_type = reinterpret_cast<PyTypeObject*>(type);  // the module keeps it alive
  Py_DECREF(type);
  Py_DECREF(table);
  Py_DECREF(capi);
  return module;
// The fail path drops whatever was created; a capsule already attached to the half-built type goes
// with it.
fail:
  Py_XDECREF(capi);
  Py_XDECREF(table);
  Py_XDECREF(type);
  Py_DECREF(module);
  return nullptr;
}
