#include "core/file_io.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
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

std::vector<uint8_t> image(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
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
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message,
            "cannot create '" + target + ".tevra-partial': " + std::strerror(ENOENT));
}

TEST_F(FileIoTest, FailedRenameRemovesTemporaryAndNamesTarget) {
  // A non-empty directory cannot be replaced by a file.
  const std::string target = path("taken");
  fs::create_directory(target);
  put(target + "/keep", image(10, 5));
  Status s = write_file(target, image(200, 6));
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message, "cannot rename into place '" + target + "': " + std::strerror(EISDIR));
  expect_entries({"taken"});
  EXPECT_EQ(get(target + "/keep"), image(10, 5));
}

TEST_F(FileIoTest, SymlinkAtTemporaryNameIsNotFollowed) {
  const std::string target = path("t.tevra");
  const std::string victim = path("victim");
  put(victim, image(50, 7));
  ASSERT_EQ(::symlink(victim.c_str(), (target + ".tevra-partial").c_str()), 0);
  Status s = write_file(target, image(200, 8));
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message,
            "cannot create '" + target + ".tevra-partial': " + std::strerror(ELOOP));
  EXPECT_EQ(get(victim), image(50, 7));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FileIoTest, PathWithNulByteIsRefusedBeforeTouchingTheFileSystem) {
  const std::string target = path("n.tevra") + std::string("\0evil", 5);
  Status s = write_file(target, image(200, 9));
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message, "write_file: path contains a NUL byte");
  expect_entries({});
}

// A file-size limit makes the kernel accept part of the image and then refuse
// the rest: the loop goes past the partial write and reports the refusal;
// the old target stays, the temporary goes.
TEST_F(FileIoTest, ShortWriteKeepsOldTargetAndRemovesTemporary) {
  const std::string target = path("s.tevra");
  put(target, image(120, 10));
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Status s = write_file(target, image(10000, 11));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message, "short write to '" + target + ".tevra-partial': " + std::strerror(EFBIG));
  EXPECT_EQ(get(target), image(120, 10));
  expect_entries({"s.tevra"});
}

}  // namespace
}  // namespace tevra
