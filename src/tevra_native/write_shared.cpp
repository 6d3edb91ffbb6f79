// The write keywords' one conversion into a WriteOptions posture, and the
// copy of a finished image into bytes.
#include "tevra_native/write_shared.h"

#include <cstring>

#include "tevra/core/fresh_memory.h"
#include "tevra_native/errors.h"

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
// populated in one call where that pays before the copy.
PyObject* image_to_bytes(const std::vector<uint8_t>& image) {
  const auto size = static_cast<Py_ssize_t>(image.size());
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, size);
  if (bytes == nullptr || size == 0) return bytes;
  char* dst = PyBytes_AS_STRING(bytes);
  tevra::prefault_for_writing(dst, image.size());
  std::memcpy(dst, image.data(), image.size());
  return bytes;
}

}  // namespace tevra_native
