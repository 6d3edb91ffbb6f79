// The interpreter lock around a library call: the guard that releases it,
// and the two ways the module calls the library, with the lock held or
// released, each through the translation of C++ exceptions and _check.
#pragma once

#include <cxxabi.h>  // abi::__forced_unwind

#include "tevra/core/status.h"
#include "tevra_native/errors.h"
#include "tevra_native/state.h"

namespace tevra_native {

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
  return _check(status);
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

}  // namespace tevra_native
