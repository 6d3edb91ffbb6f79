/*
 * Checks the fixed records at both ends of a .tevra image before anything else is read.
 * probe_version looks only at the leading magic and version. footer_extent works from the object's
 * final bytes and its total size, while check_head_and_tail takes the whole image; both funnel
 * into check_tail, which tests magic, version range, endianness, checksum algorithm, reserved
 * field and footer bounds, then yields the footer's start. check_head_and_tail also requires head
 * and tail to agree and verifies the footer checksum. Every version refusal carries the text built
 * by migration_advice.
 */
#include "tevra/reader/validation.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "tevra/core/checksum.h"
#include "tevra/core/endian.h"
#include "tevra/core/status_macros.h"
#include "tevra/reader/reader.h"

namespace tevra {
namespace {

// Head and tail together: the most a file footer can leave to the file.
constexpr uint64_t kHeadAndTailBytes = kFileHeadBytes + kFileTailBytes;
// Room for the longest advice text; snprintf cuts anything longer and still terminates it.
constexpr size_t kAdviceBytes = 448;
// Holds the one-line summary built once by supported_versions_string; longer text would be cut at
// 63 characters.
constexpr size_t kSupportedVersionsBytes = 64;

// Reads exactly four bytes, so the caller must supply at least that many.
bool is_file_magic(const uint8_t* magic) { return std::memcmp(magic, kFileMagic, 4) == 0; }

}  // namespace

// Checks only the magic, not whether the version is readable; that decision is left to the caller.
// On any error *out_version is left untouched.
Status probe_version(const void* data, size_t size, uint16_t* out_version) {
  if (out_version == nullptr) {
    return make_status(StatusCode::Malformed, "probe_version: out_version is null");
  }
  if (data == nullptr || size < kProbeBytes) {
    return make_status(StatusCode::Truncated, "probe_version: need at least %zu bytes, got %zu",
                       kProbeBytes, size);
  }
  uint8_t head[kProbeBytes];
  std::memcpy(head, data, kProbeBytes);
  if (!is_file_magic(head)) {
    return make_status(StatusCode::NotTevra, "probe_version: not a .tevra file (magic mismatch)");
  }
  *out_version = load_u16(head + 4);
  return Status::OK();
}

// Picks one of three texts: readable, newer than this build, or older and needing stepwise
// migration. For example, if a build reads v3..v5, a v1 file gets advice to start with the binary
// that writes v2, with 4 steps in total.
void migration_advice(uint16_t version, char* buf, size_t buf_size) {
  // With no room at all nothing is written; any positive size gets a terminated string.
  if (buf == nullptr || buf_size == 0) return;
  // Widened to unsigned so each value matches its %u conversion.
  const unsigned v = version;
  const unsigned oldest = kOldestReadableVersion;
  const unsigned current = kCurrentVersion;
  if (version >= kOldestReadableVersion && version <= kCurrentVersion) {
    std::snprintf(buf, buf_size, "file is v%u; this build reads v%u..v%u — no migration needed", v,
                  oldest, current);
  } else if (version > kCurrentVersion) {
    std::snprintf(buf, buf_size,
                  "file is v%u but this build writes v%u and reads v%u..v%u. The file is NEWER "
                  "than this build — upgrade tevra; no retained older binary can read it.",
                  v, current, oldest, current);
  } else {
    // This branch holds only versions below the oldest readable one, so the count is the number of
    // single-version hops to current.
    const unsigned steps = current - v;
    std::snprintf(buf, buf_size,
                  "file is v%u but this build reads v%u..v%u. Migrate it forward one version at a "
                  "time using the retained tevra binaries: run the binary that writes v%u first, "
                  "then each version up to v%u (%u migration step%s in total). No single binary "
                  "can do this in one hop.",
                  v, oldest, current, v + 1, current, steps, steps == 1 ? "" : "s");
  }
}

const char* supported_versions_string() {
  static char text[kSupportedVersionsBytes];
  static std::once_flag once;
  // call_once fills the buffer exactly once, even under concurrent first calls. The returned
  // pointer stays valid for the life of the program.
  std::call_once(once, [] {
    std::snprintf(text, sizeof text, "tevra format: writes v%u, reads v%u..v%u",
                  unsigned{kCurrentVersion}, unsigned{kOldestReadableVersion},
                  unsigned{kCurrentVersion});
  });
  return text;
}

Status unsupported_version_status(uint16_t version) {
  char advice[kAdviceBytes];
  migration_advice(version, advice, sizeof advice);
  return make_status(StatusCode::UnsupportedVersion, "%s", advice);
}

// Checks run in a fixed order, and the first failure is returned. *footer_offset is written only
// on success.
Status check_tail(const FileTail& tail, size_t object_size, uint64_t* footer_offset) {
  if (!is_file_magic(tail.magic)) {
    return make_status(StatusCode::NotTevra, "not a .tevra file (tail magic mismatch)");
  }
  if (tail.version < kOldestReadableVersion || tail.version > kCurrentVersion) {
    return unsupported_version_status(tail.version);
  }
  if (tail.endianness != kLittleEndian) {
    return make_status(StatusCode::WrongEndianness,
                       "file declares endianness %u; this build reads only little-endian (%u). "
                       "The format copies buffers verbatim, so byte-swapping is not a correct "
                       "recovery.",
                       unsigned{tail.endianness}, unsigned{kLittleEndian});
  }
  if (tail.checksum_algorithm != kChecksumXxh3_64) {
    return make_status(StatusCode::UnknownChecksum,
                       "file uses checksum algorithm %u; this build implements only %u (XXH3-64), "
                       "so its integrity cannot be verified",
                       unsigned{tail.checksum_algorithm}, unsigned{kChecksumXxh3_64});
  }
  if (tail.reserved != 0) {
    return make_status(StatusCode::Malformed,
                       "tail reserved bytes are %u, not 0 — either the file is corrupt or it was "
                       "written by a version this build has misidentified",
                       tail.reserved);
  }
  // object_size >= kMinFileBytes, so this cannot wrap.
  const uint64_t available = object_size - kHeadAndTailBytes;
  // Keeps the footer between the head and the tail. With a 100-byte object, a tail of T bytes and
  // footer_bytes 20, the footer starts at 80 - T.
  if (tail.footer_bytes > available) {
    return make_status(StatusCode::Truncated,
                       "footer claims %u bytes but only %llu are available between the head and "
                       "the tail",
                       tail.footer_bytes, static_cast<unsigned long long>(available));
  }
  *footer_offset = object_size - kFileTailBytes - tail.footer_bytes;
  return Status::OK();
}

Status footer_extent(const void* last_bytes, size_t n, size_t object_size, uint64_t* offset,
                     uint64_t* nbytes) {
  if (offset == nullptr || nbytes == nullptr) {
    return make_status(StatusCode::Malformed, "footer_extent: null output");
  }
  if (last_bytes == nullptr || n < kFileTailBytes) {
    return make_status(StatusCode::Truncated, "footer_extent: need the last %zu bytes, got %zu",
                       kFileTailBytes, n);
  }
  // Must precede check_tail, whose subtraction depends on this minimum size.
  if (object_size < kMinFileBytes) {
    return make_status(StatusCode::Truncated,
                       "footer_extent: object is %llu bytes; the smallest well-formed .tevra file "
                       "is %zu",
                       static_cast<unsigned long long>(object_size), kMinFileBytes);
  }
  FileTail tail;
  // The tail is read from the last kFileTailBytes of the supplied bytes, which must therefore end
  // exactly where the object ends.
  load_record(static_cast<const uint8_t*>(last_bytes) + (n - kFileTailBytes), &tail);
  uint64_t footer_offset = 0;
  // On failure the status passes through unchanged, and *offset and *nbytes stay untouched.
  TEVRA_RETURN_IF_ERROR(check_tail(tail, object_size, &footer_offset));
  *offset = footer_offset;
  *nbytes = tail.footer_bytes;
  return Status::OK();
}

// The three outputs are written only when every check, including the checksum, passes.
Status check_head_and_tail(const uint8_t* data, size_t size, uint16_t* version,
                           uint64_t* footer_offset, uint32_t* footer_bytes) {
  if (data == nullptr) return make_status(StatusCode::Malformed, "file buffer is null");
  if (size < kMinFileBytes) {
    return make_status(StatusCode::Truncated,
                       "object is %zu bytes; the smallest well-formed .tevra file is %zu", size,
                       kMinFileBytes);
  }
  // Both records are copied out once; every check below reads the copies.
  FileHead head;
  load_record(data, &head);
  FileTail tail;
  // The size check above guarantees the tail slice lies inside the buffer.
  load_record(data + (size - kFileTailBytes), &tail);
  if (!is_file_magic(head.magic)) {
    return make_status(StatusCode::NotTevra, "not a .tevra file (head magic mismatch)");
  }
  if (head.reserved != 0) {
    return make_status(StatusCode::Malformed,
                       "head reserved bytes are %llu, not 0 — either the file is corrupt or it "
                       "was written by a version this build has misidentified",
                       static_cast<unsigned long long>(head.reserved));
  }
  // Agreement is checked first, so the tail's version, endianness and algorithm checks in
  // check_tail also hold for the head.
  if (head.version != tail.version || head.endianness != tail.endianness ||
      head.checksum_algorithm != tail.checksum_algorithm) {
    return make_status(StatusCode::Malformed,
                       "head and tail disagree (version %u/%u, endianness %u/%u, checksum %u/%u) "
                       "— the file is inconsistent with itself",
                       unsigned{head.version}, unsigned{tail.version}, unsigned{head.endianness},
                       unsigned{tail.endianness}, unsigned{head.checksum_algorithm},
                       unsigned{tail.checksum_algorithm});
  }
  uint64_t offset = 0;
  TEVRA_RETURN_IF_ERROR(check_tail(tail, size, &offset));
  // Hashed only after check_tail has proven the footer lies inside the buffer.
  const uint64_t computed = checksum_xxh3_64(data + offset, tail.footer_bytes);
  if (computed != tail.footer_checksum) {
    return make_status(StatusCode::ChecksumMismatch,
                       "footer checksum mismatch: recorded %llu, computed %llu — the directory is "
                       "corrupt and every offset in it is suspect",
                       static_cast<unsigned long long>(tail.footer_checksum),
                       static_cast<unsigned long long>(computed));
  }
  *version = head.version;
  *footer_offset = offset;
  *footer_bytes = tail.footer_bytes;
  return Status::OK();
}

}  // namespace tevra
