"""Listeners and data points that a program drops: a handler that keeps its data point is freed by
the collector like any other Python cycle, a dropped or unsubscribed data point lets its channel go,
and none of them hears anything afterwards; what the program keeps hears every value.

Against the real servers: one Redis, the publish/subscribe server apart, and a Redis Cluster."""
import gc
import subprocess
import threading
import weakref

import pytest

from conftest import Recorder, cc, host_and_port, new_uri, repeat_until, require_env, short_subscriber_timeout, subs, \
    vimo

DOUBLE = cc.QevBasicDataType.DOUBLE
Mode = vimo.QevVimoFactory.ConfigurableMode


class Deployment:
    """The facade started on one arrangement of the test servers; `channel_servers` are the ones whose
    channel subscriptions the process holds."""

    def __init__(self, name):
        redis, ext = require_env("VIMO_TEST_REDIS"), require_env("VIMO_TEST_REDIS_EXT")
        cluster = require_env("VIMO_TEST_CLUSTER").split(",")
        store, pubsub, kind = {"one": ([redis], redis, "SINGLE"), "apart": ([redis], ext, "SINGLE"),
                               "cluster": (cluster[:1], cluster[0], "CLUSTER")}[name]
        configuration = vimo.QevVimoConfigClass()
        configuration.set_redis_servers([f"0:{store[0]}:{kind}"])
        configuration.set_pub_sub_server_info(f"0:{pubsub}:{kind}")
        configuration.set_redis_servers_external([f"ext:{ext}:SINGLE"])
        vimo.QevVimoGlobal.set_write_enabled(True)
        short_subscriber_timeout()
        factory = vimo.QevVimoFactory
        factory.reset_cache()
        factory.set_configurable_mode(Mode.AUTOMATIC_CONFIGURABLE_MODE)
        self.db = factory.get_instance_with_config(configuration)
        self.channel_servers = cluster if kind == "CLUSTER" else [pubsub]

    def channels(self, pattern):
        """The channels of this process's subscriptions whose names match `pattern`, on every server."""
        found = []
        for server in self.channel_servers:
            host, port = host_and_port(server)
            run = subprocess.run(["redis-cli", "-h", host, "-p", str(port), "PUBSUB", "CHANNELS", pattern],
                                 capture_output=True, text=True, timeout=30)
            assert run.returncode == 0, run.stderr
            found += run.stdout.split()
        return sorted(found)


@pytest.fixture(scope="module", params=["one", "apart", "cluster"])
def deployment(request, seeded_store):
    yield Deployment(request.param)
    vimo.QevVimoFactory.reset_cache()
    vimo.QevVimoProviderFactory.clear_all_data_point_providers()


class Heard(Recorder):
    """What a group of handlers heard, in one list."""

    def values(self):
        with self.condition:
            return [call[1].get_value() for call in self.calls if call[0] == "new_value"]


class Keeper:
    """A handler that keeps its data point and its listener, as a program's object would."""

    def __init__(self, dp, heard):
        self.dp, self.heard = dp, heard
        self.listener = subs.QevVimoDpSubscriptionDouble(self, DOUBLE)
        dp.subscribe(self.listener)

    def new_value(self, value, uri):
        self.heard.new_value(value, uri)

    def value_stale(self, uri):
        self.heard.value_stale(uri)

    def value_changed(self, uri):
        self.heard.value_changed(uri)

    def dp_removed(self, uri):
        self.heard.dp_removed(uri)


class InlineKeeper(Keeper):
    """A handler that keeps its data point; only the data point holds the listener."""

    def __init__(self, dp, heard):
        self.dp, self.heard = dp, heard
        dp.subscribe(subs.QevVimoDpSubscriptionDouble(self, DOUBLE))


class SelfListener(subs.QevVimoDpSubscriptionDouble):
    """A listener class of the program's own that is its own handler and keeps its data point."""

    def __init__(self, dp, heard):
        super().__init__(self, DOUBLE)
        self.dp, self.heard = dp, heard
        dp.subscribe(self)

    new_value, value_stale, value_changed, dp_removed = (Keeper.new_value, Keeper.value_stale, Keeper.value_changed,
                                                         Keeper.dp_removed)


KEEPERS = [Keeper, InlineKeeper, SelfListener]


def created(db, name):
    uri = new_uri(name)
    db.create_data_point_double(uri).write_value(0.5)
    return uri


def live(writer, heard):
    """Writes until `heard` has a value: the subscription is live."""
    arrived = threading.Event()
    watcher = threading.Thread(target=lambda: heard.wait_for(lambda c: c[0] == "new_value") and arrived.set())
    watcher.start()
    assert repeat_until(lambda: writer.write_value(0.25), arrived)
    watcher.join()


def quiet(writer):
    """Waits until every message of the data point sent before was handed to its listeners: a marker
    listener subscribed now hears a value written after them (one subscription thread, in order)."""
    marker = Heard()
    listener = subs.QevVimoDpSubscriptionDouble(marker, DOUBLE)
    writer.subscribe(listener)
    arrived = threading.Event()
    assert repeat_until(lambda: writer.write_value(-1.0) or (arrived.set() if marker.values() else None), arrived)
    writer.unsubscribe(listener)


def collect_until_freed(ref):
    """Collects until `ref`'s object is gone; a cycle that a library thread held for a moment (a
    notification under way) goes at a later collection."""
    for _ in range(50):
        gc.collect()
        if ref() is None:
            return True
        threading.Event().wait(0.1)
    return False


@pytest.mark.parametrize("keeper", KEEPERS)
def test_a_dropped_handler_that_keeps_its_data_point_is_collected_and_hears_nothing_more(deployment, keeper):
    db = deployment.db
    uri = created(db, "dropped")
    writer = db.get_data_point_double(uri)
    heard = Heard()
    handler = keeper(db.get_data_point_double(uri), heard)
    live(writer, heard)
    freed = weakref.ref(handler)
    del handler
    assert collect_until_freed(freed)
    quiet(writer)  # a value handed over while the collector ran may still reach the handler
    del heard.calls[:]
    writer.write_value(2.0)
    quiet(writer)
    db.delete_data_point(uri)
    assert heard.calls == []


KEPT = [(keeper, "handler") for keeper in KEEPERS] + [(Keeper, "data point"), (None, "data point")]


@pytest.mark.parametrize("keeper, kept", KEPT, ids=[f"{k.__name__ if k else 'Recorder'}-{what}" for k, what in KEPT])
def test_what_the_program_keeps_hears_every_value_after_collections(deployment, keeper, kept):
    db = deployment.db
    uri = created(db, "kept")
    writer = db.get_data_point_double(uri)
    heard = Heard()
    dp = db.get_data_point_double(uri)
    if keeper is None:  # a plain handler, the listener not kept: the data point holds it
        dp.subscribe(subs.QevVimoDpSubscriptionDouble(heard, DOUBLE))
    else:
        handler = keeper(dp, heard)
        freed = weakref.ref(handler)
        if kept == "data point":
            del handler
    if kept == "handler":
        del dp
    live(writer, heard)
    for _ in range(3):
        gc.collect()
    if keeper is not None:
        assert freed() is not None
    del heard.calls[:]
    for value in range(1, 21):
        writer.write_value(float(value))
        if value % 5 == 0:
            gc.collect()  # also while values are handed over
    assert heard.wait_for(lambda c: c[0] == "new_value" and c[1].get_value() == 20.0)
    assert heard.values() == [float(value) for value in range(1, 21)]
    db.delete_data_point(uri)
    assert heard.wait_for(lambda c: c[0] == "dp_removed")


def channels_come_back(deployment, pattern, before):
    """Whether the channels matching `pattern` come back to `before` (they are let go on the
    subscription thread)."""
    back = threading.Event()
    return repeat_until(lambda: back.set() if deployment.channels(pattern) == before else None, back, attempts=200)


def test_data_points_dropped_three_ways_then_deleted_leave_no_channel_and_hear_nothing(deployment):
    db = deployment.db
    pattern = f"*{new_uri('drop').string().rsplit('/', 1)[0].rsplit('/', 1)[-1]}/churn*"
    before = deployment.channels(pattern)
    heard = Heard()
    uris = [created(db, "churn") for _ in range(300)]
    plain, unsubscribed, kept = uris[:100], uris[100:200], uris[200:]
    for uri in plain:
        db.get_data_point_double(uri).subscribe(subs.QevVimoDpSubscriptionDouble(heard, DOUBLE))
    for uri in unsubscribed:
        dp = db.get_data_point_double(uri)
        listener = subs.QevVimoDpSubscriptionDouble(heard, DOUBLE)
        dp.subscribe(listener)
        dp.unsubscribe(listener)
        del dp
    keepers = [weakref.ref(Keeper(db.get_data_point_double(uri), heard)) for uri in kept]
    assert len(deployment.channels(pattern)) >= len(before) + len(kept)  # subscribe returns once live
    assert all(collect_until_freed(keeper) for keeper in keepers)
    assert channels_come_back(deployment, pattern, before), deployment.channels(pattern)[:5]
    for uri in uris:
        db.get_data_point_double(uri).write_value(3.0)
    for uri in uris:
        db.delete_data_point(uri)
    marker = created(db, "marker")
    quiet(db.get_data_point_double(marker))
    db.delete_data_point(marker)
    assert channels_come_back(deployment, pattern, before), deployment.channels(pattern)[:5]
    assert heard.calls == []


class CollectingFirst(subs.QevVimoDpSubscriptionDouble):
    """A listener class whose objects meet the collector before their library listener is made."""

    def __init__(self):
        gc.collect()
        super().__init__(Recorder(), DOUBLE)
        gc.collect()


def test_the_collector_meets_listener_objects_that_are_not_made_yet():
    listeners = [CollectingFirst() for _ in range(3)]
    assert all(listener.get_type() == DOUBLE for listener in listeners)
