// The one-shot writes: write_morsel (a morsel as a one-row-group file) and
// migrate (a version-1 file rewritten as version 2).
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "tevra/reader/migrate.h"
#include "tevra/writer/file_writer.h"
#include "tevra_native/ambrel.h"
#include "tevra_native/arguments.h"
#include "tevra_native/errors.h"
#include "tevra_native/gil.h"
#include "tevra_native/state.h"
#include "tevra_native/write_shared.h"

namespace tevra_native {

namespace {

// Up to the "--" line is the signature the interpreter reports, $module standing for the bound
// module; the docstring follows the blank line.
constexpr char kWriteMorselDoc[] =
    "write_morsel($module, morsel, *, read_acceleration=False, codec='none',\n"
    "             zstd_level=0, bloom_columns=None, bloom_false_positive_rate=0.05,\n"
    "             field_ids=None, created_at_unix_us=0, writer_tag='')\n--\n\n"
    "Serialize a ambrel Morsel to .tevra bytes.\n"
    "\n"
    "    read_acceleration=True enables value ordering + statistics + zone maps\n"
    "    (the writer's for_storage posture); the default is the spill posture.\n"
    "\n"
    "    codec selects the per-section general-purpose compressor: \"none\" (the\n"
    "    default), \"zstd\" (ratio-first, and the only one zstd_level applies to), or\n"
    "    \"lz4\" (read-first \xe2\x80\x94 ~70% of zstd's ratio decoding ~2.7x faster). A\n"
    "    zstd_level given without codec=\"zstd\" is an error rather than a silently\n"
    "    ignored argument.\n"
    "    ";

// Argument errors come first: binding, the morsel's type and every write keyword are checked
// before morsel_to_cxx runs, so a bad keyword is raised without converting the morsel.
PyObject* write_morsel(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // One positional and one required parameter: morsel alone may come by position, and every write
  // keyword is keyword-only, as the docstring's "*" shows.
  static constexpr Signature kSignature = {"write_morsel", kWriteMorselParameters,
                                           std::size(kWriteMorselParameters), 1, 1};
  static constexpr char kName[] = "tevra.tevra_native.write_morsel";
  PyObject* values[std::size(kWriteMorselParameters)];
  if (bind_fastcall(kSignature, args, nargsf, kwnames, values) < 0) return fail(kName);
  if (check_morsel_argument(values[0], "morsel") < 0) return fail(kName);
  tevra::WriteOptions options;
  // Py_False matches write_morsel's read_acceleration default in the docstring; migrate passes
  // Py_True, its own default.
  if (_fill_write_options(&options, kSignature, values, Py_False) < 0) return fail(kName);
  std::shared_ptr<CxxMorsel> morsel = morsel_to_cxx(values[0]);
  // Empty means the conversion failed with an error already set.
  if (!morsel) return fail(kName);
  std::vector<uint8_t> image;
  // The lambda runs without the interpreter lock, so it reaches only C++ objects: the shared
  // morsel keeps its data alive, and options and image belong to this frame.
  if (call_library_unlocked([&] { return tevra::write_morsel(*morsel, options, &image); }) < 0) return fail(kName);
  // The image is copied into a new bytes object; the vector is freed on return.
  return result_or_fail(kName, image_to_bytes(image));
}

constexpr char kMigrateDoc[] =
    "migrate($module, file, *, read_acceleration=True, codec='none', zstd_level=0)\n--\n\n"
    "Rewrite a version-(N-1) .tevra file as version N, returning the bytes.\n"
    "\n"
    "    One hop only, per the format's migration contract (format): a build\n"
    "    migrates exactly its predecessor version. Provenance (file uuid, creation\n"
    "    time, writer tag, field ids) is carried from the source file; the posture\n"
    "    arguments here choose the REWRITE's encoding exactly as write_morsel's do.\n"
    "    A file already at the current version is refused \xe2\x80\x94 there is nothing to\n"
    "    migrate, and silently copying it would misreport what happened.\n"
    "    ";

// Filling the options is the second step, which runs after the file argument's checks, so an
// unusable file is reported before a bad keyword.
PyObject* migrate(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // Only the first three write keywords; file alone is positional and required.
  static constexpr const char* kParameters[] = {"file", "read_acceleration", "codec", "zstd_level"};
  // No empty-buffer check here: the library's probe reports a short source.
  static constexpr BufferFunction kFunction = {
      "tevra.tevra_native.migrate", {"migrate", kParameters, 4, 1, 1}, false, Lock::kReleased};
  // The steps below fill and read values, options and image through reference captures, so all
  // three live in this frame for the whole call.
  PyObject* values[4];
  tevra::WriteOptions options;
  std::vector<uint8_t> image;
  return call_on_buffer(
      kFunction, args, nargsf, kwnames, values, kNoStep,
      // The provenance keywords are carried from the source: left at their
      // defaults (None, 0.05, None, 0, "") for the library to fill.
      [&] { return _fill_write_options(&options, kFunction.signature, values, Py_True); },
      [&](const uint8_t* data, size_t size) { return tevra::migrate_file(data, size, options, &image); },
      [&] { return image_to_bytes(image); });
}

}  // namespace

// The null entry ends the table.
PyMethodDef kWriteFunctions[] = {
    {"write_morsel", as_cfunction(write_morsel), METH_FASTCALL | METH_KEYWORDS, kWriteMorselDoc},
    {"migrate", as_cfunction(migrate), METH_FASTCALL | METH_KEYWORDS, kMigrateDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tevra_native
