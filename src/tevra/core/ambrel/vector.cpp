#include "tevra/core/ambrel/vector.h"

#include <cstring>
#include <deque>
#include <mutex>

// clang-format off
const uint8_t kFixedItemWidth[107] = {
  /*   1..10  */ 1, 2, 4, 8, 8, 0, 0, 0, 0, 0,
  /*  11..20  */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 4,
  /*  21..30  */ 8, 0, 0, 0, 0, 0, 0, 0, 0, 4,
  /*  31..40  */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 8,
  /*  41..50  */ 4, 8, 16, 0, 0, 0, 0, 0, 0, 0,
  /*  51..60  */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  /*  61..70  */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  /*  71..80  */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  /*  81..90  */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  /*  91..100 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  /* 101..107 */ 0, 0, 16, 1, 2, 4, 8,
};
// clang-format on

uint64_t item_width(uint32_t type, const LogicalType* logical) {
  if (type == FIXED_102) return logical != nullptr ? 2ull * logical->dimension : 0;
  if (type >= 1 && type <= 107) return kFixedItemWidth[type - 1];
  return 0;
}

namespace {

struct Registry {
  std::mutex registry_mutex;
  // Elements of a deque never move as it grows, so handed-out pointers stay
  // valid without further locking.
  std::deque<LogicalType> records;
};

// Never destroyed: a thread still inside a read when the process exits
// (a Python daemon thread, say) may intern a descriptor after static
// destructors have run, and every handed-out pointer must outlive it.
Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

bool same_descriptor(const LogicalType& a, const LogicalType& b) {
  // Bytes 6-7 are not interpreted and take no part in the match.
  return std::memcmp(&a, &b, 6) == 0 && a.dimension == b.dimension;
}

}  // namespace

const LogicalType* logical_type_intern(const LogicalType& d) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.registry_mutex);
  for (const LogicalType& record : r.records) {
    if (same_descriptor(record, d)) return &record;
  }
  r.records.push_back(d);
  return &r.records.back();
}
