# Sourced by scripts/test.sh and scripts/demo.sh: the cmake options of the regular build (build/),
# every one stated, so a build tree configured otherwise before (say without the benchmarks) gets
# every test and program again instead of keeping its cached choice.
# shellcheck shell=bash
# shellcheck disable=SC2034  # used by the scripts that source this file
MAIN_BUILD_OPTIONS=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DVIMO_BUILD_BENCH=ON
  -DVIMO_BUILD_PYTHON=ON
  -DVIMO_SANITIZE=OFF
  -DVIMO_SANITIZE_THREAD=OFF
  -DPython3_EXECUTABLE=/usr/bin/python3
)
