#!/usr/bin/env bash
# Checks that `scripts/services.sh env` gives the addresses of the running services only: one that
# died drops out of the output, and with none left running it fails. Starts two Redis servers of
# its own in a temporary state folder, on free ports, and stops them at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SERVICES="$ROOT/scripts/services.sh"
export VIMO_SERVICES_DIR
VIMO_SERVICES_DIR="$(mktemp -d)/services"
unset VIMO_SERVICES_FIRST_PORT  # the ports of the caller's services
trap '"$SERVICES" stop || true; rmdir "$(dirname "$VIMO_SERVICES_DIR")" || true' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Shuts the server down and waits (bounded) until `env` no longer lists it.
shut_down() {
  local variable="$1" address
  address="$("$SERVICES" env 2>/dev/null | sed -n "s/^export $variable=//p")"
  redis-cli -h "${address%:*}" -p "${address#*:}" shutdown nosave >/dev/null 2>&1 || true
  local deadline=$((SECONDS + 20))
  while grep -q "^export $variable=" <<<"$("$SERVICES" env 2>/dev/null || true)"; do
    [ $SECONDS -lt $deadline ] || fail "$variable still listed after its server stopped"
    sleep 0.1
  done
}

"$SERVICES" start redis redis_ext 2>/dev/null
both="$("$SERVICES" env)"
grep -q '^export VIMO_TEST_REDIS=127\.0\.0\.1:[0-9]*$' <<<"$both" || fail "redis missing: $both"
grep -q '^export VIMO_TEST_REDIS_EXT=127\.0\.0\.1:[0-9]*$' <<<"$both" || fail "redis_ext missing: $both"

shut_down VIMO_TEST_REDIS
left="$("$SERVICES" env 2>/dev/null)"
[ "$left" = "$(grep '^export VIMO_TEST_REDIS_EXT=' <<<"$both")" ] || fail "after redis died, env printed: $left"

shut_down VIMO_TEST_REDIS_EXT
if none="$("$SERVICES" env 2>/dev/null)"; then fail "env succeeded with no service running: $none"; fi
[ -z "$none" ] || fail "env printed with no service running: $none"
