// What write_morsel, migrate and TevraWriter share: the eight write
// keywords and _fill_write_options, the one conversion of them into a
// WriteOptions posture, and the copy of a finished image into bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "tevra/writer/file_writer.h"
#include "tevra_native/arguments.h"
#include "tevra_native/state.h"

namespace tevra_native {

// The eight write keywords, in the order write_morsel and TevraWriter list
// them; their parameter names come from this list. migrate takes the first
// three and names its own parameters. _fill_write_options converts them in
// an order of its own (codec first).
#define TEVRA_WRITE_KEYWORDS(X) \
  X(read_acceleration)          \
  X(codec)                      \
  X(zstd_level)                 \
  X(bloom_columns)              \
  X(bloom_false_positive_rate)  \
  X(field_ids)                  \
  X(created_at_unix_us)         \
  X(writer_tag)

#define TEVRA_KEYWORD_NAME(keyword) #keyword,
inline constexpr const char* kWriterParameters[] = {TEVRA_WRITE_KEYWORDS(TEVRA_KEYWORD_NAME)};
inline constexpr const char* kWriteMorselParameters[] = {"morsel", TEVRA_WRITE_KEYWORDS(TEVRA_KEYWORD_NAME)};
#undef TEVRA_KEYWORD_NAME

// _fill_write_options on the write keywords among the arguments bound to
// `sig` (values[i] is the argument of sig.parameters[i], null where not
// given), found by name. A keyword not given takes the default of
// write_morsel and TevraWriter, except read_acceleration, which takes
// `read_acceleration_default`; a keyword that `sig` lacks takes that default
// too. The order of the conversion fixes which error a caller sees when
// several keywords are wrong. file_uuid and cluster_keys are never set, and
// no combination is checked (codec with level, the rate's range, field ids
// against columns): FileWriter decides those. 0, or -1 with a Python error
// set and *options partly filled.
int _fill_write_options(tevra::WriteOptions* options, const Signature& sig, PyObject* const* values,
                       PyObject* read_acceleration_default);

// A new bytes object holding a copy of `image`, or null with an error set.
PyObject* image_to_bytes(const std::vector<uint8_t>& image);

}  // namespace tevra_native
