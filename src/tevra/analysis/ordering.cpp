#include "tevra/analysis/ordering.h"

// The value hashes are XXH3-64 of a few bytes each, millions per column:
// xxHash's own header in its inline mode lets the compiler specialise the
// hash for each fixed width instead of calling through the library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tevra/analysis/ordering_internal.h"
#include "tevra/analysis/ordinals.h"
#include "tevra/analysis/string_access.h"
#include "tevra/core/ambrel/rows.h"
#include "tevra/core/ambrel/types.h"
#include "tevra/core/status_macros.h"

namespace tevra {

namespace {

// Positions are below data_length <= 2^32 - 1, so this never names one.
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

// Storage-kind operations on data positions: the value hash, value
// equality, and order_less, the strict total order the sort uses (the
// type's comparator, then the raw bytes, then the position). `readable`
// tells whether a position's value can be read at all (always, for a
// fixed-width type).
template <int (*Compare)(const void*, uint32_t, uint32_t), uint64_t kWidth>
struct FixedOps {
  static constexpr bool kString = false;
  const uint8_t* data;

  static constexpr bool readable(uint32_t) { return true; }
  const uint8_t* bytes(uint32_t p) const { return data + p * kWidth; }
  // Flattened: with the width a constant, XXH3 reduces to its short-input
  // path and the whole hash inlines into the loops.
  [[gnu::flatten]] uint64_t hash(uint32_t p) const { return XXH3_64bits(bytes(p), kWidth); }
  // Equal values are byte-identical: -0.0 and +0.0, or two NaNs with
  // different bits, are different values.
  bool equal(uint32_t a, uint32_t b) const { return std::memcmp(bytes(a), bytes(b), kWidth) == 0; }
  bool less(uint32_t a, uint32_t b) const {
    const int c = Compare(data, a, b);
    if (c != 0) return c < 0;
    const int raw = std::memcmp(bytes(a), bytes(b), kWidth);
    if (raw != 0) return raw < 0;
    return a < b;
  }
};

struct StringOps {
  static constexpr bool kString = true;
  // Every position handed to the operations below has been checked
  // readable first.
  StringView view;

  bool readable(uint32_t p) const { return view.readable(p); }
  const StringSlot& slot(uint32_t p) const { return view.slots[p]; }
  uint64_t hash(uint32_t p) const {
    const StringSlot& s = slot(p);
    return XXH3_64bits(slot_payload(s, view.arena), s.length);
  }
  // Same length and bytes 4-7; then a short string's whole slot, or a long
  // string's payload.
  bool equal(uint32_t a, uint32_t b) const {
    const StringSlot& x = slot(a);
    const StringSlot& y = slot(b);
    if (std::memcmp(&x, &y, 8) != 0) return false;
    if (x.length <= kSlotInlineBytes) return std::memcmp(&x, &y, sizeof(StringSlot)) == 0;
    return std::memcmp(slot_payload(x, view.arena), slot_payload(y, view.arena), x.length) == 0;
  }
  bool less(uint32_t a, uint32_t b) const {
    const StringSlot& x = slot(a);
    const StringSlot& y = slot(b);
    const int c = compare_string_slots(x, y, view.arena);
    if (c != 0) return c < 0;
    const int raw = std::memcmp(&x, &y, sizeof(StringSlot));
    if (raw != 0) return raw < 0;
    return a < b;
  }
};

// The smallest kKmvHashes distinct hashes seen. Candidates are held in an
// open-addressing table, so a hash already held is dropped at once, and
// compacted to the smallest kKmvHashes whenever kCompactAt of them gather;
// once kKmvHashes are held, a hash not below their largest can never enter
// and is dropped without a look-up. The result depends only on the set of
// hashes added, not on their order or repeats.
class KmvSet {
 public:
  KmvSet() : slots_(kTableSlots, 0) { held_.reserve(kCompactAt); }

  void add(uint64_t h) {
    if (full_ && h >= bound_) return;
    hold(h);
  }

  // Ascending, distinct; at most kKmvHashes.
  std::vector<uint64_t> finish() {
    std::sort(held_.begin(), held_.end());
    if (held_.size() > kKmvHashes) held_.resize(kKmvHashes);
    return held_;
  }

 private:
  static constexpr uint64_t kCompactAt = 4 * kKmvHashes;
  // At most a quarter full. Slots are chosen by the low bits: once the set
  // is full every held hash lies below the bound, so its high bits are zero.
  static constexpr uint64_t kTableSlots = 4 * kCompactAt;

  // A hash that may belong to the set: held unless it already is.
  [[gnu::noinline]] void hold(uint64_t h) {
    if (h == 0) {
      // 0 marks an empty slot; the hash 0 is held by a flag of its own.
      if (!zero_held_) {
        zero_held_ = true;
        held_.push_back(0);
      }
    } else {
      uint64_t i = h & (kTableSlots - 1);
      while (true) {
        const uint64_t there = slots_[i];
        if (there == h) return;
        if (there == 0) break;
        i = (i + 1) & (kTableSlots - 1);
      }
      slots_[i] = h;
      held_.push_back(h);
    }
    if (held_.size() == kCompactAt) compact();
  }

  void compact() {
    std::nth_element(held_.begin(), held_.begin() + (kKmvHashes - 1), held_.end());
    held_.resize(kKmvHashes);
    bound_ = *std::max_element(held_.begin(), held_.end());
    full_ = true;
    std::fill(slots_.begin(), slots_.end(), 0);
    zero_held_ = false;
    for (uint64_t h : held_) {
      if (h == 0) {
        zero_held_ = true;
        continue;
      }
      uint64_t i = h & (kTableSlots - 1);
      while (slots_[i] != 0) i = (i + 1) & (kTableSlots - 1);
      slots_[i] = h;
    }
  }

  std::vector<uint64_t> slots_;  // 0: empty
  std::vector<uint64_t> held_;   // the hashes held, distinct
  bool zero_held_ = false;
  bool full_ = false;
  uint64_t bound_ = 0;  // once full: the largest held hash
};

// Hash set of data positions keyed by the value stored there. Inserting a
// position whose value is present keeps the earlier position. Each distinct
// value gets an id, its number in insertion order. The table starts at the
// size the caller expects and doubles at half full.
template <typename Ops>
class PositionSet {
 public:
  PositionSet(const Ops& ops, uint64_t expected) : ops_(ops) {
    uint64_t cap = 16;
    while (cap < 2 * expected) cap *= 2;
    entries_.assign(cap, Entry{0, kNoPosition, 0});
  }

  // The id of p's value, inserting p (with the next id) when the value is
  // new; *inserted tells which. `h` is the value hash of p.
  uint32_t find_or_insert(uint32_t p, uint64_t h, bool* inserted) {
    if (2 * (size_ + 1) > entries_.size()) grow();
    const uint64_t mask = entries_.size() - 1;
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
      Entry& e = entries_[i];
      if (e.position == kNoPosition) {
        e = Entry{h, p, static_cast<uint32_t>(size_)};
        ++size_;
        *inserted = true;
        return e.id;
      }
      if (e.hash == h && ops_.equal(e.position, p)) {
        *inserted = false;
        return e.id;
      }
    }
  }

  uint32_t find_or_insert(uint32_t p) {
    bool inserted;
    return find_or_insert(p, ops_.hash(p), &inserted);
  }

  uint64_t size() const { return size_; }

 private:
  struct Entry {
    uint64_t hash;
    uint32_t position;
    uint32_t id;
  };

  void grow() {
    std::vector<Entry> old(entries_.size() * 2, Entry{0, kNoPosition, 0});
    old.swap(entries_);
    const uint64_t mask = entries_.size() - 1;
    for (const Entry& e : old) {
      if (e.position == kNoPosition) continue;
      uint64_t i = e.hash & mask;
      while (entries_[i].position != kNoPosition) i = (i + 1) & mask;
      entries_[i] = e;
    }
  }

  const Ops& ops_;
  uint64_t size_ = 0;
  std::vector<Entry> entries_;
};

// What the scan of the rows (mark_referenced) found.
struct Referenced {
  std::vector<uint8_t> marks;  // one per data position
  uint64_t positions = 0;      // marked positions
  uint64_t valid_rows = 0;
};

// A buffer of n uint32 that is written before it is read, so it is not
// zeroed first.
std::unique_ptr<uint32_t[]> uninitialized_u32(uint64_t n) {
  return std::make_unique_for_overwrite<uint32_t[]>(static_cast<size_t>(n));
}

// Marks the data positions that valid rows reference, checking each valid
// row's code; codes of null rows are neither checked nor marked.
Status mark_referenced(const AmbrelVector& v, const char* name, Referenced* ref) {
  ref->marks.assign(v.data_length, 0);
  for (uint32_t row = 0; row < v.length; ++row) {
    if (!row_is_valid(v.validity, row)) continue;
    const uint32_t p = v.selection[row];
    if (p >= v.data_length) return selection_out_of_range(name, row, p, v.data_length);
    ++ref->valid_rows;
    if (!ref->marks[p]) {
      ref->marks[p] = 1;
      ++ref->positions;
    }
  }
  return Status::OK();
}

// Dictionary-likeness, from a bounded, strided sample of the valid rows.
struct Sample {
  uint64_t rows = 0;      // valid rows sampled
  uint64_t distinct = 0;  // distinct values among them

  bool dictionary_like() const { return rows == 0 || rows >= 2 * distinct; }
};

// False when a sampled row's value cannot be read. Payloads are read from
// here on: a slot outside the slot array or a long payload outside the arena
// in use leaves the column unordered (and the writer's own checks then
// refuse it), so each referenced position is checked before its value is
// first read.
template <typename Ops>
bool take_sample(const AmbrelVector& v, const Ops& ops, Sample* sample) {
  const uint32_t stride = v.length <= kOrderSampleRows ? 1 : v.length >> 12;
  PositionSet<Ops> set(ops, std::min(v.length, kOrderSampleRows));
  for (uint64_t row = 0; row < v.length && sample->rows < kOrderSampleRows; row += stride) {
    if (!row_is_valid(v.validity, static_cast<uint32_t>(row))) continue;
    const uint32_t p = v.selection[row];
    if (!ops.readable(p)) return false;
    set.find_or_insert(p);
    ++sample->rows;
  }
  sample->distinct = set.size();
  return true;
}

// The distinct values as de-duplication through a hash set finds them: the
// lowest position holding a value represents it.
struct HashedValues {
  std::vector<uint32_t> kept;       // kept[id]: the position representing value id
  std::unique_ptr<uint32_t[]> ids;  // ids[p]: the id of referenced position p's value
};

// Equal values have equal hashes, so the sketch is the same whether every
// referenced position is hashed (hash_referenced) or only the first holding
// each value (deduplicate). Both return false when a referenced position
// cannot be read.
template <typename Ops>
bool hash_referenced(const Ops& ops, const Referenced& ref, KmvSet* kmv) {
  for (uint32_t p = 0; p < ref.marks.size(); ++p) {
    if (!ref.marks[p]) continue;
    if (!ops.readable(p)) return false;
    kmv->add(ops.hash(p));
  }
  return true;
}

// Hashes each referenced position once, de-duplicating through a hash set
// sized for about `expected` distinct values.
template <typename Ops>
bool deduplicate(const Ops& ops, const Referenced& ref, uint64_t expected, KmvSet* kmv,
                 HashedValues* out) {
  out->ids = uninitialized_u32(ref.marks.size());
  PositionSet<Ops> set(ops, std::max<uint64_t>(2 * expected, 16));
  for (uint32_t p = 0; p < ref.marks.size(); ++p) {
    if (!ref.marks[p]) continue;
    if (!ops.readable(p)) return false;
    const uint64_t h = ops.hash(p);
    bool inserted;
    out->ids[p] = set.find_or_insert(p, h, &inserted);
    if (inserted) {
      out->kept.push_back(p);
      kmv->add(h);
    }
  }
  return true;
}

// For a column that is not always ordered: whether ordering pays. A string
// column is left unordered when its estimated distinct count exceeds half
// its valid rows (the estimate is kept), a fixed-width one when the sample
// finds it too varied (ndv_estimate 0: no estimate is kept for fixed-width
// columns).
template <typename Ops>
bool ordering_pays(const std::vector<uint64_t>& smallest, const Referenced& ref,
                   const Sample& sample, OrderedColumn* out) {
  if constexpr (Ops::kString) {
    const uint64_t k = smallest.size();
    double estimate;
    if (k < kKmvHashes) {
      estimate = static_cast<double>(k);
    } else {
      const double x = static_cast<double>(smallest.back()) * 0x1p-64;
      estimate = x <= 0 ? static_cast<double>(kKmvHashes) : (kKmvHashes - 1) / x;
    }
    if (2 * estimate > static_cast<double>(ref.valid_rows)) {
      out->ndv_estimate = estimate;
      return false;
    }
    return true;
  } else {
    if (!sample.dictionary_like()) {
      out->ndv_estimate = 0;
      return false;
    }
    return true;
  }
}

// The distinct values in ascending order, as the positions representing
// them, and the rank of each referenced position's value: rank_by_id for
// values found by hashing, rank_by_position for sorted positions.
struct Ranks {
  std::vector<uint32_t> sorted;
  std::vector<uint32_t> rank_by_id;
  std::unique_ptr<uint32_t[]> rank_by_position;
};

// Sorts the distinct values found by hashing by their representatives.
template <typename Ops>
void rank_hashed(const Ops& ops, const HashedValues& hashed, Ranks* ranks) {
  const std::vector<uint32_t>& kept = hashed.kept;
  std::vector<uint32_t> order(kept.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return ops.less(kept[a], kept[b]); });
  ranks->rank_by_id.resize(kept.size());
  ranks->sorted.resize(kept.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    ranks->rank_by_id[order[i]] = i;
    ranks->sorted[i] = kept[order[i]];
  }
}

// Sorts every referenced position; equal values end up adjacent, and the
// first of each run represents its value.
template <typename Ops>
void rank_sorted(const Ops& ops, const Referenced& ref, Ranks* ranks) {
  std::vector<uint32_t> all;
  all.reserve(ref.positions);
  for (uint32_t p = 0; p < ref.marks.size(); ++p) {
    if (ref.marks[p]) all.push_back(p);
  }
  std::sort(all.begin(), all.end(), [&](uint32_t a, uint32_t b) { return ops.less(a, b); });
  ranks->rank_by_position = uninitialized_u32(ref.marks.size());
  std::vector<uint32_t>& sorted = ranks->sorted;
  for (uint32_t p : all) {
    if (sorted.empty() || !ops.equal(sorted.back(), p)) sorted.push_back(p);
    ranks->rank_by_position[p] = static_cast<uint32_t>(sorted.size() - 1);
  }
}

// The sorted distinct values of an ordered column, as it will hold them.
struct Dictionary {
  TracedPtr<uint8_t> values;
  TracedPtr<uint8_t> arena;
  uint64_t arena_bytes = 0;
};

// Copies each distinct value's bytes in rank order.
template <typename Ops>
Status copy_fixed_values(const Ops& ops, const char* name, uint64_t width,
                         const std::vector<uint32_t>& sorted, Dictionary* out) {
  const size_t data_bytes = static_cast<size_t>(sorted.size() * width);
  out->values.reset(static_cast<uint8_t*>(traced_malloc(std::max<size_t>(1, data_bytes))));
  if (out->values == nullptr) {
    return make_write_status(StatusCode::OutOfMemory, "column '%s': %zu data bytes", name,
                             data_bytes);
  }
  for (uint64_t i = 0; i < sorted.size(); ++i) {
    std::memcpy(out->values.get() + i * width, ops.bytes(sorted[i]), width);
  }
  return Status::OK();
}

// Copies each distinct value's slot in rank order and repacks the long
// payloads into a new arena. *fits is false, and nothing is built, when that
// arena would be too large for the slots' 32-bit offsets: the column then
// stays as it is.
Status copy_string_values(const StringOps& ops, const char* name,
                          const std::vector<uint32_t>& sorted, Dictionary* out, bool* fits) {
  uint64_t arena_bytes = 0;
  for (uint32_t p : sorted) {
    const uint32_t len = ops.slot(p).length;
    if (len > kSlotInlineBytes) arena_bytes += len;
  }
  *fits = arena_bytes <= 0xFFFFFFFFull;
  if (!*fits) return Status::OK();
  const size_t slot_bytes = sorted.size() * sizeof(StringSlot);
  out->values.reset(static_cast<uint8_t*>(traced_malloc(std::max<size_t>(1, slot_bytes))));
  if (out->values == nullptr) {
    return make_write_status(StatusCode::OutOfMemory, "column '%s': %zu slot bytes", name,
                             slot_bytes);
  }
  std::memset(out->values.get(), 0, std::max<size_t>(1, slot_bytes));
  if (arena_bytes > 0) {
    out->arena.reset(static_cast<uint8_t*>(traced_malloc(arena_bytes)));
    if (out->arena == nullptr) {
      return make_write_status(StatusCode::OutOfMemory, "column '%s': %llu arena bytes", name,
                               static_cast<unsigned long long>(arena_bytes));
    }
  }
  uint32_t next = 0;
  for (uint64_t i = 0; i < sorted.size(); ++i) {
    StringSlot s = ops.slot(sorted[i]);
    if (s.length > kSlotInlineBytes) {
      std::memcpy(out->arena.get() + next, slot_payload(s, ops.view.arena), s.length);
      s.offset = next;  // word2 stays as copied
      next += s.length;
    }
    std::memcpy(out->values.get() + i * sizeof(StringSlot), &s, sizeof(StringSlot));
  }
  out->arena_bytes = arena_bytes;
  return Status::OK();
}

// Per row: the rank of its value, 0 for a null row.
template <typename RankOf>
std::vector<uint32_t> row_ranks(const AmbrelVector& v, RankOf rank_of) {
  std::vector<uint32_t> ordinals(v.length);
  for (uint32_t row = 0; row < v.length; ++row) {
    ordinals[row] = row_is_valid(v.validity, row) ? rank_of(v.selection[row]) : 0;
  }
  return ordinals;
}

using ordering_internal::DedupPath;

// Orders a column whose referenced positions are marked in `ref`.
template <typename Ops>
Status order_with(const AmbrelVector& v, const char* name, const Ops& ops, uint64_t width,
                  const Referenced& ref, DedupPath path, OrderedColumn* out) {
  Sample sample;
  if (!take_sample(v, ops, &sample)) return Status::OK();
  // Below the sample size, or over data smaller than the rows, the column is
  // ordered whatever its hashes say.
  const bool always_ordered = v.length < kOrderSampleRows || v.data_length < v.length;
  // A dictionary-like column is de-duplicated through a hash set before it
  // is sorted; any other sorts all its referenced positions. Both ways give
  // the same result (tests hold them to that through `path`).
  const bool hash_first = path == DedupPath::kAsSampled ? sample.dictionary_like()
                                                         : path == DedupPath::kHashFirst;

  // The smallest distinct value hashes of the referenced positions; from
  // here on every referenced position has been checked readable.
  KmvSet kmv;
  HashedValues hashed;
  const bool readable = hash_first ? deduplicate(ops, ref, sample.distinct, &kmv, &hashed)
                                   : hash_referenced(ops, ref, &kmv);
  if (!readable) return Status::OK();
  const std::vector<uint64_t> smallest = kmv.finish();
  out->sketch.assign(smallest.begin(),
                     smallest.begin() + std::min<size_t>(smallest.size(), kSketchHashes));
  if (!always_ordered && !ordering_pays<Ops>(smallest, ref, sample, out)) return Status::OK();

  // Both ways give the same order, since less() is a total order; they
  // differ only in which of several equal positions represents a value.
  Ranks ranks;
  if (hash_first) {
    rank_hashed(ops, hashed, &ranks);
  } else {
    rank_sorted(ops, ref, &ranks);
  }
  const uint64_t d = ranks.sorted.size();
  // Referenced values all distinct and the data no smaller than the rows:
  // a dictionary would not be smaller than the column.
  if (d == ref.positions && v.data_length >= v.length) return Status::OK();

  Dictionary dictionary;
  if constexpr (Ops::kString) {
    bool fits;
    TEVRA_RETURN_IF_ERROR(copy_string_values(ops, name, ranks.sorted, &dictionary, &fits));
    if (!fits) return Status::OK();
  } else {
    TEVRA_RETURN_IF_ERROR(copy_fixed_values(ops, name, width, ranks.sorted, &dictionary));
  }
  std::vector<uint32_t> ordinals =
      hash_first
          ? row_ranks(v, [&](uint32_t p) { return ranks.rank_by_id[hashed.ids[p]]; })
          : row_ranks(v, [&](uint32_t p) { return ranks.rank_by_position[p]; });

  out->values = std::move(dictionary.values);
  out->arena = std::move(dictionary.arena);
  out->arena_bytes = dictionary.arena_bytes;
  out->slot_count = Ops::kString ? d : 0;
  out->ordinals.swap(ordinals);
  out->distinct_count = static_cast<uint32_t>(d);
  out->flags = static_cast<uint8_t>(0x0C | (v.flags & 0x30));
  out->present = true;
  return Status::OK();
}

template <int (*Compare)(const void*, uint32_t, uint32_t), uint64_t kWidth>
Status order_fixed(const AmbrelVector& v, const char* name, const Referenced& ref,
                   DedupPath path, OrderedColumn* out) {
  return order_with(v, name, FixedOps<Compare, kWidth>{v.data}, kWidth, ref, path, out);
}

}  // namespace

Status order_column(const AmbrelVector& vector, const LogicalType* logical, const char* name,
                    OrderedColumn* out) {
  return ordering_internal::order_column_using(vector, logical, name, out,
                                               DedupPath::kAsSampled);
}

Status ordering_internal::order_column_using(const AmbrelVector& vector,
                                             const LogicalType* logical, const char* name,
                                             OrderedColumn* out, DedupPath path) {
  out->present = false;
  const AmbrelType type = static_cast<AmbrelType>(vector.type);
  if (!type_is_orderable(type)) return Status::OK();
  const bool is_string = type_is_string(type);
  StringView view{};
  if (is_string && !load_string_view(vector.data, &view)) return Status::OK();
  if (vector.length == 0) return Status::OK();
  if (name == nullptr) name = "";

  Referenced ref;
  TEVRA_RETURN_IF_ERROR(mark_referenced(vector, name, &ref));
  if (ref.positions == 0) return Status::OK();

  const uint64_t width = is_string ? sizeof(StringSlot) : item_width(type, logical);
  if (width == 0) {
    return make_write_status(StatusCode::UnsupportedType,
                             "column '%s': no fixed item width for physical type %u", name,
                             vector.type);
  }

  if (is_string) return order_with(vector, name, StringOps{view}, width, ref, path, out);

  // Every orderable fixed-width type has a fixed item width, the one given
  // here for its comparator.
  switch (type) {
    case INT8: return order_fixed<compare_i8, 1>(vector, name, ref, path, out);
    case INT16: return order_fixed<compare_i16, 2>(vector, name, ref, path, out);
    case INT32: case I32_30: case I32_41:
      return order_fixed<compare_i32, 4>(vector, name, ref, path, out);
    case INT64: case I64_5: case I64_40: case I64_42:
      return order_fixed<compare_i64, 8>(vector, name, ref, path, out);
    case UINT8: return order_fixed<compare_u8, 1>(vector, name, ref, path, out);
    case UINT16: return order_fixed<compare_u16, 2>(vector, name, ref, path, out);
    case UINT32: return order_fixed<compare_u32, 4>(vector, name, ref, path, out);
    case UINT64: return order_fixed<compare_u64, 8>(vector, name, ref, path, out);
    case FLOAT32: return order_fixed<compare_f32, 4>(vector, name, ref, path, out);
    case FLOAT64: return order_fixed<compare_f64, 8>(vector, name, ref, path, out);
    case INTERVAL: return order_fixed<compare_interval, 16>(vector, name, ref, path, out);
    case I128_103: return order_fixed<compare_i128, 16>(vector, name, ref, path, out);
    default: return Status::OK();  // not reached: every orderable type is listed
  }
}

}  // namespace tevra
