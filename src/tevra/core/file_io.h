// Whole-file reading and writing of a file image.
//
// write_file is all-or-nothing: the image goes to a temporary file of its own
// beside the target, is forced to stable storage, and is renamed over the
// target, so the target holds either its old contents or the complete new
// file. read_file refuses files too small to be a .tevra file. Neither looks
// at the image beyond its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tevra/core/status.h"

namespace tevra {

// The smallest well-formed .tevra file: its head, file footer header and
// tail (16 + 56 + 24 bytes). Readers refuse a shorter file before reading
// anything else.
inline constexpr size_t kMinFileBytes = 96;

// The temporary is created in the target's directory under a fresh name,
// "<target's name>.tevra-partial.<10 random characters>" (the target's name
// cut short where the whole would pass NAME_MAX), never through an entry
// that is already there. An existing target must be a regular file (a
// symbolic link is followed to decide, and is then replaced by the new
// file); the new file takes its permission bits (not its set-user-ID,
// set-group-ID or sticky bits). Only a target that does not exist (ENOENT)
// is created, with 0666 less the umask; a dangling symbolic link is such a
// target, and is replaced by the new file (what it pointed to is not
// created). One that cannot be looked up for any other reason, or whose
// name is longer than NAME_MAX bytes, is refused as "cannot rename into
// place" before the temporary exists. After the rename the directory is
// synced too (where it can be opened and its file system syncs
// directories); a "cannot sync" naming the directory comes after the target
// was replaced.
//
// The target is looked up once, before the temporary exists; the rename
// comes after the image is written and synced, and replaces whatever entry
// the path names by then. An entry that another process puts there in
// between (a file, a symbolic link itself, a device, FIFO or socket node)
// is replaced unseen, and the new file takes the permission bits looked up
// before; only a directory makes the rename fail ("cannot rename into
// place", the temporary removed). So the check refuses what stood at the
// path when the write began; it is no guard against a concurrent process.
// What holds whatever happens at the path: it names either its entry of
// the moment or the complete new file, never a partial one.
Status write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// On success *out holds exactly the file's bytes, replacing what it held; on
// failure *out is unchanged.
Status read_file(const std::string& path, std::vector<uint8_t>* out);

}  // namespace tevra
