// Failures on their way out of the module: traceback entries, _check and the
// module's own TevraError raises, the translation of C++ exceptions, and the
// class TevraError with its table _CODE_NAMES.
#include "tevra_native/errors.h"

#include <frameobject.h>  // PyFrame_New, for traceback entries
#include <unistd.h>       // pause

#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

#include "tevra_native/gil.h"

namespace tevra_native {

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

namespace {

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

}  // namespace

int raise_module_error(tevra::StatusCode code, PyObject* message) {
  Ref tevra_error(lookup_global(constants.name_TevraError));
  if (!tevra_error) return -1;
  return raise_tevra_error(tevra_error.get(), constants.code_names[static_cast<int>(code)], message);
}

int _check(const tevra::Status& status) {
  if (status.ok()) return 0;
  raise_status(status);
  add_traceback("tevra.tevra_native._check", __LINE__);
  return -1;
}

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

void park_thread() {
  for (;;) pause();
}

// ---------------------------------------------------------------------------
// TevraError and _CODE_NAMES

namespace {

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

PyMethodDef kTevraErrorInit = {"__init__", as_cfunction(tevra_error_init), METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef kTevraErrorReduce = {"__reduce__", tevra_error_reduce, METH_O, nullptr};

// Sets cls.<def's name> to a method built from `def`, with `self` as m_self.
int add_method(PyObject* cls, PyMethodDef* def, PyObject* self) {
  Ref function(PyCFunction_NewEx(def, self, constants.module_name));
  if (!function) return -1;
  Ref method(PyInstanceMethod_New(function.get()));
  if (!method) return -1;
  return PyObject_SetAttrString(cls, def->ml_name, method.get());
}

}  // namespace

// class TevraError(Exception), made by the metaclass `type`.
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
  for (const StatusCodeName& entry : kStatusCodeNames) {
    if (entry.name == nullptr) continue;
    Ref key(PyLong_FromLong(static_cast<long>(entry.code)));
    if (!key || PyDict_SetItem(table.get(), key.get(), constants.code_names[static_cast<size_t>(entry.code)]) < 0) {
      return -1;
    }
  }
  return PyDict_SetItem(tevra_module.dict, constants.name_CODE_NAMES, table.get());
}

// ---------------------------------------------------------------------------
// The test hook

#ifdef TEVRA_TEST_HOOKS
namespace {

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

PyObject* _test_raise(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"kind", "release_lock", "pending", nullptr};
  static constexpr char kName[] = "tevra.tevra_native._test_raise";
  const char* kind = nullptr;
  int release_lock = 0;
  int pending = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|pp:_test_raise", const_cast<char**>(kKeywords), &kind,
                                   &release_lock, &pending)) {
    return fail(kName);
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
  return fail(kName);
}

}  // namespace

PyMethodDef kTestHookFunctions[] = {
    {"_test_raise", as_cfunction(_test_raise), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#endif

}  // namespace tevra_native
