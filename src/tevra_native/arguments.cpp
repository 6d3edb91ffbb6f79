// Argument conversion (interpreter lock held): binding to signatures in the
// interpreter's own wording, integers, encoded names and byte buffers.
#include "tevra_native/arguments.h"

#include <cstring>
#include <utility>

namespace tevra_native {

namespace {

// The interpreter's wording for a wrong number of positional arguments.
void raise_argument_count(const Signature& sig, Py_ssize_t given) {
  // Example: with required 1 and positional 3, zero given reads "takes at least 1 positional
  // argument (0 given)" and four given reads "at most 3 ... (4 given)". Equal counts always say
  // "exactly".
  bool too_few = given < sig.required;
  Py_ssize_t expected = too_few ? sig.required : sig.positional;
  const char* how = sig.required == sig.positional ? "exactly" : too_few ? "at least" : "at most";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name, how,
               expected, expected == 1 ? "" : "s", given);
}

// The parameter that `key` names, or -1.
Py_ssize_t parameter_index(const Signature& sig, PyObject* key) {
  // A key that is not a str never matches, so bind_arguments reports it as an unexpected keyword
  // argument.
  if (!PyUnicode_Check(key)) return -1;
  for (Py_ssize_t i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.parameters[i]) == 0) return i;
  }
  return -1;
}

}  // namespace

int bind_arguments(const Signature& sig, PyObject* const* positional, Py_ssize_t nargs, PyObject* const* names,
                   PyObject* const* values, Py_ssize_t nkw, PyObject** values_out) {
  // Too many positionals fail before values_out is written at all.
  if (nargs > sig.positional) {
    raise_argument_count(sig, nargs);
    return -1;
  }
  // Every slot is reset first, so an optional parameter that is neither positional nor named reads
  // as null.
  for (Py_ssize_t i = 0; i < sig.count; ++i) values_out[i] = i < nargs ? positional[i] : nullptr;
  // Each required parameter past the positional ones must be named by some keyword. The scan runs
  // over every keyword for each such parameter.
  for (Py_ssize_t i = nargs; i < sig.required; ++i) {
    Py_ssize_t k = 0;
    while (k < nkw && parameter_index(sig, names[k]) != i) ++k;
    if (k == nkw) {
      // The missing parameter's index is reported as the count given. Example: required 3, one
      // positional, parameter 1 not named gives "takes at least 3 positional arguments (1 given)".
      raise_argument_count(sig, i);
      return -1;
    }
  }
  // Keywords are checked in call order, so the first bad one is the one reported.
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    Py_ssize_t i = parameter_index(sig, names[k]);
    if (i < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, names[k]);
      return -1;
    }
    // An index below nargs means the parameter already came by position.
    if (i < nargs) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name, names[k]);
      return -1;
    }
    values_out[i] = values[k];
  }
  return 0;
}

int bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                  PyObject** values_out) {
  // PyVectorcall_NARGS strips the offset flag bit from nargsf.
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  // Keyword values sit in args right after the positional ones, in the order of kwnames.
  PyObject* const* names = nkw > 0 ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
  return bind_arguments(sig, args, nargs, names, args + nargs, nkw, values_out);
}

namespace {

// An integer argument as an int. A new reference, or null with TypeError.
PyObject* integer_value(PyObject* obj) {
  // A bool, like any other int subclass, is returned unchanged.
  if (PyLong_Check(obj)) return Py_NewRef(obj);
  PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
  if (number == nullptr || number->nb_int == nullptr) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  Ref value(number->nb_int(obj));
  // An exact int passes straight through; a null from __int__ passes its error on.
  if (!value || PyLong_CheckExact(value.get())) return value.release();
  if (!PyLong_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(value.get())->tp_name);
    return nullptr;
  }
  // An int subclass: taken, with the interpreter's own deprecation warning.
  if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                       "__int__ returned non-int (type %.200s).  The ability to return an instance of a strict "
                       "subclass of int is deprecated, and may be removed in a future version of Python.",
                       Py_TYPE(value.get())->tp_name) < 0) {
    return nullptr;
  }
  return value.release();
}

// An integer argument: the int it converts to, and its value where that
// fits a long long (`overflow` 0), else the side it overflows on (-1, 1), as
// PyLong_AsLongLongAndOverflow says.
struct Integer {
  Ref object;
  long long value = 0;
  int overflow = 0;

  // A negative overflow means the value is below LLONG_MIN.
  bool negative() const { return overflow < 0 || (overflow == 0 && value < 0); }
};

// 0, or -1 with an error set.
int integer_argument(PyObject* obj, Integer* out) {
  out->object.reset(integer_value(obj));
  if (!out->object) return -1;
  // Out of range, this returns -1 with `overflow` set and no error, so only a pending error means
  // failure.
  out->value = PyLong_AsLongLongAndOverflow(out->object.get(), &out->overflow);
  return out->value == -1 && PyErr_Occurred() ? -1 : 0;
}

// OverflowError for a negative value and an unsigned C type; always -1.
int refuse_negative(const char* type) {
  PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", type);
  return -1;
}

}  // namespace

int to_u32(PyObject* obj, uint32_t* out) {
  Integer n;
  if (integer_argument(obj, &n) < 0) return -1;
  // Example: -1 raises "can't convert negative value to uint32_t".
  if (n.negative()) return refuse_negative("uint32_t");
  // Example: 4294967296 (2^32) exceeds UINT32_MAX and is refused.
  if (n.overflow > 0 || n.value > static_cast<long long>(UINT32_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint32_t");
    return -1;
  }
  *out = static_cast<uint32_t>(n.value);
  return 0;
}

int to_u64(PyObject* obj, uint64_t* out) {
  Integer n;
  if (integer_argument(obj, &n) < 0) return -1;
  if (n.negative()) return refuse_negative("uint64_t");
  // A fitting value is already known to be non-negative here, so the cast keeps it.
  if (n.overflow == 0) {
    *out = static_cast<uint64_t>(n.value);
    return 0;
  }
  // Only values above LLONG_MAX reach this line, e.g. 2^63. PyLong_AsUnsignedLongLong raises
  // OverflowError above 2^64 - 1.
  unsigned long long u = PyLong_AsUnsignedLongLong(n.object.get());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
  *out = u;
  return 0;
}

int to_i32(PyObject* obj, int32_t* out) {
  Integer n;
  if (integer_argument(obj, &n) < 0) return -1;
  // Example: -2147483649 and 2147483648 both get the "too large" message.
  if (n.overflow != 0 || n.value < INT32_MIN || n.value > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return -1;
  }
  *out = static_cast<int32_t>(n.value);
  return 0;
}

int encode_utf8(PyObject* obj, std::string* out) {
  // Any object with an encode method is accepted, not only str.
  Ref encoded(PyObject_CallMethodOneArg(obj, constants.name_encode, constants.utf_8));
  if (!encoded) return -1;
  const char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_Check(encoded.get())) {
    data = PyBytes_AS_STRING(encoded.get());
    size = PyBytes_GET_SIZE(encoded.get());
  } else if (PyByteArray_Check(encoded.get())) {
    data = PyByteArray_AS_STRING(encoded.get());
    size = PyByteArray_GET_SIZE(encoded.get());
  } else {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(encoded.get())->tp_name);
    return -1;
  }
  // `data` points into `encoded`, which stays alive until return. run_translating turns an
  // allocation failure into a Python error.
  return run_translating([&] { out->assign(data, static_cast<size_t>(size)); }) ? 0 : -1;
}

int append_encoded_names(PyObject* names, std::vector<std::string>* out) {
  // Names appended before a failing item stay in *out.
  return for_each_item(names, [out](PyObject* item) {
    std::string name;
    if (encode_utf8(item, &name) < 0) return -1;
    return run_translating([&] { out->push_back(std::move(name)); }) ? 0 : -1;
  });
}

namespace {

// "B", optionally behind a byte-order character (meaningless for one byte).
bool is_unsigned_byte(const char* format) {
  // Under the buffer protocol, a null format means plain unsigned bytes.
  if (format == nullptr) return true;
  // Only one prefix character is skipped, so "<B" passes and "BB" fails.
  if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') ++format;
  return std::strcmp(format, "B") == 0;
}

}  // namespace

int ByteView::refuse_none(const char* argname) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", argname);
  return -1;
}

int ByteView::acquire(PyObject* obj) {
  if (PyObject_GetBuffer(obj, &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return -1;
  // Set straight after the buffer is taken, so the destructor releases it even when a later check
  // fails.
  held_ = true;
  if (view_.ndim != 1) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)", view_.ndim);
    return -1;
  }
  // Example: a memoryview of format "b" has one-byte items but is signed, so it is refused.
  if (view_.itemsize != 1 || !is_unsigned_byte(view_.format)) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected 'const unsigned char' but got '%s'",
                 view_.format != nullptr ? view_.format : "B");
    return -1;
  }
  return 0;
}

}  // namespace tevra_native
