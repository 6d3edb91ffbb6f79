# Shared by the set-up and test commands. Sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
DEBIAN_PACKAGES=(build-essential cmake ninja-build pkg-config
                 libzstd-dev liblz4-dev libxxhash-dev libgtest-dev
                 clang libclang-rt-14-dev universal-ctags)

# 1 shows the long steps' own progress: apt's and pip's output and the
# package's CMake build, a line per compiled file. ./scripts/setup sets it,
# for a first set-up that takes minutes; the test commands keep the default,
# a line per step.
SHOW_PROGRESS=0

say() { printf '==> %s\n' "$*" >&2; }

# pip install into the virtual environment $1: quiet, or with pip's own
# progress under SHOW_PROGRESS.
pip_install() {
  local venv="$1"; shift
  if [ "$SHOW_PROGRESS" = 1 ]; then
    "$venv/bin/python" -m pip install "$@"
  else
    "$venv/bin/python" -m pip install -q "$@"
  fi
}

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are missing; apt is not touched when
# everything is present.
install_debian_packages() {
  local missing=()
  for p in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing Debian packages: ${missing[*]}"
    if [ "$SHOW_PROGRESS" = 1 ]; then
      as_root apt-get update
      as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
    else
      as_root apt-get update -qq
      as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
  fi
}

# Python 3.12: on PATH, or the newest 3.12 that pyenv has.
find_python312() {
  if python3.12 -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
    command -v python3.12
    return
  fi
  if command -v pyenv >/dev/null 2>&1; then
    local v
    v=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.12(\.[0-9]+)?$' | sort -V | tail -n 1 || true)
    if [ -n "$v" ]; then
      echo "$(pyenv root)/versions/$v/bin/python3.12"
      return
    fi
  fi
  echo "python3.12 not found: install Python 3.12 (for example with pyenv)" >&2
  return 1
}

# The virtual environment (default .venv) with the build backend and pytest.
ensure_venv() {
  local venv="${1:-$VENV}"
  if [ ! -x "$venv/bin/python" ]; then
    local py
    py=$(find_python312)
    say "creating $venv with $py"
    "$py" -m venv "$venv"
  fi
  say "installing pip, the build backend and pytest into $venv"
  pip_install "$venv" --upgrade pip
  pip_install "$venv" "scikit-build-core>=0.10" pytest
}

# The benchmark's dependencies (the package's "bench" extra) in the virtual
# environment (default .venv): for ./scripts/bench, and in the test
# environments for the benchmark's smoke test.
install_bench_deps() {
  local venv="${1:-$VENV}"
  if ! "$venv/bin/python" -c 'import numpy, pyarrow, matplotlib, xxhash' >/dev/null 2>&1; then
    say "installing the bench extra's dependencies into $venv"
    local deps
    mapfile -t deps < <("$venv/bin/python" -c '
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["bench"]))' "$ROOT/pyproject.toml")
    pip_install "$venv" "${deps[@]}"
  fi
}

# Builds and installs the package (the extension modules and the ambrel
# stand-in) into the virtual environment (default .venv); further arguments
# go to pip, such as -C settings for the CMake build. The build directory is
# kept, so a second run only rebuilds what changed. With SHOW_PROGRESS, pip
# shows the build's own output (-v): CMake's configure lines and Ninja's
# [n/total] line per compiled file.
install_package() {
  local venv="${1:-$VENV}"
  shift $(($# > 0 ? 1 : 0))
  say "building and installing the tevra package into $venv"
  local verbosity=-q
  if [ "$SHOW_PROGRESS" = 1 ]; then verbosity=-v; fi
  "$venv/bin/python" -m pip install "$verbosity" --no-build-isolation "$@" "$ROOT"
}

# The -C setting that builds the module with the hooks its tests call; only
# the test commands pass it, each into a virtual environment and a build
# directory of its own, so the package in .venv never has them.
TEST_HOOKS=(-C cmake.define.TEVRA_TEST_HOOKS=ON)

# The C++ library, examples and tests in build/, warnings as errors.
build_cpp() {
  local dir="$1"; shift
  say "building the C++ library in $dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DTEVRA_WERROR=ON "$@" >/dev/null
  cmake --build "$dir"
}
