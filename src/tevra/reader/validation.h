// The front door of every read: the head, the tail, their agreement and the
// file footer's checksum. Internal to the reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tevra/core/status.h"
#include "tevra/format.h"

namespace tevra {

// Bytes probe_version reads: the head's magic and its u16 version.
constexpr size_t kProbeBytes = 8;

// The advice text of migration_advice for `version` as an UnsupportedVersion
// status.
Status unsupported_version_status(uint16_t version);

// One tail against the object's size (at least kMinFileBytes, which the
// callers ensure). On success *footer_offset is where the file footer starts.
Status check_tail(const FileTail& tail, size_t object_size, uint64_t* footer_offset);

// A whole file image: on success the head's version and the file footer's
// extent, whose bytes lie between the head and the tail and match the
// tail's checksum. The version readers rely on this and repeat none of it.
Status check_head_and_tail(const uint8_t* data, size_t size, uint16_t* version,
                           uint64_t* footer_offset, uint32_t* footer_bytes);

}  // namespace tevra
