/*
 * Runs write_morsel and read_morsel under EXPECT checks rather than ASSERTs, so a failing call is
 * reported with its status message while the test goes on with whatever file or morsel came back.
 */
#include "support/expectations.h"

#include <gtest/gtest.h>

#include "tevra/reader/reader.h"

namespace tevra_test {

std::vector<uint8_t> write_ok(const CxxMorsel& morsel, const tevra::WriteOptions& options) {
  std::vector<uint8_t> file;
  const tevra::Status s = tevra::write_morsel(morsel, options, &file);
  EXPECT_TRUE(s.ok()) << s.message;
  return file;
}

CxxMorsel read_ok(const std::vector<uint8_t>& file, uint32_t row_group) {
  CxxMorsel morsel;
  const tevra::Status s = tevra::read_morsel(file.data(), file.size(), row_group, {}, &morsel);
  EXPECT_TRUE(s.ok()) << s.message;
  return morsel;
}

void expect_malformed(const tevra::Status& status, const std::string& message) {
  EXPECT_EQ(status.code, tevra::StatusCode::Malformed) << status.message;
  EXPECT_EQ(status.message, message);
}

}  // namespace tevra_test
