#!/usr/bin/env bash
# Shows the system working, from a fresh Debian 12 machine: installs what is missing, builds the
# programs and the Python module, starts the services on loopback, seeds a configuration store of
# its own, writes the client configuration for the ports the services got, then runs each program
# the way a user would try it. Everything it starts is stopped at the end, whatever happens; it
# needs no input and may be run again.
#
#   scripts/demo.sh
#
# Environment:
#   BUILD_DIR  build tree to use (default: <repo>/build); a new one is configured as scripts/test.sh
#              configures build/ (every test and program), an existing one is reused as configured
#   DEMO_DIR   folder for the demo's services, configuration store and files (default:
#              <repo>/.services/demo); its previous contents are replaced
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
DEMO_DIR="${DEMO_DIR:-$ROOT/.services/demo}"
PYTHON=/usr/bin/python3

step() { printf '\n==== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; }
# report EXPECTED CODE: prints the exit code; one other than expected does not stop the demo but
# makes it fail at the end.
UNEXPECTED=0
report() {
  echo "(exit code $2)"
  if [ "$2" != "$1" ]; then
    echo "demo: expected exit code $1" >&2
    UNEXPECTED=$((UNEXPECTED + 1))
  fi
}
# run EXPECTED COMMAND...: runs the command as shown, with its output and exit code.
run() {
  local expected="$1" code=0
  shift
  show "$*"
  "$@" || code=$?
  report "$expected" "$code"
}


BACKGROUND=()
cleanup() {
  local pid
  for pid in "${BACKGROUND[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BACKGROUND[@]}"; do wait "$pid" 2>/dev/null || true; done
  VIMO_SERVICES_DIR="$DEMO_DIR/services" scripts/services.sh stop || true
}
trap cleanup EXIT

step "Installing what is missing and building"
scripts/install-deps.sh
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  # The regular build's options, so that the tests run later in this tree are all there; only the
  # targets below are built now.
  source scripts/build-options.sh
  cmake -S . -B "$BUILD_DIR" "${MAIN_BUILD_OPTIONS[@]}" >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target qev-config QevVimoPyB qevVimoTraversalTool vimo-dp-creator \
      vimo-dp-reconstruction-check zoru-vadore-zaz config-vimo-update >/dev/null
BIN="$BUILD_DIR/bin"
export PATH="$BIN:$PATH" PYTHONPATH="$BUILD_DIR/python"

step "Starting the services on loopback"
mkdir -p "$DEMO_DIR"
export VIMO_SERVICES_DIR="$DEMO_DIR/services"
scripts/services.sh start
eval "$(scripts/services.sh env)"
REDIS_PORT="${VIMO_TEST_REDIS##*:}"

step "Seeding a configuration store of its own and writing the client configuration"
export QEV_CONFIG_DIR="$DEMO_DIR/config"
rm -rf "$QEV_CONFIG_DIR"
qev-config seed platform/config-client/seeds >/dev/null
# The seeded client configuration, pointed at the services: the Redis as regular and
# publish/subscribe server, the second Redis as external database "ext", the object store.
$PYTHON - "$DEMO_DIR/client-config.json" <<'EOF'
import json, os, sys
document = json.load(open("platform/config-client/seeds/nodes/vimo___configurations___vimoClientConfig.json"))
entries = document["node"]["entries"]
redis = os.environ["VIMO_TEST_REDIS"]
entries["redisServers"]["value"] = [f"0:{redis}:SINGLE"]
entries["pubSubServerInfo"]["value"] = f"0:{redis}:SINGLE"
entries["redisServersExternal"]["value"] = [f"ext:{os.environ['VIMO_TEST_REDIS_EXT']}:SINGLE"]
entries["largeStorageLocation"]["value"] = "us-east-1"
entries["largeStorageEndpoint"]["value"] = os.environ["VIMO_TEST_S3_ENDPOINT"]
entries["largeStorageBucketName"]["value"] = os.environ["VIMO_TEST_S3_BUCKET"]
entries["largeStorageAccessKey"]["value"] = os.environ["VIMO_TEST_S3_ACCESS_KEY"]
entries["largeStorageSecretKey"]["value"] = os.environ["VIMO_TEST_S3_SECRET_KEY"]
json.dump(document, open(sys.argv[1], "w"), indent=1)
EOF
qev-config import-node qev.config://remote/vimo/configurations/vimoClientConfig "$DEMO_DIR/client-config.json"
show "qev-config list-nodes"
qev-config list-nodes

step "The example creator: one data point of every value type, created and deleted again"
run 0 vimo-dp-creator
show "redis-cli -p $REDIS_PORT dbsize   # nothing left behind"
redis-cli -h 127.0.0.1 -p "$REDIS_PORT" dbsize

step "The example subscriber, first use: (re)creates qev.vimo:///root/usage/test/DP1"
run 0 zoru-vadore-zaz

# The data point the subscriber watches: INT32, of a metadata instance whose values go stale 3 s
# after they were written. Made with the Python module; its configuration node with the tool.
$PYTHON - <<'EOF'
import QevConfigClientPyB, QevVimoPyB as vimo
vimo.QevVimoGlobal.set_write_enabled(True)
metadata = vimo.meta.MdVimoNumberINT32()
metadata.set_instance_name("DemoInt32Aged")
metadata.set_max_age(3)
vimo.QevVimoUtil.save_or_update_metadata(metadata)
EOF
data_point_node() {  # URI, metadata instance -> a data point configuration node document
  $PYTHON - "$1" "$2" <<'EOF'
import json, sys
def entry(value):
    return {"value": value, "metadata": {"instanceName": "", "instanceVersion": "0", "className": "MdBase",
            "typeName": "STRING", "maxSize": "18446744073709551615", "units": "",
            "attributes": {"name": "", "entries": ""}, "defaultValue": ""}}
print(json.dumps({"className": "QevVimoDataPointInfo", "node": {"name": "", "entries": {
    "uri": entry(sys.argv[1]), "metaDataInstanceName": entry(sys.argv[2])}}}))
EOF
}
DP=qev.vimo:///demo/counter
DP_CONFIG=qev.config://remote/vimo/datapoints/demo/counter
data_point_node "$DP" DemoInt32Aged >"$DEMO_DIR/counter.json"
qev-config import-node "$DP_CONFIG" "$DEMO_DIR/counter.json" >/dev/null

# Waits (at most 20 s) until someone listens on a data point's channel.
wait_for_listener() {
  local i
  for i in $(seq 200); do
    [ "$(redis-cli -h 127.0.0.1 -p "$REDIS_PORT" pubsub numsub "$1" | sed -n 2p)" -gt 0 ] && return 0
    sleep 0.1
  done
  echo "nobody listens on $1" >&2
  return 1
}

# Waits (at most 20 s) until file $1 holds the line $2.
wait_for_line() {
  local i
  for i in $(seq 200); do
    grep -qxF "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no line \"$2\" in $1" >&2
  return 1
}

# A few lines of Python that write through the module: the Redis as regular and publish/subscribe
# provider, the data point fetched and written.
PYTHON_SETUP='
import os, sys, time
import QevConfigClientPyB as cc, QevVimoPyB as vimo
host, port = os.environ["VIMO_TEST_REDIS"].rsplit(":", 1)
redis = vimo.QevVimoRedisDataPointProvider(vimo.QevVimoConfigClass(), host, int(port))
vimo.QevVimoProviderFactory.register_regular_data_point_provider(0, redis)
vimo.QevVimoProviderFactory.register_pub_sub_data_point_provider(redis)
redis.start_subscription()
counter = redis.get_data_point(cc.Uri("qev.vimo:///demo/counter"), vimo.ReadPolicy())
'

step "The example subscriber on $DP, with values written from Python"
show "zoru-vadore-zaz $DP &"
zoru-vadore-zaz "$DP" >"$DEMO_DIR/subscriber.out" 2>"$DEMO_DIR/subscriber.err" &
SUBSCRIBER=$!
BACKGROUND+=("$SUBSCRIBER")
wait_for_listener /demo/counter
cat <<EOF
\$ python3   # writes 1 to 5, then nothing: 3 s later the subscriber hears the value is stale
${PYTHON_SETUP#$'\n'}
for value in range(1, 6):
    counter.write_value(value)
    time.sleep(0.2)
EOF
"$PYTHON" -c "$PYTHON_SETUP
for value in range(1, 6):
    counter.write_value(value)
    time.sleep(0.2)"
code=0
wait "$SUBSCRIBER" || code=$?
echo "--- the subscriber's output (it listens for 15 s):"
cat "$DEMO_DIR/subscriber.out"
if [ -s "$DEMO_DIR/subscriber.err" ]; then
  echo "--- its standard error (the library's warnings):"
  cat "$DEMO_DIR/subscriber.err"
fi
report 0 "$code"

step "The announcer: the subscribed side re-reads its metadata and configuration"
# A Python listener on the data point prints the metadata callbacks it receives.
"$PYTHON" -u -c "$PYTHON_SETUP
import threading
events = threading.Semaphore(0)
def say(*words):
    # One write per line: the library's warnings share the output and never split it.
    os.write(1, (' '.join(str(word) for word in words) + chr(10)).encode())
class Handler:
    def new_value(self, value, uri): pass
    def value_stale(self, uri): pass
    def value_changed(self, uri): pass
    def dp_removed(self, uri): pass
    def metadata_modified(self, name):
        say('listener: metadata instance', name, 'was modified'); events.release()
    def metadata_changed(self, uri, name):
        say('listener:', uri, 'now has the metadata instance', name); events.release()
listener = vimo.subs.QevVimoDpSubscriptionInt32(Handler(), cc.QevBasicDataType.INT32)
counter.subscribe(listener, False)
say('listener: subscribed')
for _ in range(2):
    if not events.acquire(timeout=20): sys.exit('listener: no announcement arrived')
counter.unsubscribe(listener)
" >"$DEMO_DIR/listener.out" 2>&1 &
LISTENER=$!
BACKGROUND+=("$LISTENER")
# Once subscribe has returned, every later announcement reaches the listener.
wait_for_line "$DEMO_DIR/listener.out" "listener: subscribed"
run 0 config-vimo-update DemoInt32Aged
$PYTHON - <<'EOF'
import QevConfigClientPyB, QevVimoPyB as vimo
vimo.QevVimoGlobal.set_write_enabled(True)
metadata = vimo.meta.MdVimoNumberINT32()
metadata.set_instance_name("DemoInt32Other")
vimo.QevVimoUtil.save_or_update_metadata(metadata)
EOF
echo "# the configuration node of $DP now names the metadata instance DemoInt32Other"
data_point_node "$DP" DemoInt32Other >"$DEMO_DIR/counter.json"
qev-config import-node "$DP_CONFIG" "$DEMO_DIR/counter.json" >/dev/null
run 0 config-vimo-update "$DP_CONFIG"
code=0
wait "$LISTENER" || code=$?
echo "--- the Python listener's output:"
cat "$DEMO_DIR/listener.out"
report 0 "$code"

step "The traversal tool: a dump of every data point, and a search of it"
run 0 qevVimoTraversalTool --file "$DEMO_DIR/dump.txt" --directory-fill-time-sec 1
show "cat $DEMO_DIR/dump.txt"
cat "$DEMO_DIR/dump.txt"
run 0 qevVimoTraversalTool --read --file "$DEMO_DIR/dump.txt" --uri '.*/demo/.*' --uri '.*/dp2'
echo "# Python writes 42 with quality SUSPECT; a dump of the SUSPECT data points:"
"$PYTHON" -c "$PYTHON_SETUP
counter.write_value(42, time.time_ns(), vimo.QevVimoDpQuality.SUSPECT)"
run 0 qevVimoTraversalTool --file "$DEMO_DIR/dump.txt" --quality suspect --directory-fill-time-sec 1
show "cat $DEMO_DIR/dump.txt"
cat "$DEMO_DIR/dump.txt"

step "The reconstruction check (its exit code is the number of failed checks)"
echo "# A data point is deleted whose stored value is gone, one is read back after its value was"
echo "# removed, and one is deleted whose configuration document is gone: all three pass."
run 0 vimo-dp-reconstruction-check

step "Done: stopping everything the demo started"
if [ "$UNEXPECTED" -gt 0 ]; then
  echo "demo: $UNEXPECTED step(s) did not end as expected" >&2
  exit 1
fi
