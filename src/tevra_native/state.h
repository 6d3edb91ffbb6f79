// tevra.tevra_native, the Python 3.12 module over the tevra library: the base
// that every file of the module includes. It holds the reference holder Ref,
// the module's process-wide state and constant table, and what the files
// hand start-up to bind. The files are split by concern; docs/design.md
// maps them.
// State is process-wide, not per module: the module may be loaded into one
// interpreter only and is initialised once; later imports get the same
// module object back. Everything here runs with the interpreter lock held
// unless it says otherwise.
// Module-private functions keep the names docs/design.md gives them, a
// leading underscore included (_check, _fill_write_options, ...): a name of
// one underscore and a lower-case letter is reserved only in the global
// namespace, and the module's names live in namespace tevra_native.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <iterator>

#include "tevra/core/status.h"

namespace tevra_native {

inline constexpr char kModuleName[] = "tevra.tevra_native";
// The source path that traceback entries of the module name.
inline constexpr char kSourcePath[] = "tevra/src/tevra_native";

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

// A function of any of the method-table signatures, as a table takes it.
template <typename F>
PyCFunction as_cfunction(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// What start-up finds and makes of this module and its built-ins (what it
// imports from the ambrel package is in ambrel.h). A failed start-up clears
// it, so that a retried import builds a complete module rather than finding
// a half-built one remembered. Plain pointers, not Refs: the state lives
// until the process ends and must not be released after the interpreter is
// gone.
struct TevraModule {
  PyObject* object = nullptr;         // the one module object (strong)
  PyObject* dict = nullptr;           // its namespace (borrowed from object)
  PyObject* builtins = nullptr;       // the builtins module (strong)
  PyObject* builtins_dict = nullptr;  // its namespace (borrowed)
  PyObject* exception_base = nullptr; // builtins.Exception, looked up by name
  bool registered = false;            // start-up added the sys.modules entry
};

extern TevraModule tevra_module;

// The status codes' names, indexed by code: the names _CODE_NAMES holds and
// the module's own TevraError raises use. Ok has none: it never raises.
struct StatusCodeName {
  tevra::StatusCode code;
  const char* name;
};

inline constexpr StatusCodeName kStatusCodeNames[] = {
    {tevra::StatusCode::Ok, nullptr},
    {tevra::StatusCode::NotTevra, "NotTevra"},
    {tevra::StatusCode::Truncated, "Truncated"},
    {tevra::StatusCode::UnsupportedVersion, "UnsupportedVersion"},
    {tevra::StatusCode::WrongEndianness, "WrongEndianness"},
    {tevra::StatusCode::UnknownChecksum, "UnknownChecksum"},
    {tevra::StatusCode::ChecksumMismatch, "ChecksumMismatch"},
    {tevra::StatusCode::Malformed, "Malformed"},
    {tevra::StatusCode::UnsupportedSection, "UnsupportedSection"},
    {tevra::StatusCode::UnsupportedEncoding, "UnsupportedEncoding"},
    {tevra::StatusCode::UnsupportedType, "UnsupportedType"},
    {tevra::StatusCode::OutOfMemory, "OutOfMemory"},
};

static_assert(
    [] {
      for (size_t i = 0; i < std::size(kStatusCodeNames); ++i) {
        if (static_cast<size_t>(kStatusCodeNames[i].code) != i) return false;
      }
      return true;
    }(),
    "kStatusCodeNames[i] must name code i");
static_assert(static_cast<size_t>(tevra::StatusCode::OutOfMemory) + 1 == std::size(kStatusCodeNames),
              "kStatusCodeNames must name every code up to OutOfMemory, the last");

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
  // kStatusCodeNames' names as interned strings, indexed by code; null for Ok.
  PyObject* code_names[std::size(kStatusCodeNames)] = {};
  // The numeric defaults of the write keywords: zstd_level and
  // created_at_unix_us (0), bloom_false_positive_rate (0.05).
  PyObject* int_zero = nullptr;
  PyObject* default_false_positive_rate = nullptr;
};

extern Constants constants;

// Start-up step 4: builds what the constant table still lacks (a retried
// start-up keeps what an earlier one built). 0, or -1 with an error set.
int build_constants();

// What start-up binds into the module from the files that define it, in
// the order it binds them. The tables end with a null entry.
extern PyMethodDef kReadFunctions[];   // read.cpp
extern PyMethodDef kWriteFunctions[];  // one_shot_writes.cpp
#ifdef TEVRA_TEST_HOOKS
extern PyMethodDef kTestHookFunctions[];  // errors.cpp
#endif
// Readies the TevraWriter type and binds it as the module's "TevraWriter".
// 0, or -1 with an error set. (tevra_writer.cpp)
int add_writer_type(PyObject* module);

}  // namespace tevra_native
