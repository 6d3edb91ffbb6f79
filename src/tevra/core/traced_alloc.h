// The allocator of every vector buffer and ordered-value buffer.
//
// With tracing off the pair is exactly malloc and free. With
// TAMBERL_FREE_TRACE set to a non-empty value, every block whose usable size
// lies in [TAMBERL_FREE_TRACE_MIN, TAMBERL_FREE_TRACE_MAX] is reported on
// standard error with a backtrace of its allocator or releaser. The settings
// are read once, on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct TraceSettings {
  bool enabled = false;
  uint64_t min_size = 0;
  uint64_t max_size = UINT64_MAX;
};

TraceSettings trace_settings_from_env();

void* traced_malloc(size_t n);
void traced_free(void* p);

struct TracedFree {
  void operator()(void* p) const { traced_free(p); }
};

// An owned traced buffer; one pointer wide.
template <typename T>
using TracedPtr = std::unique_ptr<T, TracedFree>;
