"""The examples a new user runs: examples/tour.py and the README's Python snippets."""
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The environment that ./scripts/setup makes and the README runs the examples with.
USER_PYTHON = ROOT / ".venv" / "bin" / "python"

# Runs the snippets given on stdin (a JSON list of [label, code]) one after
# the other in one namespace, as one script would, and writes what each
# printed as a JSON list to stdout. The project root comes first on the
# import path, where a script run from it has it, so that nothing there can
# hide the installed package; the working directory is the caller's, so the
# files the snippets write land there.
RUNNER = r"""
import contextlib, io, json, sys, traceback
sys.path.insert(0, sys.argv[1])
snippets = json.load(sys.stdin)
namespace = {"__name__": "__main__"}
printed = []
for label, code in snippets:
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            exec(compile(code, label, "exec"), namespace)
    except BaseException:
        sys.stderr.write(out.getvalue())
        traceback.print_exc()
        sys.exit(1)
    printed.append(out.getvalue())
json.dump(printed, sys.stdout)
"""


def readme_snippets():
    """Each ```python block of README.md in order, as (label, code, expected
    stdout). The README shows what a snippet prints in the sentence right
    after its block, "It prints `OUTPUT`"; a block without that sentence
    prints nothing."""
    readme = (ROOT / "README.md").read_text()
    snippets = []
    for block in re.finditer(r"^```python\n(.*?)^```\n", readme, re.S | re.M):
        line = readme.count("\n", 0, block.start()) + 2
        shown = re.match(r"\n*It prints `([^`]*)`", readme[block.end():])
        snippets.append((f"README.md snippet at line {line}", block.group(1),
                         shown.group(1) + "\n" if shown else ""))
    return snippets


def top_level_files(directory):
    """Name -> (size, mtime_ns, sha256) of every file directly in `directory`."""
    files = {}
    for entry in os.scandir(directory):
        if entry.is_file():
            st = entry.stat()
            digest = hashlib.sha256(pathlib.Path(entry.path).read_bytes()).hexdigest()
            files[entry.name] = (st.st_size, st.st_mtime_ns, digest)
    return files


def test_tour_runs():
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "tour.py")], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "40,000 rows in 4 row groups" in out
    assert "row group 2: ids 20,000..29,999 -> read it" in out
    assert "read 10,000 rows of columns ('reading_id', 'station', 'celsius') from row group 2" in out
    assert "reading 23,456: " in out


def test_readme_snippets_run_in_order_and_print_what_the_readme_shows(tmp_path):
    # Run as a user runs them after ./scripts/setup, with the project root
    # ahead of the installed package on the import path, but in a directory
    # of their own: a user's items.tevra in the project root, or any other
    # file there, is left as it was.
    if not USER_PYTHON.exists():
        pytest.skip(f"{USER_PYTHON} is missing: ./scripts/setup or ./scripts/test makes it")
    snippets = readme_snippets()
    assert len(snippets) > 1, "no Python snippets found in README.md"
    root_before = top_level_files(ROOT)
    done = subprocess.run([str(USER_PYTHON), "-c", RUNNER, str(ROOT)], cwd=tmp_path,
                          input=json.dumps([[label, code] for label, code, _ in snippets]),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    printed = json.loads(done.stdout)
    for (label, _, expected), got in zip(snippets, printed, strict=True):
        assert got == expected, f"{label} printed {got!r}; the README shows {expected!r}"
    # The files the snippets write are where they ran, and only there.
    written = {p.name for p in tmp_path.iterdir()}
    assert {"items.tevra", "part-0000.tevra"} <= written
    assert top_level_files(ROOT) == root_before


def test_the_readme_cmake_block_is_the_package_consumer_as_committed():
    # ./scripts/test configures and builds examples/package_consumer against
    # the installed package, so the one project the README shows is one that
    # works as written.
    readme = (ROOT / "README.md").read_text()
    blocks = re.findall(r"^```cmake\n(.*?)^```\n", readme, re.S | re.M)
    assert blocks == [(ROOT / "examples" / "package_consumer" / "CMakeLists.txt").read_text()]
