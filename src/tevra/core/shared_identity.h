// Internal to the library: recognising the shared identity selection
// without reading it. Defined beside the shared buffers in
// core/ambrel/constructors.cpp, not exported; the vector model's headers,
// which a program and the ambrel stand-in include, leave it out.
#pragma once

#include <cstdint>

namespace tevra {

// True when `selection` is the identity buffer that ambrel_identity_sel hands
// out now and that buffer holds at least `length` entries, so that row i
// reads position i for every row below `length`; the entries are not read.
// A buffer replaced by a larger one since a vector was built on it is not
// recognised: such a selection is told apart only by reading it.
bool selection_is_shared_identity(const uint32_t* selection, uint32_t length);

}  // namespace tevra
