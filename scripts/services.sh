#!/usr/bin/env bash
# Starts, stops and describes the services the tests (and the demo) use, on loopback only.
#
#   scripts/services.sh start [SERVICE...]   start the named services (default: all) that are not
#                                            running yet; e.g. `start redis` for the programs alone
#   scripts/services.sh stop                 stop the processes this script recorded, remove the state
#   scripts/services.sh env                  print `export NAME=value` lines of the running services, for eval
#
# Services and the variables `env` prints:
#   redis      standalone redis-server, the regular store        VIMO_TEST_REDIS=127.0.0.1:P
#   redis_ext  standalone redis-server, the external database    VIMO_TEST_REDIS_EXT=127.0.0.1:P
#   cluster    Redis Cluster of three masters, no replicas       VIMO_TEST_CLUSTER=127.0.0.1:P1,...:P2,...:P3
#   s3         S3-compatible object store (s3rver; installed     VIMO_TEST_S3_ENDPOINT, VIMO_TEST_S3_BUCKET,
#              with npm on its first start)                      VIMO_TEST_S3_ACCESS_KEY, VIMO_TEST_S3_SECRET_KEY
#
# State (ports, pid files, data, logs) lives in $VIMO_SERVICES_DIR, by default
# <repo>/.services/default. `stop` signals only the process ids this script recorded.
#
# Ports: by default free ports are searched from a start derived from $VIMO_SERVICES_DIR; a port
# something else listens on is skipped, never taken over. With VIMO_SERVICES_FIRST_PORT=P every
# service gets fixed ports from P on, the same whichever services are started and in which order:
#   redis P, redis_ext P+1, cluster nodes P+2, P+3, P+4 (their cluster bus ports P+5, P+6, P+7),
#   s3 P+8
# so the nine ports P to P+8 are all it uses; a start fails, with the port named, when one of the
# ports it needs is taken.
#
# Adding a service: write start_<name> (it records the processes it starts with record_pid, or
# defines stop_<name> and running_<name> to stop and check them itself, and writes its export lines
# to "$(env_file <name>)" once it is up), and add <name> to SERVICES.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
STATE_DIR="${VIMO_SERVICES_DIR:-$ROOT/.services/default}"
PIDS_FILE="$STATE_DIR/pids"  # lines "pid name"
SERVICES=(redis redis_ext cluster s3)

log() { echo "services: $*" >&2; }
die() { log "$*"; exit 1; }

env_file() { echo "$STATE_DIR/$1.env"; }

# --- processes ---------------------------------------------------------------------------------

# A process counts as running when it exists and is not a zombie (daemonised servers may linger
# as zombies under some init processes).
alive() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != "Z" ]
}

record_pid() { echo "$1 $2" >>"$PIDS_FILE"; }

recorded_pids() { [ -f "$PIDS_FILE" ] && awk -v name="$1" '$2 == name {print $1}' "$PIDS_FILE" || true; }

# A service runs when it came up (its env file is written last) and its processes are alive.
service_running() {
  local name="$1" pid any=1
  [ -f "$(env_file "$name")" ] || return 1
  if declare -F "running_$name" >/dev/null; then "running_$name"; return; fi
  for pid in $(recorded_pids "$name"); do
    alive "$pid" || return 1
    any=0
  done
  return $any
}

stop_recorded() {
  local name="$1" pid pids=()
  for pid in $(recorded_pids "$name"); do
    # A recorded id that now names another program (ids are reused) is left alone.
    alive "$pid" && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q redis-server &&
      kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
  done
  local deadline=$((SECONDS + 10))
  for pid in "${pids[@]}"; do
    while alive "$pid" && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    if alive "$pid"; then
      log "process $pid did not stop in time; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  if [ -f "$PIDS_FILE" ]; then
    awk -v name="$name" '$2 != name' "$PIDS_FILE" >"$PIDS_FILE.new" && mv "$PIDS_FILE.new" "$PIDS_FILE"
    [ -s "$PIDS_FILE" ] || rm -f "$PIDS_FILE"
  fi
}

# --- ports -------------------------------------------------------------------------------------

FIRST_PORT="${VIMO_SERVICES_FIRST_PORT:-}"
PORT_COUNT=9
# Offsets of each service's ports from FIRST_PORT (see the header).
OFFSET_redis=0
OFFSET_redis_ext=1
OFFSET_cluster=2  # three nodes; each node's bus port is CLUSTER_BUS_OFFSET above its own
CLUSTER_BUS_OFFSET=3
OFFSET_s3=8

check_first_port() {
  [ -n "$FIRST_PORT" ] || return 0
  [[ "$FIRST_PORT" =~ ^[1-9][0-9]{0,4}$ ]] && [ "$FIRST_PORT" -ge 1024 ] &&
    [ $((FIRST_PORT + PORT_COUNT - 1)) -le 65535 ] ||
    die "VIMO_SERVICES_FIRST_PORT=$FIRST_PORT: expected a port from 1024 to $((65536 - PORT_COUNT))"
}

CLAIMED_PORTS=" "

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
  command -v ss >/dev/null 2>&1 && ss -Htln "sport = :$1" 2>/dev/null | grep -q . && return 0
  return 1
}

# Sets FREE_PORT to a port that is free now and not handed out before by this run. Each state
# directory starts its search elsewhere, so runs with different directories rarely probe the same
# ports.
NEXT_PORT=$((21000 + $(printf '%s' "$STATE_DIR" | cksum | cut -d' ' -f1) % 8000))
free_port() {
  local tries
  for ((tries = 0; tries < 2000; tries++)); do
    local port=$NEXT_PORT
    NEXT_PORT=$((NEXT_PORT + 1))
    [ $NEXT_PORT -ge 30000 ] && NEXT_PORT=21000
    case "$CLAIMED_PORTS" in *" $port "*) continue ;; esac
    port_in_use "$port" && continue
    CLAIMED_PORTS+="$port "
    FREE_PORT="$port"
    return 0
  done
  die "no free port found"
}

# Sets FREE_PORT to the port at <offset> from FIRST_PORT when that is set (failing when the port is
# taken), else to the next free port.
take_port() {
  if [ -z "$FIRST_PORT" ]; then
    free_port
    return
  fi
  local port=$((FIRST_PORT + $1))
  port_in_use "$port" &&
    die "port $port is taken; VIMO_SERVICES_FIRST_PORT=$FIRST_PORT gives the services the ports $FIRST_PORT to $((FIRST_PORT + PORT_COUNT - 1))"
  FREE_PORT="$port"
}

# --- redis-server ------------------------------------------------------------------------------

# Starts one daemonised redis-server of service <name> on the port take_port gives for <offset>,
# set in LAUNCHED_PORT. A port taken between the probe and the bind makes the server fail; the next
# free port is tried then (with fixed ports the start fails). Extra arguments go to redis-server;
# "--cluster" asks for a cluster bus port of its own, CLUSTER_BUS_OFFSET above.
launch_redis() {
  local name="$1" offset="$2" cluster=""
  shift 2
  if [ "${1:-}" = "--cluster" ]; then cluster=yes; shift; fi
  local attempt
  for attempt in 1 2 3 4 5; do
    local port dir bus=()
    take_port "$offset"
    port="$FREE_PORT"
    if [ -n "$cluster" ]; then
      take_port $((offset + CLUSTER_BUS_OFFSET))
      bus=(--cluster-port "$FREE_PORT")
    fi
    dir="$STATE_DIR/$name-$port"
    mkdir -p "$dir"
    if ! redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no --daemonize yes \
           --pidfile "$dir/redis.pid" --dir "$dir" --logfile "$dir/redis.log" "${bus[@]}" "$@" >/dev/null 2>&1; then
      continue
    fi
    local pid="" deadline=$((SECONDS + 10))
    while [ $SECONDS -lt $deadline ]; do
      [ -z "$pid" ] && [ -s "$dir/redis.pid" ] && pid="$(cat "$dir/redis.pid")"
      # Ours only when the server on the port reports our process id.
      if [ -n "$pid" ] && alive "$pid" && [ "$(redis_cli "$port" info server | sed -n 's/^process_id:\([0-9]*\).*/\1/p')" = "$pid" ]; then
        record_pid "$pid" "$name"
        LAUNCHED_PORT="$port"
        return 0
      fi
      grep -qE "Address already in use|Could not create server TCP listening socket" "$dir/redis.log" 2>/dev/null && break
      sleep 0.1
    done
    if [ -n "$pid" ] && alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    tail -n 3 "$dir/redis.log" >&2 2>/dev/null || true
    [ -z "$FIRST_PORT" ] || die "redis-server for $name did not come up on port $port"
    log "redis-server for $name did not come up on port $port; trying another port"
  done
  die "cannot start redis-server for $name"
}

redis_cli() {
  local port="$1"
  shift
  timeout 5 redis-cli -h 127.0.0.1 -p "$port" "$@" 2>/dev/null | tr -d '\r'
}

start_redis() {
  launch_redis redis "$OFFSET_redis"
  echo "export VIMO_TEST_REDIS=127.0.0.1:$LAUNCHED_PORT" >"$(env_file redis)"
  log "redis on 127.0.0.1:$LAUNCHED_PORT"
}

start_redis_ext() {
  launch_redis redis_ext "$OFFSET_redis_ext"
  echo "export VIMO_TEST_REDIS_EXT=127.0.0.1:$LAUNCHED_PORT" >"$(env_file redis_ext)"
  log "external redis on 127.0.0.1:$LAUNCHED_PORT"
}

start_cluster() {
  local ports=() addresses=() i
  for i in 0 1 2; do
    launch_redis cluster $((OFFSET_cluster + i)) --cluster --cluster-enabled yes --cluster-config-file nodes.conf --cluster-node-timeout 5000
    ports+=("$LAUNCHED_PORT")
    addresses+=("127.0.0.1:$LAUNCHED_PORT")
  done
  timeout 60 redis-cli --cluster create "${addresses[@]}" --cluster-replicas 0 --cluster-yes </dev/null \
    >"$STATE_DIR/cluster-create.log" 2>&1 || { tail -n 20 "$STATE_DIR/cluster-create.log" >&2; die "redis-cli --cluster create failed"; }
  local deadline=$((SECONDS + 30)) port
  for port in "${ports[@]}"; do
    until redis_cli "$port" cluster info | grep -q '^cluster_state:ok'; do
      [ $SECONDS -lt $deadline ] || die "cluster node 127.0.0.1:$port did not reach cluster_state:ok"
      sleep 0.1
    done
  done
  local list
  list="$(IFS=,; echo "${addresses[*]}")"
  echo "export VIMO_TEST_CLUSTER=$list" >"$(env_file cluster)"
  log "cluster on $list"
}

stop_cluster() { rm -f "$STATE_DIR/cluster-create.log"; }

# --- object store (scripts/services-s3.sh) ------------------------------------------------------

# shellcheck source=services-s3.sh
source "$ROOT/scripts/services-s3.sh"

start_s3() {
  local port=0  # s3rver takes a free port the kernel hands it
  if [ -n "$FIRST_PORT" ]; then
    take_port "$OFFSET_s3"
    port="$FREE_PORT"
  fi
  s3_install || die "installing s3rver failed"
  s3_start "$STATE_DIR/s3" "$port" || die "starting s3rver failed"
  s3_env "$STATE_DIR/s3" >"$(env_file s3)"
}

stop_s3() {
  [ -d "$STATE_DIR/s3" ] || return 0
  s3_stop "$STATE_DIR/s3"
  rm -rf "$STATE_DIR/s3"
}

running_s3() { s3_env "$STATE_DIR/s3" >/dev/null 2>&1; }

# --- commands ----------------------------------------------------------------------------------

# Stops one service and removes what this script made for it, so a mistaken VIMO_SERVICES_DIR never
# loses anything else.
stop_service() {
  local name="$1"
  if declare -F "stop_$name" >/dev/null; then "stop_$name" || log "stopping $name failed"; fi
  stop_recorded "$name"
  rm -f "$(env_file "$name")"
  rm -rf "$STATE_DIR/$name"-[0-9]*
}

STARTING=()
stop_starting() {
  local name
  for name in "${STARTING[@]}"; do stop_service "$name"; done
}

cmd_start() {
  local requested=("$@") name
  [ ${#requested[@]} -gt 0 ] || requested=("${SERVICES[@]}")
  for name in "${requested[@]}"; do
    case " ${SERVICES[*]} " in *" $name "*) ;; *) log "unknown service $name (services: ${SERVICES[*]})"; exit 2 ;; esac
  done
  check_first_port
  command -v redis-server >/dev/null && command -v redis-cli >/dev/null ||
    die "redis-server and redis-cli are required (scripts/install-deps.sh installs them)"
  mkdir -p "$STATE_DIR"
  # A start that fails half-way stops what it had started.
  trap 'log "start failed; stopping what was started"; stop_starting' EXIT
  for name in "${requested[@]}"; do
    if service_running "$name"; then
      log "$name already running (state in $STATE_DIR)"
      continue
    fi
    # What is left of an incomplete start, or of a service that died, goes first.
    stop_service "$name"
    STARTING+=("$name")
    "start_$name"
  done
  trap - EXIT
}

cmd_stop() {
  [ -d "$STATE_DIR" ] || return 0
  local name
  for name in "${SERVICES[@]}"; do stop_service "$name"; done
  rm -f "$STATE_DIR/started"  # written by earlier versions of this script
  rmdir "$STATE_DIR" 2>/dev/null || true
}

# Only services that run: an address of one that died would send the tests to a closed port.
cmd_env() {
  local name any=""
  for name in "${SERVICES[@]}"; do
    if service_running "$name"; then
      cat "$(env_file "$name")"
      any=yes
    elif [ -f "$(env_file "$name")" ]; then
      log "$name is not running any more (run: scripts/services.sh start $name)"
    fi
  done
  [ -n "$any" ] || die "not running (run: scripts/services.sh start)"
}

command="${1:-}"
[ $# -gt 0 ] && shift
case "$command" in
  start) cmd_start "$@" ;;
  stop) [ $# -eq 0 ] || { echo "usage: $0 stop" >&2; exit 2; }; cmd_stop ;;
  env) [ $# -eq 0 ] || { echo "usage: $0 env" >&2; exit 2; }; cmd_env ;;
  *) echo "usage: $0 start [SERVICE...] | stop | env   (services: ${SERVICES[*]})" >&2; exit 2 ;;
esac
