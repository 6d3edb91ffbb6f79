/*
 * When tracing is on, wraps malloc and free so each block whose usable size lies in the configured
 * range is reported on standard error with its pointer, sizes and a backtrace. The settings are
 * read from the environment once, by the first traced call, and shared after that.
 */
#include "tevra/core/traced_alloc.h"

#include <execinfo.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

TraceSettings trace_settings_from_env() {
  TraceSettings s;
  const char* on = std::getenv("TAMBERL_FREE_TRACE");
  s.enabled = on != nullptr && on[0] != '\0';
  // A value that does not parse as a decimal number reads as 0; an unset bound keeps its default,
  // which passes every size.
  if (const char* v = std::getenv("TAMBERL_FREE_TRACE_MIN")) {
    s.min_size = std::strtoull(v, nullptr, 10);
  }
  if (const char* v = std::getenv("TAMBERL_FREE_TRACE_MAX")) {
    s.max_size = std::strtoull(v, nullptr, 10);
  }
  return s;
}

namespace {

const TraceSettings& settings() {
  // Thread-safe one-time initialisation; the environment is never read again.
  static const TraceSettings s = trace_settings_from_env();
  return s;
}

void write_trace_tail(const char* closing) {
  void* frames[32];
  int n = backtrace(frames, 32);
  // Flushed first so the header line still buffered in stderr comes out before the frames.
  std::fflush(stderr);
  // Straight to descriptor 2, bypassing the stream's buffer.
  backtrace_symbols_fd(frames, n, 2);
  std::fputs(closing, stderr);
  std::fflush(stderr);
}

}  // namespace

void* traced_malloc(size_t n) {
  void* p = std::malloc(n);
  const TraceSettings& s = settings();
  if (s.enabled && p != nullptr) {
    size_t usable = malloc_usable_size(p);
    if (s.min_size <= usable && usable <= s.max_size) {
      std::fprintf(stderr, "AMBREL_MALLOC TRACE: ptr=%p req=%zu size=%zu\n", p, n, usable);
      write_trace_tail("-- end AMBREL_MALLOC TRACE --\n");
    }
  }
  return p;
}

void traced_free(void* p) {
  const TraceSettings& s = settings();
  if (s.enabled) {
    // A null pointer counts as size 0, so it is reported only while min_size is 0.
    size_t usable = p != nullptr ? malloc_usable_size(p) : 0;
    if (s.min_size <= usable && usable <= s.max_size) {
      std::fprintf(stderr, "AMBREL_FREE TRACE: ptr=%p size=%zu\n", p, usable);
      write_trace_tail("-- end AMBREL_FREE TRACE --\n");
    }
  }
  std::free(p);
}
