#include "analysis/ordering.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "analysis/ordering_internal.h"
#include "analysis/ordinals.h"
#include "analysis/string_access.h"
#include "core/status_macros.h"

namespace tevra {

namespace {

// Positions are below data_length <= 2^32 - 1, so this never names one.
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

// Storage-kind operations on data positions: the value hash, value
// equality, and order_less, the strict total order the sort uses (the
// type's comparator, then the raw bytes, then the position).
template <int (*Compare)(const void*, uint32_t, uint32_t)>
struct FixedOps {
  static constexpr bool kString = false;
  const uint8_t* data;
  uint64_t width;

  const uint8_t* bytes(uint32_t p) const { return data + p * width; }
  uint64_t hash(uint32_t p) const { return XXH3_64bits(bytes(p), width); }
  // Equal values are byte-identical: -0.0 and +0.0, or two NaNs with
  // different bits, are different values.
  bool equal(uint32_t a, uint32_t b) const { return std::memcmp(bytes(a), bytes(b), width) == 0; }
  bool less(uint32_t a, uint32_t b) const {
    const int c = Compare(data, a, b);
    if (c != 0) return c < 0;
    const int raw = std::memcmp(bytes(a), bytes(b), width);
    if (raw != 0) return raw < 0;
    return a < b;
  }
};

struct StringOps {
  static constexpr bool kString = true;
  StringView view;  // every position handed in has been checked readable

  const StringSlot& slot(uint32_t p) const { return view.slots[p]; }
  uint64_t hash(uint32_t p) const {
    const StringSlot& s = slot(p);
    return XXH3_64bits(view.payload_unchecked(s), s.length);
  }
  // Same length and bytes 4-7; then a short string's whole slot, or a long
  // string's payload.
  bool equal(uint32_t a, uint32_t b) const {
    const StringSlot& x = slot(a);
    const StringSlot& y = slot(b);
    if (std::memcmp(&x, &y, 8) != 0) return false;
    if (x.length <= kSlotInlineBytes) return std::memcmp(&x, &y, sizeof(StringSlot)) == 0;
    return std::memcmp(view.payload_unchecked(x), view.payload_unchecked(y), x.length) == 0;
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

// The smallest kKmvHashes distinct hashes seen. Candidates collect in a
// buffer and are merged in batches; once the set is full, a hash not below
// its largest member can never enter it and is dropped at once.
class KmvSet {
 public:
  KmvSet() {
    kept_.reserve(3 * kKmvHashes);
    pending_.reserve(2 * kKmvHashes);
  }

  void add(uint64_t h) {
    if (full_ && h >= bound_) return;
    pending_.push_back(h);
    if (pending_.size() == 2 * kKmvHashes) merge();
  }

  // Ascending, distinct; at most kKmvHashes.
  const std::vector<uint64_t>& finish() {
    merge();
    return kept_;
  }

 private:
  void merge() {
    kept_.insert(kept_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    std::sort(kept_.begin(), kept_.end());
    kept_.erase(std::unique(kept_.begin(), kept_.end()), kept_.end());
    if (kept_.size() >= kKmvHashes) {
      kept_.resize(kKmvHashes);
      full_ = true;
      bound_ = kept_.back();
    }
  }

  std::vector<uint64_t> kept_;
  std::vector<uint64_t> pending_;
  bool full_ = false;
  uint64_t bound_ = 0;
};

// Hash set of data positions keyed by the value stored there. Inserting a
// position whose value is present keeps the earlier position.
template <typename Ops>
class PositionSet {
 public:
  PositionSet(const Ops& ops, uint64_t expected) : ops_(ops) {
    uint64_t cap = 16;
    while (cap < 2 * expected) cap *= 2;
    positions_.assign(cap, kNoPosition);
    hashes_.resize(cap);
  }

  // The position already holding p's value, or p itself once inserted.
  uint32_t find_or_insert(uint32_t p) {
    if (2 * (size_ + 1) > positions_.size()) grow();
    const uint64_t h = ops_.hash(p);
    const uint64_t mask = positions_.size() - 1;
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
      if (positions_[i] == kNoPosition) {
        positions_[i] = p;
        hashes_[i] = h;
        ++size_;
        return p;
      }
      if (hashes_[i] == h && ops_.equal(positions_[i], p)) return positions_[i];
    }
  }

  uint64_t size() const { return size_; }

 private:
  void grow() {
    std::vector<uint32_t> old_positions(positions_.size() * 2, kNoPosition);
    std::vector<uint64_t> old_hashes(hashes_.size() * 2);
    old_positions.swap(positions_);
    old_hashes.swap(hashes_);
    const uint64_t mask = positions_.size() - 1;
    for (uint64_t j = 0; j < old_positions.size(); ++j) {
      if (old_positions[j] == kNoPosition) continue;
      uint64_t i = old_hashes[j] & mask;
      while (positions_[i] != kNoPosition) i = (i + 1) & mask;
      positions_[i] = old_positions[j];
      hashes_[i] = old_hashes[j];
    }
  }

  const Ops& ops_;
  uint64_t size_ = 0;
  std::vector<uint32_t> positions_;
  std::vector<uint64_t> hashes_;
};

// What the row scan of step 4 found.
struct Referenced {
  std::vector<uint8_t> marks;  // one per data position
  uint64_t positions = 0;      // marked positions
  uint64_t valid_rows = 0;
};

bool row_valid(const uint8_t* validity, uint32_t row) {
  return validity == nullptr || ((validity[row >> 3] >> (row & 7)) & 1) != 0;
}

using ordering_internal::DedupPath;

template <typename Ops>
Status order_with(const AmbrelVector& v, const char* name, const Ops& ops, uint64_t width,
                  const Referenced& ref, DedupPath path, OrderedColumn* out) {
  const uint32_t data_length = v.data_length;

  // The smallest distinct value hashes, over the referenced positions.
  KmvSet kmv;
  for (uint32_t p = 0; p < data_length; ++p) {
    if (ref.marks[p]) kmv.add(ops.hash(p));
  }
  const std::vector<uint64_t>& smallest = kmv.finish();
  out->sketch.assign(smallest.begin(),
                     smallest.begin() + std::min<size_t>(smallest.size(), kSketchHashes));

  // Dictionary-likeness from a bounded, strided sample of the valid rows.
  const uint32_t stride = v.length <= kOrderSampleRows ? 1 : v.length >> 12;
  uint64_t samples = 0;
  uint64_t sample_distinct = 0;
  {
    PositionSet<Ops> sample(ops, std::min(v.length, kOrderSampleRows));
    for (uint64_t row = 0; row < v.length && samples < kOrderSampleRows; row += stride) {
      if (!row_valid(v.validity, static_cast<uint32_t>(row))) continue;
      sample.find_or_insert(v.selection[row]);
      ++samples;
    }
    sample_distinct = sample.size();
  }
  const bool dictionary_like = samples == 0 || samples >= 2 * sample_distinct;

  if (v.length >= kOrderSampleRows && data_length >= v.length) {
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
        return Status::OK();
      }
    } else {
      if (!dictionary_like) {
        out->ndv_estimate = 0;
        return Status::OK();
      }
    }
  }

  // Distinct values, as kept positions in ascending order, and the rank of
  // every marked position. Both ways give the same order, since less() is a
  // total order; they differ only in which of several equal positions
  // represents a value.
  std::vector<uint32_t> kept;
  std::vector<uint32_t> rank(data_length);
  const bool hash_first = path == DedupPath::kAsSampled ? dictionary_like
                                                         : path == DedupPath::kHashFirst;
  if (hash_first) {
    // Few distinct values: de-duplicate first (the lowest position holding a
    // value represents it), then sort only the representatives.
    std::vector<uint32_t> representative(data_length);
    PositionSet<Ops> set(ops, ref.positions / 4 + 1);
    for (uint32_t p = 0; p < data_length; ++p) {
      if (!ref.marks[p]) continue;
      const uint32_t r = set.find_or_insert(p);
      representative[p] = r;
      if (r == p) kept.push_back(p);
    }
    std::sort(kept.begin(), kept.end(), [&](uint32_t a, uint32_t b) { return ops.less(a, b); });
    for (uint32_t i = 0; i < kept.size(); ++i) rank[kept[i]] = i;
    for (uint32_t p = 0; p < data_length; ++p) {
      if (ref.marks[p]) rank[p] = rank[representative[p]];
    }
  } else {
    // Sort every referenced position; equal values end up adjacent, and the
    // first of each run represents it.
    std::vector<uint32_t> sorted;
    sorted.reserve(ref.positions);
    for (uint32_t p = 0; p < data_length; ++p) {
      if (ref.marks[p]) sorted.push_back(p);
    }
    std::sort(sorted.begin(), sorted.end(),
              [&](uint32_t a, uint32_t b) { return ops.less(a, b); });
    for (uint32_t p : sorted) {
      if (kept.empty() || !ops.equal(kept.back(), p)) kept.push_back(p);
      rank[p] = static_cast<uint32_t>(kept.size() - 1);
    }
  }
  const uint64_t d = kept.size();

  // Referenced values all distinct and the data no smaller than the rows:
  // a dictionary would not be smaller than the column.
  if (d == ref.positions && data_length >= v.length) return Status::OK();

  TracedPtr<uint8_t> values;
  TracedPtr<uint8_t> arena;
  uint64_t arena_bytes = 0;
  if constexpr (Ops::kString) {
    for (uint32_t p : kept) {
      const uint32_t len = ops.slot(p).length;
      if (len > kSlotInlineBytes) arena_bytes += len;
    }
    // Slots address the arena with 32-bit offsets; a larger arena cannot be
    // stored as a dictionary, so the column stays as it is.
    if (arena_bytes > 0xFFFFFFFFull) return Status::OK();
    const size_t slot_bytes = static_cast<size_t>(d) * sizeof(StringSlot);
    values.reset(static_cast<uint8_t*>(traced_malloc(std::max<size_t>(1, slot_bytes))));
    if (values == nullptr) {
      return make_write_status(StatusCode::OutOfMemory, "column '%s': %zu slot bytes", name,
                               slot_bytes);
    }
    std::memset(values.get(), 0, std::max<size_t>(1, slot_bytes));
    if (arena_bytes > 0) {
      arena.reset(static_cast<uint8_t*>(traced_malloc(arena_bytes)));
      if (arena == nullptr) {
        return make_write_status(StatusCode::OutOfMemory, "column '%s': %llu arena bytes", name,
                                 static_cast<unsigned long long>(arena_bytes));
      }
    }
    uint32_t next = 0;
    for (uint64_t i = 0; i < d; ++i) {
      StringSlot s = ops.slot(kept[i]);
      if (s.length > kSlotInlineBytes) {
        std::memcpy(arena.get() + next, ops.view.payload_unchecked(s), s.length);
        s.offset = next;  // word2 stays as copied
        next += s.length;
      }
      std::memcpy(values.get() + i * sizeof(StringSlot), &s, sizeof(StringSlot));
    }
  } else {
    const size_t data_bytes = static_cast<size_t>(d * width);
    values.reset(static_cast<uint8_t*>(traced_malloc(std::max<size_t>(1, data_bytes))));
    if (values == nullptr) {
      return make_write_status(StatusCode::OutOfMemory, "column '%s': %zu data bytes", name,
                               data_bytes);
    }
    for (uint64_t i = 0; i < d; ++i) {
      std::memcpy(values.get() + i * width, ops.bytes(kept[i]), width);
    }
  }

  std::vector<uint32_t> ordinals(v.length);
  for (uint32_t row = 0; row < v.length; ++row) {
    ordinals[row] = row_valid(v.validity, row) ? rank[v.selection[row]] : 0;
  }

  out->values = std::move(values);
  out->arena = std::move(arena);
  out->arena_bytes = arena_bytes;
  out->slot_count = Ops::kString ? d : 0;
  out->ordinals.swap(ordinals);
  out->distinct_count = static_cast<uint32_t>(d);
  out->flags = static_cast<uint8_t>(0x0C | (v.flags & 0x30));
  out->present = true;
  return Status::OK();
}

template <int (*Compare)(const void*, uint32_t, uint32_t)>
Status order_fixed(const AmbrelVector& v, const char* name, uint64_t width, const Referenced& ref,
                   DedupPath path, OrderedColumn* out) {
  return order_with(v, name, FixedOps<Compare>{v.data, width}, width, ref, path, out);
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
  ref.marks.assign(vector.data_length, 0);
  for (uint32_t row = 0; row < vector.length; ++row) {
    if (!row_valid(vector.validity, row)) continue;
    const uint32_t p = vector.selection[row];
    if (p >= vector.data_length) {
      return make_write_status(
          StatusCode::Malformed,
          "column '%s': selection[%u] == %u is out of range for data_length %u", name, row, p,
          vector.data_length);
    }
    ++ref.valid_rows;
    if (!ref.marks[p]) {
      ref.marks[p] = 1;
      ++ref.positions;
    }
  }
  if (ref.positions == 0) return Status::OK();

  const uint64_t width = is_string ? sizeof(StringSlot) : item_width(type, logical);
  if (width == 0) {
    return make_write_status(StatusCode::UnsupportedType,
                             "column '%s': no fixed item width for physical type %u", name,
                             vector.type);
  }

  if (is_string) {
    // Payloads are read from here on: a slot outside the slot array or a
    // long payload outside the arena in use leaves the column unordered,
    // and the writer's own checks then refuse it.
    for (uint32_t p = 0; p < vector.data_length; ++p) {
      if (ref.marks[p] && !view.readable(p)) return Status::OK();
    }
    return order_with(vector, name, StringOps{view}, width, ref, path, out);
  }

  switch (type) {
    case INT8: return order_fixed<compare_i8>(vector, name, width, ref, path, out);
    case INT16: return order_fixed<compare_i16>(vector, name, width, ref, path, out);
    case INT32: case I32_30: case I32_41:
      return order_fixed<compare_i32>(vector, name, width, ref, path, out);
    case INT64: case I64_5: case I64_40: case I64_42:
      return order_fixed<compare_i64>(vector, name, width, ref, path, out);
    case UINT8: return order_fixed<compare_u8>(vector, name, width, ref, path, out);
    case UINT16: return order_fixed<compare_u16>(vector, name, width, ref, path, out);
    case UINT32: return order_fixed<compare_u32>(vector, name, width, ref, path, out);
    case UINT64: return order_fixed<compare_u64>(vector, name, width, ref, path, out);
    case FLOAT32: return order_fixed<compare_f32>(vector, name, width, ref, path, out);
    case FLOAT64: return order_fixed<compare_f64>(vector, name, width, ref, path, out);
    case INTERVAL: return order_fixed<compare_interval>(vector, name, width, ref, path, out);
    case I128_103: return order_fixed<compare_i128>(vector, name, width, ref, path, out);
    default: return Status::OK();  // not reached: every orderable type is listed
  }
}

}  // namespace tevra
