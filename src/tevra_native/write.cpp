// The one-shot writes: write_morsel (a morsel as a one-row-group file) and
// migrate (a version-1 file rewritten as version 2), with what they share
// with TevraWriter: the write keywords and _fill_write_options.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "tevra/core/huge_pages.h"
#include "tevra/reader/migrate.h"
#include "tevra/writer/file_writer.h"
#include "tevra_native/ambrel.h"
#include "tevra_native/arguments.h"
#include "tevra_native/errors.h"
#include "tevra_native/module.h"
#include "tevra_native/writing.h"

namespace tevra_native {

namespace {

// Borrowed references to the write keywords' values.
struct WriteKeywords {
#define TEVRA_KEYWORD_FIELD(keyword) PyObject* keyword = nullptr;
  TEVRA_WRITE_KEYWORDS(TEVRA_KEYWORD_FIELD)
#undef TEVRA_KEYWORD_FIELD
};

// The keywords among the arguments bound to `sig`, with the defaults for
// those not given.
WriteKeywords bound_keywords(const Signature& sig, PyObject* const* values, PyObject* read_acceleration_default) {
  WriteKeywords k;
  for (Py_ssize_t i = 0; i < sig.count; ++i) {
#define TEVRA_TAKE_KEYWORD(keyword) \
  if (std::strcmp(sig.parameters[i], #keyword) == 0) k.keyword = values[i];
    TEVRA_WRITE_KEYWORDS(TEVRA_TAKE_KEYWORD)
#undef TEVRA_TAKE_KEYWORD
  }
  if (k.read_acceleration == nullptr) k.read_acceleration = read_acceleration_default;
  if (k.codec == nullptr) k.codec = constants.codec_none;
  if (k.zstd_level == nullptr) k.zstd_level = constants.int_zero;
  if (k.bloom_columns == nullptr) k.bloom_columns = Py_None;
  if (k.bloom_false_positive_rate == nullptr) k.bloom_false_positive_rate = constants.default_false_positive_rate;
  if (k.field_ids == nullptr) k.field_ids = Py_None;
  if (k.created_at_unix_us == nullptr) k.created_at_unix_us = constants.int_zero;
  if (k.writer_tag == nullptr) k.writer_tag = constants.empty;
  return k;
}

// The conversion proper: the eight values into *options, in nine steps (the
// codec and the posture flag are stored together, as step 3). An unknown
// codec is reported before any other keyword is looked at.
int _fill_write_options(tevra::WriteOptions* options, const WriteKeywords& k) {
  // 1. codec, compared with Python equality in the order none, zstd, lz4.
  PyObject* const names[3] = {constants.codec_none, constants.codec_zstd, constants.codec_lz4};
  constexpr uint8_t kCodecs[3] = {
      static_cast<uint8_t>(tevra::SectionCodec::kNone),
      static_cast<uint8_t>(tevra::SectionCodec::kZstd),
      static_cast<uint8_t>(tevra::SectionCodec::kLz4),
  };
  int matched = -1;
  for (int i = 0; i < 3 && matched < 0; ++i) {
    int equal = PyObject_RichCompareBool(k.codec, names[i], Py_EQ);
    if (equal < 0) return -1;
    if (equal) matched = i;
  }
  if (matched < 0) {
    Ref message(PyUnicode_FromFormat("unknown section codec %R%s", k.codec,
                                     " \xe2\x80\x94 expected 'none', 'zstd' or 'lz4'"));
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    return -1;
  }
  // 2. read_acceleration, by its truth value; 3. both stored.
  int accelerate = PyObject_IsTrue(k.read_acceleration);
  if (accelerate < 0) return -1;
  options->codec = kCodecs[matched];
  options->read_acceleration = accelerate != 0;
  // 4 to 6. zstd_level, bloom_false_positive_rate, created_at_unix_us.
  if (to_i32(k.zstd_level, &options->zstd_level) < 0) return -1;
  double rate = PyFloat_AsDouble(k.bloom_false_positive_rate);
  if (rate == -1.0 && PyErr_Occurred()) return -1;
  options->bloom_false_positive_rate = rate;
  if (to_u64(k.created_at_unix_us, &options->created_at_unix_us) < 0) return -1;
  // 7. writer_tag.
  if (encode_utf8(k.writer_tag, &options->writer_tag) < 0) return -1;
  // 8, 9. The two lists: bloom_columns, then field_ids.
  if (k.bloom_columns != Py_None && append_encoded_names(k.bloom_columns, &options->bloom_columns) < 0) return -1;
  if (k.field_ids != Py_None &&
      for_each_item(k.field_ids, [options](PyObject* item) {
        uint32_t id = 0;
        if (to_u32(item, &id) < 0) return -1;
        return run_translating([&] { options->field_ids.push_back(id); }) ? 0 : -1;
      }) < 0) {
    return -1;
  }
  return 0;
}

}  // namespace

int _fill_write_options(tevra::WriteOptions* options, const Signature& sig, PyObject* const* values,
                       PyObject* read_acceleration_default) {
  return _fill_write_options(options, bound_keywords(sig, values, read_acceleration_default));
}

// The bytes object's block is fresh and is written in full next, so it is
// readied for that first (huge-page advice, and populated in one call where
// that pays) before the copy.
PyObject* image_to_bytes(const std::vector<uint8_t>& image) {
  const auto size = static_cast<Py_ssize_t>(image.size());
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, size);
  if (bytes == nullptr || size == 0) return bytes;
  char* dst = PyBytes_AS_STRING(bytes);
  tevra::prefault_for_writing(dst, image.size());
  std::memcpy(dst, image.data(), image.size());
  return bytes;
}

namespace {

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

PyObject* write_morsel(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Signature kSignature = {"write_morsel", kWriteMorselParameters,
                                           std::size(kWriteMorselParameters), 1, 1};
  static constexpr char kName[] = "tevra.tevra_native.write_morsel";
  PyObject* values[std::size(kWriteMorselParameters)];
  if (bind_fastcall(kSignature, args, nargsf, kwnames, values) < 0) return fail(kName);
  if (check_morsel_argument(values[0], "morsel") < 0) return fail(kName);
  tevra::WriteOptions options;
  if (_fill_write_options(&options, kSignature, values, Py_False) < 0) return fail(kName);
  std::shared_ptr<CxxMorsel> morsel = morsel_to_cxx(values[0]);
  if (!morsel) return fail(kName);
  std::vector<uint8_t> image;
  if (call_library_unlocked([&] { return tevra::write_morsel(*morsel, options, &image); }) < 0) return fail(kName);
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

PyObject* migrate(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"file", "read_acceleration", "codec", "zstd_level"};
  // No empty-buffer check here: the library's probe reports a short source.
  static constexpr BufferFunction kFunction = {
      "tevra.tevra_native.migrate", {"migrate", kParameters, 4, 1, 1}, false, Lock::kReleased};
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

PyMethodDef kWriteFunctions[] = {
    {"write_morsel", as_cfunction(write_morsel), METH_FASTCALL | METH_KEYWORDS, kWriteMorselDoc},
    {"migrate", as_cfunction(migrate), METH_FASTCALL | METH_KEYWORDS, kMigrateDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tevra_native
