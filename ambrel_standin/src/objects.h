// Instance records and method tables of the ambrel stand-in's two types,
// shared by its two extension modules (ambrel.vectors.vector and
// ambrel.morsels.morsel).
//
// The layouts follow what an extension built with Cython against the real
// package sees: the object header, then the method-table pointer (each type
// also publishes its table as a capsule under "__pyx_vtable__" in its type
// dictionary), then the fields.
//
//   VectorObject (40 bytes)                 MorselObject (80 bytes)
//     0 object header                         0 object header
//    16 methods                              16 methods
//    24 column (shared_ptr<const OwnedVector>)  24 cxx (shared_ptr<CxxMorsel>)
//                                            40 names   (tuple, built on first use)
//                                            48 columns (tuple, built on first use)
//                                            56 reserved (null)
//
// Nothing here keeps a Python object inside a C++ owner: a VectorOwner holds
// only malloc'd buffers, an interned descriptor and other owners.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "tevra/core/ambrel/vector.h"

namespace ambrel_standin {

struct VectorObject;
struct MorselObject;

// Method table of Vector.
struct VectorMethods {
  // A new Vector over `column` (a copy of the view sharing its owner); a new
  // reference, or null with a Python error set.
  PyObject* (*wrap)(const OwnedVector& column);
};

struct VectorObject {
  PyObject_HEAD
  const VectorMethods* methods;
  std::shared_ptr<const OwnedVector> column;  // never empty
};

// Method table of Morsel.
struct MorselMethods {
  // Shared ownership of the morsel's CxxMorsel; never empty for a Morsel.
  std::shared_ptr<CxxMorsel> (*to_cxx)(MorselObject* self);
};

struct MorselObject {
  PyObject_HEAD
  const MorselMethods* methods;
  std::shared_ptr<CxxMorsel> cxx;
  PyObject* names;    // tuple of the column names, or null until first asked
  PyObject* columns;  // tuple of Vectors, or null until first asked
  // Importers check the instance size against the real package's 80 bytes.
  void* reserved[3];
};

static_assert(sizeof(VectorObject) == 40);
static_assert(sizeof(MorselObject) == 80);

constexpr char kVectorModule[] = "ambrel.vectors.vector";
constexpr char kMorselModule[] = "ambrel.morsels.morsel";

// The exported native functions are published in the morsel module's
// "__pyx_capi__" dictionary, each as a capsule named by its signature text as
// Cython spells it for the package's Morsel object structure.
constexpr char kMorselToCxxSignature[] =
    "std::shared_ptr<CxxMorsel>  (struct __pyx_obj_6ambrel_7morsels_6morsel_Morsel *)";
constexpr char kCxxToMorselSignature[] =
    "struct __pyx_obj_6ambrel_7morsels_6morsel_Morsel *(std::shared_ptr<CxxMorsel> )";

using MorselToCxxFn = std::shared_ptr<CxxMorsel> (*)(MorselObject*);
using CxxToMorselFn = MorselObject* (*)(std::shared_ptr<CxxMorsel>);

}  // namespace ambrel_standin
