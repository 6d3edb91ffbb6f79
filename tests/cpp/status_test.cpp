#include "tevra/core/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace tevra {
namespace {

TEST(Status, OkIsCodeZeroWithEmptyMessage) {
  Status s;
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.code, StatusCode::Ok);
  EXPECT_TRUE(s.message.empty());
}

// Texts are cut by bytes at the builder's buffer: 639 bytes survive the
// reading instance, 511 the writing one, 191 a decoder's own snprintf.
TEST(Status, MessagesAreCutAtTheBuilderBuffer) {
  struct Case {
    size_t text_bytes;
    bool reader;
    size_t expected;
  };
  const Case cases[] = {
      // text   reader  survives
      {639, true, 639},
      {640, true, 639},
      {2000, true, 639},
      {511, false, 511},
      {512, false, 511},
      {639, false, 511},
  };
  for (const Case& c : cases) {
    std::string text(c.text_bytes, 'x');
    Status s = c.reader ? make_status(StatusCode::Malformed, "%s", text.c_str())
                        : make_write_status(StatusCode::Malformed, "%s", text.c_str());
    EXPECT_EQ(s.code, StatusCode::Malformed);
    EXPECT_EQ(s.message, std::string(c.expected, 'x')) << c.text_bytes << " " << c.reader;
  }
}

TEST(Status, MakeStatusFormatsCodeAndText) {
  Status s = make_status(StatusCode::Truncated, "footer_extent: need the last %zu bytes, got %zu",
                         size_t{24}, size_t{3});
  EXPECT_EQ(s.code, StatusCode::Truncated);
  EXPECT_EQ(s.message, "footer_extent: need the last 24 bytes, got 3");
}

TEST(Status, MakeMalformedCopiesWholeText) {
  std::string text(1000, 'y');
  Status s = make_malformed(text.c_str());
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message, text);
}

TEST(Status, CutMayLeaveIncompleteUtf8) {
  // 638 ASCII bytes, then the three-byte em dash: only its first byte fits.
  std::string text(638, 'a');
  text += "\xE2\x80\x94";
  Status s = make_status(StatusCode::Malformed, "%s", text.c_str());
  ASSERT_EQ(s.message.size(), 639u);
  EXPECT_EQ(static_cast<unsigned char>(s.message.back()), 0xE2);
}

TEST(Status, IoErrorStatusNamesWhatPathAndSystemText) {
  FILE* f = std::fopen("/nonexistent-dir-tevra/x", "rb");
  ASSERT_EQ(f, nullptr);
  int saved = errno;
  Status s = io_error_status("cannot open", "/x");
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message, std::string("cannot open '/x': ") + std::strerror(saved));
  EXPECT_EQ(io_error_status("cannot open", "/x", ENOENT).message,
            "cannot open '/x': No such file or directory");
  // A reason of the caller's in the same form, cut at 511 bytes like the rest.
  s = io_failure_status("short read from", "/x", "unexpected end of file");
  EXPECT_EQ(s.code, StatusCode::Malformed);
  EXPECT_EQ(s.message, "short read from '/x': unexpected end of file");
  EXPECT_EQ(io_failure_status("w", std::string(600, 'p'), "r").message,
            "w '" + std::string(508, 'p'));
}

}  // namespace
}  // namespace tevra
