import importlib.metadata
import re
from pathlib import Path

import tevra

ROOT = Path(__file__).resolve().parents[2]


def test_package_imports():
    assert tevra.__doc__


def test_distribution_carries_the_version_of_the_cmake_project():
    # CMakeLists.txt is the version's one home; the wheel's metadata reads it
    # from there, as does the installed CMake package.
    cmake = (ROOT / "CMakeLists.txt").read_text()
    declared = re.search(r"project\(tevra\s+VERSION\s+([0-9.]+)", cmake).group(1)
    assert importlib.metadata.version("tevra") == declared
