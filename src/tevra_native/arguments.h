// Argument conversion, the same for every function and method of the
// module: binding a call's arguments to a signature, integers, names and
// iterables, byte buffers, and the frame that every function reading a byte
// buffer shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tevra_native/errors.h"
#include "tevra_native/gil.h"
#include "tevra_native/state.h"

namespace tevra_native {

// A function's parameters as callers may pass them: the first `positional`
// by position or keyword, the rest by keyword only; the first `required` have
// no default.
struct Signature {
  const char* name;  // as messages name the function, without "()"
  const char* const* parameters;
  Py_ssize_t count;
  Py_ssize_t positional;
  Py_ssize_t required;
};

// Binds positional arguments and keyword arguments (names[k] = values[k])
// to sig's parameters: values_out[i] becomes a borrowed reference, or null
// for an optional parameter not given. The checks run in a fixed order: the
// positional count, then each required parameter not given by position must
// be among the keywords, then every keyword in the order given (unknown, or
// naming a parameter already given by position). 0, or -1 with TypeError.
int bind_arguments(const Signature& sig, PyObject* const* positional, Py_ssize_t nargs, PyObject* const* names,
                   PyObject* const* values, Py_ssize_t nkw, PyObject** values_out);

// bind_arguments for a vectorcall (METH_FASTCALL | METH_KEYWORDS).
int bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                  PyObject** values_out);

// Integer arguments: an int (bool and other subclasses included) as it is,
// anything else through its __int__, so a float is truncated toward zero.
// Each is 0, or -1 with TypeError or OverflowError. Out of range, to_u32 and
// to_u64 say "can't convert negative value to uint32_t" (uint64_t) below
// zero, to_u32 "value too large to convert to uint32_t" above; above 2^64 - 1
// the interpreter's own unsigned conversion raises. to_i32 says "value too
// large to convert to int" on either side.
int to_u32(PyObject* obj, uint32_t* out);
int to_u64(PyObject* obj, uint64_t* out);
int to_i32(PyObject* obj, int32_t* out);

// Calls `each(item)` (returning 0 or -1) for every item of `iterable`: an
// exact list or tuple by index, anything else through its iterator. A list
// is walked holding a strong reference to the item and re-reading the size
// at each step, since an item's code may change the list meanwhile.
template <typename Each>
int for_each_item(PyObject* iterable, Each&& each) {
  if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
    bool is_list = PyList_CheckExact(iterable);
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(iterable) : PyTuple_GET_SIZE(iterable)); ++i) {
      Ref item(Py_NewRef(is_list ? PyList_GET_ITEM(iterable, i) : PyTuple_GET_ITEM(iterable, i)));
      if (each(item.get()) < 0) return -1;
    }
    return 0;
  }
  Ref iterator(PyObject_GetIter(iterable));
  if (!iterator) return -1;
  while (true) {
    Ref item(PyIter_Next(iterator.get()));
    if (!item) return PyErr_Occurred() ? -1 : 0;
    if (each(item.get()) < 0) return -1;
  }
}

// obj.encode("utf-8") into *out; the result must be bytes or bytearray.
// AttributeError without an encode method, UnicodeEncodeError for text that
// does not encode, TypeError for any other result. 0, or -1.
int encode_utf8(PyObject* obj, std::string* out);

// Every item of `names` (an iterable), encoded as by encode_utf8, appended
// to *out in iteration order. 0, or -1.
int append_encoded_names(PyObject* names, std::vector<std::string>* out);

// A byte-buffer argument: any object exposing a one-dimensional, contiguous
// buffer of one-byte unsigned items ("B"), read-only or writable. Held from
// acquire() until destruction, also while the interpreter lock is released.
class ByteView {
 public:
  ByteView() = default;
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;
  ~ByteView() {
    if (held_) PyBuffer_Release(&view_);
  }

  // TypeError for a None byte-buffer argument; always -1.
  static int refuse_none(const char* argname);

  // Takes the buffer of `obj`, which is not None. 0, or -1 with TypeError
  // (no buffer interface), ValueError (wrong dimensions or item type) or the
  // exporter's BufferError (not contiguous).
  int acquire(PyObject* obj);

  const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Whether the interpreter lock is held or released around a library call.
enum class Lock { kHeld, kReleased };

// A module function whose first parameter is the byte buffer it hands to
// the library.
struct BufferFunction {
  const char* traceback_name;  // the function as its traceback entries name it
  Signature signature;         // parameter 0 is the buffer
  bool refuse_empty;           // an empty buffer is refused before any library call
  Lock lock;                   // around the library call
};

// A step with nothing to do.
inline constexpr auto kNoStep = [] { return 0; };

// The frame of a module function that reads a byte buffer, in the order of
// its checks:
//  1. the call's arguments are bound to the signature, into `values`;
//  2. the buffer values[0] is taken unless it is None, `convert()` converts
//     the arguments that come with it, and only then is a None buffer
//     refused, so that a bad integer is reported before a None buffer;
//  3. an empty buffer is refused with TevraError("Truncated", "empty
//     buffer") where the function says so (otherwise the library reports
//     a short buffer itself);
//  4. `prepare()` readies what the call needs besides the buffer;
//  5. `call(data, size)`, the library call returning a Status, runs with
//     the lock as the function says (released: touch no Python object in
//     it); a C++ exception escaping it is raised by the module's rule once
//     the lock is held again;
//  6. the Status goes through _check; then `result()` makes the function's
//     result, a new reference or null.
// `convert` and `prepare` return 0, or -1 with an error set. A failure at
// any step gets the function's traceback entry (at the caller's line). The
// buffer stays held until `result` has returned.
template <typename Convert, typename Prepare, typename Call, typename Result>
PyObject* call_on_buffer(const BufferFunction& function, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                         PyObject** values, Convert&& convert, Prepare&& prepare, Call&& call, Result&& result,
                         int line = __builtin_LINE()) {
  auto failed = [&] { return fail(function.traceback_name, line); };
  if (bind_fastcall(function.signature, args, nargsf, kwnames, values) < 0) return failed();
  const char* argname = function.signature.parameters[0];
  ByteView buffer;
  if (values[0] != Py_None && buffer.acquire(values[0]) < 0) return failed();
  if (convert() < 0) return failed();
  if (values[0] == Py_None) {
    ByteView::refuse_none(argname);
    return failed();
  }
  if (function.refuse_empty && buffer.size() == 0) {
    raise_module_error(tevra::StatusCode::Truncated, constants.msg_empty_buffer);
    return failed();
  }
  if (prepare() < 0) return failed();
  auto library_call = [&] { return call(buffer.data(), buffer.size()); };
  if ((function.lock == Lock::kReleased ? call_library_unlocked(library_call) : call_library(library_call)) < 0) {
    return failed();
  }
  PyObject* made = result();
  return made != nullptr ? made : failed();
}

}  // namespace tevra_native
