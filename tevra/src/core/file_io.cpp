#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tevra {
namespace {

// The smallest well-formed .tevra file: head, file footer header and tail.
constexpr size_t kMinFileBytes = 96;

constexpr char kPartialSuffix[] = ".tevra-partial";

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Closes and removes the temporary after a failure, then reports the errno
// saved at the failing call.
Status abandon_temp(int fd, const std::string& temp, const char* what, const std::string& named,
                    int saved_errno) {
  if (fd >= 0) ::close(fd);
  ::unlink(temp.c_str());
  return io_error_status(what, named, saved_errno);
}

// Failures that set no errno are worded like io_error_status with a reason of
// their own in place of the system text.
Status io_failure_without_errno(const char* what, const std::string& path, const char* reason) {
  char text[512];
  std::snprintf(text, sizeof text, "%s '%s': %s", what, path.c_str(), reason);
  return Status(StatusCode::Malformed, std::string(text));
}

}  // namespace

Status write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (has_nul(path)) return make_malformed("write_file: path contains a NUL byte");
  const std::string temp = path + kPartialSuffix;

  // O_NOFOLLOW: a symbolic link planted at the temporary name is refused, not
  // written through.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return io_error_status("cannot create", temp, errno);

  const uint8_t* p = bytes.data();
  size_t remaining = bytes.size();
  while (remaining > 0) {
    const ssize_t n = ::write(fd, p, remaining);
    if (n < 0) {
      const int saved = errno;
      if (saved == EINTR) continue;
      return abandon_temp(fd, temp, "short write to", temp, saved);
    }
    if (n == 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return io_failure_without_errno("short write to", temp, "no bytes were written");
    }
    p += n;
    remaining -= static_cast<size_t>(n);
  }

  // The rename publishes the file; everything before it must be durable, or a
  // crash could leave an empty or partial file under the target name.
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int saved = errno;
    return abandon_temp(fd, temp, "cannot sync", temp, saved);
  }
  if (::close(fd) != 0) {
    const int saved = errno;
    return abandon_temp(-1, temp, "cannot close", temp, saved);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    return abandon_temp(-1, temp, "cannot rename into place", path, saved);
  }
  return Status::OK();
}

Status read_file(const std::string& path, std::vector<uint8_t>* out) {
  if (out == nullptr) return make_malformed("read_file: out is null");
  if (has_nul(path)) return make_malformed("read_file: path contains a NUL byte");

  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return io_error_status("cannot open", path, errno);
  // A directory opens for reading, and on some file systems seeks to an end
  // near 2^63; refuse it as the open would for writing.
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0) {
    const int saved = errno;
    std::fclose(f);
    return io_error_status("cannot open", path, saved);
  }
  if (S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return io_error_status("cannot open", path, EISDIR);
  }

  if (std::fseek(f, 0, SEEK_END) != 0) {
    const int saved = errno;
    std::fclose(f);
    return io_error_status("cannot seek", path, saved);
  }
  const long size = std::ftell(f);
  if (size < 0) {
    const int saved = errno;
    std::fclose(f);
    return io_error_status("cannot size", path, saved);
  }
  std::rewind(f);
  if (static_cast<unsigned long>(size) < kMinFileBytes) {
    std::fclose(f);
    char text[256];
    std::snprintf(text, sizeof text,
                  "'%s' is %ld bytes; the smallest well-formed .tevra file is %zu", path.c_str(),
                  size, kMinFileBytes);
    return Status(StatusCode::Truncated, std::string(text));
  }

  // Read into a local buffer so that *out changes only on success.
  std::vector<uint8_t> image(static_cast<size_t>(size));
  const size_t got = std::fread(image.data(), 1, image.size(), f);
  const bool failed = std::ferror(f) != 0;
  const int saved = errno;
  std::fclose(f);
  if (got != image.size()) {
    if (failed) return io_error_status("short read from", path, saved);
    // The file ended early (it shrank after it was sized): there is no
    // system error to report.
    return io_failure_without_errno("short read from", path, "unexpected end of file");
  }
  out->swap(image);
  return Status::OK();
}

}  // namespace tevra
