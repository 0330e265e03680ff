#!/usr/bin/env bash
# Checks that VIMO_SERVICES_FIRST_PORT gives every service of scripts/services.sh its fixed port:
# redis P, redis_ext P+1, the cluster nodes P+2..P+4 with their bus ports P+5..P+7, s3 P+8; that a
# taken port fails the start and names the port; and that a first port out of range is refused.
# Starts the services in a temporary state folder on nine ports that were free and stops them.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SERVICES="$ROOT/scripts/services.sh"
export VIMO_SERVICES_DIR VIMO_SERVICES_FIRST_PORT
VIMO_SERVICES_DIR="$(mktemp -d)/services"
BLOCKER=""
trap '[ -z "$BLOCKER" ] || kill "$BLOCKER" 2>/dev/null || true; "$SERVICES" stop || true; rm -rf "$(dirname "$VIMO_SERVICES_DIR")"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

listening() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

# Sets FIRST to the first of nine consecutive ports none of which is listened on now, below the
# ephemeral ports: a client's connection may hold one of those without listening on it.
FIRST=""
find_ports() {
  local base port low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  for ((base = 20000 + $$ % 300 * 20; base + 9 <= low; base += 20)); do
    for ((port = base; port < base + 9; port++)); do listening "$port" && continue 2; done
    FIRST=$base
    return 0
  done
  fail "no nine free ports in a row"
}

# The ports are checked free just before the start; another program may still take one in between:
# then the start names it as taken, and the next free range is tried (a bounded number of times).
started=""
for attempt in 1 2 3; do
  find_ports
  VIMO_SERVICES_FIRST_PORT=$FIRST
  if output="$("$SERVICES" start 2>&1)"; then
    started=yes
    break
  fi
  grep -q -e "is taken" -e "EADDRINUSE" <<<"$output" || fail "start with VIMO_SERVICES_FIRST_PORT=$FIRST failed: $output"
done
[ -n "$started" ] || fail "three ranges of free ports were taken before the start"

P=$FIRST
env="$("$SERVICES" env)"
expected="export VIMO_TEST_REDIS=127.0.0.1:$P
export VIMO_TEST_REDIS_EXT=127.0.0.1:$((P + 1))
export VIMO_TEST_CLUSTER=127.0.0.1:$((P + 2)),127.0.0.1:$((P + 3)),127.0.0.1:$((P + 4))
export VIMO_TEST_S3_ENDPOINT=http://127.0.0.1:$((P + 8))"
[ "$(grep -v '_BUCKET=\|_KEY=' <<<"$env")" = "$expected" ] || fail "env printed:
$env
expected:
$expected"
for i in 0 1 2; do
  nodes="$(redis-cli -h 127.0.0.1 -p $((P + 2 + i)) cluster nodes | tr -d '\r')"
  grep -q "127\.0\.0\.1:$((P + 2 + i))@$((P + 5 + i)) myself" <<<"$nodes" ||
    fail "cluster node $((P + 2 + i)) has not the bus port $((P + 5 + i)): $nodes"
done

# A start that needs a taken port fails and names it; the rest keeps running.
"$SERVICES" stop
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("ready", flush=True); time.sleep(120)
' $((P + 1)) >"$(dirname "$VIMO_SERVICES_DIR")/blocker.out" &
BLOCKER=$!
deadline=$((SECONDS + 20))
until listening $((P + 1)); do
  [ $SECONDS -lt $deadline ] || fail "the blocking listener did not start"
  sleep 0.1
done
if output="$("$SERVICES" start redis redis_ext 2>&1)"; then fail "start succeeded on a taken port: $output"; fi
grep -q "port $((P + 1)) is taken" <<<"$output" || fail "the taken port is not named: $output"
if env="$("$SERVICES" env 2>&1)"; then fail "a failed start left services running: $env"; fi

for bad in 80 65530 12ab; do
  VIMO_SERVICES_FIRST_PORT=$bad
  if output="$("$SERVICES" start redis 2>&1)"; then fail "VIMO_SERVICES_FIRST_PORT=$bad accepted"; fi
  grep -q "VIMO_SERVICES_FIRST_PORT=$bad: expected a port from 1024 to 65527" <<<"$output" ||
    fail "VIMO_SERVICES_FIRST_PORT=$bad: $output"
done
echo "services ports test passed"
