// The ambrel package: what start-up imports from it, and the bridge between
// its Morsel and the library's CxxMorsel.
#include "tevra_native/ambrel.h"

#include <utility>

#include "tevra_native/errors.h"

namespace tevra_native {

namespace {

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

// What start-up imports; cleared by forget_ambrel. Plain pointers, as in
// TevraModule.
struct AmbrelImports {
  PyTypeObject* vector_type = nullptr;  // checked at start-up, not used after
  PyTypeObject* morsel_type = nullptr;
  MorselToCxxFn morsel_to_cxx = nullptr;
  CxxToMorselFn cxx_to_morsel = nullptr;
};

AmbrelImports ambrel;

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

// 0 once start-up has imported everything the bridge uses; else -1 with
// ImportError.
int require_ambrel() {
  if (ambrel.morsel_type != nullptr && ambrel.morsel_to_cxx != nullptr && ambrel.cxx_to_morsel != nullptr) return 0;
  PyErr_SetString(PyExc_ImportError, "tevra.tevra_native is not initialised: its import failed or is unfinished");
  return -1;
}

}  // namespace

int import_ambrel_types() {
  Ref type_type(reinterpret_cast<PyObject*>(
      import_type(tevra_module.builtins, "builtins", "type", static_cast<Py_ssize_t>(sizeof(PyHeapTypeObject)))));
  if (!type_type) return -1;
  ambrel.vector_type = import_ambrel_type(kVectorModule, "Vector", kVectorInstanceBytes);
  if (ambrel.vector_type == nullptr) return -1;
  ambrel.morsel_type = import_ambrel_type(kMorselModule, "Morsel", kMorselInstanceBytes);
  return ambrel.morsel_type != nullptr ? 0 : -1;
}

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

void forget_ambrel() {
  Py_CLEAR(ambrel.vector_type);
  Py_CLEAR(ambrel.morsel_type);
  ambrel.morsel_to_cxx = nullptr;
  ambrel.cxx_to_morsel = nullptr;
}

int check_morsel_argument(PyObject* obj, const char* argname) {
  if (require_ambrel() < 0) return -1;
  if (PyObject_TypeCheck(obj, ambrel.morsel_type)) return 0;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
               ambrel.morsel_type->tp_name, Py_TYPE(obj)->tp_name);
  return -1;
}

// An empty result without a pending error breaks the package's contract: it
// is refused with SystemError (an internal fault, as when a native function
// returns nothing without an error), so that nothing empty reaches the
// library.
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

PyObject* cxx_to_morsel(std::shared_ptr<CxxMorsel> cxx) {
  if (require_ambrel() < 0) return nullptr;
  AmbrelMorsel* morsel = nullptr;
  if (!run_translating([&] { morsel = ambrel.cxx_to_morsel(std::move(cxx)); })) return nullptr;
  if (morsel == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "ambrel cxx_to_morsel returned no morsel and set no error");
  }
  return reinterpret_cast<PyObject*>(morsel);
}

}  // namespace tevra_native
