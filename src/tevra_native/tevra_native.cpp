// tevra.tevra_native: the Python 3.12 module over the tevra library.
//
// The file is laid out in the order a call meets it:
//   1. the ambrel package as this module sees it (the Morsel record, the two
//      exported native functions and their signature texts);
//   2. references, process-wide state and the constant table;
//   3. error machinery shared by every module function: traceback entries,
//      _check, TevraError raises, the translation of C++ exceptions, and the
//      RAII guards for the interpreter lock and byte-buffer arguments;
//   4. the bridge to ambrel morsels (morsel_to_cxx / cxx_to_morsel);
//   5. TevraError itself;
//   6. argument conversion shared by every function and method;
//   7. the read functions and the metadata dictionaries;
//   8. the write options, write_morsel and migrate;
//   9. the TevraWriter type;
//  10. the module's function table;
//  11. start-up: the create and exec steps of multi-phase initialisation.
//
// State is process-wide, not per module: the module may be loaded into one
// interpreter only and is initialised once; later imports get the same
// module object back.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>       // abi::__forced_unwind
#include <frameobject.h>  // PyFrame_New, for traceback entries
#include <unistd.h>       // pause

#include <cstdint>
#include <cstring>
#include <exception>
#include <ios>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tevra/core/ambrel/vector.h"
#include "tevra/core/file_io.h"
#include "tevra/core/huge_pages.h"
#include "tevra/core/status.h"
#include "tevra/reader/migrate.h"
#include "tevra/reader/reader.h"
#include "tevra/writer/file_writer.h"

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
// 2. References, process-wide state and constants

// Owns one new reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* object) : object_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  void reset(PyObject* object) {
    Py_XDECREF(object_);
    object_ = object;
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// What start-up finds and makes, in two records: this module and its
// built-ins, and what it imports from the ambrel package. A failed start-up
// clears both (forget_state), so that a retried import builds a complete
// module rather than finding a half-built one remembered. Plain pointers,
// not Refs: the state lives until the process ends and must not be released
// after the interpreter is gone.
struct TevraModule {
  PyObject* object = nullptr;         // the one module object (strong)
  PyObject* dict = nullptr;           // its namespace (borrowed from object)
  PyObject* builtins = nullptr;       // the builtins module (strong)
  PyObject* builtins_dict = nullptr;  // its namespace (borrowed)
  PyObject* exception_base = nullptr; // builtins.Exception, looked up by name
  bool registered = false;            // start-up added the sys.modules entry
};

struct AmbrelImports {
  PyTypeObject* vector_type = nullptr;  // checked at start-up, not used after
  PyTypeObject* morsel_type = nullptr;
  MorselToCxxFn morsel_to_cxx = nullptr;
  CxxToMorselFn cxx_to_morsel = nullptr;
};

TevraModule tevra_module;
AmbrelImports ambrel;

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
  X(name_args, "args")                                    \
  X(name_dict, "__dict__")                                \
  X(name_module, "__module__")                            \
  X(name_qualname, "__qualname__")                        \
  X(name_doc, "__doc__")                                  \
  X(name_builtins, "__builtins__")                        \
  X(name_Exception, "Exception")                          \
  X(name_encode, "encode")                                \
  X(module_name, "tevra.tevra_native")                    \
  X(utf_8, "utf-8")                                       \
  X(codec_none, "none")                                   \
  X(codec_zstd, "zstd")                                   \
  X(codec_lz4, "lz4")                                     \
  X(msg_empty_buffer, "empty buffer")                     \
  X(msg_writer_finished, "this TevraWriter is already finished") \
  /* keys of the metadata dictionaries */                        \
  X(key_version, "version")                               \
  X(key_row_count, "row_count")                           \
  X(key_file_uuid, "file_uuid")                           \
  X(key_created_at_unix_us, "created_at_unix_us")         \
  X(key_writer_tag, "writer_tag")                         \
  X(key_columns, "columns")                               \
  X(key_row_groups, "row_groups")                         \
  X(key_name, "name")                                     \
  X(key_field_id, "field_id")                             \
  X(key_type, "type")                                     \
  X(key_logical, "logical")                               \
  X(key_children, "children")                             \
  X(key_kind, "kind")                                     \
  X(key_unit, "unit")                                     \
  X(key_offset_minutes, "offset_minutes")                 \
  X(key_precision, "precision")                           \
  X(key_scale, "scale")                                   \
  X(key_dimension, "dimension")                           \
  X(key_first_row, "first_row")                           \
  X(key_byte_offset, "byte_offset")                       \
  X(key_byte_bytes, "byte_bytes")                         \
  X(key_footer_offset, "footer_offset")                   \
  X(key_footer_bytes, "footer_bytes")                     \
  X(key_column_statistics, "column_statistics")           \
  X(key_flags, "flags")                                   \
  X(key_min_ordinal, "min_ordinal")                       \
  X(key_max_ordinal, "max_ordinal")                       \
  X(key_null_count, "null_count")                         \
  X(key_sum, "sum")                                       \
  X(key_ndv, "ndv")                                       \
  X(key_ndv_exact, "ndv_exact")                           \
  X(key_sketch, "sketch")                                 \
  X(key_length, "length")                                 \
  X(key_data_length, "data_length")                       \
  X(key_vector_flags, "vector_flags")                     \
  X(key_selection_kind, "selection_kind")                 \
  X(key_value_order, "value_order")                       \
  X(key_statistics, "statistics")                         \
  X(key_zone_map, "zone_map")                             \
  X(key_has_bloom, "has_bloom")                           \
  X(key_chunk_rows, "chunk_rows")                         \
  X(key_chunks, "chunks")

struct Constants {
#define TEVRA_DECLARE_STRING(field, text) PyObject* field = nullptr;
  TEVRA_STRING_CONSTANTS(TEVRA_DECLARE_STRING)
#undef TEVRA_DECLARE_STRING
  // Status code names indexed by code; entry 0 is unused (Ok never raises).
  PyObject* code_names[12] = {};
  // The numeric defaults of the write keywords: zstd_level and
  // created_at_unix_us (0), bloom_false_positive_rate (0.05).
  PyObject* int_zero = nullptr;
  PyObject* default_false_positive_rate = nullptr;
};

Constants constants;

constexpr const char* kCodeNames[12] = {
    nullptr,          "NotTevra",          "Truncated",           "UnsupportedVersion",
    "WrongEndianness", "UnknownChecksum",   "ChecksumMismatch",    "Malformed",
    "UnsupportedSection", "UnsupportedEncoding", "UnsupportedType", "OutOfMemory",
};

int build_constants() {
#define TEVRA_BUILD_STRING(field, text) \
  if (constants.field == nullptr && (constants.field = PyUnicode_InternFromString(text)) == nullptr) return -1;
  TEVRA_STRING_CONSTANTS(TEVRA_BUILD_STRING)
#undef TEVRA_BUILD_STRING
  for (int code = 1; code < 12; ++code) {
    if (constants.code_names[code] == nullptr &&
        (constants.code_names[code] = PyUnicode_InternFromString(kCodeNames[code])) == nullptr) {
      return -1;
    }
  }
  if (constants.int_zero == nullptr && (constants.int_zero = PyLong_FromLong(0)) == nullptr) return -1;
  if (constants.default_false_positive_rate == nullptr &&
      (constants.default_false_positive_rate = PyFloat_FromDouble(0.05)) == nullptr) {
    return -1;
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
  Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourcePath, function, line)));
  Ref globals(tevra_module.dict != nullptr ? Py_NewRef(tevra_module.dict) : PyDict_New());
  Ref frame;
  if (code && globals) {
    frame.reset(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
  }
  PyErr_SetRaisedException(pending);
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

// A module function's failure exit, `return fail(name, __LINE__);`: the
// traceback entry, then null.
PyObject* fail(const char* function, int line) {
  add_traceback(function, line);
  return nullptr;
}

// `name` as Python code in the module sees it: the module's namespace, then
// the built-ins. A new reference, or null with NameError set.
PyObject* lookup_global(PyObject* name) {
  PyObject* value = tevra_module.dict != nullptr ? PyDict_GetItemWithError(tevra_module.dict, name) : nullptr;
  if (value == nullptr && !PyErr_Occurred() && tevra_module.builtins_dict != nullptr) {
    value = PyDict_GetItemWithError(tevra_module.builtins_dict, name);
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
  Ref exc(PyObject_CallFunctionObjArgs(tevra_error, code_name, message, nullptr));
  if (exc) raise_object(exc.get());
  return -1;
}

// The module's own TevraError raises (an empty buffer, a second completion of
// a writer): message is one of constants.msg_*.
int raise_module_error(tevra::StatusCode code, PyObject* message) {
  Ref tevra_error(lookup_global(constants.name_TevraError));
  if (!tevra_error) return -1;
  return raise_tevra_error(tevra_error.get(), constants.code_names[static_cast<int>(code)], message);
}

// Raises TevraError(_CODE_NAMES.get(code, str(code)), message) for a failed
// Status, with TevraError and _CODE_NAMES looked up at this call and the
// message decoded as UTF-8 with errors replaced (a message cut inside a
// character ends in U+FFFD).
void raise_status(const tevra::Status& status) {
  Ref tevra_error(lookup_global(constants.name_TevraError));
  if (!tevra_error) return;
  Ref code_names(lookup_global(constants.name_CODE_NAMES));
  if (!code_names) return;
  Ref code(PyLong_FromLong(static_cast<long>(status.code)));
  if (!code) return;
  Ref digits(PyObject_Str(code.get()));
  if (!digits) return;
  Ref name(PyObject_CallMethodObjArgs(code_names.get(), constants.name_get, code.get(), digits.get(), nullptr));
  if (!name) return;
  Ref message(PyUnicode_DecodeUTF8(status.message.data(), static_cast<Py_ssize_t>(status.message.size()),
                                   "replace"));
  if (!message) return;
  raise_tevra_error(tevra_error.get(), name.get(), message.get());
}

// _check: nothing for a successful Status; otherwise its TevraError, with the
// traceback entry of _check. Runs with the interpreter lock held. Returns 0,
// or -1 with the error raised.
int check(const tevra::Status& status) {
  if (status.ok()) return 0;
  raise_status(status);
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

// A thread that wants the interpreter lock back while the interpreter
// finalizes (a daemon thread inside a library call when the process exits)
// is ended by the interpreter with pthread_exit, which unwinds its stack as a
// forced-unwind exception. Unwinding this module's frames would run
// destructors that touch Python objects without the lock, and a frame that
// cannot pass the exception on (a destructor, a noexcept function) aborts
// the process. Such a thread is parked for good instead; the process is
// ending. The handlers that catch the forced unwind bind no object (it is no
// C++ exception), which the undefined-behaviour sanitizer takes for a null
// reference: they are left out of its checks.
[[noreturn]] void park_thread() {
  for (;;) pause();
}

// Runs `body` and turns an escaping C++ exception into the Python exception
// of the rule above; false then. A GilRelease inside `body` is destroyed
// during unwinding, so the lock is held again before the translation runs.
template <typename Body>
__attribute__((no_sanitize("undefined"))) bool run_translating(Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (abi::__forced_unwind&) {
    park_thread();
  } catch (...) {
    raise_from_current_exception();
    return false;
  }
}

// Releases the interpreter lock for its scope. Touch no Python object inside.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  __attribute__((no_sanitize("undefined"))) ~GilRelease() {
    try {
      PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
      park_thread();
    }
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `call`, a library call that returns a Status, with the interpreter
// lock held, translating an escaping C++ exception; then raises the Status
// if it failed. 0, or -1 with a Python error set.
template <typename Call>
int call_library(Call&& call) {
  tevra::Status status;
  if (!run_translating([&] { status = call(); })) return -1;
  return check(status);
}

// As call_library, with the interpreter lock released while `call` runs.
// Touch no Python object inside `call`.
template <typename Call>
int call_library_unlocked(Call&& call) {
  return call_library([&] {
    GilRelease unlocked;
    return call();
  });
}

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

  // TypeError for a None byte-buffer argument; always -1.
  static int refuse_none(const char* argname) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", argname);
    return -1;
  }

  // 0, or -1 with TypeError (None, no buffer interface), ValueError (wrong
  // dimensions or item type) or the exporter's BufferError (not contiguous).
  int acquire(PyObject* obj, const char* argname) {
    if (obj == Py_None) return refuse_none(argname);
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

// The ambrel types and functions exist only once start-up has imported them,
// and a failed start-up forgets them; yet what it bound before failing stays
// reachable (TevraWriter among object's subclasses, the module object to
// whoever holds it, sys.modules' entry while the ambrel package is being
// imported). So every use of them checks first. 0, or -1 with ImportError.
int require_ambrel() {
  if (ambrel.morsel_type != nullptr && ambrel.morsel_to_cxx != nullptr && ambrel.cxx_to_morsel != nullptr) return 0;
  PyErr_SetString(PyExc_ImportError, "tevra.tevra_native is not initialised: its import failed or is unfinished");
  return -1;
}

// 0 when `obj` is an ambrel Morsel (or a subclass instance); else -1 with the
// argument TypeError.
int check_morsel_argument(PyObject* obj, const char* argname) {
  if (require_ambrel() < 0) return -1;
  if (PyObject_TypeCheck(obj, ambrel.morsel_type)) return 0;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
               ambrel.morsel_type->tp_name, Py_TYPE(obj)->tp_name);
  return -1;
}

// The morsel's shared CxxMorsel, or empty with a Python error set. An empty
// result without a pending error breaks the package's contract: it is refused
// here with SystemError (an internal fault, as when a native function returns
// nothing without an error), so that nothing empty reaches the library.
std::shared_ptr<CxxMorsel> morsel_to_cxx(PyObject* morsel) {
  if (require_ambrel() < 0) return nullptr;
  std::shared_ptr<CxxMorsel> cxx;
  if (!run_translating([&] { cxx = ambrel.morsel_to_cxx(reinterpret_cast<AmbrelMorsel*>(morsel)); })) return nullptr;
  if (PyErr_Occurred()) return nullptr;
  if (!cxx) {
    PyErr_SetString(PyExc_SystemError, "ambrel morsel_to_cxx returned no morsel and set no error");
    return nullptr;
  }
  return cxx;
}

// A new ambrel Morsel sharing `cxx`, or null with a Python error set.
PyObject* cxx_to_morsel(std::shared_ptr<CxxMorsel> cxx) {
  if (require_ambrel() < 0) return nullptr;
  AmbrelMorsel* morsel = nullptr;
  if (!run_translating([&] { morsel = ambrel.cxx_to_morsel(std::move(cxx)); })) return nullptr;
  if (morsel == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "ambrel cxx_to_morsel returned no morsel and set no error");
  }
  return reinterpret_cast<PyObject*>(morsel);
}

// ---------------------------------------------------------------------------
// 5. TevraError

constexpr char kTevraErrorDoc[] = "A tevra read or write failed. `code` is the Status code name.";

// f"{code}: ": the text that TevraError puts before the message.
PyObject* code_prefix(PyObject* code) {
  Ref code_text(PyObject_Format(code, constants.empty));
  return code_text ? PyUnicode_FromFormat("%U: ", code_text.get()) : nullptr;
}

// TevraError.__init__(self, code, message). Bound to the class (m_self) so
// that the base initialiser is found after TevraError in the instance's MRO.
PyObject* tevra_error_init(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"self", "code", "message", nullptr};
  PyObject *self, *code, *message;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__init__", const_cast<char**>(kKeywords), &self, &code,
                                   &message)) {
    return nullptr;
  }
  if (PyObject_SetAttr(self, constants.name_code, code) < 0) return nullptr;
  // f"{code}: {message}"
  Ref prefix(code_prefix(code));
  if (!prefix) return nullptr;
  Ref message_text(PyObject_Format(message, constants.empty));
  if (!message_text) return nullptr;
  Ref text(PyUnicode_Concat(prefix.get(), message_text.get()));
  if (!text) return nullptr;
  Ref base(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self, nullptr));
  if (!base) return nullptr;
  Ref result(PyObject_CallMethodOneArg(base.get(), constants.name_init, text.get()));
  if (!result) return nullptr;
  Py_RETURN_NONE;
}

// TevraError.__reduce__(self): type(self)(code, message), then the instance
// dictionary (`code` and whatever a caller added). The constructor takes the
// message, which args hold only inside "<code>: <message>", so it is cut from
// there. If args no longer have that form (a caller replaced them), they
// travel in the dictionary as well and replace the rebuilt ones.
PyObject* tevra_error_reduce(PyObject*, PyObject* self) {
  Ref code(PyObject_GetAttr(self, constants.name_code));
  if (!code) return nullptr;
  Ref args(PyObject_GetAttr(self, constants.name_args));
  if (!args) return nullptr;
  Ref prefix(code_prefix(code.get()));
  if (!prefix) return nullptr;
  PyObject* text = PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1 ? PyTuple_GET_ITEM(args.get(), 0)
                                                                                   : nullptr;
  const Py_ssize_t cut = PyUnicode_GET_LENGTH(prefix.get());
  Py_ssize_t fits = 0;
  if (text != nullptr && PyUnicode_Check(text)) {
    fits = PyUnicode_Tailmatch(text, prefix.get(), 0, cut, -1);
    if (fits < 0) return nullptr;
  }
  Ref message(fits ? PyUnicode_Substring(text, cut, PyUnicode_GET_LENGTH(text)) : Py_NewRef(constants.empty));
  if (!message) return nullptr;
  Ref dict(PyObject_GetAttr(self, constants.name_dict));
  if (!dict) return nullptr;
  Ref state(PyDict_Copy(dict.get()));
  if (!state) return nullptr;
  if (!fits && PyDict_SetItem(state.get(), constants.name_args, args.get()) < 0) return nullptr;
  return Py_BuildValue("(O(OO)O)", Py_TYPE(self), code.get(), message.get(), state.get());
}

PyMethodDef kTevraErrorInit = {
    "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tevra_error_init)),
    METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef kTevraErrorReduce = {"__reduce__", tevra_error_reduce, METH_O, nullptr};

// Sets cls.<def's name> to a method built from `def`, with `self` as m_self.
int add_method(PyObject* cls, PyMethodDef* def, PyObject* self) {
  Ref function(PyCFunction_NewEx(def, self, constants.module_name));
  if (!function) return -1;
  Ref method(PyInstanceMethod_New(function.get()));
  if (!method) return -1;
  return PyObject_SetAttrString(cls, def->ml_name, method.get());
}

// class TevraError(Exception), made by the metaclass `type`, bound in the
// module.
int create_tevra_error() {
  Ref namespace_(PyDict_New());
  if (!namespace_) return -1;
  Ref doc(PyUnicode_FromString(kTevraErrorDoc));
  if (!doc || PyDict_SetItem(namespace_.get(), constants.name_module, constants.module_name) < 0 ||
      PyDict_SetItem(namespace_.get(), constants.name_qualname, constants.name_TevraError) < 0 ||
      PyDict_SetItem(namespace_.get(), constants.name_doc, doc.get()) < 0) {
    return -1;
  }
  Ref cls(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "O(O)O", constants.name_TevraError,
                                tevra_module.exception_base, namespace_.get()));
  if (!cls || add_method(cls.get(), &kTevraErrorInit, cls.get()) < 0 ||
      add_method(cls.get(), &kTevraErrorReduce, nullptr) < 0) {
    return -1;
  }
  return PyDict_SetItem(tevra_module.dict, constants.name_TevraError, cls.get());
}

int create_code_names() {
  Ref table(PyDict_New());
  if (!table) return -1;
  for (long code = 1; code < 12; ++code) {
    Ref key(PyLong_FromLong(code));
    if (!key || PyDict_SetItem(table.get(), key.get(), constants.code_names[code]) < 0) return -1;
  }
  return PyDict_SetItem(tevra_module.dict, constants.name_CODE_NAMES, table.get());
}

// ---------------------------------------------------------------------------
// 6. Argument conversion (interpreter lock held)

// A function's parameters as callers may pass them: the first `positional`
// by position or keyword, the rest by keyword only; the first `required` have
// no default.
struct Signature {
  const char* name;  // as messages name the function, without "()"
  const char* const* parameters;
  Py_ssize_t count;
  Py_ssize_t positional;
  Py_ssize_t required;
};

// The interpreter's wording for a wrong number of positional arguments.
void raise_argument_count(const Signature& sig, Py_ssize_t given) {
  bool too_few = given < sig.required;
  Py_ssize_t expected = too_few ? sig.required : sig.positional;
  const char* how = sig.required == sig.positional ? "exactly" : too_few ? "at least" : "at most";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name, how,
               expected, expected == 1 ? "" : "s", given);
}

// The parameter that `key` names, or -1.
Py_ssize_t parameter_index(const Signature& sig, PyObject* key) {
  if (!PyUnicode_Check(key)) return -1;
  for (Py_ssize_t i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.parameters[i]) == 0) return i;
  }
  return -1;
}

// Binds positional arguments and keyword arguments (names[k] = values[k])
// to sig's parameters: values_out[i] becomes a borrowed reference, or null
// for an optional parameter not given. The checks run in a fixed order: the
// positional count, then each required parameter not given by position must
// be among the keywords, then every keyword in the order given (unknown, or
// naming a parameter already given by position). 0, or -1 with TypeError.
int bind_arguments(const Signature& sig, PyObject* const* positional, Py_ssize_t nargs, PyObject* const* names,
                   PyObject* const* values, Py_ssize_t nkw, PyObject** values_out) {
  if (nargs > sig.positional) {
    raise_argument_count(sig, nargs);
    return -1;
  }
  for (Py_ssize_t i = 0; i < sig.count; ++i) values_out[i] = i < nargs ? positional[i] : nullptr;
  for (Py_ssize_t i = nargs; i < sig.required; ++i) {
    Py_ssize_t k = 0;
    while (k < nkw && parameter_index(sig, names[k]) != i) ++k;
    if (k == nkw) {
      raise_argument_count(sig, i);
      return -1;
    }
  }
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    Py_ssize_t i = parameter_index(sig, names[k]);
    if (i < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, names[k]);
      return -1;
    }
    if (i < nargs) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name, names[k]);
      return -1;
    }
    values_out[i] = values[k];
  }
  return 0;
}

// bind_arguments for a vectorcall (METH_FASTCALL | METH_KEYWORDS).
int bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                  PyObject** values_out) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  PyObject* const* names = nkw > 0 ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
  return bind_arguments(sig, args, nargs, names, args + nargs, nkw, values_out);
}

// An integer argument as an int: an int (bool and other subclasses included)
// as it is, anything else through its __int__, so a float is truncated toward
// zero. A new reference, or null with TypeError.
PyObject* integer_value(PyObject* obj) {
  if (PyLong_Check(obj)) return Py_NewRef(obj);
  PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
  if (number == nullptr || number->nb_int == nullptr) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  Ref value(number->nb_int(obj));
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

// The value of an integer argument as a long long; *overflow as
// PyLong_AsLongLongAndOverflow sets it. 0, or -1 with an error set.
int integer_argument(PyObject* obj, long long* out, int* overflow, Ref* value) {
  value->reset(integer_value(obj));
  if (!*value) return -1;
  *out = PyLong_AsLongLongAndOverflow(value->get(), overflow);
  return *out == -1 && PyErr_Occurred() ? -1 : 0;
}

int to_u32(PyObject* obj, uint32_t* out) {
  Ref value;
  long long v = 0;
  int overflow = 0;
  if (integer_argument(obj, &v, &overflow, &value) < 0) return -1;
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint32_t");
    return -1;
  }
  if (overflow > 0 || v > static_cast<long long>(UINT32_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint32_t");
    return -1;
  }
  *out = static_cast<uint32_t>(v);
  return 0;
}

// Above 2^64 - 1 the interpreter's own unsigned conversion raises.
int to_u64(PyObject* obj, uint64_t* out) {
  Ref value;
  long long v = 0;
  int overflow = 0;
  if (integer_argument(obj, &v, &overflow, &value) < 0) return -1;
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint64_t");
    return -1;
  }
  if (overflow == 0) {
    *out = static_cast<uint64_t>(v);
    return 0;
  }
  unsigned long long u = PyLong_AsUnsignedLongLong(value.get());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
  *out = u;
  return 0;
}

// Out of range on either side is "value too large to convert to int".
int to_i32(PyObject* obj, int32_t* out) {
  Ref value;
  long long v = 0;
  int overflow = 0;
  if (integer_argument(obj, &v, &overflow, &value) < 0) return -1;
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return -1;
  }
  *out = static_cast<int32_t>(v);
  return 0;
}

// Calls `each(item)` (returning 0 or -1) for every item of `iterable`: an
// exact list or tuple by index, anything else through its iterator. A list
// is walked holding a strong reference to the item and re-reading the size
// at each step, since an item's code may change the list meanwhile.
template <typename Each>
int for_each_item(PyObject* iterable, Each&& each) {
  if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
    bool is_list = PyList_CheckExact(iterable);
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(iterable) : PyTuple_GET_SIZE(iterable)); ++i) {
      Ref item(Py_NewRef(is_list ? PyList_GET_ITEM(iterable, i) : PyTuple_GET_ITEM(iterable, i)));
      if (each(item.get()) < 0) return -1;
    }
    return 0;
  }
  Ref iterator(PyObject_GetIter(iterable));
  if (!iterator) return -1;
  while (true) {
    Ref item(PyIter_Next(iterator.get()));
    if (!item) return PyErr_Occurred() ? -1 : 0;
    if (each(item.get()) < 0) return -1;
  }
}

// obj.encode("utf-8") into *out; the result must be bytes or bytearray.
// AttributeError without an encode method, UnicodeEncodeError for text that
// does not encode, TypeError for any other result.
int encode_utf8(PyObject* obj, std::string* out) {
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
  return run_translating([&] { out->assign(data, static_cast<size_t>(size)); }) ? 0 : -1;
}

// Every item of `names` (an iterable), encoded as by encode_utf8, appended
// to *out in iteration order.
int append_encoded_names(PyObject* names, std::vector<std::string>* out) {
  return for_each_item(names, [out](PyObject* item) {
    std::string name;
    if (encode_utf8(item, &name) < 0) return -1;
    return run_translating([&] { out->push_back(std::move(name)); }) ? 0 : -1;
  });
}

// ---------------------------------------------------------------------------
// 7. Read functions and metadata dictionaries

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

// _statistics_to_dict: eight keys; "ndv" and "ndv_exact" only with STAT_NDV,
// "sketch" only with STAT_SKETCH; the other values whatever the flags say.
template <typename Ints>
PyObject* statistics_to_dict(const tevra::ColumnStatistics& statistics, const std::vector<uint64_t>& sketch,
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

// _schema_to_dict: five keys, children built recursively after their parent's
// own values, so that a name that does not decode is the first one met.
PyObject* schema_to_dict(const tevra::SchemaField& field) {
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), constants.key_name, name_to_str(field.name)) ||
      !put(dict.get(), constants.key_field_id, PyLong_FromUnsignedLong(field.field_id)) ||
      !put(dict.get(), constants.key_type, PyLong_FromUnsignedLong(field.type)) ||
      !put(dict.get(), constants.key_logical, optional_logical(field.has_logical, field.logical)) ||
      !put(dict.get(), constants.key_children, list_of(field.children, schema_to_dict))) {
    return nullptr;
  }
  return dict.release();
}

// _row_group_to_dict: seven keys, "column_statistics" last with one item
// per schema node (None where no statistics are stored). `previous` holds an
// item per schema node: the sketches of the row group before, replaced by
// this one's.
PyObject* row_group_to_dict(const tevra::RowGroupInfo& info, IntCache& ints, std::vector<PreviousSketch>& previous) {
  if (previous.size() < info.column_statistics.size()) previous.resize(info.column_statistics.size());
  PreviousSketch* node_previous = previous.data();
  auto entry_to_dict = [&](const tevra::ColumnStatisticsEntry& entry) {
    PreviousSketch* node = node_previous++;
    return entry.present ? statistics_to_dict(entry.statistics, entry.sketch, ints, node) : Py_NewRef(Py_None);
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

// _column_to_dict: fifteen keys, children built recursively after their
// parent's own values, so that a name that does not decode is the first one
// met.
PyObject* column_to_dict(const tevra::ColumnMetadata& column) {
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
           column.has_statistics ? statistics_to_dict(column.statistics, column.sketch, ints, nullptr)
                                 : Py_NewRef(Py_None)) ||
      !put(dict.get(), constants.key_zone_map, zone_map_to_dict(column)) ||
      !put(dict.get(), constants.key_has_bloom, PyBool_FromLong(!column.bloom.empty())) ||
      !put(dict.get(), constants.key_children, list_of(column.children, column_to_dict))) {
    return nullptr;
  }
  return dict.release();
}

// The dictionary of read_metadata; cluster keys are not reported. The int
// cache and the remembered sketches are C++ containers: run it through
// to_dict_translating.
PyObject* file_metadata_to_dict(const tevra::FileMetadata& metadata) {
  IntCache ints;
  std::vector<PreviousSketch> previous;
  auto info_to_dict = [&](const tevra::RowGroupInfo& info) { return row_group_to_dict(info, ints, previous); };
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), constants.key_version, PyLong_FromUnsignedLong(metadata.version)) ||
      !put(dict.get(), constants.key_row_count, FreshInts::u64(metadata.row_count)) ||
      !put(dict.get(), constants.key_file_uuid,
           PyBytes_FromStringAndSize(reinterpret_cast<const char*>(metadata.file_uuid), 16)) ||
      !put(dict.get(), constants.key_created_at_unix_us, FreshInts::u64(metadata.created_at_unix_us)) ||
      !put(dict.get(), constants.key_writer_tag,
           PyUnicode_DecodeUTF8(metadata.writer_tag.data(), static_cast<Py_ssize_t>(metadata.writer_tag.size()),
                                "replace")) ||
      !put(dict.get(), constants.key_columns, list_of(metadata.schema, schema_to_dict)) ||
      !put(dict.get(), constants.key_row_groups, list_of(metadata.row_groups, info_to_dict))) {
    return nullptr;
  }
  return dict.release();
}

// The dictionary of read_row_group_metadata.
PyObject* row_group_metadata_to_dict(const tevra::RowGroupMetadata& metadata) {
  Ref dict(PyDict_New());
  if (!dict || !put(dict.get(), constants.key_row_count, FreshInts::u64(metadata.row_count)) ||
      !put(dict.get(), constants.key_columns, list_of(metadata.columns, column_to_dict))) {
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

// TevraError("Truncated", "empty buffer") for an empty buffer, raised before
// any library call. 0, or -1 with the error raised.
int refuse_empty_buffer(const ByteView& view) {
  if (view.size() != 0) return 0;
  return raise_module_error(tevra::StatusCode::Truncated, constants.msg_empty_buffer);
}

// A byte-buffer argument followed by an integer argument: the buffer is
// acquired, the integer converted, and only then is a None buffer refused,
// so that a bad integer is reported before a None buffer. 0, or -1 with the
// error raised.
template <typename T>
int acquire_then_convert(ByteView* view, PyObject* buffer, const char* argname, PyObject* number,
                         int (*convert)(PyObject*, T*), T* out) {
  if (buffer != Py_None && view->acquire(buffer, argname) < 0) return -1;
  if (convert(number, out) < 0) return -1;
  if (buffer == Py_None) return ByteView::refuse_none(argname);
  return 0;
}

constexpr char kProbeVersionDoc[] =
    "probe_version($module, head)\n--\n\n"
    "Format/version probe on the first bytes of a file (needs >= 8 bytes).\n"
    "\n"
    "Succeeds for versions this build cannot read \xe2\x80\x94 dispatch on the result.\n"
    "Raises TevraError(NotTevra) when the bytes are not a tevra file.";

PyObject* probe_version(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"head"};
  static constexpr Signature kSignature = {"probe_version", kParameters, 1, 1, 1};
  static constexpr char kName[] = "tevra.tevra_native.probe_version";
  PyObject* values[1];
  if (bind_fastcall(kSignature, args, nargsf, kwnames, values) < 0) return fail(kName, __LINE__);
  ByteView head;
  if (head.acquire(values[0], "head") < 0) return fail(kName, __LINE__);
  if (refuse_empty_buffer(head) < 0) return fail(kName, __LINE__);
  // Reads at most the head: the lock is kept.
  uint16_t version = 0;
  if (call_library([&] { return tevra::probe_version(head.data(), head.size(), &version); }) < 0) {
    return fail(kName, __LINE__);
  }
  return PyLong_FromUnsignedLong(version);
}

constexpr char kFooterExtentDoc[] =
    "footer_extent($module, tail, file_bytes)\n--\n\n"
    "Given the last 24 bytes of an object (the file tail) and its total size,\n"
    "return (offset, nbytes) of the footer \xe2\x80\x94 the tail-then-footer remote read path.";

PyObject* footer_extent(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"tail", "file_bytes"};
  static constexpr Signature kSignature = {"footer_extent", kParameters, 2, 2, 2};
  static constexpr char kName[] = "tevra.tevra_native.footer_extent";
  PyObject* values[2];
  if (bind_fastcall(kSignature, args, nargsf, kwnames, values) < 0) return fail(kName, __LINE__);
  ByteView tail;
  uint64_t file_bytes = 0;
  if (acquire_then_convert(&tail, values[0], "tail", values[1], to_u64, &file_bytes) < 0) return fail(kName, __LINE__);
  if (refuse_empty_buffer(tail) < 0) return fail(kName, __LINE__);
  // Reads at most the tail: the lock is kept.
  uint64_t offset = 0;
  uint64_t nbytes = 0;
  if (call_library([&] {
        return tevra::footer_extent(tail.data(), tail.size(), static_cast<size_t>(file_bytes), &offset, &nbytes);
      }) < 0) {
    return fail(kName, __LINE__);
  }
  PyObject* result = Py_BuildValue("(KK)", static_cast<unsigned long long>(offset),
                                   static_cast<unsigned long long>(nbytes));
  if (result == nullptr) return fail(kName, __LINE__);
  return result;
}

constexpr char kReadMetadataDoc[] =
    "read_metadata($module, file)\n--\n\n"
    "Parse the FILE footer only \xe2\x80\x94 cheap; touches no data region and no row group\n"
    "footer.\n"
    "\n"
    "Returns a dict: version, row_count (the file TOTAL), file_uuid,\n"
    "created_at_unix_us, writer_tag, columns (the schema: identity and type), and\n"
    "row_groups \xe2\x80\x94 each carrying its row count, its byte extents, and its\n"
    "per-column statistics.\n"
    "\n"
    "Those statistics are what makes this the pruning call: a reader decides which\n"
    "row groups it wants from this one read, then pays for only their directories\n"
    "via read_row_group_metadata().";

PyObject* read_metadata(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"file"};
  static constexpr Signature kSignature = {"read_metadata", kParameters, 1, 1, 1};
  static constexpr char kName[] = "tevra.tevra_native.read_metadata";
  PyObject* values[1];
  if (bind_fastcall(kSignature, args, nargsf, kwnames, values) < 0) return fail(kName, __LINE__);
  ByteView file;
  if (file.acquire(values[0], "file") < 0) return fail(kName, __LINE__);
  tevra::FileMetadata metadata;
  if (refuse_empty_buffer(file) < 0) return fail(kName, __LINE__);
  if (call_library_unlocked([&] {
        return tevra::read_metadata(file.data(), file.size(), &metadata);
      }) < 0) {
    return fail(kName, __LINE__);
  }
  PyObject* result = to_dict_translating(file_metadata_to_dict, metadata);
  if (result == nullptr) return fail(kName, __LINE__);
  return result;
}

constexpr char kReadRowGroupMetadataDoc[] =
    "read_row_group_metadata($module, file, row_group)\n--\n\n"
    "Parse ONE row group's own footer: per-column lengths, encoding shape, byte\n"
    "extents, zone maps and blooms.\n"
    "\n"
    "Separate from read_metadata() because it is the expensive half \xe2\x80\x94 a row group\n"
    "directory is tens of kilobytes on a wide schema, and a pruning reader should\n"
    "never pay it for a row group it has already excluded.";

PyObject* read_row_group_metadata(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"file", "row_group"};
  static constexpr Signature kSignature = {"read_row_group_metadata", kParameters, 2, 2, 2};
  static constexpr char kName[] = "tevra.tevra_native.read_row_group_metadata";
  PyObject* values[2];
  if (bind_fastcall(kSignature, args, nargsf, kwnames, values) < 0) return fail(kName, __LINE__);
  ByteView file;
  uint32_t row_group = 0;
  if (acquire_then_convert(&file, values[0], "file", values[1], to_u32, &row_group) < 0) return fail(kName, __LINE__);
  tevra::RowGroupMetadata metadata;
  if (refuse_empty_buffer(file) < 0) return fail(kName, __LINE__);
  if (call_library_unlocked([&] {
        return tevra::read_row_group_metadata(file.data(), file.size(), row_group, &metadata);
      }) < 0) {
    return fail(kName, __LINE__);
  }
  PyObject* result = to_dict_translating(row_group_metadata_to_dict, metadata);
  if (result == nullptr) return fail(kName, __LINE__);
  return result;
}

constexpr char kReadMorselDoc[] =
    "read_morsel($module, file, row_group, columns=None)\n--\n\n"
    "Reconstruct ONE row group as a Morsel. `columns` narrows to those identities\n"
    "(a missing name is an error, not a silently absent column).\n"
    "\n"
    "`row_group` is required and has no default: a default of 0 would silently\n"
    "read one row group of a packed file and hand back a perfectly well-formed\n"
    "morsel holding a fraction of the data.";

PyObject* read_morsel(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"file", "row_group", "columns"};
  static constexpr Signature kSignature = {"read_morsel", kParameters, 3, 3, 2};
  static constexpr char kName[] = "tevra.tevra_native.read_morsel";
  PyObject* values[3];
  if (bind_fastcall(kSignature, args, nargsf, kwnames, values) < 0) return fail(kName, __LINE__);
  PyObject* columns = values[2] != nullptr ? values[2] : Py_None;
  ByteView file;
  uint32_t row_group = 0;
  if (acquire_then_convert(&file, values[0], "file", values[1], to_u32, &row_group) < 0) return fail(kName, __LINE__);
  // The holder the library fills; the returned Morsel becomes its only owner.
  std::shared_ptr<CxxMorsel> morsel;
  tevra::ReadOptions options;
  if (!run_translating([&] { morsel = std::make_shared<CxxMorsel>(); })) return fail(kName, __LINE__);
  if (refuse_empty_buffer(file) < 0) return fail(kName, __LINE__);
  if (columns != Py_None && append_encoded_names(columns, &options.columns) < 0) return fail(kName, __LINE__);
  if (call_library_unlocked([&] {
        return tevra::read_morsel(file.data(), file.size(), row_group, options, morsel.get());
      }) < 0) {
    return fail(kName, __LINE__);
  }
  PyObject* result = cxx_to_morsel(std::move(morsel));
  if (result == nullptr) return fail(kName, __LINE__);
  return result;
}

// ---------------------------------------------------------------------------
// 8. Write options, write_morsel and migrate

// The eight write keywords, in the order _fill_write_options takes them and
// write_morsel and TevraWriter list them; migrate takes the first three. The
// parameter names of write_morsel and TevraWriter, and the fields of
// WriteKeywords, come from this list; migrate names its own parameters.
#define TEVRA_WRITE_KEYWORDS(X) \
  X(read_acceleration)          \
  X(codec)                      \
  X(zstd_level)                 \
  X(bloom_columns)              \
  X(bloom_false_positive_rate)  \
  X(field_ids)                  \
  X(created_at_unix_us)         \
  X(writer_tag)

#define TEVRA_KEYWORD_NAME(keyword) #keyword,
constexpr const char* kWriterParameters[] = {TEVRA_WRITE_KEYWORDS(TEVRA_KEYWORD_NAME)};
constexpr const char* kWriteMorselParameters[] = {"morsel", TEVRA_WRITE_KEYWORDS(TEVRA_KEYWORD_NAME)};
#undef TEVRA_KEYWORD_NAME

// Borrowed references to the write keywords' values; null for one not given.
struct WriteKeywords {
#define TEVRA_KEYWORD_FIELD(keyword) PyObject* keyword = nullptr;
  TEVRA_WRITE_KEYWORDS(TEVRA_KEYWORD_FIELD)
#undef TEVRA_KEYWORD_FIELD

  // The write keywords among the arguments bound to `sig` (values[i] is the
  // argument of sig.parameters[i]), found by name.
  void take(const Signature& sig, PyObject* const* values) {
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
#define TEVRA_TAKE_KEYWORD(keyword) \
  if (std::strcmp(sig.parameters[i], #keyword) == 0) keyword = values[i];
      TEVRA_WRITE_KEYWORDS(TEVRA_TAKE_KEYWORD)
#undef TEVRA_TAKE_KEYWORD
    }
  }

  // The defaults of write_morsel and TevraWriter for the keywords not given.
  void apply_defaults() {
    if (read_acceleration == nullptr) read_acceleration = Py_False;
    if (codec == nullptr) codec = constants.codec_none;
    if (zstd_level == nullptr) zstd_level = constants.int_zero;
    if (bloom_columns == nullptr) bloom_columns = Py_None;
    if (bloom_false_positive_rate == nullptr) bloom_false_positive_rate = constants.default_false_positive_rate;
    if (field_ids == nullptr) field_ids = Py_None;
    if (created_at_unix_us == nullptr) created_at_unix_us = constants.int_zero;
    if (writer_tag == nullptr) writer_tag = constants.empty;
  }
};

// _fill_write_options: the keywords into *options, in an order that fixes
// which error a caller sees when several are wrong. It never sets file_uuid
// or cluster_keys, and checks no combination (codec with level, the rate's
// range, field ids against columns): FileWriter decides those. 0, or -1 with
// a Python error set and *options partly filled.
int fill_write_options(tevra::WriteOptions* options, const WriteKeywords& k) {
  // 1. The codec, compared with Python equality in the order none, zstd, lz4.
  PyObject* const names[3] = {constants.codec_none, constants.codec_zstd, constants.codec_lz4};
  constexpr uint8_t kCodecs[3] = {
      static_cast<uint8_t>(tevra::SectionCodec::kNone),
      static_cast<uint8_t>(tevra::SectionCodec::kZstd),
      static_cast<uint8_t>(tevra::SectionCodec::kLz4),
  };
  int matched = -1;
  for (int i = 0; i < 3 && matched < 0; ++i) {
    int equal = PyObject_RichCompareBool(k.codec, names[i], Py_EQ);
    if (equal < 0) return -1;
    if (equal) matched = i;
  }
  if (matched < 0) {
    Ref message(PyUnicode_FromFormat("unknown section codec %R%s", k.codec,
                                     " \xe2\x80\x94 expected 'none', 'zstd' or 'lz4'"));
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    return -1;
  }
  // 2, 3. The posture flag, then both are stored.
  int accelerate = PyObject_IsTrue(k.read_acceleration);
  if (accelerate < 0) return -1;
  options->codec = kCodecs[matched];
  options->read_acceleration = accelerate != 0;
  // 4 to 6. Numbers.
  if (to_i32(k.zstd_level, &options->zstd_level) < 0) return -1;
  double rate = PyFloat_AsDouble(k.bloom_false_positive_rate);
  if (rate == -1.0 && PyErr_Occurred()) return -1;
  options->bloom_false_positive_rate = rate;
  if (to_u64(k.created_at_unix_us, &options->created_at_unix_us) < 0) return -1;
  // 7. The writer tag.
  if (encode_utf8(k.writer_tag, &options->writer_tag) < 0) return -1;
  // 8, 9. The two lists.
  if (k.bloom_columns != Py_None && append_encoded_names(k.bloom_columns, &options->bloom_columns) < 0) return -1;
  if (k.field_ids != Py_None &&
      for_each_item(k.field_ids, [options](PyObject* item) {
        uint32_t id = 0;
        if (to_u32(item, &id) < 0) return -1;
        return run_translating([&] { options->field_ids.push_back(id); }) ? 0 : -1;
      }) < 0) {
    return -1;
  }
  return 0;
}

// A new bytes object holding a copy of `image`. The object's block is fresh
// and is written in full next, so it is readied for that first (huge-page
// advice, and populated in one call where that pays) before the copy.
PyObject* image_to_bytes(const std::vector<uint8_t>& image) {
  const auto size = static_cast<Py_ssize_t>(image.size());
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, size);
  if (bytes == nullptr || size == 0) return bytes;
  char* dst = PyBytes_AS_STRING(bytes);
  tevra::prefault_for_writing(dst, image.size());
  std::memcpy(dst, image.data(), image.size());
  return bytes;
}

constexpr char kWriteMorselDoc[] =
    "write_morsel($module, morsel, *, read_acceleration=False, codec='none',\n"
    "             zstd_level=0, bloom_columns=None, bloom_false_positive_rate=0.05,\n"
    "             field_ids=None, created_at_unix_us=0, writer_tag='')\n--\n\n"
    "Serialize a ambrel Morsel to .tevra bytes.\n"
    "\n"
    "    read_acceleration=True enables value ordering + statistics + zone maps\n"
    "    (the writer's for_storage posture); the default is the spill posture.\n"
    "\n"
    "    codec selects the per-section general-purpose compressor: \"none\" (the\n"
    "    default), \"zstd\" (ratio-first, and the only one zstd_level applies to), or\n"
    "    \"lz4\" (read-first \xe2\x80\x94 ~70% of zstd's ratio decoding ~2.7x faster). A\n"
    "    zstd_level given without codec=\"zstd\" is an error rather than a silently\n"
    "    ignored argument.\n"
    "    ";

PyObject* write_morsel(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Signature kSignature = {"write_morsel", kWriteMorselParameters,
                                           std::size(kWriteMorselParameters), 1, 1};
  static constexpr char kName[] = "tevra.tevra_native.write_morsel";
  PyObject* values[std::size(kWriteMorselParameters)];
  if (bind_fastcall(kSignature, args, nargsf, kwnames, values) < 0) return fail(kName, __LINE__);
  if (check_morsel_argument(values[0], "morsel") < 0) return fail(kName, __LINE__);
  WriteKeywords keywords;
  keywords.take(kSignature, values);
  keywords.apply_defaults();
  tevra::WriteOptions options;
  if (fill_write_options(&options, keywords) < 0) return fail(kName, __LINE__);
  std::shared_ptr<CxxMorsel> morsel = morsel_to_cxx(values[0]);
  if (!morsel) return fail(kName, __LINE__);
  std::vector<uint8_t> image;
  if (call_library_unlocked([&] {
        return tevra::write_morsel(*morsel, options, &image);
      }) < 0) {
    return fail(kName, __LINE__);
  }
  PyObject* result = image_to_bytes(image);
  if (result == nullptr) return fail(kName, __LINE__);
  return result;
}

constexpr char kMigrateDoc[] =
    "migrate($module, file, *, read_acceleration=True, codec='none', zstd_level=0)\n--\n\n"
    "Rewrite a version-(N-1) .tevra file as version N, returning the bytes.\n"
    "\n"
    "    One hop only, per the format's migration contract (format): a build\n"
    "    migrates exactly its predecessor version. Provenance (file uuid, creation\n"
    "    time, writer tag, field ids) is carried from the source file; the posture\n"
    "    arguments here choose the REWRITE's encoding exactly as write_morsel's do.\n"
    "    A file already at the current version is refused \xe2\x80\x94 there is nothing to\n"
    "    migrate, and silently copying it would misreport what happened.\n"
    "    ";

PyObject* migrate(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"file", "read_acceleration", "codec", "zstd_level"};
  static constexpr Signature kSignature = {"migrate", kParameters, 4, 1, 1};
  static constexpr char kName[] = "tevra.tevra_native.migrate";
  PyObject* values[4];
  if (bind_fastcall(kSignature, args, nargsf, kwnames, values) < 0) return fail(kName, __LINE__);
  // No empty-buffer check here: the library's probe reports a short source.
  ByteView file;
  if (file.acquire(values[0], "file") < 0) return fail(kName, __LINE__);
  // The provenance keywords are carried from the source: left at their
  // defaults (None, 0.05, None, 0, "") for the library to fill.
  WriteKeywords keywords;
  keywords.take(kSignature, values);
  if (keywords.read_acceleration == nullptr) keywords.read_acceleration = Py_True;
  keywords.apply_defaults();
  tevra::WriteOptions options;
  if (fill_write_options(&options, keywords) < 0) return fail(kName, __LINE__);
  std::vector<uint8_t> image;
  if (call_library_unlocked([&] {
        return tevra::migrate_file(file.data(), file.size(), options, &image);
      }) < 0) {
    return fail(kName, __LINE__);
  }
  PyObject* result = image_to_bytes(image);
  if (result == nullptr) return fail(kName, __LINE__);
  return result;
}

// ---------------------------------------------------------------------------
// 9. The TevraWriter type

// Invariants: `writer` is never null in a constructed instance; `out` holds
// the 16-byte head after construction and only grows; once `finished`
// (FileWriter::finish succeeded) it holds the whole file and never changes.
// `delivered` is set once the complete image has left the writer, returned
// by finish() or written by write_to(); only then are further completions
// refused, so a failed disk write loses nothing. `busy` is set while a call
// runs (the interpreter lock may be released meanwhile), so that a call from
// another thread that would overlap it is refused instead of sharing the
// FileWriter and the image.
struct WriterObject {
  PyObject_HEAD
  tevra::FileWriter* writer;
  std::vector<uint8_t> out;
  bool finished;
  bool delivered;
  bool busy;
};

WriterObject* as_writer(PyObject* obj) { return reinterpret_cast<WriterObject*>(obj); }

// Marks a writer busy for its scope; a writer already busy is refused.
class WriterCall {
 public:
  explicit WriterCall(WriterObject* writer) {
    if (writer->busy) {
      PyErr_SetString(PyExc_RuntimeError, "this TevraWriter is in use by another thread");
      return;
    }
    writer->busy = true;
    writer_ = writer;
  }
  ~WriterCall() {
    if (writer_ != nullptr) writer_->busy = false;
  }
  WriterCall(const WriterCall&) = delete;
  WriterCall& operator=(const WriterCall&) = delete;

  bool entered() const { return writer_ != nullptr; }

 private:
  WriterObject* writer_ = nullptr;
};

constexpr char kWriterDoc[] =
    "TevraWriter(*, read_acceleration=False, codec='none', zstd_level=0,\n"
    "            bloom_columns=None, bloom_false_positive_rate=0.05, field_ids=None,\n"
    "            created_at_unix_us=0, writer_tag='')\n--\n\n"
    "Builds a .tevra file of one or more row groups, a row group at a time.\n"
    "\n"
    "Streaming by construction: a caller decodes a row group, hands it over, and\n"
    "drops it. Only the output buffer and a few kilobytes of per-row-group metadata\n"
    "grow with the row group count \xe2\x80\x94 which is the difference between writing a\n"
    "16-row-group file and holding sixteen wide morsels at once.\n"
    "\n"
    "    w = TevraWriter(read_acceleration=True, codec=\"lz4\")\n"
    "    for morsel in morsels:\n"
    "        w.add_row_group(morsel)\n"
    "    w.write_to(\"part-0000.tevra\")\n"
    "\n"
    "Every row group must share one schema; a divergent one is rejected rather than\n"
    "written into a file whose index does not describe it.";

void writer_dealloc(PyObject* obj) {
  WriterObject* self = as_writer(obj);
  PyObject* pending = PyErr_GetRaisedException();
  delete self->writer;  // with the lock held
  self->writer = nullptr;
  self->out.~vector();
  PyErr_SetRaisedException(pending);
  Py_TYPE(obj)->tp_free(obj);
}

// The constructor: every argument of a subclass's call reaches it, and it
// accepts the eight write keywords only. A failure releases the half-built
// instance (its dealloc deletes a FileWriter already made).
PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature kSignature = {"TevraWriter", kWriterParameters, std::size(kWriterParameters), 0, 0};
  static constexpr char kName[] = "tevra.tevra_native.TevraWriter.__new__";
  Ref obj(type->tp_alloc(type, 0));
  if (!obj) return fail(kName, __LINE__);
  WriterObject* self = as_writer(obj.get());
  self->writer = nullptr;
  new (&self->out) std::vector<uint8_t>();
  self->finished = false;
  self->delivered = false;
  self->busy = false;

  Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
  std::vector<PyObject*> names;
  std::vector<PyObject*> values;
  if (!run_translating([&] {
        names.reserve(static_cast<size_t>(nkw));
        values.reserve(static_cast<size_t>(nkw));
      })) {
    return fail(kName, __LINE__);
  }
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (kwargs != nullptr && PyDict_Next(kwargs, &position, &key, &value)) {
    names.push_back(key);  // capacity reserved above
    values.push_back(value);
  }
  PyObject* bound[std::size(kWriterParameters)];
  if (bind_arguments(kSignature, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), names.data(),
                     values.data(), static_cast<Py_ssize_t>(names.size()), bound) < 0) {
    return fail(kName, __LINE__);
  }
  WriteKeywords keywords;
  keywords.take(kSignature, bound);
  keywords.apply_defaults();
  tevra::WriteOptions options;
  if (fill_write_options(&options, keywords) < 0) return fail(kName, __LINE__);
  if (!run_translating([&] { self->writer = new tevra::FileWriter(); })) return fail(kName, __LINE__);
  // begin only validates the posture and writes the head: the lock is kept.
  if (call_library([&] { return self->writer->begin(options, &self->out); }) < 0) return fail(kName, __LINE__);
  return obj.release();
}

PyObject* writer_add_row_group(PyObject* obj, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"morsel"};
  static constexpr Signature kSignature = {"add_row_group", kParameters, 1, 1, 1};
  static constexpr char kName[] = "tevra.tevra_native.TevraWriter.add_row_group";
  WriterObject* self = as_writer(obj);
  PyObject* values[1];
  if (bind_fastcall(kSignature, args, nargsf, kwnames, values) < 0) return fail(kName, __LINE__);
  if (check_morsel_argument(values[0], "morsel") < 0) return fail(kName, __LINE__);
  WriterCall call(self);
  if (!call.entered()) return fail(kName, __LINE__);
  std::shared_ptr<CxxMorsel> morsel = morsel_to_cxx(values[0]);
  if (!morsel) return fail(kName, __LINE__);
  tevra::Status status;
  const bool ran = run_translating([&] {
    GilRelease unlocked;
    status = self->writer->add_row_group(*morsel);
  });
  // The writer keeps no reference to the row group: the morsel's buffers are
  // released before its outcome is raised, whatever that is.
  morsel.reset();
  if (!ran || check(status) < 0) return fail(kName, __LINE__);
  Py_RETURN_NONE;
}

// _finish_once: the single completion of the file. Refused once the image has
// been delivered; FileWriter::finish runs until it has succeeded once. 0, or
// -1 with an error raised.
int finish_once(WriterObject* self) {
  if (self->delivered) return raise_module_error(tevra::StatusCode::Malformed, constants.msg_writer_finished);
  if (self->finished) return 0;  // completed, but a disk write failed before delivery
  if (call_library_unlocked([&] { return self->writer->finish(); }) < 0) return -1;
  self->finished = true;
  return 0;
}

constexpr char kFinishDoc[] =
    "finish($self)\n--\n\n"
    "Complete the file and return it as bytes.\n"
    "\n"
    "This COPIES the whole image. Prefer write_to() for anything large \xe2\x80\x94 a packed\n"
    "file of a wide schema is hundreds of megabytes and this doubles the peak for no\n"
    "reason.";

PyObject* writer_finish(PyObject* obj, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Signature kSignature = {"finish", nullptr, 0, 0, 0};
  static constexpr char kName[] = "tevra.tevra_native.TevraWriter.finish";
  WriterObject* self = as_writer(obj);
  if (bind_fastcall(kSignature, args, nargsf, kwnames, nullptr) < 0) return fail(kName, __LINE__);
  WriterCall call(self);
  if (!call.entered()) return fail(kName, __LINE__);
  if (finish_once(self) < 0) return fail(kName, __LINE__);
  PyObject* result = image_to_bytes(self->out);
  if (result == nullptr) return fail(kName, __LINE__);
  self->delivered = true;
  return result;
}

constexpr char kWriteToDoc[] =
    "write_to($self, path)\n--\n\n"
    "Complete the file and write it to `path`, with no intermediate copy; return\n"
    "the file's size in bytes.\n"
    "\n"
    "Writes to a temporary alongside the target and renames, so a concurrent reader\n"
    "never observes a half-written file.";

PyObject* writer_write_to(PyObject* obj, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"path"};
  static constexpr Signature kSignature = {"write_to", kParameters, 1, 1, 1};
  static constexpr char kName[] = "tevra.tevra_native.TevraWriter.write_to";
  WriterObject* self = as_writer(obj);
  PyObject* values[1];
  if (bind_fastcall(kSignature, args, nargsf, kwnames, values) < 0) return fail(kName, __LINE__);
  PyObject* path = values[0];
  if (!PyUnicode_CheckExact(path)) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "path",
                 "str", Py_TYPE(path)->tp_name);
    return fail(kName, __LINE__);
  }
  // Strict UTF-8; a NUL would silently cut the name the system sees.
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(path, &size);
  if (utf8 == nullptr) return fail(kName, __LINE__);
  if (std::memchr(utf8, '\0', static_cast<size_t>(size)) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return fail(kName, __LINE__);
  }
  std::string target;
  if (!run_translating([&] { target.assign(utf8, static_cast<size_t>(size)); })) return fail(kName, __LINE__);
  WriterCall call(self);
  if (!call.entered()) return fail(kName, __LINE__);
  if (finish_once(self) < 0) return fail(kName, __LINE__);
  if (call_library_unlocked([&] { return tevra::write_file(target, self->out); }) < 0) return fail(kName, __LINE__);
  self->delivered = true;
  PyObject* result = PyLong_FromSize_t(self->out.size());
  if (result == nullptr) return fail(kName, __LINE__);
  return result;
}

// Pickling would rebuild the writer through its constructor, which does work
// and cannot restore a FileWriter's state: both operations are refused.
PyObject* writer_refuse_pickle(PyObject* obj, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(obj)->tp_name);
  return fail("tevra.tevra_native.TevraWriter.__reduce__", __LINE__);
}

constexpr char kNbytesDoc[] =
    "Bytes written so far. Meaningful before finish() as well as after \xe2\x80\x94 it is what\n"
    "a caller watches to decide a file is big enough.";

PyObject* writer_get_nbytes(PyObject* obj, void*) {
  WriterObject* self = as_writer(obj);
  WriterCall call(self);
  if (!call.entered()) return fail("tevra.tevra_native.TevraWriter.nbytes.__get__", __LINE__);
  return PyLong_FromSize_t(self->out.size());
}

PyObject* writer_get_row_group_count(PyObject* obj, void*) {
  WriterObject* self = as_writer(obj);
  WriterCall call(self);
  if (!call.entered()) return fail("tevra.tevra_native.TevraWriter.row_group_count.__get__", __LINE__);
  return PyLong_FromUnsignedLong(self->writer->row_group_count());
}

template <typename F>
PyCFunction as_cfunction(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef kWriterMethods[] = {
    {"add_row_group", as_cfunction(writer_add_row_group), METH_FASTCALL | METH_KEYWORDS,
     "add_row_group($self, morsel)\n--\n\n"},
    {"finish", as_cfunction(writer_finish), METH_FASTCALL | METH_KEYWORDS, kFinishDoc},
    {"write_to", as_cfunction(writer_write_to), METH_FASTCALL | METH_KEYWORDS, kWriteToDoc},
    {"__reduce__", writer_refuse_pickle, METH_NOARGS, nullptr},
    {"__setstate__", writer_refuse_pickle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kWriterProperties[] = {
    {"nbytes", writer_get_nbytes, nullptr, kNbytesDoc, nullptr},
    {"row_group_count", writer_get_row_group_count, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A static type; no instance dictionary, no weak references, not tracked by
// the cycle collector (an instance holds no Python object).
PyTypeObject kWriterType = [] {
  const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
  PyTypeObject type{};
  type.ob_base = head[0];
  type.tp_name = "tevra.tevra_native.TevraWriter";
  type.tp_basicsize = sizeof(WriterObject);
  type.tp_dealloc = writer_dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  type.tp_doc = kWriterDoc;
  type.tp_methods = kWriterMethods;
  type.tp_getset = kWriterProperties;
  type.tp_new = writer_new;
  return type;
}();

// ---------------------------------------------------------------------------
// 10. The module's functions

#ifdef TEVRA_TEST_HOOKS
// Built only into the module the tests import (the TEVRA_TEST_HOOKS option).
// _test_raise(kind, release_lock=False, pending=False): throws the C++
// exception named `kind` (anything unknown throws an int), with the lock
// released if asked, after setting a Python error if `pending`. The library
// cannot be made to throw most of these on demand; this reaches the one
// translation rule with each of them.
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

PyObject* test_raise(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"kind", "release_lock", "pending", nullptr};
  const char* kind = nullptr;
  int release_lock = 0;
  int pending = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|pp:_test_raise", const_cast<char**>(kKeywords), &kind,
                                   &release_lock, &pending)) {
    return fail("tevra.tevra_native._test_raise", __LINE__);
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
  return fail("tevra.tevra_native._test_raise", __LINE__);
}
#endif

PyMethodDef kFunctions[] = {
    {"probe_version", as_cfunction(probe_version), METH_FASTCALL | METH_KEYWORDS, kProbeVersionDoc},
    {"footer_extent", as_cfunction(footer_extent), METH_FASTCALL | METH_KEYWORDS, kFooterExtentDoc},
    {"read_metadata", as_cfunction(read_metadata), METH_FASTCALL | METH_KEYWORDS, kReadMetadataDoc},
    {"read_row_group_metadata", as_cfunction(read_row_group_metadata), METH_FASTCALL | METH_KEYWORDS,
     kReadRowGroupMetadataDoc},
    {"read_morsel", as_cfunction(read_morsel), METH_FASTCALL | METH_KEYWORDS, kReadMorselDoc},
    {"write_morsel", as_cfunction(write_morsel), METH_FASTCALL | METH_KEYWORDS, kWriteMorselDoc},
    {"migrate", as_cfunction(migrate), METH_FASTCALL | METH_KEYWORDS, kMigrateDoc},
#ifdef TEVRA_TEST_HOOKS
    {"_test_raise", as_cfunction(test_raise), METH_VARARGS | METH_KEYWORDS, nullptr},
#endif
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// 11. Start-up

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
  Ref value(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  return allow_none || value.get() != Py_None ? PyDict_SetItemString(dict, to, value.get()) : 0;
}

// Create step: the one module object, made once from the import spec.
PyObject* module_create(PyObject* spec, PyModuleDef*) {
  if (check_single_interpreter() < 0) return nullptr;
  if (tevra_module.object != nullptr) return Py_NewRef(tevra_module.object);
  Ref name(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module.get());
  if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
      copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
      copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
      copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
    return nullptr;
  }
  return module.release();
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

// Step 5. Notes in tevra_module.registered whether the entry in sys.modules
// is this start-up's, so that a failure removes it.
int register_module_and_builtins() {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* present = PyDict_GetItemWithError(modules, constants.module_name);
  if (present == nullptr) {
    if (PyErr_Occurred() || PyDict_SetItem(modules, constants.module_name, tevra_module.object) < 0) return -1;
    tevra_module.registered = true;
  }
  PyObject* exception = PyDict_GetItemWithError(tevra_module.builtins_dict, constants.name_Exception);
  if (exception == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", constants.name_Exception);
    return -1;
  }
  tevra_module.exception_base = Py_NewRef(exception);
  return 0;
}

// `module_name`.`class_name` must be a type whose instances are at least
// `expected` bytes; a larger size only warns. A new reference, or null.
PyTypeObject* import_type(PyObject* module, const char* module_name, const char* class_name, Py_ssize_t expected) {
  Ref obj(PyObject_GetAttrString(module, class_name));
  if (!obj) return nullptr;
  if (!PyType_Check(obj.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
    return nullptr;
  }
  Py_ssize_t size = reinterpret_cast<PyTypeObject*>(obj.get())->tp_basicsize;
  if (size < expected) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got "
                 "%zd from PyObject",
                 module_name, class_name, expected, size);
    return nullptr;
  }
  if (size > expected &&
      PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                       "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, "
                       "got %zd from PyObject",
                       module_name, class_name, expected, size) < 0) {
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(obj.release());
}

// The package's method table: a capsule without a name under
// "__pyx_vtable__" in the type's dictionary.
int check_method_table(PyTypeObject* type) {
  Ref dict(PyType_GetDict(type));
  if (!dict) return -1;
  Ref key(PyUnicode_FromString("__pyx_vtable__"));
  if (!key) return -1;
  Ref table(PyObject_GetItem(dict.get(), key.get()));
  if (!table) return -1;
  return PyCapsule_GetPointer(table.get(), nullptr) != nullptr ? 0 : -1;
}

// An ambrel type from its module: imported, checked and holding its table.
PyTypeObject* import_ambrel_type(const char* module_name, const char* class_name, Py_ssize_t expected) {
  Ref module(PyImport_ImportModule(module_name));
  if (!module) return nullptr;
  Ref type(reinterpret_cast<PyObject*>(import_type(module.get(), module_name, class_name, expected)));
  if (!type || check_method_table(reinterpret_cast<PyTypeObject*>(type.get())) < 0) return nullptr;
  return reinterpret_cast<PyTypeObject*>(type.release());
}

// Step 7: the built-in `type`, then Vector and Morsel, each against the
// instance size this module was built with and holding the package's table.
int import_ambrel_types() {
  // The built-in `type` against the interpreter's type-object size.
  Ref type_type(reinterpret_cast<PyObject*>(
      import_type(tevra_module.builtins, "builtins", "type", static_cast<Py_ssize_t>(sizeof(PyHeapTypeObject)))));
  if (!type_type) return -1;
  ambrel.vector_type = import_ambrel_type(kVectorModule, "Vector", kVectorInstanceBytes);
  if (ambrel.vector_type == nullptr) return -1;
  ambrel.morsel_type = import_ambrel_type(kMorselModule, "Morsel", kMorselInstanceBytes);
  return ambrel.morsel_type != nullptr ? 0 : -1;
}

// One exported native function from the module's "__pyx_capi__", whose
// capsule must be named exactly `signature`.
int import_function(PyObject* module, const char* function, const char* signature, void** out) {
  Ref capi(PyObject_GetAttrString(module, "__pyx_capi__"));
  if (!capi) return -1;
  Ref key(PyUnicode_FromString(function));
  if (!key) return -1;
  Ref capsule(PyObject_GetItem(capi.get(), key.get()));
  if (!capsule) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", kMorselModule, "function",
                 function);
    return -1;
  }
  if (!PyCapsule_IsValid(capsule.get(), signature)) {
    const char* got = "(not a capsule)";
    if (PyCapsule_CheckExact(capsule.get())) {
      got = PyCapsule_GetName(capsule.get());
      if (got == nullptr) got = "(null)";
    }
    PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                 "function", kMorselModule, function, signature, got);
    return -1;
  }
  *out = PyCapsule_GetPointer(capsule.get(), signature);
  return *out != nullptr ? 0 : -1;
}

// Step 8: morsel_to_cxx and cxx_to_morsel from the morsel module's capsule
// table, each under its exact signature text.
int import_ambrel_functions() {
  Ref module(PyImport_ImportModule(kMorselModule));
  if (!module) return -1;
  void* to_cxx = nullptr;
  void* to_morsel = nullptr;
  if (import_function(module.get(), "morsel_to_cxx", kMorselToCxxSignature, &to_cxx) < 0 ||
      import_function(module.get(), "cxx_to_morsel", kCxxToMorselSignature, &to_morsel) < 0) {
    return -1;
  }
  ambrel.morsel_to_cxx = reinterpret_cast<MorselToCxxFn>(to_cxx);
  ambrel.cxx_to_morsel = reinterpret_cast<CxxToMorselFn>(to_morsel);
  return 0;
}

// Exec steps 2 to 12, in order; the first failure ends start-up.
int initialise(PyObject* module) {
  // 2. Remember the module; its namespace; the built-ins. First, since every
  //    later step binds into that namespace or looks up a built-in.
  tevra_module.object = Py_NewRef(module);
  tevra_module.dict = PyModule_GetDict(module);
  tevra_module.builtins = PyImport_ImportModule("builtins");
  if (tevra_module.builtins == nullptr) return -1;
  tevra_module.builtins_dict = PyModule_GetDict(tevra_module.builtins);
  if (PyObject_SetAttrString(module, "__builtins__", tevra_module.builtins) < 0) return -1;
  // 3. The version warning, before the module's own objects are built:
  //    where warnings are errors, an interpreter other than 3.12 fails the
  //    import at once.
  if (warn_on_version_mismatch() < 0) return -1;
  // 4. The constant table, before every step that looks up or binds a name
  //    (the module's own in sys.modules, Exception, TevraError, _CODE_NAMES).
  if (build_constants() < 0) return -1;
  // 5. The module table; the built-ins the module uses. Before the ambrel
  //    imports of steps 7 and 8, which run the package's code: an import of
  //    tevra.tevra_native from there gets this module from sys.modules. And
  //    Exception is found before TevraError is made from it.
  if (register_module_and_builtins() < 0) return -1;
  // 6. The TevraWriter type, which needs nothing imported: its methods
  //    check for the ambrel imports when called (require_ambrel).
  if (PyType_Ready(&kWriterType) < 0 ||
      PyModule_AddObjectRef(module, "TevraWriter", reinterpret_cast<PyObject*>(&kWriterType)) < 0) {
    return -1;
  }
  // 7. The ambrel types, before the functions: their signatures name the
  //    package's Morsel record, so a package whose Morsel has another size
  //    fails here, before any of its functions is taken.
  if (import_ambrel_types() < 0) return -1;
  // 8. The ambrel package's exported native functions.
  if (import_ambrel_functions() < 0) return -1;
  // 9. Byte arguments are taken through the buffer protocol (ByteView);
  //    there is nothing to set up.
  // 10. TevraError and 11. _CODE_NAMES, which _check looks up in the
  //     namespace at every call: bound before any function that calls it.
  if (create_tevra_error() < 0) return -1;
  if (create_code_names() < 0) return -1;
  // 12. The module functions (TevraWriter's methods came with its type),
  //     last: a start-up that fails earlier leaves none of them to call.
  if (PyModule_AddFunctions(module, kFunctions) < 0) return -1;
  return 0;
}

// Undoes a failed start-up: the entry it made in sys.modules goes (if it
// still holds this module), and the state is forgotten so that a retried
// import builds a complete module. What start-up bound in the module stays
// there, harmless: the uses of the forgotten ambrel state check for it.
void forget_state() {
  if (tevra_module.registered) {
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemWithError(modules, constants.module_name) == tevra_module.object) {
      PyDict_DelItem(modules, constants.module_name);
    }
    PyErr_SetRaisedException(pending);  // an error of the removal gives way to the start-up failure
  }
  Py_CLEAR(tevra_module.object);
  tevra_module.dict = nullptr;
  tevra_module.registered = false;
  Py_CLEAR(tevra_module.builtins);
  tevra_module.builtins_dict = nullptr;
  Py_CLEAR(tevra_module.exception_base);
  Py_CLEAR(ambrel.vector_type);
  Py_CLEAR(ambrel.morsel_type);
  ambrel.morsel_to_cxx = nullptr;
  ambrel.cxx_to_morsel = nullptr;
}

// Exec step. Every failure carries the traceback entry "init
// tevra.tevra_native".
int module_exec(PyObject* module) {
  // 1. Initialised once: the same module object again succeeds at once.
  if (tevra_module.object == module) return 0;
  if (tevra_module.object != nullptr) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'tevra_native' has already been imported. Re-initialisation is not supported.");
  } else if (initialise(module) == 0) {
    return 0;
  } else {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init tevra.tevra_native");
    forget_state();
  }
  add_traceback("init tevra.tevra_native", __LINE__);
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
