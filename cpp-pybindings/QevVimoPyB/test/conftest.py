"""Shared set-up of the QevVimoPyB suite.

The modules are imported from the build tree (PYTHONPATH set by CTest). Every run uses a
configuration store of its own (a fresh QEV_CONFIG_DIR, set before the modules are imported) and
key names under a prefix of its own, so runs may go in parallel with other tests.
"""
import contextlib
import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

CONFIG_DIR = tempfile.mkdtemp(prefix="vimo-pytest-config-")
os.environ["QEV_CONFIG_DIR"] = CONFIG_DIR

import QevConfigClientPyB as cc  # noqa: E402
import QevVimoPyB as vimo  # noqa: E402
import vimo_pytest_ext as ext  # noqa: E402

meta = vimo.meta
subs = vimo.subs
T = cc.QevBasicDataType

# Per value type: data point class suffix, metadata class, listener class, a value that needs the
# whole range of the type (the standard metadata's limits admit the type's extremes), and the type
# code.
TYPES = [
    ("UINT8", meta.MdVimoNumberUINT8, subs.QevVimoDpSubscriptionUint8, 255, T.UINT8),
    ("INT8", meta.MdVimoNumberINT8, subs.QevVimoDpSubscriptionInt8, -128, T.INT8),
    ("UINT16", meta.MdVimoNumberUINT16, subs.QevVimoDpSubscriptionUint16, 65535, T.UINT16),
    ("INT16", meta.MdVimoNumberINT16, subs.QevVimoDpSubscriptionInt16, -32768, T.INT16),
    ("UINT32", meta.MdVimoNumberUINT32, subs.QevVimoDpSubscriptionUint32, 2**32 - 1, T.UINT32),
    ("INT32", meta.MdVimoNumberINT32, subs.QevVimoDpSubscriptionInt32, -(2**31), T.INT32),
    ("UINT64", meta.MdVimoNumberUINT64, subs.QevVimoDpSubscriptionUint64, 2**64 - 1, T.UINT64),
    ("INT64", meta.MdVimoNumberINT64, subs.QevVimoDpSubscriptionInt64, -(2**63), T.INT64),
    ("BOOLEAN", meta.MdVimoBOOLEAN, subs.QevVimoDpSubscriptionBoolean, True, T.BOOLEAN),
    ("SINGLE", meta.MdVimoNumberSINGLE, subs.QevVimoDpSubscriptionSingle, -1.5, T.SINGLE),
    ("DOUBLE", meta.MdVimoNumberDOUBLE, subs.QevVimoDpSubscriptionDouble, 1e300, T.DOUBLE),
    ("STRING", meta.MdVimoSTRING, subs.QevVimoDpSubscriptionString, "grüße \u00e9", T.STRING),
    ("BINARY", meta.MdVimoBINARY, subs.QevVimoDpSubscriptionBinary, [0, 1, 128, 255], T.BINARY),
    ("VectorSTRING", meta.MdVimoVectorSTRING, subs.QevVimoDpSubscriptionVectorString, ["a", "", "ü"], T.VECTOR_STRING),
    ("VectorSINGLE", meta.MdVimoVectorSINGLE, subs.QevVimoDpSubscriptionVectorSingle, [1.5, -2.25], T.VECTOR_SINGLE),
    ("VectorDOUBLE", meta.MdVimoVectorDOUBLE, subs.QevVimoDpSubscriptionVectorDouble, [0.1, -1e-300], T.VECTOR_DOUBLE),
    ("VectorINT16", meta.MdVimoVectorINT16, subs.QevVimoDpSubscriptionVectorINT16, [-32768, 32767], T.VECTOR_INT16),
    ("VectorINT32", meta.MdVimoVectorINT32, subs.QevVimoDpSubscriptionVectorINT32, [-(2**31), 7], T.VECTOR_INT32),
    ("VectorINT64", meta.MdVimoVectorINT64, subs.QevVimoDpSubscriptionVectorINT64, [-(2**63), 2**63 - 1], T.VECTOR_INT64),
]
TYPE_IDS = [entry[0] for entry in TYPES]


def family(suffix):
    """The suffix of the facade's per-type methods: "UINT8" -> "uint8", "VectorINT16" -> "vector_int16"."""
    return suffix.lower().replace("vector", "vector_")

_counter = iter(range(1, 1_000_000))


def pytest_sessionfinish(session, exitstatus):
    vimo.QevVimoProviderFactory.clear_all_data_point_providers()
    shutil.rmtree(CONFIG_DIR, ignore_errors=True)


def require_env(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: start the services with scripts/services.sh start "
                    f"and eval \"$(scripts/services.sh env)\"")
    return value


def host_and_port(address):
    host, port = address.rsplit(":", 1)
    return host, int(port)


def new_uri(name):
    """A data point URI no other process or test uses."""
    return vimo.QevVimoUtil.make_vimo_uri(cc.Uri(f"qev.vimo:///py{os.getpid()}/{name}{next(_counter)}"))


def short_subscriber_timeout():
    # A short subscriber time-out makes new channel subscriptions live sooner.
    vimo.QevVimoGlobal.get_vimo_db_configuration().db_subscriber_socket_timeout_ms = 250


@pytest.fixture(scope="session")
def redis_provider():
    vimo.QevVimoGlobal.set_write_enabled(True)
    short_subscriber_timeout()
    host, port = host_and_port(require_env("VIMO_TEST_REDIS"))
    provider = vimo.QevVimoRedisDataPointProvider(vimo.QevVimoConfigClass(), host, port)
    provider.start_subscription()
    return provider


@pytest.fixture
def redis(redis_provider):
    """The Redis test server as regular and publish/subscribe provider, registered from Python
    (again for every test: the start-up tests replace the registry's providers)."""
    factory = vimo.QevVimoProviderFactory
    if factory.get_pub_sub_data_point_provider() is not redis_provider:
        factory.clear_all_data_point_providers()
        factory.register_regular_data_point_provider(0, redis_provider)
        factory.register_pub_sub_data_point_provider(redis_provider)
    return redis_provider


def qev_config(*arguments, store=CONFIG_DIR):
    """Runs the configuration tool on a store (this run's by default), as a user would."""
    run = subprocess.run([require_env("QEV_CONFIG_TOOL"), *arguments], env=dict(os.environ, QEV_CONFIG_DIR=str(store)),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr


CLIENT_CONFIG_URI = "qev.config://remote/vimo/configurations/vimoClientConfig"
EXTERNAL_ALIAS = "ext"


def seed_store(store, folder):
    """Seeds `store` with the default metadata instances and a client configuration node for the
    test services (the regular and publish/subscribe Redis, the second one under "ext"); the node's
    file is written into `folder`."""
    seeds = require_env("QEV_CONFIG_SEEDS")
    qev_config("seed", seeds, store=store)
    with open(os.path.join(seeds, "nodes", "vimo___configurations___vimoClientConfig.json")) as f:
        node = json.load(f)
    redis = require_env("VIMO_TEST_REDIS")
    entries = node["node"]["entries"]
    entries["redisServers"]["value"] = [f"0:{redis}:SINGLE"]
    entries["pubSubServerInfo"]["value"] = f"0:{redis}:SINGLE"
    entries["redisServersExternal"]["value"] = [f"{EXTERNAL_ALIAS}:{require_env('VIMO_TEST_REDIS_EXT')}:SINGLE"]
    path = os.path.join(folder, "client-config.json")
    with open(path, "w") as f:
        json.dump(node, f)
    qev_config("import-node", CLIENT_CONFIG_URI, path, "--new-version", store=store)


@pytest.fixture(scope="session")
def seeded_store(tmp_path_factory):
    """This run's store, seeded for the test services."""
    seed_store(CONFIG_DIR, tmp_path_factory.mktemp("client-config"))


def start_up(mode):
    """A new facade, started afresh in `mode` (the registry is cleared first)."""
    factory = vimo.QevVimoFactory
    factory.reset_cache()
    vimo.QevVimoProviderFactory.clear_all_data_point_providers()
    factory.set_configurable_mode(mode)
    return factory.get_instance()


class World:
    """The database facade from QevVimoFactory.get_instance() over one of two worlds: the in-memory
    provider registered from Python (user mode), or the real services that the stored client
    configuration names (automatic mode)."""

    def __init__(self, name):
        self.name = name
        self.db = self.pubsub = None

    def establish(self):
        vimo.QevVimoGlobal.set_write_enabled(True)
        mode = vimo.QevVimoFactory.ConfigurableMode
        registry = vimo.QevVimoProviderFactory
        if self.name == "in_memory":
            provider = vimo.QevVimoInMemoryDataPointProvider(vimo.QevVimoConfigClass())
            self.db = start_up(mode.USER_CONFIGURABLE_MODE)
            registry.register_regular_data_point_provider(0, provider)
            registry.register_pub_sub_data_point_provider(provider)
            registry.register_directory_provider(vimo.QevVimoDirectoryTreeProvider())
        else:
            short_subscriber_timeout()
            self.db = start_up(mode.AUTOMATIC_CONFIGURABLE_MODE)
        self.pubsub = registry.get_pub_sub_data_point_provider()

    def ensure(self):
        """Establishes the world again when another test replaced the registry's providers."""
        if vimo.QevVimoProviderFactory.get_pub_sub_data_point_provider() is not self.pubsub:
            self.establish()


@pytest.fixture(scope="module", params=["in_memory", "redis"])
def world(request, seeded_store):
    state = World(request.param)
    state.establish()
    yield state
    vimo.QevVimoFactory.reset_cache()
    vimo.QevVimoFactory.set_configurable_mode(vimo.QevVimoFactory.ConfigurableMode.AUTOMATIC_CONFIGURABLE_MODE)
    vimo.QevVimoProviderFactory.clear_all_data_point_providers()


@pytest.fixture(autouse=True)
def world_registered(request):
    if "world" in request.fixturenames:
        request.getfixturevalue("world").ensure()


def create_data_point(provider, uri, metadata, name, notification_only=False):
    """Creates a data point as the facade does: metadata instance, configuration node, provider."""
    metadata.set_instance_name(name)
    vimo.QevVimoUtil.save_or_update_metadata(metadata)
    info = vimo.QevVimoDataPointInfo()
    info.set_uri(uri.string())
    info.set_metadata_instance_name(name)
    ext.save_data_point_node(uri, info, notification_only)
    return provider.create_data_point(uri, metadata, info)


def repeat_until(action, event, attempts=100, wait=0.1):
    """Repeats `action` until `event` is set (channel subscriptions become live asynchronously)."""
    for _ in range(attempts):
        action()
        if event.wait(wait):
            return True
    return False


class Recorder:
    """Handler object of a listener: records every call and the thread it came on."""

    def __init__(self):
        self.calls = []
        self.threads = set()
        self.condition = threading.Condition()

    def _record(self, *call):
        with self.condition:
            self.calls.append(call)
            self.threads.add(threading.get_ident())
            self.condition.notify_all()

    def new_value(self, value, uri):
        self._record("new_value", value, uri)

    def value_stale(self, uri):
        self._record("value_stale", uri)

    def value_changed(self, uri):
        self._record("value_changed", uri)

    def dp_removed(self, uri):
        self._record("dp_removed", uri)

    def wait_for(self, predicate, timeout=10.0):
        """The first recorded call that matches, waiting up to `timeout` seconds."""
        with self.condition:
            found = []

            def matched():
                found[:] = [c for c in self.calls if predicate(c)][:1]
                return bool(found)

            self.condition.wait_for(matched, timeout)
            return found[0] if found else None


class Everything(Recorder):
    """A handler with the two optional methods too."""

    def metadata_modified(self, name):
        self._record("metadata_modified", name)

    def metadata_changed(self, uri, name):
        self._record("metadata_changed", uri, name)


def wait_until_quiet(dp, trigger, method):
    """Waits until everything sent to the data point's listeners so far was handled: a listener
    subscribed now hears of `method` after one more `trigger` (None: its own subscription makes the
    stale value be announced), and the library tells it after all that came before (one
    subscription thread, one timer thread per value type). Listeners unsubscribed before are then
    called no more."""
    marker = Everything()
    listener = subs.QevVimoDpSubscriptionDouble(marker, T.DOUBLE)
    dp.subscribe(listener)
    try:
        heard = threading.Event()
        assert repeat_until(lambda: (trigger and trigger()) or (
            heard.set() if marker.wait_for(lambda c: c[0] == method, 0) else None), heard)
    finally:
        dp.unsubscribe(listener)


class Failing(Recorder):
    """A handler whose new_value records the call, then raises."""

    def new_value(self, value, uri):
        self._record("new_value", value, uri)
        raise ValueError("handler failed")


@contextlib.contextmanager
def unraisables():
    """Keeps what reaches sys.unraisablehook (a failing listener's traceback) in a list instead of
    showing it. The caller waits until its listeners are quiet before leaving: a failure shown later
    goes to the hook of whatever runs then."""
    shown = []
    previous = sys.unraisablehook
    sys.unraisablehook = shown.append
    try:
        yield shown
    finally:
        sys.unraisablehook = previous


@pytest.fixture
def long_report_interval():
    """Listener failures summarised once an hour instead of every 10 s, so that how often a failure
    is shown in full does not depend on how long the test takes."""
    previous = ext.set_listener_failure_report_interval(3600.0)
    yield
    ext.set_listener_failure_report_interval(previous)


@pytest.fixture
def advance_report_clock():
    """Listener failures timed by a clock that moves only when the test calls this function with
    seconds, so that no report interval passes while a thread waits to be scheduled."""
    ext.drive_listener_failure_clock()
    yield ext.advance_listener_failure_clock
    ext.release_listener_failure_clock()


class Collector(logging.Handler):
    """Keeps the records that match `predicate`; `arrived` is set when the first one comes."""

    def __init__(self, predicate):
        super().__init__(logging.NOTSET)
        self.predicate = predicate
        self.matching = []
        self.arrived = threading.Event()
        self.changed = threading.Condition()

    def emit(self, record):
        if self.predicate(record):
            with self.changed:
                self.matching.append(record)
                self.changed.notify_all()
            self.arrived.set()

    def wait_until(self, condition, timeout=20.0):
        """Whether `condition(matching records)` came true within `timeout` seconds."""
        with self.changed:
            return self.changed.wait_for(lambda: condition(self.matching), timeout)
