#include "tevra/core/file_io.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tevra {
namespace {

namespace fs = std::filesystem;

// Each test works in a fresh directory under TEVRA_TEST_TMPDIR (or the
// system's temporary directory), removed afterwards.
class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TEVRA_TEST_TMPDIR");
    fs::path root = base != nullptr && base[0] != '\0' ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    std::string templ = (root / "file_io.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  static void put(const std::string& p, const std::vector<uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }

  static std::vector<uint8_t> get(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }

  // The directory holds exactly these names: no temporary is left behind.
  void expect_entries(std::vector<std::string> names) const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_)) {
      found.push_back(e.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(found, names);
  }

  fs::path dir_;
};

// Counts the entries created in a directory, however briefly, from its
// construction on: a temporary removed again still counts.
class CreationWatch {
 public:
  explicit CreationWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0)
        << std::strerror(errno);
  }
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;
  ~CreationWatch() { ::close(fd_); }

  // The entries created since the last call.
  std::vector<std::string> created() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        names.push_back(event->len > 0 ? event->name : "");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

std::vector<uint8_t> image(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A failure that names the temporary: "<what> '<target>.tevra-partial.<10
// characters>': <reason>", the characters drawn from [0-9A-Za-z].
void expect_names_temporary(const Status& s, const std::string& what, const std::string& target,
                            const std::string& reason) {
  EXPECT_EQ(s.code, StatusCode::Malformed);
  const std::string head = what + " '" + target + ".tevra-partial.";
  const std::string tail = "': " + reason;
  ASSERT_EQ(s.message.size(), head.size() + 10 + tail.size()) << s.message;
  EXPECT_EQ(s.message.substr(0, head.size()), head);
  EXPECT_EQ(s.message.substr(head.size() + 10), tail);
  const std::string unique = s.message.substr(head.size(), 10);
  EXPECT_TRUE(std::all_of(unique.begin(), unique.end(), [](char ch) { return std::isalnum(ch); }))
      << unique;
}

TEST_F(FileIoTest, WriteThenReadRoundTripsAndReplaces) {
  const std::string target = path("a.tevra");
  ASSERT_TRUE(write_file(target, image(96, 1)).ok());
  std::vector<uint8_t> got = {9, 9};
  ASSERT_TRUE(read_file(target, &got).ok());
  EXPECT_EQ(got, image(96, 1));

  // Replaced in one step, by a shorter image.
  ASSERT_TRUE(write_file(target, image(100, 2)).ok());
  ASSERT_TRUE(read_file(target, &got).ok());
  EXPECT_EQ(got, image(100, 2));
  expect_entries({"a.tevra"});

  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(FileIoTest, EmptyImageCreatesEmptyFile) {
  const std::string target = path("empty.tevra");
  ASSERT_TRUE(write_file(target, {}).ok());
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  expect_entries({"empty.tevra"});
}

TEST_F(FileIoTest, ReadRefusesFilesBelowTheSmallestTevraFile) {
  struct Case {
    size_t bytes;
    bool ok;
  };
  const Case cases[] = {
      // bytes  ok
      {0, false},
      {95, false},
      {96, true},
      {4096, true},
  };
  for (const Case& c : cases) {
    const std::string p = path("f.tevra");
    put(p, image(c.bytes, 3));
    std::vector<uint8_t> out = {1, 2, 3};
    Status s = read_file(p, &out);
    if (c.ok) {
      ASSERT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(out, image(c.bytes, 3));
    } else {
      EXPECT_EQ(s.code, StatusCode::Truncated);
      EXPECT_EQ(s.message, "'" + p + "' is " + std::to_string(c.bytes) +
                               " bytes; the smallest well-formed .tevra file is 96");
      EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    }
  }
}

TEST_F(FileIoTest, ReadFailuresLeaveOutputUnchanged) {
  fs::create_directory(path("subdir"));
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      // path                                 message
      {path("missing.tevra"),
       "cannot open '" + path("missing.tevra") + "': " + std::strerror(ENOENT)},
      {path("subdir"), "cannot open '" + path("subdir") + "': " + std::strerror(EISDIR)},
      {std::string("x.tevra\0y", 9), "read_file: path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out = {4, 5};
    Status s = read_file(c.path, &out);
    EXPECT_EQ(s.code, StatusCode::Malformed);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(out, (std::vector<uint8_t>{4, 5}));
  }
  Status s = read_file(path("missing.tevra"), nullptr);
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message, "read_file: out is null");
}

TEST_F(FileIoTest, WriteIntoMissingDirectoryNamesTheTemporary) {
  const std::string target = path("no/such/dir.tevra");
  Status s = write_file(target, image(200, 4));
  expect_names_temporary(s, "cannot create", target, std::strerror(ENOENT));
}

// What a write does to each kind of entry already at the target. A regular
// file is replaced and its permission bits kept; a symbolic link counts as
// what it points to and, as a rename does, is itself replaced by the new
// file, its destination left as it was; a dangling link counts as a missing
// target, replaced by a new file, its destination not created; a loop of
// links, which points to nothing, is not taken for a missing target.
// Anything else is refused before a temporary exists, and left as it was.
TEST_F(FileIoTest, ExistingTargetOfEachKind) {
  enum Kind {
    kRegular,
    kLinkToRegular,
    kDanglingLink,
    kLinkToFifo,
    kLinkLoop,
    kFifo,
    kSocket,
    kEmptyDir,
    kFullDir
  };
  struct Case {
    const char* what;
    Kind kind;
    mode_t mode;          // of the regular file at (or behind) the target, or kNewFile
    const char* refusal;  // nullptr: written
  };
  // A file created anew: 0666 less the umask.
  constexpr mode_t kNewFile = 01000000;
  const mode_t umask_bits = ::umask(0);
  ::umask(umask_bits);
  const Case cases[] = {
      // what                        kind            mode   refusal
      {"regular 0600", kRegular, 0600, nullptr},
      {"regular 0751", kRegular, 0751, nullptr},
      {"link to a regular file", kLinkToRegular, 0640, nullptr},
      {"dangling link", kDanglingLink, kNewFile, nullptr},
      {"link to a FIFO", kLinkToFifo, 0, "not a regular file"},
      {"loop of two links", kLinkLoop, 0, "Too many levels of symbolic links"},
      {"FIFO", kFifo, 0, "not a regular file"},
      {"unix socket", kSocket, 0, "not a regular file"},
      {"empty directory", kEmptyDir, 0, "Is a directory"},
      {"directory with a file", kFullDir, 0, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = path("t.tevra");
    const std::string other = path("other");
    std::vector<std::string> entries = {"t.tevra"};
    int sock = -1;
    switch (c.kind) {
      case kRegular:
        put(target, image(150, 1));
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        break;
      case kLinkToRegular:
        put(other, image(150, 1));
        ASSERT_EQ(::chmod(other.c_str(), c.mode), 0);
        ASSERT_EQ(::symlink(other.c_str(), target.c_str()), 0);
        entries.push_back("other");
        break;
      case kDanglingLink:
        ASSERT_EQ(::symlink(other.c_str(), target.c_str()), 0);
        break;
      case kLinkToFifo:
        ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
        ASSERT_EQ(::symlink(other.c_str(), target.c_str()), 0);
        entries.push_back("other");
        break;
      case kLinkLoop:
        ASSERT_EQ(::symlink(other.c_str(), target.c_str()), 0);
        ASSERT_EQ(::symlink(target.c_str(), other.c_str()), 0);
        entries.push_back("other");
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        break;
      case kSocket: {
        sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(target.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
        ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        break;
      }
      case kEmptyDir:
        fs::create_directory(target);
        break;
      case kFullDir:
        fs::create_directory(target);
        put(target + "/keep", image(10, 5));
        break;
    }
    struct stat before;
    ASSERT_EQ(::lstat(target.c_str(), &before), 0);

    CreationWatch watch(dir_);
    Status s = write_file(target, image(200, 6));
    expect_entries(entries);
    if (c.refusal != nullptr) {
      EXPECT_EQ(watch.created(), std::vector<std::string>{});
      EXPECT_EQ(s.code, StatusCode::Malformed);
      EXPECT_EQ(s.message, "cannot rename into place '" + target + "': " + c.refusal);
      struct stat after;
      ASSERT_EQ(::lstat(target.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      if (c.kind == kFullDir) {
        EXPECT_EQ(get(target + "/keep"), image(10, 5));
      }
    } else {
      ASSERT_TRUE(s.ok()) << s.message;
      // The temporary, then the target as the rename moves it there.
      const std::vector<std::string> created = watch.created();
      ASSERT_EQ(created.size(), 2u);
      EXPECT_EQ(created[0].rfind("t.tevra.tevra-partial.", 0), 0u) << created[0];
      EXPECT_EQ(created[1], "t.tevra");
      EXPECT_EQ(get(target), image(200, 6));
      struct stat after;
      ASSERT_EQ(::lstat(target.c_str(), &after), 0);
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(after.st_mode & 07777, c.mode == kNewFile ? 0666 & ~umask_bits : c.mode);
      if (c.kind == kLinkToRegular) {
        EXPECT_EQ(get(other), image(150, 1));
      }
    }
    if (sock >= 0) ::close(sock);
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::remove(other, ec);
  }
}

// Entries planted at the temporary name of earlier versions are neither
// written through, nor waited on, nor removed.
TEST_F(FileIoTest, EntriesAtTheFixedPartialNameAreUntouched) {
  enum Kind { kSymlink, kHardLink, kFifo };
  const Kind kinds[] = {kSymlink, kHardLink, kFifo};
  for (Kind kind : kinds) {
    SCOPED_TRACE(kind);
    const std::string target = path("t.tevra");
    const std::string planted = target + ".tevra-partial";
    const std::string victim = path("victim");
    put(victim, image(50, 7));
    switch (kind) {
      case kSymlink:
        ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
        break;
      case kHardLink:
        ASSERT_EQ(::link(victim.c_str(), planted.c_str()), 0);
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        break;
    }
    struct stat before;
    ASSERT_EQ(::lstat(planted.c_str(), &before), 0);
    Status s = write_file(target, image(200, 8));
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(get(target), image(200, 8));
    EXPECT_EQ(get(victim), image(50, 7));
    struct stat after;
    ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    expect_entries({"t.tevra", "t.tevra.tevra-partial", "victim"});
    fs::remove(target);
    fs::remove(planted);
    fs::remove(victim);
  }
}

// Names up to NAME_MAX bytes, past the length at which the temporary's
// name must be cut.
TEST_F(FileIoTest, LongTargetNames) {
  for (size_t length : {size_t{230}, size_t{231}, size_t{242}, size_t{255}}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    ASSERT_TRUE(write_file(path(name.c_str()), image(120, 12)).ok());
    std::vector<uint8_t> got;
    ASSERT_TRUE(read_file(path(name.c_str()), &got).ok());
    EXPECT_EQ(got, image(120, 12));
    expect_entries({name});
    fs::remove(path(name.c_str()));
  }
}

// Two writers of one target at once: each publishes a complete image of its
// own, so the target ends as one of the two, never a splice, and neither
// leaves a temporary behind.
TEST_F(FileIoTest, ConcurrentWritersOfOneTarget) {
  const std::string target = path("c.tevra");
  const std::vector<uint8_t> a = image(40000, 13);
  const std::vector<uint8_t> b = image(50000, 14);
  for (int round = 0; round < 100; ++round) {
    Status sa, sb;
    std::thread ta([&] { sa = write_file(target, a); });
    std::thread tb([&] { sb = write_file(target, b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(sa.ok()) << sa.message;
    ASSERT_TRUE(sb.ok()) << sb.message;
    const std::vector<uint8_t> got = get(target);
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
    expect_entries({"c.tevra"});
  }
}

// A file-size limit makes the kernel accept part of the image and then refuse
// the rest: the loop goes past the partial write and reports the refusal;
// the old target stays, the temporary goes.
Status write_past_size_limit(const std::string& target) {
  struct rlimit old_limit;
  if (::getrlimit(RLIMIT_FSIZE, &old_limit) != 0) return Status(StatusCode::Malformed, "getrlimit");
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return Status(StatusCode::Malformed, "setrlimit");
  Status s = write_file(target, image(10000, 11));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  return s;
}

// Refused from the path alone: nothing is created, not even for a moment.
// A name of more than NAME_MAX bytes, which the rename would refuse only
// after the whole image had been written, is refused as the rename would.
TEST_F(FileIoTest, PathRefusedBeforeTouchingTheFileSystem) {
  std::string wide;  // 256 bytes in 128 two-byte characters
  for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";  // U+00E9
  const std::string too_long = path(std::string(256, 'n').c_str());
  const std::string too_wide = path(wide.c_str());
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      // path                                      message
      {path("n.tevra") + std::string("\0evil", 5), "write_file: path contains a NUL byte"},
      {"", "write_file: path is empty"},
      {too_long, "cannot rename into place '" + too_long + "': " + std::strerror(ENAMETOOLONG)},
      {too_wide, "cannot rename into place '" + too_wide + "': " + std::strerror(ENAMETOOLONG)},
  };
  CreationWatch watch(dir_);
  for (const Case& c : cases) {
    // Were it written, the image would pass the file-size limit.
    Status s = write_past_size_limit(c.path);
    EXPECT_EQ(s.code, StatusCode::Malformed);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(watch.created(), std::vector<std::string>{});
    expect_entries({});
  }
}

// A target that cannot be looked up for a reason other than its absence
// is refused with that reason, before a temporary exists.
TEST_F(FileIoTest, TargetThatCannotBeLookedUp) {
  put(path("file"), image(30, 15));
  ASSERT_EQ(::symlink(path("loop").c_str(), path("loop").c_str()), 0);
  struct Case {
    const char* what;
    std::string target;
    int error;
  };
  const Case cases[] = {
      // what                         target                   error
      {"through a regular file", path("file/x.tevra"), ENOTDIR},
      {"through a loop of links", path("loop/x.tevra"), ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreationWatch watch(dir_);
    Status s = write_file(c.target, image(200, 16));
    EXPECT_EQ(s.code, StatusCode::Malformed);
    EXPECT_EQ(s.message, "cannot rename into place '" + c.target + "': " + std::strerror(c.error));
    EXPECT_EQ(watch.created(), std::vector<std::string>{});
    expect_entries({"file", "loop"});
    EXPECT_EQ(get(path("file")), image(30, 15));
  }
}

TEST_F(FileIoTest, ShortWriteKeepsOldTargetAndRemovesTemporary) {
  const std::string target = path("s.tevra");
  put(target, image(120, 10));
  expect_names_temporary(write_past_size_limit(target), "short write to", target,
                         std::strerror(EFBIG));
  EXPECT_EQ(get(target), image(120, 10));
  expect_entries({"s.tevra"});
}

// A target name too long to keep whole in the temporary's name is cut at a
// character boundary: 1 + 2 x 127 bytes of which 230 fit, cut to 229 so that
// no two-byte character is split and the message stays valid UTF-8.
TEST_F(FileIoTest, LongTargetNameIsCutAtACharacterBoundary) {
  std::string name = "n";
  for (int i = 0; i < 127; ++i) name += "\xc3\xa9";  // U+00E9
  const std::string target = path(name.c_str());
  expect_names_temporary(write_past_size_limit(target), "short write to",
                         path(name.substr(0, 229).c_str()), std::strerror(EFBIG));
  expect_entries({});
}

}  // namespace
}  // namespace tevra
