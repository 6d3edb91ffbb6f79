// The ambrel package as this module sees it: its Vector and Morsel types
// and the two native functions it exports, imported at start-up, and the
// bridge between an ambrel Morsel and the library's CxxMorsel.
#pragma once

#include <memory>

#include "tevra/core/ambrel/vector.h"
#include "tevra_native/state.h"

namespace tevra_native {

// Start-up step 7: the built-in `type` against the interpreter's type-object
// size, then Vector and Morsel, each against the instance size this module
// was built with and holding the package's method table. 0, or -1.
int import_ambrel_types();

// Start-up step 8: morsel_to_cxx and cxx_to_morsel from the morsel module's
// table of exported native functions, each under its exact signature text.
// 0, or -1.
int import_ambrel_functions();

// Forgets what a failed start-up imported, so that a retried import takes
// it afresh.
void forget_ambrel();

// The bridge (interpreter lock held). The ambrel types and functions exist
// only once start-up has imported them, and a failed start-up forgets them;
// yet what it bound before failing stays reachable (TevraWriter among
// object's subclasses, the module object to whoever holds it, sys.modules'
// entry while the ambrel package is being imported). So each of these
// raises ImportError first when they are missing.

// 0 when `obj` is an ambrel Morsel (or a subclass instance); else -1 with the
// argument TypeError.
int check_morsel_argument(PyObject* obj, const char* argname);

// The morsel's shared CxxMorsel, or empty with a Python error set.
std::shared_ptr<CxxMorsel> morsel_to_cxx(PyObject* morsel);

// A new ambrel Morsel sharing `cxx`, or null with a Python error set.
PyObject* cxx_to_morsel(std::shared_ptr<CxxMorsel> cxx);

}  // namespace tevra_native
