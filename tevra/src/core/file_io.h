// Whole-file reading and writing of a file image.
//
// write_file is all-or-nothing: the image goes to "<path>.tevra-partial" in
// the same directory, is forced to stable storage, and is renamed over the
// target, so the target holds either its old contents or the complete new
// file. read_file refuses files too small to be a .tevra file. Neither looks
// at the image beyond its size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

namespace tevra {

Status write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// On success *out holds exactly the file's bytes, replacing what it held; on
// failure *out is unchanged.
Status read_file(const std::string& path, std::vector<uint8_t>* out);

}  // namespace tevra
