// The TevraWriter type: a file built row group by row group. It owns one
// FileWriter and the growing output image, and completes the file once,
// returning the image (finish) or writing it to a path (write_to).
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tevra/core/file_io.h"
#include "tevra/writer/file_writer.h"
#include "tevra_native/ambrel.h"
#include "tevra_native/arguments.h"
#include "tevra_native/errors.h"
#include "tevra_native/gil.h"
#include "tevra_native/state.h"
#include "tevra_native/write_shared.h"

namespace tevra_native {

namespace {

// Invariants: `writer` is never null in a constructed instance; `out` holds
// the 16-byte head after construction and only grows; once `finished`
// (FileWriter::finish succeeded) it holds the whole file and never changes.
// `delivered` is set once the complete image has left the writer, returned
// by finish() or written by write_to(); only then are further completions
// refused, so a failed disk write loses nothing. `busy` is set while a call
// runs (the interpreter lock may be released meanwhile), so that a call from
// another thread that would overlap it is refused instead of sharing the
// FileWriter and the image.
struct WriterObject {
  PyObject_HEAD
  tevra::FileWriter* writer;
  std::vector<uint8_t> out;
  bool finished;
  bool delivered;
  bool busy;
};

WriterObject* as_writer(PyObject* obj) { return reinterpret_cast<WriterObject*>(obj); }

// Marks a writer busy for its scope; a writer already busy is refused.
class WriterCall {
 public:
  explicit WriterCall(WriterObject* writer) {
    if (writer->busy) {
      PyErr_SetString(PyExc_RuntimeError, "this TevraWriter is in use by another thread");
      return;
    }
    writer->busy = true;
    writer_ = writer;
  }
  ~WriterCall() {
    if (writer_ != nullptr) writer_->busy = false;
  }
  WriterCall(const WriterCall&) = delete;
  WriterCall& operator=(const WriterCall&) = delete;

  bool entered() const { return writer_ != nullptr; }

 private:
  WriterObject* writer_ = nullptr;
};

constexpr char kWriterDoc[] =
    "TevraWriter(*, read_acceleration=False, codec='none', zstd_level=0,\n"
    "            bloom_columns=None, bloom_false_positive_rate=0.05, field_ids=None,\n"
    "            created_at_unix_us=0, writer_tag='')\n--\n\n"
    "Builds a .tevra file of one or more row groups, a row group at a time.\n"
    "\n"
    "Streaming by construction: a caller decodes a row group, hands it over, and\n"
    "drops it. Only the output buffer and a few kilobytes of per-row-group metadata\n"
    "grow with the row group count \xe2\x80\x94 which is the difference between writing a\n"
    "16-row-group file and holding sixteen wide morsels at once.\n"
    "\n"
    "    w = TevraWriter(read_acceleration=True, codec=\"lz4\")\n"
    "    for morsel in morsels:\n"
    "        w.add_row_group(morsel)\n"
    "    w.write_to(\"part-0000.tevra\")\n"
    "\n"
    "Every row group must share one schema; a divergent one is rejected rather than\n"
    "written into a file whose index does not describe it.";

void writer_dealloc(PyObject* obj) {
  WriterObject* self = as_writer(obj);
  PyObject* pending = PyErr_GetRaisedException();
  delete self->writer;  // with the lock held
  self->writer = nullptr;
  self->out.~vector();
  PyErr_SetRaisedException(pending);
  Py_TYPE(obj)->tp_free(obj);
}

// The constructor: every argument of a subclass's call reaches it, and it
// accepts the eight write keywords only. A failure releases the half-built
// instance (its dealloc deletes a FileWriter already made).
PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature kSignature = {"TevraWriter", kWriterParameters, std::size(kWriterParameters), 0, 0};
  static constexpr char kName[] = "tevra.tevra_native.TevraWriter.__new__";
  Ref obj(type->tp_alloc(type, 0));
  if (!obj) return fail(kName);
  WriterObject* self = as_writer(obj.get());
  self->writer = nullptr;
  new (&self->out) std::vector<uint8_t>();
  self->finished = false;
  self->delivered = false;
  self->busy = false;

  Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
  std::vector<PyObject*> names;
  std::vector<PyObject*> values;
  if (!run_translating([&] {
        names.reserve(static_cast<size_t>(nkw));
        values.reserve(static_cast<size_t>(nkw));
      })) {
    return fail(kName);
  }
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (kwargs != nullptr && PyDict_Next(kwargs, &position, &key, &value)) {
    names.push_back(key);  // capacity reserved above
    values.push_back(value);
  }
  PyObject* bound[std::size(kWriterParameters)];
  if (bind_arguments(kSignature, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), names.data(),
                     values.data(), static_cast<Py_ssize_t>(names.size()), bound) < 0) {
    return fail(kName);
  }
  tevra::WriteOptions options;
  if (_fill_write_options(&options, kSignature, bound, Py_False) < 0) return fail(kName);
  if (!run_translating([&] { self->writer = new tevra::FileWriter(); })) return fail(kName);
  // begin only validates the posture and writes the head: the lock is kept.
  if (call_library([&] { return self->writer->begin(options, &self->out); }) < 0) return fail(kName);
  return obj.release();
}

PyObject* writer_add_row_group(PyObject* obj, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"morsel"};
  static constexpr Signature kSignature = {"add_row_group", kParameters, 1, 1, 1};
  static constexpr char kName[] = "tevra.tevra_native.TevraWriter.add_row_group";
  WriterObject* self = as_writer(obj);
  PyObject* values[1];
  if (bind_fastcall(kSignature, args, nargsf, kwnames, values) < 0) return fail(kName);
  if (check_morsel_argument(values[0], "morsel") < 0) return fail(kName);
  WriterCall call(self);
  if (!call.entered()) return fail(kName);
  std::shared_ptr<CxxMorsel> morsel = morsel_to_cxx(values[0]);
  if (!morsel) return fail(kName);
  if (call_library_unlocked([&] { return self->writer->add_row_group(*morsel); }) < 0) return fail(kName);
  Py_RETURN_NONE;
}

// The single completion of the file. Refused once the image has been
// delivered; FileWriter::finish runs until it has succeeded once. 0, or -1
// with an error raised.
int _finish_once(WriterObject* self) {
  if (self->delivered) return raise_module_error(tevra::StatusCode::Malformed, constants.msg_writer_finished);
  if (self->finished) return 0;  // completed, but a disk write failed before delivery
  if (call_library_unlocked([&] { return self->writer->finish(); }) < 0) return -1;
  self->finished = true;
  return 0;
}

constexpr char kFinishDoc[] =
    "finish($self)\n--\n\n"
    "Complete the file and return it as bytes.\n"
    "\n"
    "This COPIES the whole image. Prefer write_to() for anything large \xe2\x80\x94 a packed\n"
    "file of a wide schema is hundreds of megabytes and this doubles the peak for no\n"
    "reason.";

PyObject* writer_finish(PyObject* obj, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Signature kSignature = {"finish", nullptr, 0, 0, 0};
  static constexpr char kName[] = "tevra.tevra_native.TevraWriter.finish";
  WriterObject* self = as_writer(obj);
  if (bind_fastcall(kSignature, args, nargsf, kwnames, nullptr) < 0) return fail(kName);
  WriterCall call(self);
  if (!call.entered()) return fail(kName);
  if (_finish_once(self) < 0) return fail(kName);
  PyObject* result = image_to_bytes(self->out);
  if (result == nullptr) return fail(kName);
  self->delivered = true;
  return result;
}

constexpr char kWriteToDoc[] =
    "write_to($self, path)\n--\n\n"
    "Complete the file and write it to `path`, with no intermediate copy; return\n"
    "the file's size in bytes.\n"
    "\n"
    "Writes to a temporary alongside the target and renames, so a concurrent reader\n"
    "never observes a half-written file.";

PyObject* writer_write_to(PyObject* obj, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr const char* kParameters[] = {"path"};
  static constexpr Signature kSignature = {"write_to", kParameters, 1, 1, 1};
  static constexpr char kName[] = "tevra.tevra_native.TevraWriter.write_to";
  WriterObject* self = as_writer(obj);
  PyObject* values[1];
  if (bind_fastcall(kSignature, args, nargsf, kwnames, values) < 0) return fail(kName);
  PyObject* path = values[0];
  if (!PyUnicode_CheckExact(path)) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "path",
                 "str", Py_TYPE(path)->tp_name);
    return fail(kName);
  }
  // Strict UTF-8; a NUL would silently cut the name the system sees.
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(path, &size);
  if (utf8 == nullptr) return fail(kName);
  if (std::memchr(utf8, '\0', static_cast<size_t>(size)) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return fail(kName);
  }
  std::string target;
  if (!run_translating([&] { target.assign(utf8, static_cast<size_t>(size)); })) return fail(kName);
  WriterCall call(self);
  if (!call.entered()) return fail(kName);
  if (_finish_once(self) < 0) return fail(kName);
  if (call_library_unlocked([&] { return tevra::write_file(target, self->out); }) < 0) return fail(kName);
  self->delivered = true;
  PyObject* result = PyLong_FromSize_t(self->out.size());
  if (result == nullptr) return fail(kName);
  return result;
}

// Pickling would rebuild the writer through its constructor, which does work
// and cannot restore a FileWriter's state: both operations are refused, each
// with the traceback entry of __reduce__.
PyObject* writer_refuse_pickle(PyObject* obj, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(obj)->tp_name);
  return fail("tevra.tevra_native.TevraWriter.__reduce__");
}

constexpr char kNbytesDoc[] =
    "Bytes written so far. Meaningful before finish() as well as after \xe2\x80\x94 it is what\n"
    "a caller watches to decide a file is big enough.";

PyObject* writer_get_nbytes(PyObject* obj, void*) {
  WriterObject* self = as_writer(obj);
  WriterCall call(self);
  if (!call.entered()) return fail("tevra.tevra_native.TevraWriter.nbytes.__get__");
  return PyLong_FromSize_t(self->out.size());
}

PyObject* writer_get_row_group_count(PyObject* obj, void*) {
  WriterObject* self = as_writer(obj);
  WriterCall call(self);
  if (!call.entered()) return fail("tevra.tevra_native.TevraWriter.row_group_count.__get__");
  return PyLong_FromUnsignedLong(self->writer->row_group_count());
}

PyMethodDef kWriterMethods[] = {
    {"add_row_group", as_cfunction(writer_add_row_group), METH_FASTCALL | METH_KEYWORDS,
     "add_row_group($self, morsel)\n--\n\n"},
    {"finish", as_cfunction(writer_finish), METH_FASTCALL | METH_KEYWORDS, kFinishDoc},
    {"write_to", as_cfunction(writer_write_to), METH_FASTCALL | METH_KEYWORDS, kWriteToDoc},
    {"__reduce__", writer_refuse_pickle, METH_NOARGS, nullptr},
    {"__setstate__", writer_refuse_pickle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kWriterProperties[] = {
    {"nbytes", writer_get_nbytes, nullptr, kNbytesDoc, nullptr},
    {"row_group_count", writer_get_row_group_count, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A static type; no instance dictionary, no weak references, not tracked by
// the cycle collector (an instance holds no Python object).
PyTypeObject kWriterType = [] {
  const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
  PyTypeObject type{};
  type.ob_base = head[0];
  type.tp_name = "tevra.tevra_native.TevraWriter";
  type.tp_basicsize = sizeof(WriterObject);
  type.tp_dealloc = writer_dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  type.tp_doc = kWriterDoc;
  type.tp_methods = kWriterMethods;
  type.tp_getset = kWriterProperties;
  type.tp_new = writer_new;
  return type;
}();

}  // namespace

int add_writer_type(PyObject* module) {
  if (PyType_Ready(&kWriterType) < 0) return -1;
  return PyModule_AddObjectRef(module, "TevraWriter", reinterpret_cast<PyObject*>(&kWriterType));
}

}  // namespace tevra_native
