"""scripts/check-includes: every #include "..." of the library and the module
against the layer map, each include that goes against it named with its file,
its line and the rule."""
import subprocess
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-includes"


def check(tree):
    return subprocess.run(["bash", str(SCRIPT), str(tree)], capture_output=True, text=True)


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
    for path, lines in files.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text("".join(line + "\n" for line in lines))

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
