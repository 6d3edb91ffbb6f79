#include "tevra/core/status.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tevra {
namespace {

// The builders' buffers: a message keeps at most the buffer's size less one
// byte. make_status and make_write_status differ only in theirs.
constexpr size_t kReadMessageBuffer = 640;
constexpr size_t kWriteMessageBuffer = 512;
constexpr size_t kIoMessageBuffer = 512;

template <size_t kBufferBytes>
Status vformat_status(StatusCode code, const char* format, va_list args) {
  char buffer[kBufferBytes];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) buffer[0] = '\0';
  // vsnprintf cuts at kBufferBytes - 1 bytes and terminates; a cut may fall
  // inside a multi-byte UTF-8 sequence, which the binding decodes with
  // replacement.
  return Status(code, std::string(buffer));
}

}  // namespace

Status make_status(StatusCode code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Status s = vformat_status<kReadMessageBuffer>(code, format, args);
  va_end(args);
  return s;
}

Status make_write_status(StatusCode code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Status s = vformat_status<kWriteMessageBuffer>(code, format, args);
  va_end(args);
  return s;
}

Status make_malformed(const char* text) {
  return Status(StatusCode::Malformed, std::string(text));
}

Status io_failure_status(const char* what, const std::string& path, const char* reason) {
  char buffer[kIoMessageBuffer];
  std::snprintf(buffer, sizeof buffer, "%s '%s': %s", what, path.c_str(), reason);
  return Status(StatusCode::Malformed, std::string(buffer));
}

Status io_error_status(const char* what, const std::string& path, int saved_errno) {
  return io_failure_status(what, path, std::strerror(saved_errno));
}

Status io_error_status(const char* what, const std::string& path) {
  return io_error_status(what, path, errno);
}

}  // namespace tevra
