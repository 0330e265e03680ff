# S3-compatible object store for the tests: s3rver (npm, pinned in scripts/s3rver/package.json),
# installed into scripts/s3rver/node_modules and served on loopback only. Meant to be sourced:
#
#   source scripts/services-s3.sh
#   s3_install                      # idempotent; quiet unless it fails
#   s3_start STATE_DIR [PORT]       # one server per state directory; PORT 0 (default): any free one
#   eval "$(s3_env STATE_DIR)"      # VIMO_TEST_S3_ENDPOINT, _BUCKET, _ACCESS_KEY, _SECRET_KEY
#   s3_stop STATE_DIR
#
# STATE_DIR holds s3rver.pid, s3rver.port, s3rver.log and the store's files (data/). The functions
# return non-zero on failure and leave the caller's shell options alone.

_S3_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/s3rver"
_S3_BUCKET="vimo-test"
# The account s3rver accepts. Test infrastructure only: tests get it through the environment.
_S3_ACCESS_KEY="S3RVER"
_S3_SECRET_KEY="S3RVER"
_S3_START_TIMEOUT_S=30
_S3_STOP_TIMEOUT_S=10

s3_install() {
  local want have log
  want=$(node -p 'require(process.argv[1]).dependencies.s3rver' "$_S3_ROOT/package.json") || return 1
  have=$(node -p 'require(process.argv[1]).version' "$_S3_ROOT/node_modules/s3rver/package.json" 2>/dev/null) || have=""
  if [ "$want" = "$have" ] && [ -x "$_S3_ROOT/node_modules/.bin/s3rver" ]; then
    return 0
  fi
  log=$(mktemp)
  # npm ci installs exactly the locked tree, into the project-local node_modules.
  if ! (cd "$_S3_ROOT" && npm ci --no-audit --no-fund --loglevel=error) </dev/null >"$log" 2>&1; then
    echo "s3_install: npm ci in $_S3_ROOT failed:" >&2
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# True when PID is a process that has not exited (a zombie has).
_s3_alive() {
  local pid=$1 state
  [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || return 1
  state=$(sed -e 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != "Z" ]
}

# True when PID is a live s3rver serving DIR/data: a recorded pid is signalled only then.
_s3_is_ours() {
  local pid=$1 dir=$2 command
  _s3_alive "$pid" || return 1
  command=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  [[ "$command" == *s3rver*" -d $dir/data "* ]]
}

_s3_recorded_pid() {
  cat "$1/s3rver.pid" 2>/dev/null || true
}

# True when the store answers 200 for the bucket (anonymous HEAD, which s3rver allows).
_s3_answers() {
  node -e '
    const r = require("http").request(
      {host: "127.0.0.1", port: +process.argv[1], path: "/" + process.argv[2], method: "HEAD", timeout: 2000},
      (s) => process.exit(s.statusCode === 200 ? 0 : 1));
    r.on("error", () => process.exit(1));
    r.on("timeout", () => { r.destroy(); process.exit(1); });
    r.end();' "$1" "$2" >/dev/null 2>&1
}

s3_start() {
  local dir=${1:-} wanted=${2:-0} pid port deadline
  if [ -z "$dir" ]; then echo "usage: s3_start STATE_DIR [PORT]" >&2; return 2; fi
  mkdir -p "$dir" && dir=$(cd "$dir" && pwd) || return 1
  if _s3_is_ours "$(_s3_recorded_pid "$dir")" "$dir"; then
    return 0  # already running for this directory
  fi
  if [ ! -x "$_S3_ROOT/node_modules/.bin/s3rver" ]; then
    echo "s3_start: s3rver is not installed; run s3_install first" >&2
    return 1
  fi
  rm -rf "$dir/data"
  rm -f "$dir/s3rver.pid" "$dir/s3rver.port"
  mkdir -p "$dir/data"
  # Port 0: the kernel hands s3rver a free port that it then holds, so no other program's port is
  # ever taken for ours; s3rver logs which one it got. A given port that is taken ends s3rver.
  "$_S3_ROOT/node_modules/.bin/s3rver" -d "$dir/data" -a 127.0.0.1 -p "$wanted" --configure-bucket "$_S3_BUCKET" \
    </dev/null >"$dir/s3rver.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/s3rver.pid"

  deadline=$((SECONDS + _S3_START_TIMEOUT_S))
  port=""
  while [ "$SECONDS" -lt "$deadline" ]; do
    if ! _s3_is_ours "$pid" "$dir"; then
      echo "s3_start: s3rver exited during start-up; its log:" >&2
      cat "$dir/s3rver.log" >&2
      rm -f "$dir/s3rver.pid"
      return 1
    fi
    if [ -z "$port" ]; then
      port=$(sed -n 's/.*S3rver listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$dir/s3rver.log" | head -n 1)
    fi
    if [ -n "$port" ] && _s3_answers "$port" "$_S3_BUCKET"; then
      echo "$port" >"$dir/s3rver.port"
      return 0
    fi
    sleep 0.1
  done
  echo "s3_start: s3rver did not answer within ${_S3_START_TIMEOUT_S} s; stopping it" >&2
  s3_stop "$dir"
  return 1
}

s3_stop() {
  local dir=${1:-} pid deadline
  if [ -z "$dir" ]; then echo "usage: s3_stop STATE_DIR" >&2; return 2; fi
  [ -d "$dir" ] || return 0
  dir=$(cd "$dir" && pwd) || return 1
  pid=$(_s3_recorded_pid "$dir")
  if _s3_is_ours "$pid" "$dir"; then
    kill -TERM "$pid" 2>/dev/null || true
    deadline=$((SECONDS + _S3_STOP_TIMEOUT_S))
    while _s3_is_ours "$pid" "$dir" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    if _s3_is_ours "$pid" "$dir"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  # Reaps an exited server that is this shell's child; returns at once otherwise.
  if [ -n "$pid" ] && ! _s3_alive "$pid"; then wait "$pid" 2>/dev/null || true; fi
  rm -f "$dir/s3rver.pid" "$dir/s3rver.port"
  rm -rf "$dir/data"
}

s3_env() {
  local dir=${1:-} port
  if [ -z "$dir" ]; then echo "usage: s3_env STATE_DIR" >&2; return 2; fi
  dir=$(cd "$dir" 2>/dev/null && pwd) || { echo "s3_env: no state directory $1" >&2; return 1; }
  port=$(cat "$dir/s3rver.port" 2>/dev/null || true)
  if [ -z "$port" ] || ! _s3_is_ours "$(_s3_recorded_pid "$dir")" "$dir"; then
    echo "s3_env: no s3rver running for $dir (run s3_start first)" >&2
    return 1
  fi
  echo "export VIMO_TEST_S3_ENDPOINT=http://127.0.0.1:$port"
  echo "export VIMO_TEST_S3_BUCKET=$_S3_BUCKET"
  echo "export VIMO_TEST_S3_ACCESS_KEY=$_S3_ACCESS_KEY"
  echo "export VIMO_TEST_S3_SECRET_KEY=$_S3_SECRET_KEY"
}
