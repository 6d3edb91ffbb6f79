// The one rule of the stand-in's two extension modules for C++ exceptions
// that reach a Python entry point.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>

namespace ambrel_standin {

// Translates the exception being handled into the pending Python error:
// MemoryError for an allocation failure, RuntimeError with its text
// otherwise. Call from a catch handler.
inline void raise_from_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

}  // namespace ambrel_standin
