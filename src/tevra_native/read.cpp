// The read functions: probe_version and footer_extent on the head or the
// tail of an object, then read_metadata, read_row_group_metadata and
// read_morsel on a whole file image, in the order a pruning reader calls
// them. Each is the buffer frame of arguments.h around one library call.
#include <cstdint>
#include <memory>
#include <utility>

#include "tevra/reader/reader.h"
#include "tevra_native/ambrel.h"
#include "tevra_native/arguments.h"
#include "tevra_native/errors.h"
#include "tevra_native/metadata.h"
#include "tevra_native/state.h"

namespace tevra_native {

namespace {

// Up to the "--" line is the signature the interpreter reports; the docstring follows the blank
// line.
constexpr char kProbeVersionDoc[] =
    "probe_version($module, head)\n--\n\n"
    "Format/version probe on the first bytes of a file (needs >= 8 bytes).\n"
    "\n"
    "Succeeds for versions this build cannot read \xe2\x80\x94 dispatch on the result.\n"
    "Raises TevraError(NotTevra) when the bytes are not a tevra file.";

// Reads at most the head: the lock is kept.
PyObject* probe_version(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"head"};
  // One parameter, positional and required; true has an empty buffer refused before the library is
  // called, and kHeld keeps the interpreter lock through the call.
  static constexpr BufferFunction kFunction = {
      "tevra.tevra_native.probe_version", {"probe_version", kParameters, 1, 1, 1}, true, Lock::kHeld};
  PyObject* values[1];
  // Read by the last step, which turns the 16-bit version into an int.
  uint16_t version = 0;
  // kNoStep in both step slots: head is the only argument and has nothing to convert.
  return call_on_buffer(
      kFunction, args, nargsf, kwnames, values, kNoStep, kNoStep,
      [&](const uint8_t* data, size_t size) { return tevra::probe_version(data, size, &version); },
      [&] { return PyLong_FromUnsignedLong(version); });
}

constexpr char kFooterExtentDoc[] =
    "footer_extent($module, tail, file_bytes)\n--\n\n"
    "Given the last 24 bytes of an object (the file tail) and its total size,\n"
    "return (offset, nbytes) of the footer \xe2\x80\x94 the tail-then-footer remote read path.";

// Reads at most the tail: the lock is kept.
PyObject* footer_extent(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"tail", "file_bytes"};
  // Both parameters are positional and required; an empty tail is refused, as in every read
  // function here.
  static constexpr BufferFunction kFunction = {
      "tevra.tevra_native.footer_extent", {"footer_extent", kParameters, 2, 2, 2}, true, Lock::kHeld};
  PyObject* values[2];
  // Converted in the first step, before a None tail is refused, so a bad or negative file_bytes is
  // the error reported; there is no second step.
  uint64_t file_bytes = 0;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
  return call_on_buffer(
      kFunction, args, nargsf, kwnames, values, [&] { return to_u64(values[1], &file_bytes); }, kNoStep,
      [&](const uint8_t* data, size_t size) {
        // The tail, of whatever length the caller read, goes to the library with the total size;
        // the footer is located from those two alone.
        return tevra::footer_extent(data, size, static_cast<size_t>(file_bytes), &offset, &nbytes);
      },
      [&] {
        // K is unsigned long long, so both values come back as non-negative ints in the 2-tuple
        // (offset, nbytes).
        return Py_BuildValue("(KK)", static_cast<unsigned long long>(offset), static_cast<unsigned long long>(nbytes));
      });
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
  // Lock::kReleased: parsing runs without the interpreter lock, so the library lambda touches only
  // the buffer's bytes and the C++ metadata.
  static constexpr BufferFunction kFunction = {
      "tevra.tevra_native.read_metadata", {"read_metadata", kParameters, 1, 1, 1}, true, Lock::kReleased};
  PyObject* values[1];
  tevra::FileMetadata metadata;
  // The dictionary is built in the result step, with the lock held again, from the metadata this
  // frame keeps.
  return call_on_buffer(
      kFunction, args, nargsf, kwnames, values, kNoStep, kNoStep,
      [&](const uint8_t* data, size_t size) { return tevra::read_metadata(data, size, &metadata); },
      [&] { return file_metadata_to_dict(metadata); });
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
  static constexpr BufferFunction kFunction = {"tevra.tevra_native.read_row_group_metadata",
                                               {"read_row_group_metadata", kParameters, 2, 2, 2},
                                               true,
                                               Lock::kReleased};
  PyObject* values[2];
  // Converted by to_u32 in the first step: a negative value or one above 2^32 - 1 raises
  // OverflowError before a None file is refused.
  uint32_t row_group = 0;
  tevra::RowGroupMetadata metadata;
  return call_on_buffer(
      kFunction, args, nargsf, kwnames, values, [&] { return to_u32(values[1], &row_group); }, kNoStep,
      [&](const uint8_t* data, size_t size) {
        // metadata is filled during the unlocked call and converted to a dictionary only in the
        // result step.
        return tevra::read_row_group_metadata(data, size, row_group, &metadata);
      },
      [&] { return row_group_metadata_to_dict(metadata); });
}

constexpr char kReadMorselDoc[] =
    "read_morsel($module, file, row_group, columns=None)\n--\n\n"
    "Reconstruct ONE row group as a Morsel. `columns` narrows to those identities\n"
    "(a missing name is an error, not a silently absent column).\n"
    "\n"
    "`row_group` is required and has no default: a default of 0 would silently\n"
    "read one row group of a packed file and hand back a perfectly well-formed\n"
    "morsel holding a fraction of the data.";

// `columns` is looked at only once the buffer has passed the empty check.
PyObject* read_morsel(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"file", "row_group", "columns"};
  // Three parameters, all positional, the first two required: columns alone has a default.
  static constexpr BufferFunction kFunction = {
      "tevra.tevra_native.read_morsel", {"read_morsel", kParameters, 3, 3, 2}, true, Lock::kReleased};
  PyObject* values[3];
  uint32_t row_group = 0;
  // The holder the library fills; the returned Morsel becomes its only owner.
  std::shared_ptr<CxxMorsel> morsel;
  // options.columns stays empty when columns is None or not given; otherwise it lists the names in
  // iteration order.
  tevra::ReadOptions options;
  // The library fills the holder in place through morsel.get(); the result step then moves the
  // pointer into the new Morsel, leaving this frame with no reference.
  return call_on_buffer(
      kFunction, args, nargsf, kwnames, values,
      [&] {
        // row_group is converted before anything else about the file is checked, so its error
        // comes first.
        if (to_u32(values[1], &row_group) < 0) return -1;
        // The holder is made once the file has passed every check but the
        // empty one; a None file is refused next, with nothing made.
        if (values[0] == Py_None) return 0;
        // make_shared can throw; run_translating turns bad_alloc into MemoryError and returns
        // false.
        return run_translating([&] { morsel = std::make_shared<CxxMorsel>(); }) ? 0 : -1;
      },
      [&] {
        PyObject* columns = values[2];  // null where not given: None, its default
        // Any iterable is taken; each item goes through its own encode("utf-8") and must yield
        // bytes or bytearray.
        return columns != nullptr && columns != Py_None ? append_encoded_names(columns, &options.columns) : 0;
      },
      [&](const uint8_t* data, size_t size) { return tevra::read_morsel(data, size, row_group, options, morsel.get()); },
      [&] { return cxx_to_morsel(std::move(morsel)); });
}

}  // namespace

// Bound at start-up before the write functions; the null entry ends the table.
PyMethodDef kReadFunctions[] = {
    {"probe_version", as_cfunction(probe_version), METH_FASTCALL | METH_KEYWORDS, kProbeVersionDoc},
    {"footer_extent", as_cfunction(footer_extent), METH_FASTCALL | METH_KEYWORDS, kFooterExtentDoc},
    {"read_metadata", as_cfunction(read_metadata), METH_FASTCALL | METH_KEYWORDS, kReadMetadataDoc},
    {"read_row_group_metadata", as_cfunction(read_row_group_metadata), METH_FASTCALL | METH_KEYWORDS,
     kReadRowGroupMetadataDoc},
    {"read_morsel", as_cfunction(read_morsel), METH_FASTCALL | METH_KEYWORDS, kReadMorselDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tevra_native
