// How the file's output grows: the writer appends every byte of a file to
// one vector that its caller owns, and reserves room for what a stage is
// about to append (a row group, the file footer) before appending it.
//
// Internal to the writer.
#pragma once

#include <cstdint>
#include <vector>

namespace tevra {

// Grows the output for `more` bytes by doubling, so that a long run of row
// groups does not reallocate once per call; a size beyond what a vector can
// hold is left to the vector's own growth. A large output is moved a chunk
// at a time, releasing what has been copied, so that streaming a file needs
// about its size in memory, not twice that at each growth; a growth then
// costs only its copy, and the capacity not yet written takes no memory,
// hence doubling rather than a smaller factor. Contents and size are
// unchanged; throws what vector::reserve throws, with *out untouched.
void reserve_output(std::vector<uint8_t>* out, uint64_t more);

}  // namespace tevra
