// Test helpers: a write or a read that must succeed, and a refusal that must
// be Malformed with its message. A failure is reported where it happens and
// the test goes on with what the call left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tevra/core/ambrel/vector.h"
#include "tevra/core/status.h"
#include "tevra/writer/file_writer.h"

namespace tevra_test {

// The file write_morsel makes of `morsel` under `options`.
std::vector<uint8_t> write_ok(const CxxMorsel& morsel, const tevra::WriteOptions& options = {});

// Row group `row_group` of `file`, every column.
CxxMorsel read_ok(const std::vector<uint8_t>& file, uint32_t row_group = 0);

void expect_malformed(const tevra::Status& status, const std::string& message);

}  // namespace tevra_test
