// How failures leave the module: traceback entries, _check (a failed Status
// as TevraError), the module's own TevraError raises, and the one rule for
// C++ exceptions.
#pragma once

#include <cxxabi.h>  // abi::__forced_unwind

#include "tevra/core/status.h"
#include "tevra_native/state.h"

namespace tevra_native {

// Adds a traceback entry naming `function` in the module's source to the
// pending exception. The exception stays what it was even if building the
// entry fails.
void add_traceback(const char* function, int line);

// A module function's failure exit, `return fail(name);`: the traceback
// entry (at the caller's line), then null.
inline PyObject* fail(const char* function, int line = __builtin_LINE()) {
  add_traceback(function, line);
  return nullptr;
}

// A module function's result exit, `return result_or_fail(name, result);`:
// `result`, or the failure exit when it is null.
inline PyObject* result_or_fail(const char* function, PyObject* result, int line = __builtin_LINE()) {
  return result != nullptr ? result : fail(function, line);
}

// Nothing for a successful Status; otherwise TevraError(
// _CODE_NAMES.get(code, str(code)), message), with TevraError and
// _CODE_NAMES looked up at this call, the message decoded as UTF-8 with
// errors replaced, and the traceback entry "tevra.tevra_native._check". 0,
// or -1 with the error raised.
int _check(const tevra::Status& status);

// The module's own TevraError raises (an empty buffer, a second completion
// of a writer): `message` is one of constants.msg_*. Always -1.
int raise_module_error(tevra::StatusCode code, PyObject* message);

// The module's one rule for C++ exceptions; call from a catch handler, with
// the interpreter lock held. A pending Python error stands and the C++
// exception is dropped; otherwise the Python exception is chosen by the
// exception's type (first match) and carries its text.
void raise_from_current_exception();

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
[[noreturn]] void park_thread();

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

// Start-up steps 10 and 11: the class TevraError(Exception) and the table
// _CODE_NAMES, bound in the module. 0, or -1 with an error set.
int create_tevra_error();
int create_code_names();

}  // namespace tevra_native
