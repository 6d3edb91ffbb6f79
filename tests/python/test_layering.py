"""scripts/check-includes: every #include "..." of the library and the module
against the layer map, and the ambrel stand-in's include closure against the
headers it may include, each include that goes against them named with its
file, its line and the rule."""
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-includes"


def check(tree, *more):
    return subprocess.run(["bash", str(SCRIPT), str(tree), *map(str, more)],
                          capture_output=True, text=True)


def write_tree(root, files):
    for path, lines in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text("".join(line + "\n" for line in lines))


def test_includes_against_the_layer_map_are_named(tmp_path):
    files = {
        # path (under src/)  lines (a bad include at the line its comment names)
        "tevra/core/status.h": ["#include <vector>", '// #include "tevra/writer/w.h" in a comment'],
        "tevra/core/bad.h": ['#include "tevra/core/status.h"', '#  include "tevra/writer/w.h"'],  # 2
        "tevra/analysis/a.h": ['#include "tevra/core/status.h"', '#include "tevra/format.h"'],   # 2
        "tevra/format.h": ['#include "tevra/core/status.h"'],
        "tevra/writer/w.h": ['#include "tevra/format.h"', '#include "tevra/analysis/a.h"',
                             '#include "format.h"'],                         # 3: without the library's name
        "tevra/reader/r.h": ['#include "tevra/format.h"', '#include "tevra/analysis/a.h"'],
        "tevra/reader/r.cpp": ['#include "tevra/reader/r.h"', '#include "tevra/writer/w.h"',  # 2
                               '#include "tevra/reader/migrate.h"'],                        # 3
        "tevra/reader/migrate.h": ['#include "tevra/reader/r.h"', '#include "tevra/writer/w.h"'],
        "tevra_native/module.cpp": ['#include "tevra/reader/migrate.h"', '#include "tevra/writer/w.h"',
                                    '#include "support/helper.h"'],                        # 3
        "extra/stray.h": [],
    }
    write_tree(tmp_path, files)

    result = check(tmp_path)
    t = str(tmp_path)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"{t}/extra/stray.h: in no layer of the map (scripts/check-includes)",
        f'{t}/tevra/analysis/a.h:2: analysis includes format ("tevra/format.h"); '
        "analysis may include only core analysis",
        f'{t}/tevra/core/bad.h:2: core includes writer ("tevra/writer/w.h"); '
        "core may include only core",
        f'{t}/tevra/reader/r.cpp:2: reader includes writer ("tevra/writer/w.h"); '
        "reader may include only core analysis format reader",
        f'{t}/tevra/reader/r.cpp:3: reader includes migration ("tevra/reader/migrate.h"); '
        "reader may include only core analysis format reader",
        f'{t}/tevra/writer/w.h:3: includes "format.h", which is in no layer of the map',
        f'{t}/tevra_native/module.cpp:3: includes "support/helper.h", which is in no layer of the map',
        "7 fault(s) against the layer map",
    ]

    # The same tree without them passes, silently.
    (tmp_path / "extra/stray.h").unlink()
    for path in ("tevra/core/bad.h", "tevra/analysis/a.h", "tevra/writer/w.h",
                 "tevra/reader/r.cpp", "tevra_native/module.cpp"):
        (tmp_path / path).write_text('#include "tevra/core/status.h"\n')
    result = check(tmp_path)
    assert (result.returncode, result.stderr) == (0, "")


# A stand-in and the library sources it compiles, keeping to its headers:
# every header it reaches is one it may include. rows.h reaches status.h,
# whose functions the stand-in does not compile, so only the library may
# include it.
STANDIN_SOURCES = ["  ${PROJECT_SOURCE_DIR}/src/tevra/core/ambrel/vector.cpp",
                   "  ${PROJECT_SOURCE_DIR}/src/tevra/core/ambrel/constructors.cpp",
                   "  ${PROJECT_SOURCE_DIR}/src/tevra/core/traced_alloc.cpp"]
STANDIN_TREE = {
    "src/tevra/core/status.h": [],
    "src/tevra/core/endian.h": [],
    "src/tevra/core/traced_alloc.h": [],
    "src/tevra/core/traced_alloc.cpp": ['#include "tevra/core/traced_alloc.h"'],
    "src/tevra/core/ambrel/bitmap.h": [],
    "src/tevra/core/ambrel/rows.h": ['#include "tevra/core/ambrel/bitmap.h"',
                                     '#include "tevra/core/status.h"'],
    "src/tevra/core/ambrel/vector.h": ['#include "tevra/core/traced_alloc.h"'],
    "src/tevra/core/ambrel/vector.cpp": ['#include "tevra/core/ambrel/vector.h"'],
    "src/tevra/core/ambrel/constructors.h": ['#include "tevra/core/ambrel/vector.h"'],
    "src/tevra/core/ambrel/constructors.cpp": ['#include "tevra/core/ambrel/constructors.h"',
                                               '#include "tevra/core/ambrel/bitmap.h"'],
    "src/tevra/writer/w.cpp": ['#include "tevra/core/ambrel/rows.h"'],
    "ambrel_standin/CMakeLists.txt": ["add_library(model OBJECT", *STANDIN_SOURCES, ")"],
    "ambrel_standin/src/objects.h": ['#include "tevra/core/ambrel/vector.h"'],
    "ambrel_standin/src/vector_module.cpp": ['#include "tevra/core/ambrel/constructors.h"',
                                             '#include "tevra/core/endian.h"',
                                             '#include "objects.h"'],
}
MAY = ("it may include only tevra/core/ambrel/vector.h tevra/core/ambrel/constructors.h "
       "tevra/core/ambrel/bitmap.h tevra/core/endian.h tevra/core/traced_alloc.h "
       "tevra/core/shared_identity.h")

STANDIN_CASES = [
    # what, files replaced or added, the faults reported (T: the tree)
    ("kept to its headers", {}, []),
    ("a compiled source reaches a header of the library's own",
     {"src/tevra/core/ambrel/constructors.cpp": ['#include "tevra/core/ambrel/constructors.h"',
                                                 '#include "tevra/core/ambrel/rows.h"']},
     ['T/src/tevra/core/ambrel/constructors.cpp:2: the ambrel stand-in reaches '
      f'"tevra/core/ambrel/rows.h"; {MAY}']),
    ("a header it may include reaches one it may not, reported once",
     {"src/tevra/core/ambrel/vector.h": ['#include "tevra/core/traced_alloc.h"',
                                         '#include "tevra/core/status.h"']},
     [f'T/src/tevra/core/ambrel/vector.h:2: the ambrel stand-in reaches "tevra/core/status.h"; {MAY}']),
    ("the stand-in's own code",
     {"ambrel_standin/src/objects.h": ['#include "tevra/core/ambrel/vector.h"',
                                       '#include "tevra/writer/w.h"']},
     [f'T/ambrel_standin/src/objects.h:2: the ambrel stand-in reaches "tevra/writer/w.h"; {MAY}']),
    ("neither a library header nor its own",
     {"ambrel_standin/src/vector_module.cpp": ['#include "objects.h"', '#include "errors.h"',
                                               '#include "../../src/tevra/core/status.h"']},
     ['T/ambrel_standin/src/vector_module.cpp:2: the ambrel stand-in reaches "errors.h", which '
      "is neither a library header nor its own",
      'T/ambrel_standin/src/vector_module.cpp:3: the ambrel stand-in reaches '
      '"../../src/tevra/core/status.h", which is neither a library header nor its own']),
    ("another source compiled, checked too",
     {"ambrel_standin/CMakeLists.txt": ["add_library(model OBJECT", *STANDIN_SOURCES,
                                        "  ${PROJECT_SOURCE_DIR}/src/tevra/writer/w.cpp)"]},
     [f'T/src/tevra/writer/w.cpp:1: the ambrel stand-in reaches "tevra/core/ambrel/rows.h"; {MAY}']),
    ("a compiled source that does not exist",
     {"ambrel_standin/CMakeLists.txt": ["add_library(model OBJECT", *STANDIN_SOURCES,
                                        "  ${PROJECT_SOURCE_DIR}/src/tevra/core/gone.cpp)"]},
     ["T/ambrel_standin/CMakeLists.txt: names src/tevra/core/gone.cpp, which does not exist"]),
    ("no compiled source found",
     {"ambrel_standin/CMakeLists.txt": ["add_library(model OBJECT ${MODEL_SOURCES})"]},
     ["T/ambrel_standin/CMakeLists.txt: names no library source "
      "(${PROJECT_SOURCE_DIR}/src/...cpp) whose includes could be checked"]),
]


@pytest.mark.parametrize("what, changed, faults", STANDIN_CASES, ids=[c[0] for c in STANDIN_CASES])
def test_the_stand_ins_include_closure_keeps_to_its_headers(tmp_path, what, changed, faults):
    write_tree(tmp_path, {**STANDIN_TREE, **changed})
    result = check(tmp_path / "src", tmp_path / "ambrel_standin")
    t = str(tmp_path)
    expected = [f.replace("T/", t + "/", 1) for f in faults]
    if faults:
        expected.append(f"{len(faults)} fault(s) against the stand-in's headers")
    assert (result.returncode, result.stderr.splitlines()) == (1 if faults else 0, expected)
