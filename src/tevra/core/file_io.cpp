#include "tevra/core/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace tevra {
namespace {

constexpr char kPartialMarker[] = ".tevra-partial.";
constexpr size_t kUniqueChars = 10;
// O_EXCL makes every name that is taken a retry; after this many the write
// gives up with the last EEXIST.
constexpr int kCreateAttempts = 100;

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Bits that make a temporary's name hard to guess in advance. Uniqueness
// itself comes from O_EXCL, so where the kernel has no random bytes to give,
// the clock, the process and a counter still change the name on each try.
uint64_t unpredictable_bits() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
    return bits;
  }
  static std::atomic<uint64_t> counter{0};
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec)) ^
         (static_cast<uint64_t>(::getpid()) << 40) ^
         (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
}

// Offset of the target's name in path (after the last '/').
size_t name_offset(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// "<dir>/<name>.tevra-partial.<random>" in the target's directory, so that
// the rename stays within one file system. Where the whole would pass
// NAME_MAX the target's name is cut, at a UTF-8 character boundary.
std::string temporary_name(const std::string& path) {
  const size_t name_at = name_offset(path);
  constexpr size_t kRoom = NAME_MAX - (sizeof kPartialMarker - 1) - kUniqueChars;
  size_t keep = path.size() - name_at;
  if (keep > kRoom) {
    keep = kRoom;
    while (keep > 0 && (static_cast<unsigned char>(path[name_at + keep]) & 0xC0) == 0x80) --keep;
  }
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string temp = path.substr(0, name_at + keep);
  temp += kPartialMarker;
  uint64_t bits = unpredictable_bits();
  for (size_t i = 0; i < kUniqueChars; ++i) {
    temp += kAlphabet[bits % 62];
    bits /= 62;
  }
  return temp;
}

// The directory that holds path's last entry, as a path to open.
std::string directory_of(const std::string& path) {
  const size_t name_at = name_offset(path);
  if (name_at == 0) return ".";
  if (name_at == 1) return "/";
  return path.substr(0, name_at - 1);
}

// A descriptor closed when it goes out of scope, on the paths that do not
// close it themselves.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports close's result; the descriptor is gone either way.
  int close() {
    const int rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

// The temporary file of one write: removed when it goes out of scope unless
// it was published. A failing path builds its Status (reading errno) before
// this clean-up runs.
struct Temporary {
  std::string path;
  Descriptor file;
  bool published = false;
  ~Temporary() {
    if (file.fd >= 0) file.close();
    if (!path.empty() && !published) ::unlink(path.c_str());
  }
};

int sync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Status write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (path.empty()) return make_malformed("write_file: path is empty");
  if (has_nul(path)) return make_malformed("write_file: path contains a NUL byte");

  // A name that no directory can hold would be found only by the rename,
  // after the whole image had been written and synced.
  if (path.size() - name_offset(path) > NAME_MAX) {
    return io_error_status("cannot rename into place", path, ENAMETOOLONG);
  }

  // The target as open() would see it: a symbolic link counts as what it
  // points to. Only a regular file is meant to be replaced; the rename
  // would otherwise swap a device, FIFO or socket node (or a directory's
  // name) for a file. Only a missing entry makes a new file: a target that
  // cannot be looked up (a loop of symbolic links, a path through a file)
  // is left as it is, where the rename, which does not follow a last
  // symbolic link, would replace a looping link by a file. The answer holds
  // for the path as it is now: the rename, much later, replaces whatever
  // the path names then.
  struct stat target;
  const bool replacing = ::stat(path.c_str(), &target) == 0;
  if (!replacing && errno != ENOENT) {
    return io_error_status("cannot rename into place", path, errno);
  }
  if (replacing && !S_ISREG(target.st_mode)) {
    if (S_ISDIR(target.st_mode)) return io_error_status("cannot rename into place", path, EISDIR);
    return io_failure_status("cannot rename into place", path, "not a regular file");
  }

  // O_EXCL: the name is new, never an entry planted there (a link, a FIFO or
  // another writer's temporary); O_NOFOLLOW says so for symbolic links too.
  Temporary temp;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string name = temporary_name(path);
    temp.file.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (temp.file.fd >= 0) {
      temp.path = name;
      break;
    }
    const int saved = errno;
    if (saved != EEXIST || attempt + 1 == kCreateAttempts) {
      return io_error_status("cannot create", name, saved);
    }
  }
  // Before a byte is written, so the image is never readable more widely
  // than the file it replaces.
  if (replacing && ::fchmod(temp.file.fd, target.st_mode & 0777) != 0) {
    return io_error_status("cannot create", temp.path, errno);
  }
  // Opened once the temporary exists, so that a missing directory is
  // reported with the temporary's name. A directory that may be written but
  // not read (mode -wx) cannot be opened to sync; the write goes on without
  // that sync, as it always could in such a directory.
  const std::string dir = directory_of(path);
  Descriptor dir_fd;
  dir_fd.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd.fd < 0 && errno != EACCES) return io_error_status("cannot sync", dir, errno);

  const uint8_t* p = bytes.data();
  size_t remaining = bytes.size();
  while (remaining > 0) {
    const ssize_t n = ::write(temp.file.fd, p, remaining);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error_status("short write to", temp.path, errno);
    }
    if (n == 0) return io_failure_status("short write to", temp.path, "no bytes were written");
    p += n;
    remaining -= static_cast<size_t>(n);
  }

  // The rename publishes the file; everything before it must be durable, or a
  // crash could leave an empty or partial file under the target name.
  if (sync_retrying(temp.file.fd) != 0) return io_error_status("cannot sync", temp.path, errno);
  if (temp.file.close() != 0) return io_error_status("cannot close", temp.path, errno);
  if (::rename(temp.path.c_str(), path.c_str()) != 0) {
    return io_error_status("cannot rename into place", path, errno);
  }
  temp.published = true;
  // The new directory entry is durable only once the directory is. A file
  // system that cannot sync a directory says EINVAL; nothing more can be
  // done there. Any other failure is reported, though the target already
  // holds the new file.
  if (dir_fd.fd >= 0 && sync_retrying(dir_fd.fd) != 0 && errno != EINVAL) {
    return io_error_status("cannot sync", dir, errno);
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
    return io_failure_status("short read from", path, "unexpected end of file");
  }
  out->swap(image);
  return Status::OK();
}

}  // namespace tevra
