#!/usr/bin/env bash
# Sets up and runs every test against a fresh build: the native tests
# (GoogleTest under CTest) once, and the Python tests (pytest) on every
# interpreter the module supports.
#   OVK_SANITIZE=1 scripts/test.sh   the same under ASan + UBSan
#
# The SDK, the client and the native tests are built once; the module is
# built for .venv's interpreter and, from the same build tree, for each of
# OVK_TEST_PYTHONS (pyenv interpreters, each with its own .venv-X.Y). An
# interpreter that is not installed fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

read -r -a test_pythons <<<"${OVK_TEST_PYTHONS:-3.8 3.11 3.13}"

python_version() {
  "$1" -c 'import platform; print(platform.python_version())'
}

# The executable of Python $1 (X.Y) from pyenv, else from PATH.
find_python() {
  local prefix
  if command -v pyenv >/dev/null && prefix=$(pyenv prefix "$1" 2>/dev/null) \
      && [[ -x $prefix/bin/python$1 ]]; then
    echo "$prefix/bin/python$1"
  elif command -v "python$1" >/dev/null; then
    command -v "python$1"
  else
    echo "test.sh: Python $1 is not installed, and the tests must run on it" \
         "(install it with: pyenv install $1)" >&2
    return 1
  fi
}

# .venv-X.Y with the Python tools, made from Python $1 (X.Y) if missing.
python_env() {
  local venv=.venv-$1 python
  if [[ ! -x $venv/bin/python ]]; then
    python=$(find_python "$1") || return 1
    "$python" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install -q -r scripts/requirements-dev.txt >&2
  echo "$venv"
}

main_version=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venvs=(.venv)
extra_pythons=()
for version in "${test_pythons[@]}"; do
  [[ $version == "$main_version" ]] && continue
  venv=$(python_env "$version")
  venvs+=("$venv")
  extra_pythons+=("$PWD/$venv/bin/python")
done

build_dir=build/test
extra_list=$(IFS=';'; echo "${extra_pythons[*]}")
cmake_flags=(-G Ninja -DOVK_BUILD_TESTS=ON -DOVK_BUILD_PYTHON=ON
             -DPython_EXECUTABLE="$PWD/.venv/bin/python"
             -DOVK_EXTRA_PYTHONS="$extra_list")
if [[ -n "${OVK_SANITIZE:-}" ]]; then
  build_dir=build/asan
  cmake_flags+=(-DOVK_SANITIZE=ON)
else
  # Line tables are all a failing test's backtrace needs, and they compile
  # a third faster than full debug information.
  cmake_flags+=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
fi
export PATH="$PWD/.venv/bin:$PATH"
# A quoll:// store connected without keys looks for credentials where the
# AWS SDKs do, the instance metadata service last. No test may reach for a
# metadata service off this machine: the tests that need one start a
# loopback stand-in and name it themselves.
export AWS_EC2_METADATA_DISABLED=true
cmake -S . -B "$build_dir" "${cmake_flags[@]}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

# One RADOS Gateway for every suite of the run; each would otherwise start
# and stop its own. One already running is reused and left running.
if ! tests/quoll/rgw.sh status >/dev/null 2>&1; then
  tests/quoll/rgw.sh start >/dev/null
  trap 'tests/quoll/rgw.sh stop >/dev/null' EXIT
fi

echo "== native tests"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j"$(nproc)"

export PYORVIK_BUILD_DIR="$PWD/$build_dir"
pytest_env=()
if [[ -n "${OVK_SANITIZE:-}" ]]; then
  # The interpreter itself is not instrumented: the sanitizer runtimes must
  # be loaded before it, and its own allocations are not leak-checked.
  pytest_env=(env "LD_PRELOAD=$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
              "ASAN_OPTIONS=detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}")
fi
# pytest fails a run that collected nothing (exit 5) as well.
# The whole suite runs on .venv's interpreter. The other interpreters run
# the tests of the Python layer against the file:// store: the quoll://
# backend is the same native code under every interpreter, and its tests
# (the gateway, the fault matrix, the fsspec suite over it) would take the
# run past its time budget three times over. Those sections run beside the
# whole suite, which spends most of its time waiting for the gateway; each
# prints its output, under its header, once the whole suite is done.
section_logs=()
section_pids=()
for venv in "${venvs[@]:1}"; do
  log=$(mktemp)
  section_logs+=("$log")
  (
    echo "== python tests: Python $(python_version "$venv/bin/python") ($venv, file:// store only)"
    "${pytest_env[@]}" "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python -k "not quoll"
  ) >"$log" 2>&1 &
  section_pids+=($!)
done

status=0
echo "== python tests: Python $(python_version .venv/bin/python) (.venv, both stores)"
"${pytest_env[@]}" .venv/bin/python -m pytest -q tests/python || status=$?
for i in "${!section_pids[@]}"; do
  section_status=0
  wait "${section_pids[$i]}" || section_status=$?
  cat "${section_logs[$i]}"
  rm -f "${section_logs[$i]}"
  if ((section_status != 0)); then
    echo "test.sh: the section above failed (pytest exit $section_status)" >&2
    status=$section_status
  fi
done
exit "$status"
