// Internal to the library and its tests: value ordering with its
// de-duplication way chosen by the caller. Both ways must give byte-identical
// results (apart from which of several equal string slots with different
// bytes 8-15 represents a value); tests hold them to that.
#pragma once

#include "tevra/analysis/ordering.h"

namespace tevra::ordering_internal {

enum class DedupPath {
  kAsSampled,  // hash first when the sample finds the column dictionary-like
  kHashFirst,  // de-duplicate through a hash set, then sort the distinct values
  kSortFirst,  // sort every referenced position, then drop repeats
};

// order_column, except that the de-duplication way is `path`. The decision
// whether to order at all is unchanged.
Status order_column_using(const AmbrelVector& vector, const LogicalType* logical,
                          const char* name, OrderedColumn* out, DedupPath path);

}  // namespace tevra::ordering_internal
