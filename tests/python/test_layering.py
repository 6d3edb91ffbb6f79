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
        # path                  lines (a bad include at the line its comment names)
        "core/status.h": ["#include <vector>", '// #include "writer/w.h" in a comment'],
        "core/bad.h": ['#include "core/status.h"', '#  include "writer/w.h"'],          # 2
        "analysis/a.h": ['#include "core/status.h"', '#include "format.h"'],             # 2
        "format.h": ['#include "core/status.h"'],
        "writer/w.h": ['#include "format.h"', '#include "analysis/a.h"'],
        "reader/r.h": ['#include "format.h"', '#include "analysis/a.h"'],
        "reader/r.cpp": ['#include "reader/r.h"', '#include "writer/w.h"',               # 2
                         '#include "reader/migrate.h"'],                                 # 3
        "reader/migrate.h": ['#include "reader/r.h"', '#include "writer/w.h"'],
        "tevra_native.cpp": ['#include "reader/migrate.h"', '#include "writer/w.h"',
                             '#include "support/helper.h"'],                             # 3
        "extra/stray.h": [],
    }
    for path, lines in files.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text("".join(line + "\n" for line in lines))

    result = check(tmp_path)
    t = str(tmp_path)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f'{t}/analysis/a.h:2: analysis includes format ("format.h"); analysis may include only '
        "core analysis",
        f'{t}/core/bad.h:2: core includes writer ("writer/w.h"); core may include only core',
        f"{t}/extra/stray.h: in no layer of the map (scripts/check-includes)",
        f'{t}/reader/r.cpp:2: reader includes writer ("writer/w.h"); reader may include only '
        "core analysis format reader",
        f'{t}/reader/r.cpp:3: reader includes migration ("reader/migrate.h"); reader may include '
        "only core analysis format reader",
        f'{t}/tevra_native.cpp:3: includes "support/helper.h", which is in no layer of the map',
        "6 fault(s) against the layer map",
    ]

    # The same tree without them passes, silently.
    (tmp_path / "extra/stray.h").unlink()
    for path in ("core/bad.h", "analysis/a.h", "reader/r.cpp", "tevra_native.cpp"):
        (tmp_path / path).write_text('#include "core/status.h"\n')
    result = check(tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
