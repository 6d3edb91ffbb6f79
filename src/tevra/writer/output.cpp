/*
 * Grows the writer's output for an upcoming append: to at least double its capacity, copying small
 * outputs into a new block and moving large ones through grow_releasing.
 */
#include "tevra/writer/output.h"

#include "tevra/core/fresh_memory.h"

namespace tevra {

void reserve_output(std::vector<uint8_t>* out, uint64_t more) {
  if (more > out->max_size() - out->size()) return;
  const uint64_t needed = out->size() + more;
  if (needed <= out->capacity()) return;
  const uint64_t doubled = 2 * uint64_t{out->capacity()};
  const uint64_t grown = doubled < out->max_size() ? doubled : out->max_size();
  // For example, with capacity 100, size 90 and more 50: needed is 140 and doubled is 200, so the
  // new capacity is 200.
  const auto capacity = static_cast<size_t>(needed > grown ? needed : grown);
  if (out->size() >= kReleasingGrowthMinBytes) {
    grow_releasing(out, capacity);
    return;
  }
  std::vector<uint8_t> block;
  block.reserve(capacity);
  block.insert(block.end(), out->begin(), out->end());
  out->swap(block);
}

}  // namespace tevra
