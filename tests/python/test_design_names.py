"""scripts/check-design-names: every path and code name that the design note
writes in backticks is in the tree, each one that is not named with its line."""
import subprocess
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-design-names"

TREE = {
    "src/tevra/core/status.h": "namespace tevra {\nclass Status;\n"
                               "struct Layout { static void check_entry(); };\n}\n"
                               "#define TEVRA_RETURN_IF_ERROR(expr)\n",
    "src/tevra_native/errors.cpp": 'static const char kCheck[] = "_check";\n',
    "scripts/check-includes": "",
    "ambrel_standin/CMakeLists.txt": "",
}

NOTE = [
    # a line of the note, the spans on it that must be named
    ("`core/status.h`, the library's path without its `tevra/`", []),
    ("`tevra_native/errors.cpp` under src, `errors.cpp` by its bare name", []),
    ("`scripts/check-includes` and `ambrel_standin/` from the root", []),
    ("`core/gone.h` was moved, `src/tevra/core/status.h/` is no folder", ["core/gone.h",
                                                                          "src/tevra/core/status.h/"]),
    ("`Status`, `check_entry()`, `_check` (a string), `TEVRA_` (a prefix)", []),
    ("`check_record` was renamed, `Stat` is no whole word", ["check_record", "Stat"]),
    ("`Layout::check_entry` and `tevra.Layout`, but `Layout::screen_kind`", ["Layout::screen_kind"]),
    ("`tevra_native/<name>.h` is a placeholder", []),
    ('`#include "tevra/core/status.h"`, but `#include "tevra/core/gone.h"`',
     ['#include "tevra/core/gone.h"']),
    ("fragments: `[[nodiscard]]`, `len > end`, `96`, `call(expr)`, `core/*.h`", []),
    ("a span that runs `over", []),
    ("a line break` and `gone_name` after it", ["gone_name"]),
]


def check(note, tree):
    return subprocess.run(["bash", str(SCRIPT), str(note), str(tree)],
                          capture_output=True, text=True)


def test_names_not_in_the_tree_are_named_with_their_lines(tmp_path):
    tree = tmp_path / "tree"
    for path, text in TREE.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_text(text)
    note = tmp_path / "design.md"
    note.write_text("".join(line + "\n" for line, _ in NOTE))

    result = check(note, tree)
    named = [f"{note}:{n}: `{span}` is not in the tree"
             for n, (_, spans) in enumerate(NOTE, 1) for span in spans]
    assert result.returncode == 1
    assert result.stderr.splitlines() == [*named, f"{len(named)} name(s) of {note} not in the tree"]

    # The note without them passes, silently.
    note.write_text("".join(line + "\n" for line, spans in NOTE if not spans))
    result = check(note, tree)
    assert (result.returncode, result.stderr) == (0, "")
