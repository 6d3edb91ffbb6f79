// Split-block bloom filters over the payloads of a string column.
//
// Stored bytes (little-endian), exactly 8 + 32 x block_count:
//    0 u64 block_count   >= 1 and below 2^32 as written; probes use the low 32 bits
//    8 blocks            each eight u32 words, word 0 first
//
// A value's 64-bit hash h (XXH64, seed 0, over its payload) selects block
// ((h >> 32) * B) >> 32 and sets, in each word i of that block, bit
// ((uint32)h * kBloomSalt[i]) >> 27. The salts are those of the Parquet
// split-block filter, so the bit layout matches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tevra/core/ambrel/vector.h"
#include "tevra/core/status.h"

namespace tevra {

constexpr uint32_t kBloomSalt[8] = {0x47b6137bu, 0x44974d91u, 0x8824ad5bu, 0xa2b7289du,
                                    0x705495c7u, 0x2df1424bu, 0x9efc4947u, 0x5c6bfb31u};

// Bits per distinct value by target false-positive rate, ascending rate.
// Rates between two entries interpolate linearly in log(rate).
constexpr double kBloomRates[7] = {0.001, 0.005, 0.01, 0.02, 0.05, 0.1, 0.25};
constexpr double kBloomBitsPerValue[7] = {17.4, 12.9, 10.7, 9.0, 7.3, 6.1, 4.5};
constexpr double kBloomDefaultRate = 0.05;

constexpr size_t kBloomHeaderBytes = 8;
constexpr size_t kBloomBlockBytes = 32;

// Bits per distinct value for a target rate; a rate not strictly between 0
// and 1 (NaN included) counts as kBloomDefaultRate.
double bloom_bits_per_value(double false_positive_rate);

// Blocks for n distinct values: ceil(n * bits / 256), at least 1.
uint32_t bloom_block_count(uint64_t distinct_values, double false_positive_rate);

// Open-addressing set of 64-bit hashes: one control byte per slot (0x80
// empty, else h >> 57) with the first 15 mirrored behind the last so that 16
// control bytes can be scanned from any slot, and one hash per slot. The
// capacity is a power of two, at least 16; before a lookup, a set holding
// floor(0.8 x capacity) hashes is rebuilt at twice the capacity.
class GrelinSet {
 public:
  static constexpr uint8_t kEmpty = 0x80;
  static constexpr uint64_t kGroup = 16;  // control bytes scanned at once

  // Capacity: the smallest power of two not below `expected`, at least 16.
  explicit GrelinSet(uint64_t expected);

  // Adds h; returns true when it was not present before. Throws
  // std::runtime_error "GrelinSet probe exhausted table capacity" if a
  // search would wrap the whole table (the growth threshold prevents it).
  bool insert(uint64_t h);
  bool contains(uint64_t h) const;

  uint64_t size() const { return size_; }
  uint64_t capacity() const { return capacity_; }

 private:
  // Slot of h if present, else of the first empty slot on its probe path;
  // *found tells which.
  uint64_t probe(uint64_t h, bool* found) const;
  void set_control(uint64_t slot, uint8_t c);
  void grow();

  uint64_t capacity_;
  uint64_t threshold_;
  uint64_t size_ = 0;
  std::vector<uint8_t> control_;  // capacity_ + 15 bytes
  std::vector<uint64_t> hashes_;  // capacity_ entries
};

// One group of GrelinSet::kGroup control bytes as two masks, bit i for
// byte i: the empty bytes and the bytes equal to `tag`.
struct ControlGroup {
  uint32_t empty = 0;
  uint32_t match = 0;
};

// Byte by byte.
ControlGroup scan_control_group_by_rule(const uint8_t* ctrl, uint8_t tag);

// The same masks from two 16-byte compares where SSE2 is there (chosen at
// compile time), else the rule. GrelinSet scans with this one.
ControlGroup scan_control_group(const uint8_t* ctrl, uint8_t tag);

// *out = XXH64 (seed 0) of the len bytes at data; true. False, leaving *out
// alone, when data is null and len is not 0 (null with len 0 is the empty
// input).
bool bloom_hash_value(const void* data, uint32_t len, uint64_t* out);

// Builds the filter of every stored value of a string column (all
// data_length slots, whether or not a row selects them) into *out, sized
// for the distinct payloads at the given rate. Returns false, leaving *out
// untouched, when the column gets no filter: no stored values, not a string
// type, no readable payloads (null header, elided payloads, or slots that do
// not lie within their arrays). std::bad_alloc and GrelinSet's
// std::runtime_error propagate.
bool bloom_build(const AmbrelVector& vector, double false_positive_rate,
                 std::vector<uint8_t>* out);

// Tests one payload against stored filter bytes: on Ok, *out is false when
// the value is certainly absent. Malformed filter bytes or a null value with
// a non-zero length fail with Malformed; *out is written only on Ok.
Status bloom_probe(const uint8_t* bytes, size_t size, const void* value, uint32_t len,
                   bool* out);

}  // namespace tevra
