#!/usr/bin/env bash
# An installation works on its own: copied away from where it was installed (the original removed),
# nothing in it refers to the build or source tree or to the original prefix; from the copy alone
# a configuration store is seeded and pointed at a Redis, and the programs run against it.
#
#   installed-programs-test.sh PREFIX WORK_DIR SOURCE_DIR BUILD_DIR SEEDS_DIR [PYTHON PYTHON_DIR]
#
# PREFIX is removed. The Redis is started with scripts/services.sh in a state folder under WORK_DIR,
# on a free port whatever VIMO_SERVICES_FIRST_PORT says, and stopped at the end, whatever happens.
set -euo pipefail
PREFIX="$1" WORK="$2" SOURCE_DIR="$3" BUILD_DIR="$4" SEEDS_DIR="$5" PYTHON="${6:-}" PYTHON_DIR="${7:-}"

fail() { echo "installed-programs-test: $*" >&2; exit 1; }

MOVED="$WORK/moved"
rm -rf "$MOVED"
cp -a "$PREFIX" "$MOVED"
rm -rf "$PREFIX"

# Search paths of every ELF file: relative to the file only.
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q 'ELF' || continue
  paths="$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')"
  for entry in ${paths//:/ }; do
    # shellcheck disable=SC2016  # the literal $ORIGIN
    case "$entry" in '$ORIGIN'*) ;; *) fail "$file searches $entry" ;; esac
  done
done < <(find "$MOVED" -type f -print0)
# Text files (CMake package, headers, seeds) name none of the trees.
for tree in "$BUILD_DIR" "$SOURCE_DIR" "$PREFIX"; do
  if found="$(grep -rIlF "$tree" "$MOVED")"; then fail "files naming $tree: $found"; fi
done

# The programs run with nothing of the build in their environment, from a folder of their own.
export VIMO_SERVICES_DIR="$WORK/services"
# A Redis of its own on a free port: the caller's VIMO_SERVICES_FIRST_PORT names the ports of the
# services the suite runs on, which are taken.
unset VIMO_SERVICES_FIRST_PORT
trap '"$SOURCE_DIR/scripts/services.sh" stop' EXIT
"$SOURCE_DIR/scripts/services.sh" start redis
eval "$("$SOURCE_DIR/scripts/services.sh" env)"
cd "$WORK"
alone() { env -i PATH=/usr/bin:/bin HOME="$WORK" QEV_CONFIG_DIR="$WORK/store" "$@"; }

# Every library of the installation is loaded from the copy.
for program in "$MOVED"/bin/*; do
  while read -r name _ path _; do
    [ -e "$MOVED/lib/$name" ] || continue
    [ "$(realpath "$path")" = "$(realpath "$MOVED/lib/$name")" ] || fail "$program loads $name from $path"
  done < <(alone env LD_TRACE_LOADED_OBJECTS=1 "$program" | grep ' => /')
done

CLIENT_CONFIG=qev.config://remote/vimo/configurations/vimoClientConfig
alone "$MOVED/bin/qev-config" seed "$MOVED/$SEEDS_DIR" >/dev/null
alone "$MOVED/bin/qev-config" export-node "$CLIENT_CONFIG" --output client-config.json
sed -i "s/127\.0\.0\.1:6379/$VIMO_TEST_REDIS/" client-config.json
alone "$MOVED/bin/qev-config" import-node "$CLIENT_CONFIG" client-config.json >/dev/null

out="$(alone "$MOVED/bin/vimo-dp-creator" 2>&1)" || fail "vimo-dp-creator failed: $out"
out="$(alone "$MOVED/bin/zoru-vadore-zaz" 2>&1)" || fail "zoru-vadore-zaz failed: $out"
out="$(alone "$MOVED/bin/qevVimoTraversalTool" --file dump.txt --directory-fill-time-sec 0 2>&1)" ||
  fail "qevVimoTraversalTool failed: $out"
grep -q '^qev\.vimo:///root/usage/test/dp1|OK|\[1\.1,2\.2,3\]|' dump.txt ||
  fail "the dump lacks the example data point: $(cat dump.txt)"

if [ -n "$PYTHON_DIR" ] && [ -d "$MOVED/$PYTHON_DIR" ]; then
  out="$(alone env PYTHONPATH="$MOVED/$PYTHON_DIR" "$PYTHON" -c '
import QevConfigClientPyB, QevVimoPyB
print(QevVimoPyB.QevVimoFactory.get_instance().get_data_point_vector_double(
    QevConfigClientPyB.Uri("qev.vimo:///root/usage/test/DP1")).read_value().get_value())' 2>python.err)" ||
    fail "the Python module failed: $(cat python.err)"
  [ "$out" = "[1.1, 2.2, 3.0]" ] || fail "the Python module read: $out"
fi
echo "installed-programs-test: passed"
