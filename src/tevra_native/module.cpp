// Start-up: the create and exec steps of multi-phase initialisation, which
// put the module together from what its other files define.
#include <cstdint>

#include "tevra_native/ambrel.h"
#include "tevra_native/errors.h"
#include "tevra_native/state.h"

namespace tevra_native {

namespace {

// The interpreter that first imported the module; -1 before that. Never reset.
int64_t g_interpreter_id = -1;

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
  if (add_writer_type(module) < 0) return -1;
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
  if (PyModule_AddFunctions(module, kReadFunctions) < 0 || PyModule_AddFunctions(module, kWriteFunctions) < 0) {
    return -1;
  }
#ifdef TEVRA_TEST_HOOKS
  if (PyModule_AddFunctions(module, kTestHookFunctions) < 0) return -1;
#endif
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
  forget_ambrel();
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

}  // namespace tevra_native

PyMODINIT_FUNC PyInit_tevra_native() { return PyModuleDef_Init(&tevra_native::kModuleDef); }
