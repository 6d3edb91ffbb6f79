// Internal to the library: never include from a public header.
#pragma once

#include "tevra/core/status.h"

// Passes the first failure up unchanged.
#define TEVRA_RETURN_IF_ERROR(expr)                    \
  do {                                                 \
    ::tevra::Status tevra_status_ = (expr);            \
    if (!tevra_status_.ok()) return tevra_status_;     \
  } while (0)
