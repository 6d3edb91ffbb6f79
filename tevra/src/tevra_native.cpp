// tevra.tevra_native: the Python 3.12 module over the tevra library.
//
// The file is laid out in the order a call meets it:
//   1. the ambrel package as this module sees it (the Morsel record, the two
//      exported native functions and their signature texts);
//   2. process-wide state and the constant table;
//   3. error machinery shared by every module function: traceback entries,
//      _check, TevraError raises, the translation of C++ exceptions, and the
//      RAII guards for the interpreter lock and byte-buffer arguments;
//   4. the bridge to ambrel morsels (morsel_to_cxx / cxx_to_morsel);
//   5. TevraError itself;
//   6. the module functions and their table;
//   7. start-up: the create and exec steps of multi-phase initialisation.
//
// State is process-wide, not per module: the module may be loaded into one
// interpreter only and is initialised once; later imports get the same
// module object back.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>  // PyFrame_New, for traceback entries

#include <cstdint>
#include <cstring>
#include <exception>
#include <ios>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "core/ambrel/vector.h"
#include "core/status.h"

namespace {

constexpr char kModuleName[] = "tevra.tevra_native";
// The source path that traceback entries of the module name.
constexpr char kSourcePath[] = "tevra/src/tevra_native";

// ---------------------------------------------------------------------------
// 1. The ambrel package

constexpr char kVectorModule[] = "ambrel.vectors.vector";
constexpr char kMorselModule[] = "ambrel.morsels.morsel";
// Instance sizes this module was built against; an imported type may be
// larger (a warning) but not smaller (the import fails).
constexpr Py_ssize_t kVectorInstanceBytes = 40;
constexpr Py_ssize_t kMorselInstanceBytes = 80;

// The package's Morsel instance record; only ever handled by pointer here.
struct AmbrelMorsel;

// The exported functions, found in the morsel module's "__pyx_capi__" as
// capsules named by these signature texts, compared for equality.
using MorselToCxxFn = std::shared_ptr<CxxMorsel> (*)(AmbrelMorsel*);
using CxxToMorselFn = AmbrelMorsel* (*)(std::shared_ptr<CxxMorsel>);
constexpr char kMorselToCxxSignature[] =
    "std::shared_ptr<CxxMorsel>  (struct __pyx_obj_6ambrel_7morsels_6morsel_Morsel *)";
constexpr char kCxxToMorselSignature[] =
    "struct __pyx_obj_6ambrel_7morsels_6morsel_Morsel *(std::shared_ptr<CxxMorsel> )";

// ---------------------------------------------------------------------------
// 2. Process-wide state

// Everything start-up builds. A failed start-up clears it all (forget_state),
// so that a retried import builds a complete module rather than finding a
// half-built one remembered.
struct State {
  PyObject* module = nullptr;         // the one module object (strong)
  PyObject* dict = nullptr;           // its namespace (borrowed from module)
  PyObject* builtins = nullptr;       // the builtins module (strong)
  PyObject* builtins_dict = nullptr;  // its namespace (borrowed)
  PyObject* exception_base = nullptr; // builtins.Exception, looked up by name
  PyTypeObject* vector_type = nullptr;
  PyTypeObject* morsel_type = nullptr;
  MorselToCxxFn morsel_to_cxx = nullptr;
  CxxToMorselFn cxx_to_morsel = nullptr;
};

State g;

// The interpreter that first imported the module; -1 before that. Never reset.
int64_t g_interpreter_id = -1;

// The constant table: interned names, keys and the module's own messages,
// built at start-up and kept for the process.
#define TEVRA_STRING_CONSTANTS(X)                         \
  X(empty, "")                                            \
  X(name_TevraError, "TevraError")                        \
  X(name_CODE_NAMES, "_CODE_NAMES")                       \
  X(name_get, "get")                                      \
  X(name_code, "code")                                    \
  X(name_init, "__init__")                                \
  X(name_module, "__module__")                            \
  X(name_qualname, "__qualname__")                        \
  X(name_doc, "__doc__")                                  \
  X(name_builtins, "__builtins__")                        \
  X(name_Exception, "Exception")                          \
  X(module_name, "tevra.tevra_native")                    \
  X(msg_empty_buffer, "empty buffer")                     \
  X(msg_writer_finished, "this TevraWriter is already finished")

struct Strings {
#define TEVRA_DECLARE_STRING(field, text) PyObject* field = nullptr;
  TEVRA_STRING_CONSTANTS(TEVRA_DECLARE_STRING)
#undef TEVRA_DECLARE_STRING
  // Status code names indexed by code; entry 0 is unused (Ok never raises).
  PyObject* code_names[12] = {};
};

Strings s;

constexpr const char* kCodeNames[12] = {
    nullptr,          "NotTevra",          "Truncated",           "UnsupportedVersion",
    "WrongEndianness", "UnknownChecksum",   "ChecksumMismatch",    "Malformed",
    "UnsupportedSection", "UnsupportedEncoding", "UnsupportedType", "OutOfMemory",
};

int build_strings() {
#define TEVRA_BUILD_STRING(field, text) \
  if (s.field == nullptr && (s.field = PyUnicode_InternFromString(text)) == nullptr) return -1;
  TEVRA_STRING_CONSTANTS(TEVRA_BUILD_STRING)
#undef TEVRA_BUILD_STRING
  for (int code = 1; code < 12; ++code) {
    if (s.code_names[code] == nullptr &&
        (s.code_names[code] = PyUnicode_InternFromString(kCodeNames[code])) == nullptr) {
      return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// 3. Errors

// Adds a traceback entry naming `function` in the module's source to the
// pending exception. The exception stays what it was even if building the
// entry fails.
void add_traceback(const char* function, int line) {
  PyObject* pending = PyErr_GetRaisedException();
  PyCodeObject* code = PyCode_NewEmpty(kSourcePath, function, line);
  PyObject* globals = g.dict != nullptr ? Py_NewRef(g.dict) : PyDict_New();
  PyFrameObject* frame = nullptr;
  if (code != nullptr && globals != nullptr) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
  PyErr_SetRaisedException(pending);
  if (frame != nullptr) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(globals);
  Py_XDECREF(code);
}

// A module function's failure exit: the traceback entry, then null.
#define TEVRA_FAIL(function)                 \
  do {                                       \
    add_traceback((function), __LINE__);     \
    return nullptr;                          \
  } while (0)

// `name` as Python code in the module sees it: the module's namespace, then
// the built-ins. A new reference, or null with NameError set.
PyObject* lookup_global(PyObject* name) {
  PyObject* value = g.dict != nullptr ? PyDict_GetItemWithError(g.dict, name) : nullptr;
  if (value == nullptr && !PyErr_Occurred() && g.builtins_dict != nullptr) {
    value = PyDict_GetItemWithError(g.builtins_dict, name);
  }
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
  }
  return Py_NewRef(value);
}

// Raises `exc` as a raise statement would: an exception instance as it is,
// an exception class instantiated, anything else a TypeError.
void raise_object(PyObject* exc) {
  if (PyExceptionInstance_Check(exc)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  } else if (PyExceptionClass_Check(exc)) {
    PyErr_SetNone(exc);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
}

// Raises TevraError(code_name, message). TevraError is looked up at every
// call (module namespace, then built-ins), so rebinding it in the module
// changes what later failures raise. Always returns -1.
int raise_tevra_error(PyObject* tevra_error, PyObject* code_name, PyObject* message) {
  PyObject* exc = PyObject_CallFunctionObjArgs(tevra_error, code_name, message, nullptr);
  if (exc == nullptr) return -1;
  raise_object(exc);
  Py_DECREF(exc);
  return -1;
}

// The module's own TevraError raises (an empty buffer, a second completion of
// a writer): code_name is one of s.code_names, message one of s.msg_*.
[[maybe_unused]] int raise_module_error(PyObject* code_name, PyObject* message) {
  PyObject* tevra_error = lookup_global(s.name_TevraError);
  if (tevra_error == nullptr) return -1;
  raise_tevra_error(tevra_error, code_name, message);
  Py_DECREF(tevra_error);
  return -1;
}

// _check: nothing for a successful Status; otherwise raises
// TevraError(_CODE_NAMES.get(code, str(code)), message), with TevraError and
// _CODE_NAMES looked up at this call and the message decoded as UTF-8 with
// errors replaced (a message cut inside a character ends in U+FFFD). Runs
// with the interpreter lock held. Returns 0, or -1 with the error raised.
int check(const tevra::Status& status) {
  if (status.ok()) return 0;
  PyObject* tevra_error = lookup_global(s.name_TevraError);
  PyObject* code_names = tevra_error != nullptr ? lookup_global(s.name_CODE_NAMES) : nullptr;
  PyObject* code = code_names != nullptr ? PyLong_FromLong(static_cast<long>(status.code)) : nullptr;
  PyObject* digits = code != nullptr ? PyObject_Str(code) : nullptr;
  PyObject* name = digits != nullptr ? PyObject_CallMethodObjArgs(code_names, s.name_get, code, digits, nullptr)
                                     : nullptr;
  PyObject* message = name != nullptr ? PyUnicode_DecodeUTF8(status.message.data(),
                                                             static_cast<Py_ssize_t>(status.message.size()),
                                                             "replace")
                                      : nullptr;
  if (message != nullptr) raise_tevra_error(tevra_error, name, message);
  Py_XDECREF(message);
  Py_XDECREF(name);
  Py_XDECREF(digits);
  Py_XDECREF(code);
  Py_XDECREF(code_names);
  Py_XDECREF(tevra_error);
  add_traceback("tevra.tevra_native._check", __LINE__);
  return -1;
}

// The module's one rule for C++ exceptions; call from a catch handler, with
// the interpreter lock held. A pending Python error stands and the C++
// exception is dropped; otherwise the Python exception is chosen by the
// exception's type (first match) and carries its text.
void raise_from_current_exception() {
  if (PyErr_Occurred()) return;
  try {
    throw;
  } catch (const std::bad_alloc& e) {  // bad_array_new_length included
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_cast& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::bad_typeid& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::ios_base::failure& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::underflow_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

// Runs `body` and turns an escaping C++ exception into the Python exception
// of the rule above; false then. A GilRelease inside `body` is destroyed
// during unwinding, so the lock is held again before the translation runs.
template <typename Body>
bool run_translating(Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    raise_from_current_exception();
    return false;
  }
}

// Releases the interpreter lock for its scope. Touch no Python object inside.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// A byte-buffer argument: any object exposing a one-dimensional, contiguous
// buffer of one-byte unsigned items ("B"), read-only or writable. Held from
// acquire() until destruction, also while the interpreter lock is released.
class ByteView {
 public:
  ByteView() = default;
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;
  ~ByteView() {
    if (held_) PyBuffer_Release(&view_);
  }

  // 0, or -1 with TypeError (None, no buffer interface), ValueError (wrong
  // dimensions or item type) or the exporter's BufferError (not contiguous).
  int acquire(PyObject* obj, const char* argname) {
    if (obj == Py_None) {
      PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", argname);
      return -1;
    }
    if (PyObject_GetBuffer(obj, &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return -1;
    held_ = true;
    if (view_.ndim != 1) {
      PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)", view_.ndim);
      return -1;
    }
    if (view_.itemsize != 1 || !is_unsigned_byte(view_.format)) {
      PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected 'const unsigned char' but got '%s'",
                   view_.format != nullptr ? view_.format : "B");
      return -1;
    }
    return 0;
  }

  const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  // "B", optionally behind a byte-order character (meaningless for one byte).
  static bool is_unsigned_byte(const char* format) {
    if (format == nullptr) return true;
    if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') ++format;
    return std::strcmp(format, "B") == 0;
  }

  Py_buffer view_{};
  bool held_ = false;
};

// ---------------------------------------------------------------------------
// 4. The bridge to ambrel morsels (interpreter lock held)

// 0 when `obj` is an ambrel Morsel (or a subclass instance); else -1 with the
// argument TypeError.
int check_morsel_argument(PyObject* obj, const char* argname) {
  if (PyObject_TypeCheck(obj, g.morsel_type)) return 0;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
               g.morsel_type->tp_name, Py_TYPE(obj)->tp_name);
  return -1;
}

// The morsel's shared CxxMorsel, or empty with a Python error set. An empty
// result without a pending error breaks the package's contract and is
// refused here, so that nothing empty reaches the library.
std::shared_ptr<CxxMorsel> morsel_to_cxx(PyObject* morsel) {
  std::shared_ptr<CxxMorsel> cxx;
  if (!run_translating([&] { cxx = g.morsel_to_cxx(reinterpret_cast<AmbrelMorsel*>(morsel)); })) return nullptr;
  if (PyErr_Occurred()) return nullptr;
  if (!cxx) {
    PyErr_SetString(PyExc_RuntimeError, "ambrel morsel_to_cxx returned no morsel and set no error");
    return nullptr;
  }
  return cxx;
}

// A new ambrel Morsel sharing `cxx`, or null with a Python error set.
PyObject* cxx_to_morsel(std::shared_ptr<CxxMorsel> cxx) {
  AmbrelMorsel* morsel = nullptr;
  if (!run_translating([&] { morsel = g.cxx_to_morsel(std::move(cxx)); })) return nullptr;
  if (morsel == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_RuntimeError, "ambrel cxx_to_morsel returned no morsel and set no error");
  }
  return reinterpret_cast<PyObject*>(morsel);
}

// ---------------------------------------------------------------------------
// 5. TevraError

constexpr char kTevraErrorDoc[] = "A tevra read or write failed. `code` is the Status code name.";

// TevraError.__init__(self, code, message). Bound to the class (m_self) so
// that the base initialiser is found after TevraError in the instance's MRO.
PyObject* tevra_error_init(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"self", "code", "message", nullptr};
  PyObject *self, *code, *message;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__init__", const_cast<char**>(kKeywords), &self, &code,
                                   &message)) {
    return nullptr;
  }
  if (PyObject_SetAttr(self, s.name_code, code) < 0) return nullptr;
  // f"{code}: {message}"
  PyObject* code_text = PyObject_Format(code, s.empty);
  PyObject* message_text = code_text != nullptr ? PyObject_Format(message, s.empty) : nullptr;
  PyObject* text = message_text != nullptr ? PyUnicode_FromFormat("%U: %U", code_text, message_text) : nullptr;
  PyObject* base = text != nullptr ? PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls,
                                                                  self, nullptr)
                                   : nullptr;
  PyObject* result = base != nullptr ? PyObject_CallMethodOneArg(base, s.name_init, text) : nullptr;
  Py_XDECREF(base);
  Py_XDECREF(text);
  Py_XDECREF(message_text);
  Py_XDECREF(code_text);
  if (result == nullptr) return nullptr;
  Py_DECREF(result);
  Py_RETURN_NONE;
}

PyMethodDef kTevraErrorInit = {
    "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tevra_error_init)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

// class TevraError(Exception), made by the metaclass `type`, bound in the
// module.
int create_tevra_error() {
  PyObject* namespace_ = PyDict_New();
  if (namespace_ == nullptr) return -1;
  PyObject* doc = PyUnicode_FromString(kTevraErrorDoc);
  int rc = doc == nullptr || PyDict_SetItem(namespace_, s.name_module, s.module_name) < 0 ||
                   PyDict_SetItem(namespace_, s.name_qualname, s.name_TevraError) < 0 ||
                   PyDict_SetItem(namespace_, s.name_doc, doc) < 0
               ? -1
               : 0;
  Py_XDECREF(doc);
  PyObject* cls = rc == 0 ? PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "O(O)O",
                                                  s.name_TevraError, g.exception_base, namespace_)
                          : nullptr;
  Py_DECREF(namespace_);
  if (cls == nullptr) return -1;
  PyObject* function = PyCFunction_NewEx(&kTevraErrorInit, cls, s.module_name);
  PyObject* method = function != nullptr ? PyInstanceMethod_New(function) : nullptr;
  rc = method != nullptr && PyObject_SetAttr(cls, s.name_init, method) == 0 &&
               PyDict_SetItem(g.dict, s.name_TevraError, cls) == 0
           ? 0
           : -1;
  Py_XDECREF(method);
  Py_XDECREF(function);
  Py_DECREF(cls);
  return rc;
}

int create_code_names() {
  PyObject* table = PyDict_New();
  if (table == nullptr) return -1;
  for (long code = 1; code < 12; ++code) {
    PyObject* key = PyLong_FromLong(code);
    if (key == nullptr || PyDict_SetItem(table, key, s.code_names[code]) < 0) {
      Py_XDECREF(key);
      Py_DECREF(table);
      return -1;
    }
    Py_DECREF(key);
  }
  int rc = PyDict_SetItem(g.dict, s.name_CODE_NAMES, table);
  Py_DECREF(table);
  return rc;
}

// ---------------------------------------------------------------------------
// 6. Module functions

// Test hooks. They reach the error machinery and the morsel bridge from
// Python while the module has no library functions bound.

// _test_check(code, message): _check on Status{code, message bytes}.
PyObject* test_check(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"code", "message", nullptr};
  int code = 0;
  PyObject* message_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iO:_test_check", const_cast<char**>(kKeywords), &code,
                                   &message_obj)) {
    TEVRA_FAIL("tevra.tevra_native._test_check");
  }
  ByteView message;
  if (message.acquire(message_obj, "message") < 0) TEVRA_FAIL("tevra.tevra_native._test_check");
  tevra::Status status;
  if (!run_translating([&] {
        status = tevra::Status(static_cast<tevra::StatusCode>(code),
                               std::string(reinterpret_cast<const char*>(message.data()), message.size()));
      })) {
    TEVRA_FAIL("tevra.tevra_native._test_check");
  }
  if (check(status) < 0) TEVRA_FAIL("tevra.tevra_native._test_check");
  Py_RETURN_NONE;
}

[[noreturn]] void throw_named(const std::string& kind) {
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "bad_array_new_length") throw std::bad_array_new_length();
  if (kind == "bad_cast") throw std::bad_cast();
  if (kind == "bad_typeid") throw std::bad_typeid();
  if (kind == "domain_error") throw std::domain_error("domain_error text");
  if (kind == "invalid_argument") throw std::invalid_argument("invalid_argument text");
  if (kind == "ios_failure") throw std::ios_base::failure("ios_failure text");
  if (kind == "out_of_range") throw std::out_of_range("out_of_range text");
  if (kind == "overflow_error") throw std::overflow_error("overflow_error text");
  if (kind == "range_error") throw std::range_error("range_error text");
  if (kind == "underflow_error") throw std::underflow_error("underflow_error text");
  if (kind == "length_error") throw std::length_error("length_error text");
  if (kind == "runtime_error") throw std::runtime_error("runtime_error text");
  if (kind == "system_error") {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "system_error text");
  }
  throw 42;  // not a standard exception
}

// _test_raise(kind, release_lock=False, pending=False): throws the C++
// exception named `kind` (anything unknown throws an int), with the lock
// released if asked, after setting a Python error if `pending`.
PyObject* test_raise(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"kind", "release_lock", "pending", nullptr};
  const char* kind = nullptr;
  int release_lock = 0;
  int pending = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|pp:_test_raise", const_cast<char**>(kKeywords), &kind,
                                   &release_lock, &pending)) {
    TEVRA_FAIL("tevra.tevra_native._test_raise");
  }
  if (pending) PyErr_SetString(PyExc_KeyError, "pending error");
  std::string name(kind);
  run_translating([&] {
    if (release_lock) {
      GilRelease unlocked;
      throw_named(name);
    }
    throw_named(name);
  });
  TEVRA_FAIL("tevra.tevra_native._test_raise");
}

// _test_morsel_roundtrip(morsel): cxx_to_morsel(morsel_to_cxx(morsel)).
PyObject* test_morsel_roundtrip(PyObject*, PyObject* morsel) {
  if (check_morsel_argument(morsel, "morsel") < 0) TEVRA_FAIL("tevra.tevra_native._test_morsel_roundtrip");
  std::shared_ptr<CxxMorsel> cxx = morsel_to_cxx(morsel);
  if (!cxx) TEVRA_FAIL("tevra.tevra_native._test_morsel_roundtrip");
  PyObject* result = cxx_to_morsel(std::move(cxx));
  if (result == nullptr) TEVRA_FAIL("tevra.tevra_native._test_morsel_roundtrip");
  return result;
}

template <typename F>
PyCFunction as_cfunction(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef kFunctions[] = {
    {"_test_check", as_cfunction(test_check), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_test_raise", as_cfunction(test_raise), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_test_morsel_roundtrip", as_cfunction(test_morsel_roundtrip), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// 7. Start-up

// Permits one interpreter per process: the first import records it.
int check_single_interpreter() {
  int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) return -1;
  if (g_interpreter_id == -1) {
    g_interpreter_id = current;
    return 0;
  }
  if (g_interpreter_id != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return -1;
  }
  return 0;
}

// Copies spec.<from> into the module's namespace as <to>; a missing attribute
// (and None, unless allowed) is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
  PyObject* value = PyObject_GetAttrString(spec, from);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  int rc = allow_none || value != Py_None ? PyDict_SetItemString(dict, to, value) : 0;
  Py_DECREF(value);
  return rc;
}

// Create step: the one module object, made once from the import spec.
PyObject* module_create(PyObject* spec, PyModuleDef*) {
  if (check_single_interpreter() < 0) return nullptr;
  if (g.module != nullptr) return Py_NewRef(g.module);
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (module == nullptr) return nullptr;
  PyObject* dict = PyModule_GetDict(module);
  if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
      copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
      copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
      copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

void forget_state() {
  Py_CLEAR(g.module);
  g.dict = nullptr;
  Py_CLEAR(g.builtins);
  g.builtins_dict = nullptr;
  Py_CLEAR(g.exception_base);
  Py_CLEAR(g.vector_type);
  Py_CLEAR(g.morsel_type);
  g.morsel_to_cxx = nullptr;
  g.cxx_to_morsel = nullptr;
}

// Step 3: a warning, not a failure, unless warnings are errors.
int warn_on_version_mismatch() {
  int major = static_cast<int>((Py_Version >> 24) & 0xFF);
  int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                          PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", major, minor);
}

// Step 5.
int register_module_and_builtins() {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* present = PyDict_GetItemWithError(modules, s.module_name);
  if (present == nullptr) {
    if (PyErr_Occurred() || PyDict_SetItem(modules, s.module_name, g.module) < 0) return -1;
  }
  PyObject* exception = PyDict_GetItemWithError(g.builtins_dict, s.name_Exception);
  if (exception == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", s.name_Exception);
    return -1;
  }
  g.exception_base = Py_NewRef(exception);
  return 0;
}

// `module_name`.`class_name` must be a type whose instances are at least
// `expected` bytes; a larger size only warns. A new reference, or null.
PyTypeObject* import_type(PyObject* module, const char* module_name, const char* class_name, Py_ssize_t expected) {
  PyObject* obj = PyObject_GetAttrString(module, class_name);
  if (obj == nullptr) return nullptr;
  if (!PyType_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
    Py_DECREF(obj);
    return nullptr;
  }
  Py_ssize_t size = reinterpret_cast<PyTypeObject*>(obj)->tp_basicsize;
  if (size < expected) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got "
                 "%zd from PyObject",
                 module_name, class_name, expected, size);
    Py_DECREF(obj);
    return nullptr;
  }
  if (size > expected &&
      PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                       "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, "
                       "got %zd from PyObject",
                       module_name, class_name, expected, size) < 0) {
    Py_DECREF(obj);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(obj);
}

// The package's method table: a capsule without a name under
// "__pyx_vtable__" in the type's dictionary.
int check_method_table(PyTypeObject* type) {
  PyObject* dict = PyType_GetDict(type);
  if (dict == nullptr) return -1;
  PyObject* key = PyUnicode_FromString("__pyx_vtable__");
  PyObject* table = key != nullptr ? PyObject_GetItem(dict, key) : nullptr;
  Py_XDECREF(key);
  Py_DECREF(dict);
  if (table == nullptr) return -1;
  void* pointer = PyCapsule_GetPointer(table, nullptr);
  Py_DECREF(table);
  return pointer != nullptr ? 0 : -1;
}

// An ambrel type from its module: imported, checked and holding its table.
PyTypeObject* import_ambrel_type(const char* module_name, const char* class_name, Py_ssize_t expected) {
  PyObject* module = PyImport_ImportModule(module_name);
  if (module == nullptr) return nullptr;
  PyTypeObject* type = import_type(module, module_name, class_name, expected);
  Py_DECREF(module);
  if (type != nullptr && check_method_table(type) < 0) Py_CLEAR(type);
  return type;
}

// Step 7.
int import_ambrel_types() {
  // The built-in `type` against the interpreter's type-object size.
  PyTypeObject* type_type =
      import_type(g.builtins, "builtins", "type", static_cast<Py_ssize_t>(sizeof(PyHeapTypeObject)));
  if (type_type == nullptr) return -1;
  Py_DECREF(type_type);
  g.vector_type = import_ambrel_type(kVectorModule, "Vector", kVectorInstanceBytes);
  if (g.vector_type == nullptr) return -1;
  g.morsel_type = import_ambrel_type(kMorselModule, "Morsel", kMorselInstanceBytes);
  return g.morsel_type != nullptr ? 0 : -1;
}

// One exported native function from the module's "__pyx_capi__", whose
// capsule must be named exactly `signature`.
int import_function(PyObject* module, const char* function, const char* signature, void** out) {
  PyObject* capi = PyObject_GetAttrString(module, "__pyx_capi__");
  if (capi == nullptr) return -1;
  PyObject* key = PyUnicode_FromString(function);
  if (key == nullptr) {
    Py_DECREF(capi);
    return -1;
  }
  PyObject* capsule = PyObject_GetItem(capi, key);
  Py_DECREF(key);
  Py_DECREF(capi);
  if (capsule == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", kMorselModule, "function",
                 function);
    return -1;
  }
  if (!PyCapsule_IsValid(capsule, signature)) {
    const char* got = "(not a capsule)";
    if (PyCapsule_CheckExact(capsule)) {
      got = PyCapsule_GetName(capsule);
      if (got == nullptr) got = "(null)";
    }
    PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                 "function", kMorselModule, function, signature, got);
    Py_DECREF(capsule);
    return -1;
  }
  *out = PyCapsule_GetPointer(capsule, signature);
  Py_DECREF(capsule);
  return *out != nullptr ? 0 : -1;
}

// Step 8.
int import_ambrel_functions() {
  PyObject* module = PyImport_ImportModule(kMorselModule);
  if (module == nullptr) return -1;
  void* to_cxx = nullptr;
  void* to_morsel = nullptr;
  int rc = import_function(module, "morsel_to_cxx", kMorselToCxxSignature, &to_cxx) < 0 ||
                   import_function(module, "cxx_to_morsel", kCxxToMorselSignature, &to_morsel) < 0
               ? -1
               : 0;
  Py_DECREF(module);
  if (rc == 0) {
    g.morsel_to_cxx = reinterpret_cast<MorselToCxxFn>(to_cxx);
    g.cxx_to_morsel = reinterpret_cast<CxxToMorselFn>(to_morsel);
  }
  return rc;
}

// Exec steps 2 to 12, in order; the first failure ends start-up.
int initialise(PyObject* module) {
  // 2. Remember the module; its namespace; the built-ins.
  g.module = Py_NewRef(module);
  g.dict = PyModule_GetDict(module);
  g.builtins = PyImport_ImportModule("builtins");
  if (g.builtins == nullptr) return -1;
  g.builtins_dict = PyModule_GetDict(g.builtins);
  if (PyObject_SetAttrString(module, "__builtins__", g.builtins) < 0) return -1;
  // 3. The version warning.
  if (warn_on_version_mismatch() < 0) return -1;
  // 4. The constant table.
  if (build_strings() < 0) return -1;
  // 5. The module table; the built-ins the module uses.
  if (register_module_and_builtins() < 0) return -1;
  // 6. The TevraWriter type joins here with the writer functions.
  // 7. The ambrel types.
  if (import_ambrel_types() < 0) return -1;
  // 8. The ambrel package's exported native functions.
  if (import_ambrel_functions() < 0) return -1;
  // 9. Byte arguments are taken through the buffer protocol (ByteView);
  //    there is nothing to set up.
  // 10. TevraError.
  if (create_tevra_error() < 0) return -1;
  // 11. _CODE_NAMES.
  if (create_code_names() < 0) return -1;
  // 12. The module functions.
  if (PyModule_AddFunctions(module, kFunctions) < 0) return -1;
  return 0;
}

// Exec step.
int module_exec(PyObject* module) {
  // 1. Initialised once: the same module object again succeeds at once.
  if (g.module != nullptr) {
    if (g.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'tevra_native' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  if (initialise(module) == 0) return 0;
  if (PyErr_Occurred()) {
    add_traceback("init tevra.tevra_native", __LINE__);
  } else {
    PyErr_SetString(PyExc_ImportError, "init tevra.tevra_native");
  }
  forget_state();
  return -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// No docstring, no per-module state, functions added by the exec step.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "tevra_native", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_tevra_native() { return PyModuleDef_Init(&kModuleDef); }
