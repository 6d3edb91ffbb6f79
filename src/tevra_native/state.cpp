// The module's process-wide state and its constant table.
#include "tevra_native/state.h"

namespace tevra_native {

TevraModule tevra_module;
Constants constants;

// Each slot is built only while still null, so a start-up retried after a failure keeps what an
// earlier one made and makes nothing twice.
int build_constants() {
#define TEVRA_BUILD_STRING(field, text) \
  if (constants.field == nullptr && (constants.field = PyUnicode_InternFromString(text)) == nullptr) return -1;
  TEVRA_STRING_CONSTANTS(TEVRA_BUILD_STRING)
#undef TEVRA_BUILD_STRING
  for (const StatusCodeName& entry : kStatusCodeNames) {
    // Indexed by the code's value; the static_assert in state.h makes entry i name code i, so the
    // slot exists.
    PyObject*& name = constants.code_names[static_cast<size_t>(entry.code)];
    // Ok's null name is skipped, leaving its slot null.
    if (entry.name != nullptr && name == nullptr && (name = PyUnicode_InternFromString(entry.name)) == nullptr) {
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

}  // namespace tevra_native
