/*
 * Checks how the allocation tracer reads its settings and what it prints. The settings case calls
 * trace_settings_from_env several times in one process, and each call reflects the current
 * environment. Every tracing case instead runs in a child through EXPECT_EXIT. The child sets the
 * three TAMBERL_FREE_TRACE variables, allocates and frees, writes DONE to stderr and exits 0. The
 * parent then matches the child's whole stderr against an anchored regex.
 */
#include "tevra/core/traced_alloc.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>

// The settings are read once per process, so every case runs in a freshly
// executed child (threadsafe death-test style) with its own environment.
namespace {

class TracedAlloc : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs only inside the child. A null argument unsets the variable, and an empty string sets it
// empty; the cases rely on that difference. Exiting here keeps the child from returning into the
// framework. The trailing DONE shows that nothing else was printed.
void run_with_env(const char* trace, const char* min, const char* max) {
  if (trace) setenv("TAMBERL_FREE_TRACE", trace, 1); else unsetenv("TAMBERL_FREE_TRACE");
  if (min) setenv("TAMBERL_FREE_TRACE_MIN", min, 1); else unsetenv("TAMBERL_FREE_TRACE_MIN");
  if (max) setenv("TAMBERL_FREE_TRACE_MAX", max, 1); else unsetenv("TAMBERL_FREE_TRACE_MAX");
  void* p = traced_malloc(100);
  traced_free(p);
  std::fputs("DONE\n", stderr);
  std::exit(0);
}

TEST_F(TracedAlloc, SettingsFromEnvironment) {
  setenv("TAMBERL_FREE_TRACE", "0", 1);
  // Leading blanks are skipped and reading stops at the first non-digit, so "  12x" gives 12. "-1"
  // wraps to UINT64_MAX.
  setenv("TAMBERL_FREE_TRACE_MIN", "  12x", 1);
  setenv("TAMBERL_FREE_TRACE_MAX", "-1", 1);
  TraceSettings s = trace_settings_from_env();
  EXPECT_TRUE(s.enabled);  // any non-empty value enables, "0" included
  EXPECT_EQ(s.min_size, 12u);
  EXPECT_EQ(s.max_size, UINT64_MAX);
  setenv("TAMBERL_FREE_TRACE", "", 1);
  // An unparsable MAX gives 0, which differs from an unset MAX: that gives UINT64_MAX, as the
  // third read shows. An empty TRACE leaves tracing off.
  setenv("TAMBERL_FREE_TRACE_MAX", "abc", 1);
  unsetenv("TAMBERL_FREE_TRACE_MIN");
  s = trace_settings_from_env();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.min_size, 0u);
  EXPECT_EQ(s.max_size, 0u);
  unsetenv("TAMBERL_FREE_TRACE");
  unsetenv("TAMBERL_FREE_TRACE_MAX");
  s = trace_settings_from_env();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.max_size, UINT64_MAX);
}

TEST_F(TracedAlloc, NothingTracedWhenOffOrOutOfWindow) {
  struct Case {
    const char* trace;
    const char* min;
    const char* max;
  };
  // Each case leaves nothing to trace. Either tracing is off, or MAX is empty or unparsable, or
  // MIN "-1" wraps to UINT64_MAX, above any usable size.
  const Case cases[] = {
      // TRACE  MIN    MAX
      {nullptr, nullptr, nullptr},
      {"", "0", "100000"},
      {"1", nullptr, ""},
      {"1", nullptr, "abc"},
      {"1", "-1", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(run_with_env(c.trace, c.min, c.max), ::testing::ExitedWithCode(0), "^DONE\n$");
  }
}

TEST_F(TracedAlloc, EveryAllocationAndReleaseTracedWhenOn) {
  // Without MIN or MAX the window covers every size, so the 100-byte malloc and then its free each
  // print a block.
  EXPECT_EXIT(run_with_env("1", nullptr, nullptr), ::testing::ExitedWithCode(0),
              "AMBREL_MALLOC TRACE: ptr=0x[0-9a-f]+ req=100 size=[0-9]+\n"
              ".*-- end AMBREL_MALLOC TRACE --\n"
              "AMBREL_FREE TRACE: ptr=0x[0-9a-f]+ size=[0-9]+\n"
              ".*-- end AMBREL_FREE TRACE --\nDONE\n$");
}

TEST_F(TracedAlloc, WindowUsesUsableSizeNotRequest) {
  auto child = [] {
    void* probe = std::malloc(4000);
    // The window is pinned to exactly the usable size of a plain 4000-byte malloc. The case
    // expects traced_malloc(4000) to land on that same size while the 16-byte request falls below
    // it.
    size_t usable = malloc_usable_size(probe);
    std::free(probe);
    std::string bound = std::to_string(usable);
    setenv("TAMBERL_FREE_TRACE", "1", 1);
    setenv("TAMBERL_FREE_TRACE_MIN", bound.c_str(), 1);
    setenv("TAMBERL_FREE_TRACE_MAX", bound.c_str(), 1);
    void* small = traced_malloc(16);
    void* p = traced_malloc(4000);
    traced_free(small);
    // Changing the environment after first use has no effect.
    unsetenv("TAMBERL_FREE_TRACE");
    traced_free(p);
    traced_free(nullptr);  // usable size 0: outside the window
    std::fputs("DONE\n", stderr);
    std::exit(0);
  };
  // The regex is anchored on the 4000-byte trace, so the 16-byte malloc and its free must print
  // nothing. The free of p is still traced after the unsetenv.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "^AMBREL_MALLOC TRACE: ptr=0x[0-9a-f]+ req=4000 size=[0-9]+\n"
              ".*-- end AMBREL_MALLOC TRACE --\n"
              "AMBREL_FREE TRACE: ptr=0x[0-9a-f]+ size=[0-9]+\n"
              ".*-- end AMBREL_FREE TRACE --\nDONE\n$");
}

}  // namespace
