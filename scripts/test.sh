#!/usr/bin/env bash
# Builds everything and runs every test: the regular build with all tests, the Python modules in
# Release with their one-per-process test, then the unit and the reliability tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the unit tests under ThreadSanitizer (each a
# build of its own, optimised a little so the extra builds stay quick). Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
# Compiler cache entries keyed on paths relative to the checkout, so a fresh clone elsewhere (CI)
# reuses what an earlier build of the same sources compiled.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

scripts/install-deps.sh

# Every option stated: whatever configured build/ before (the demo, a developer), all tests run.
source scripts/build-options.sh
cmake -S . -B build "${MAIN_BUILD_OPTIONS[@]}" >/dev/null
cmake --build build -j"$JOBS"

# Services the tests use (loopback only); stopped again on exit, whatever happens.
if [ -x scripts/services.sh ]; then
  SERVICES_DIR="$ROOT/.services/test"
  export VIMO_SERVICES_DIR="$SERVICES_DIR"
  trap 'scripts/services.sh stop || true' EXIT
  scripts/services.sh start
  eval "$(scripts/services.sh env)"
fi

(cd build && ctest --output-on-failure -j"$JOBS")

# The Python modules again in Release, where pybind11 links them with link-time optimisation:
# they and the test extension must still share the client library's process-wide objects (only
# the modules and the libraries they need are built; ccache serves the rest).
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVIMO_BUILD_BENCH=OFF -DVIMO_BUILD_PYTHON=ON \
      -DVIMO_SANITIZE=OFF -DVIMO_SANITIZE_THREAD=OFF -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build-release -j"$JOBS" --target QevVimoPyB vimo_pytest_ext
PYTHONPATH="$ROOT/build-release/python" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  cpp-pybindings/QevVimoPyB/test/test_process_wide_objects.py

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVIMO_SANITIZE=ON -DVIMO_SANITIZE_THREAD=OFF -DVIMO_BUILD_BENCH=OFF \
      -DVIMO_BUILD_PYTHON=OFF -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build-asan -j"$JOBS" --target unit-tests reliability-tests
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$JOBS" -L "unit|reliability")

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIMO_SANITIZE_THREAD=ON -DVIMO_SANITIZE=OFF -DVIMO_BUILD_BENCH=OFF \
      -DVIMO_BUILD_PYTHON=OFF -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build-tsan -j"$JOBS" --target unit-tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest --output-on-failure -j"$JOBS" -L unit)

# The README's first command, in a fresh folder, on the build above. The tests' services stop
# first: with VIMO_SERVICES_FIRST_PORT the demo's services take the same ports.
if [ -x scripts/services.sh ]; then
  scripts/services.sh stop
  trap - EXIT
fi
DEMO_DIR="$(mktemp -d /tmp/vimo-demo-XXXXXX)"
DEMO_DIR="$DEMO_DIR" BUILD_DIR="$ROOT/build" scripts/demo.sh
rm -rf "$DEMO_DIR"

echo "test.sh: all tests passed"
