"""The examples a new user runs: examples/tour.py and the README's snippet."""
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The environment that ./scripts/setup makes and the README runs the examples with.
USER_PYTHON = ROOT / ".venv" / "bin" / "python"


def test_tour_runs():
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "tour.py")], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "40,000 rows in 4 row groups" in out
    assert "row group 2: ids 20,000..29,999 -> read it" in out
    assert "read 10,000 rows of columns ('reading_id', 'station', 'celsius') from row group 2" in out
    assert "reading 23,456: " in out


def test_readme_first_file_runs_from_the_project_root():
    # Where a user is after ./scripts/setup: the project root, whose tevra/
    # folder of C++ sources must not hide the installed package.
    if not USER_PYTHON.exists():
        pytest.skip(f"{USER_PYTHON} is missing: ./scripts/setup or ./scripts/test makes it")
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("## A first file"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    written = ROOT / "items.tevra"
    try:
        done = subprocess.run([str(USER_PYTHON), "-c", code], cwd=ROOT, capture_output=True, text=True,
                              timeout=300)
    finally:
        written.unlink(missing_ok=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[b'item 2000', b'item 2001', b'item 2002']\n"
