"""Shared set-up of the QevVimoPyB suite.

The modules are imported from the build tree (PYTHONPATH set by CTest). Every run uses a
configuration store of its own (a fresh QEV_CONFIG_DIR, set before the modules are imported) and
key names under a prefix of its own, so runs may go in parallel with other tests.
"""
import os
import shutil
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
# whole range of the type, and the type code.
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


@pytest.fixture(scope="session")
def redis():
    """The Redis test server as regular and publish/subscribe provider, registered from Python."""
    vimo.QevVimoGlobal.set_write_enabled(True)
    settings = vimo.QevVimoGlobal.get_vimo_db_configuration()
    # A short subscriber time-out makes new channel subscriptions live sooner.
    settings.db_subscriber_socket_timeout_ms = 250
    host, port = host_and_port(require_env("VIMO_TEST_REDIS"))
    provider = vimo.QevVimoRedisDataPointProvider(vimo.QevVimoConfigClass(), host, port)
    vimo.QevVimoProviderFactory.clear_all_data_point_providers()
    vimo.QevVimoProviderFactory.register_regular_data_point_provider(0, provider)
    vimo.QevVimoProviderFactory.register_pub_sub_data_point_provider(provider)
    provider.start_subscription()
    yield provider
    vimo.QevVimoProviderFactory.clear_all_data_point_providers()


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
