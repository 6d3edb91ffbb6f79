// The vector model's exported constructors and shared grow-only buffers.
//
// Exported under plain, unmangled names with default visibility so that other
// native code (the ambrel package) can resolve them by name. Nothing is copied
// or validated: callers keep data, codes and validity alive.
#pragma once

#include <cstdint>

#include "tevra/core/ambrel/vector.h"

#define TEVRA_AMBREL_EXPORT extern "C" __attribute__((visibility("default")))

// At least n entries reading 0, 1, ..., n - 1.
TEVRA_AMBREL_EXPORT const uint32_t* ambrel_identity_sel(uint32_t n);
// At least n zero entries: the selection of a constant vector.
TEVRA_AMBREL_EXPORT const uint32_t* ambrel_zero_sel(uint32_t n);
// At least ceil(n / 8) zero bytes (rounded up to a multiple of 8): all null.
TEVRA_AMBREL_EXPORT const uint8_t* ambrel_zero_validity(uint32_t n);

TEVRA_AMBREL_EXPORT AmbrelVector* ambrel_vector_from_dense(
    AmbrelVector* out, const uint8_t* data, uint32_t n, uint32_t type, const uint8_t* validity);
TEVRA_AMBREL_EXPORT AmbrelVector* ambrel_vector_from_constant(
    AmbrelVector* out, const uint8_t* data, uint32_t n, uint32_t type, const uint8_t* validity);
TEVRA_AMBREL_EXPORT AmbrelVector* ambrel_vector_from_dict(AmbrelVector* out,
                                                          const uint8_t* dict_data,
                                                          uint32_t dict_size, const uint32_t* codes,
                                                          uint32_t n, uint32_t type,
                                                          const uint8_t* validity);
