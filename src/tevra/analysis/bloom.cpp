/*
 * Sizes, builds and probes split-block bloom filters over a string column's payloads. bloom_build
 * first checks that every stored slot is readable. It then hashes each payload with XXH64 and
 * keeps only the first occurrence of each hash through GrelinSet, a table of one control byte and
 * one full hash per slot shared by insert and contains through probe. It sizes the filter from the
 * distinct count with bloom_block_count and ORs eight single-bit masks into one block per hash.
 * bloom_probe checks the header against the byte length, then tests the same masks.
 */
#include "tevra/analysis/bloom.h"

#include <xxhash.h>

#include <cmath>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tevra/analysis/string_access.h"
#include "tevra/core/ambrel/types.h"
#include "tevra/core/endian.h"

namespace tevra {

// ---------------------------------------------------------------- sizing

double bloom_bits_per_value(double rate) {
  if (!(rate > 0.0 && rate < 1.0)) rate = kBloomDefaultRate;  // NaN fails both
  // Rates at or below the first table entry, or at or above the last, take that entry's bits
  // instead of extrapolating.
  if (rate <= kBloomRates[0]) return kBloomBitsPerValue[0];
  if (rate >= kBloomRates[6]) return kBloomBitsPerValue[6];
  int t = 1;
  while (rate > kBloomRates[t]) ++t;  // first entry whose rate is not below `rate`
  // Example: rate 0.03 stops at t = 4 (0.05). Then f = ln(1.5)/ln(2.5), about 0.4425, and the
  // result is 9.0 + 0.4425 x (7.3 - 9.0), about 8.25 bits.
  const double f = (std::log(rate) - std::log(kBloomRates[t - 1])) /
                   (std::log(kBloomRates[t]) - std::log(kBloomRates[t - 1]));
  return std::fma(f, kBloomBitsPerValue[t] - kBloomBitsPerValue[t - 1], kBloomBitsPerValue[t - 1]);
}

uint32_t bloom_block_count(uint64_t distinct_values, double rate) {
  const double n = static_cast<double>(distinct_values == 0 ? 1 : distinct_values);
  // Example: 1000 distinct values at 0.05 give ceil(1000 x 7.3 / 256) = 29 blocks, a filter of 8 +
  // 29 x 32 = 936 bytes.
  const double blocks = std::ceil(n * bloom_bits_per_value(rate) / 256.0);
  // n is at most 2^32 - 1 and bits at most 17.4, so blocks fits 32 bits.
  const auto b = static_cast<uint32_t>(blocks);
  return b == 0 ? 1 : b;
}

// ---------------------------------------------------------------- GrelinSet

namespace {

// A search that would wrap the whole table. The growth threshold keeps at
// least a fifth of the slots empty, so no input reaches this.
[[noreturn]] void exhausted() {
  throw std::runtime_error("GrelinSet probe exhausted table capacity");
}

uint64_t grelin_capacity(uint64_t expected) {
  // Example: expected 100 steps 16, 32, 64 to 128.
  uint64_t m = 16;
  while (m < expected) m *= 2;
  return m;
}

}  // namespace

GrelinSet::GrelinSet(uint64_t expected)
    : capacity_(grelin_capacity(expected)),
      threshold_(capacity_ * 4 / 5),  // floor(0.8 x capacity): 4/5 of a power of two
      control_(capacity_ + kGroup - 1, kEmpty),
      hashes_(capacity_) {}

void GrelinSet::set_control(uint64_t slot, uint8_t c) {
  control_[slot] = c;
  // A 16-byte scan starting near the end reads these copies, so it sees the wrapped slots 0 to 14
  // without indexing past the array.
  if (slot < kGroup - 1) control_[capacity_ + slot] = c;  // the mirrored copy
}

ControlGroup scan_control_group_by_rule(const uint8_t* ctrl, uint8_t tag) {
  ControlGroup g;
  for (uint32_t i = 0; i < GrelinSet::kGroup; ++i) {
    g.empty |= uint32_t{ctrl[i] == GrelinSet::kEmpty} << i;
    g.match |= uint32_t{ctrl[i] == tag} << i;
  }
  return g;
}

ControlGroup scan_control_group(const uint8_t* ctrl, uint8_t tag) {
#if defined(__SSE2__)
  // The load is unaligned and reads 16 bytes from any slot, which the 15 trailing mirror bytes
  // keep in bounds.
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctrl));
  ControlGroup g;
  g.empty = static_cast<uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(GrelinSet::kEmpty)))));
  g.match = static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(tag)))));
  return g;
#else
  return scan_control_group_by_rule(ctrl, tag);
#endif
}

uint64_t GrelinSet::probe(uint64_t h, bool* found) const {
  const uint64_t mask = capacity_ - 1;
  const uint64_t start = h & mask;
  // The tag is the top 7 bits, 0 to 127, so an occupied slot's control byte never equals kEmpty
  // (0x80).
  const uint8_t tag = static_cast<uint8_t>(h >> 57);
  for (uint64_t distance = 0; distance < capacity_; distance += kGroup) {
    const uint64_t group = (start + distance) & mask;
    const uint8_t* ctrl = control_.data() + group;
    const ControlGroup scanned = scan_control_group(ctrl, tag);
    const uint32_t empty = scanned.empty;
    uint32_t match = scanned.match;
    // Only candidates before the group's first empty byte count.
    const uint32_t before_empty = empty != 0 ? (empty & -empty) - 1 : 0xFFFFu;
    match &= before_empty;
    while (match != 0) {
      const uint32_t i = static_cast<uint32_t>(__builtin_ctz(match));
      const uint64_t slot = (group + i) & mask;
      // The tag holds only 7 bits of the hash, so the full hash decides.
      if (hashes_[slot] == h) {
        if (distance + i >= capacity_ - 1) exhausted();
        *found = true;
        return slot;
      }
      match &= match - 1;
    }
    // The first empty slot is where insert places a new hash. It is in linear order from the home
    // slot, since groups advance by 16.
    if (empty != 0) {
      const uint32_t i = static_cast<uint32_t>(__builtin_ctz(empty));
      if (distance + i >= capacity_ - 1) exhausted();
      *found = false;
      return (group + i) & mask;
    }
  }
  exhausted();
}

bool GrelinSet::contains(uint64_t h) const {
  bool found = false;
  probe(h, &found);
  return found;
}

bool GrelinSet::insert(uint64_t h) {
  // Growing before the probe keeps the returned slot valid in the table that is then written.
  if (size_ >= threshold_) grow();
  bool found = false;
  const uint64_t slot = probe(h, &found);
  // A duplicate leaves the size and the table unchanged.
  if (found) return false;
  set_control(slot, static_cast<uint8_t>(h >> 57));
  hashes_[slot] = h;
  ++size_;
  return true;
}

void GrelinSet::grow() {
  std::vector<uint8_t> old_control(2 * capacity_ + kGroup - 1, kEmpty);
  std::vector<uint64_t> old_hashes(2 * capacity_);
  // After the swaps, old_control and old_hashes hold the previous table, and control_ and hashes_
  // are the fresh, empty, doubled arrays.
  old_control.swap(control_);
  old_hashes.swap(hashes_);
  const uint64_t old_capacity = capacity_;
  capacity_ *= 2;
  threshold_ = capacity_ * 4 / 5;
  // Reinsert in slot order, each at the first empty slot from its home.
  const uint64_t mask = capacity_ - 1;
  // Placing each hash at the first empty slot from its home matches where probe's group scan
  // looks. size_ stays as it is.
  for (uint64_t j = 0; j < old_capacity; ++j) {
    if (old_control[j] == kEmpty) continue;
    const uint64_t h = old_hashes[j];
    uint64_t slot = h & mask;
    while (control_[slot] != kEmpty) slot = (slot + 1) & mask;
    set_control(slot, static_cast<uint8_t>(h >> 57));
    hashes_[slot] = h;
  }
}

// ---------------------------------------------------------------- filter

bool bloom_hash_value(const void* data, uint32_t len, uint64_t* out) {
  if (data == nullptr && len != 0) return false;
  *out = XXH64(data != nullptr ? data : "", len, 0);
  return true;
}

namespace {

// Bit masks of the eight words for hash h.
void bloom_masks(uint64_t h, uint32_t masks[8]) {
  const auto key = static_cast<uint32_t>(h);
  // The top five bits of the 32-bit product pick one of the 32 bits of word i.
  for (int i = 0; i < 8; ++i) masks[i] = uint32_t{1} << ((key * kBloomSalt[i]) >> 27);
}

uint64_t bloom_block_offset(uint64_t h, uint32_t blocks) {
  // Multiply-shift maps the high 32 bits into [0, blocks) without a division. Example: 0x80000000
  // with 29 blocks gives block 14, at offset 8 + 448 = 456.
  const uint64_t block = ((h >> 32) * blocks) >> 32;
  return kBloomHeaderBytes + block * kBloomBlockBytes;
}

}  // namespace

bool bloom_build(const AmbrelVector& vector, double false_positive_rate,
                 std::vector<uint8_t>* out) {
  if (vector.data_length == 0) return false;
  if (!type_is_string(vector.type)) return false;
  StringView view{};
  if (!load_string_view(vector.data, &view)) return false;
  // Every stored slot is read: the slots must all be there and every long
  // payload inside the arena in use.
  for (uint32_t p = 0; p < vector.data_length; ++p) {
    if (!view.readable(p)) return false;
  }

  GrelinSet set(vector.data_length);
  std::vector<uint64_t> distinct;
  for (uint32_t p = 0; p < vector.data_length; ++p) {
    const StringSlot& s = view.slots[p];
    uint64_t h;
    if (!bloom_hash_value(slot_payload(s, view.arena), s.length, &h)) return false;
    // Each distinct hash enters distinct once, in first-seen order. Repeated payloads would set
    // the same bits anyway.
    if (set.insert(h)) distinct.push_back(h);
  }

  // The size follows distinct hashes, not stored slots.
  const uint32_t blocks = bloom_block_count(distinct.size(), false_positive_rate);
  out->assign(kBloomHeaderBytes + uint64_t{blocks} * kBloomBlockBytes, 0);
  uint8_t* bytes = out->data();
  store_u64(bytes, blocks);
  for (uint64_t h : distinct) {
    uint8_t* block = bytes + bloom_block_offset(h, blocks);
    uint32_t masks[8];
    bloom_masks(h, masks);
    // OR keeps the bits of earlier values sharing this block.
    for (int i = 0; i < 8; ++i) store_u32(block + 4 * i, load_u32(block + 4 * i) | masks[i]);
  }
  return true;
}

Status bloom_probe(const uint8_t* bytes, size_t size, const void* value, uint32_t len,
                   bool* out) {
  if (size < kBloomHeaderBytes) {
    return make_malformed("bloom filter is too small to hold its header");
  }
  // Only the low 32 bits are used, as the format header says.
  const auto blocks = static_cast<uint32_t>(load_u64(bytes));
  if (blocks == 0) {
    return make_malformed("bloom filter declares zero blocks, so it has no bitset to probe");
  }
  // Example: 29 blocks demand exactly 936 bytes.
  if (size != kBloomHeaderBytes + uint64_t{blocks} * kBloomBlockBytes) {
    return make_malformed("bloom filter length disagrees with its declared block count");
  }
  uint64_t h;
  if (!bloom_hash_value(value, len, &h)) return make_malformed("bloom probe: value bytes are null");
  const uint8_t* block = bytes + bloom_block_offset(h, blocks);
  uint32_t masks[8];
  bloom_masks(h, masks);
  bool present = true;
  // The value may be present only when all eight words have their bit set.
  for (int i = 0; i < 8; ++i) present = present && (load_u32(block + 4 * i) & masks[i]) != 0;
  *out = present;
  return Status::OK();
}

}  // namespace tevra
