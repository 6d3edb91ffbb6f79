// Status: the result of every fallible library operation.
//
// Nothing in the library throws for bad input, a failed file operation or an
// exhausted value buffer; the first failure ends the operation and its Status
// is handed up unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace tevra {

// Numbered from 0 without gaps. The Python module's table of code names
// (tevra_native/state.h) ends at OutOfMemory and asserts so: a new code
// needs a name there.
enum class StatusCode : int32_t {
  Ok = 0,
  NotTevra = 1,
  Truncated = 2,
  UnsupportedVersion = 3,
  WrongEndianness = 4,
  UnknownChecksum = 5,
  ChecksumMismatch = 6,
  Malformed = 7,
  UnsupportedSection = 8,
  UnsupportedEncoding = 9,
  UnsupportedType = 10,
  OutOfMemory = 11,
};

struct [[nodiscard]] Status {
  StatusCode code = StatusCode::Ok;
  std::string message;  // empty on success

  Status() = default;
  Status(StatusCode c, std::string m) : code(c), message(std::move(m)) {}

  bool ok() const { return code == StatusCode::Ok; }
  static Status OK() { return Status(); }
};

// make_status, make_write_status and io_failure_status format into a fixed
// buffer of their own and cut a longer text to the buffer's size less one
// byte. Each buffer's size is written once, in status.cpp, under the name
// given beside the builder.

// Reading instance (kReadMessageBuffer). Used by every message of the
// readers and of migration.
Status make_status(StatusCode code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writing and analysis instance (kWriteMessageBuffer). Used by value
// ordering and the file writer.
Status make_write_status(StatusCode code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Status{Malformed, text}: the whole NUL-terminated text, unformatted.
Status make_malformed(const char* text);

// Status{Malformed, "<what> '<path>': <reason>"} (kIoMessageBuffer): the
// form of every failure of whole-file reading and writing. The reason is the
// system's text for an errno (io_error_status) or, where the failure sets
// no errno, a text of the caller's.
Status io_failure_status(const char* what, const std::string& path, const char* reason);

// io_failure_status with strerror(errno). errno is read when this runs.
Status io_error_status(const char* what, const std::string& path);

// As io_error_status, with the errno value the caller saved at the failing
// call (before any clean-up could overwrite it).
Status io_error_status(const char* what, const std::string& path, int saved_errno);

}  // namespace tevra
