// Questions about a vector's physical type that the vector model answers
// itself (vector.h), for the writer, the analysis and the readers alike.
// Internal to the library: vector.h is what a program includes.
#pragma once

#include <cstdint>

#include "tevra/core/ambrel/vector.h"

namespace tevra {

// STRING_60, STRING_63, STRING_64 and STRING_65: data is a StringData header.
inline bool type_is_string(uint32_t type) {
  return type == STRING_60 || type == STRING_63 || type == STRING_64 || type == STRING_65;
}

}  // namespace tevra
