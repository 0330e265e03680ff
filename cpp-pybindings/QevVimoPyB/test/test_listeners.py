"""Python listeners called by the library from its own threads."""
import gc
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import weakref

import pytest

from conftest import (Collector, Everything, Failing, Recorder, cc, create_data_point, ext, meta, new_uri,
                      repeat_until, subs, unraisables, vimo, wait_until_quiet)

Q = vimo.QevVimoDpQuality
DOUBLE = cc.QevBasicDataType.DOUBLE


def double_point(redis, name, max_age=None, notification_only=False):
    md = meta.MdVimoNumberDOUBLE()
    if max_age is not None:
        md.set_max_age(max_age)
    uri = new_uri(name)
    dp = create_data_point(redis, uri, md, "PyListen" + name, notification_only)
    dp.write_value(0.5)
    return uri, dp


def second_object(uri):
    return vimo.QevVimoProviderFactory.get_regular_data_point_provider(uri).get_data_point(uri, vimo.ReadPolicy())


def test_listener_classes():
    with pytest.raises(TypeError):
        subs.QevVimoDpSubscriptionDoubleBase()
    listener = subs.QevVimoDpSubscriptionDouble(Recorder(), DOUBLE)
    assert listener.get_type() == DOUBLE
    assert isinstance(listener, subs.QevVimoDpSubscriptionDoubleBase)
    with pytest.raises(TypeError):
        subs.QevVimoDpSubscriptionDouble(Recorder(), 9)


def test_new_values_arrive_on_the_subscription_thread_while_python_is_busy(redis):
    uri, dp = double_point(redis, "values")
    recorder = Recorder()
    listener = subs.QevVimoDpSubscriptionDouble(recorder, DOUBLE)
    dp.subscribe(listener)
    assert recorder.calls == []  # no immediate answer without asking
    writer = second_object(uri)
    arrived = threading.Event()
    watcher = threading.Thread(target=lambda: arrived.set() if recorder.wait_for(lambda c: True) else None)
    watcher.start()
    assert repeat_until(lambda: writer.write_value(1.0), arrived)
    watcher.join()
    writer.write_value(2.0, 99, Q.BAD)
    # Busy Python on the main thread: the bridge still gets the interpreter lock in between.
    deadline = time.monotonic() + 10
    call = None
    while call is None and time.monotonic() < deadline:
        sum(range(10000))
        call = recorder.wait_for(lambda c: c[0] == "new_value" and c[1].get_timestamp() == 99, timeout=0)
    assert call is not None
    value, got_uri = call[1], call[2]
    assert type(value) is vimo.QevVimoDpValueDOUBLE
    assert (value.get_value(), value.get_quality()) == (2.0, Q.BAD) and got_uri == uri
    assert threading.get_ident() not in recorder.threads


def test_answer_immediately_and_unsubscribe(redis):
    uri, dp = double_point(redis, "immediate")
    recorder = Recorder()
    listener = subs.QevVimoDpSubscriptionDouble(recorder, DOUBLE)
    dp.subscribe(listener, True)
    assert [c[0] for c in recorder.calls] == ["new_value"] and recorder.calls[0][1].get_value() == 0.5
    assert recorder.threads == {threading.get_ident()}
    by_keyword = Recorder()  # the arguments by name: the same immediate answer
    dp.subscribe(listener=subs.QevVimoDpSubscriptionDouble(by_keyword, DOUBLE), answer_immediately=True)
    assert [c[0] for c in by_keyword.calls] == ["new_value"] and by_keyword.calls[0][1].get_value() == 0.5
    dp.unsubscribe(listener=listener)
    second_object(uri).write_value(3.0)
    assert recorder.wait_for(lambda c: c[0] == "new_value" and c[1].get_value() == 3.0, timeout=1.0) is None


def test_listener_of_another_type_is_refused(redis):
    _, dp = double_point(redis, "types")
    with pytest.raises(TypeError):
        dp.subscribe(subs.QevVimoDpSubscriptionInt32(Recorder(), cc.QevBasicDataType.INT32))
    with pytest.raises(vimo.QevVimoException, match="Listener qev type does not match data point qev type"):
        dp.subscribe(subs.QevVimoDpSubscriptionDouble(Recorder(), cc.QevBasicDataType.INT32))


@pytest.mark.parametrize("suffix, listener_class, foreign, fine", [
    ("STRING", subs.QevVimoDpSubscriptionString, b"ok\xff", "fine"),
    ("VectorSTRING", subs.QevVimoDpSubscriptionVectorString, [b"a", b"ok\xff"], ["a", "fine"]),
])
def test_a_listeners_text_of_no_utf8_names_its_data_point_as_the_read_does(world, suffix, listener_class, foreign,
                                                                            fine):
    dp = getattr(world.db, "create_data_point_" + suffix.lower().replace("vector", "vector_"))(new_uri("foreign"))

    def heard(stored):
        ext.write_text_bytes(dp, stored)
        recorder = Recorder()
        dp.subscribe(listener_class(recorder, dp.get_type()), True)
        return recorder.calls[0][1]

    unreadable = heard(foreign)
    assert type(unreadable) is getattr(vimo, "QevVimoDpValue" + suffix)
    with pytest.raises(UnicodeDecodeError) as read:
        dp.read_value()
    with pytest.raises(UnicodeDecodeError) as listened:
        unreadable.get_value()
    assert str(listened.value) == str(read.value) and dp.get_uri().string() in str(listened.value)
    readable = heard(fine)
    assert readable.get_value() == fine and readable.get_timestamp() == dp.read_value().get_timestamp()


def write_until_heard(writer, recorder, first, then):
    """Writes `first` until `recorder` hears it (a channel becomes live asynchronously), then `then`
    once; whether `then` is heard too."""
    heard = lambda value: lambda c: c[0] == "new_value" and c[1].get_value() == value
    arrived = threading.Event()
    assert repeat_until(lambda: writer.write_value(first) or (
        arrived.set() if recorder.wait_for(heard(first), 0) else None), arrived)
    writer.write_value(then)
    return recorder.wait_for(heard(then)) is not None


class CustomListenerError(Exception):
    pass


class RaisingOnValue(Recorder):
    """A handler whose new_value records the call, then raises a new exception of its class."""

    def __init__(self, error_class, text="raised by the handler"):
        super().__init__()
        self.error_class = error_class
        self.text = text

    def new_value(self, value, uri):
        self._record("new_value", value, uri)
        raise self.error_class(self.text)


@pytest.mark.parametrize("error_class", [ValueError, CustomListenerError, KeyboardInterrupt])
def test_failing_immediate_answer_raises_the_handlers_exception_and_subscribes_nothing(redis, monkeypatch,
                                                                                     error_class):
    uri, dp = double_point(redis, "immediatefail")
    shown = []
    monkeypatch.setattr(sys, "unraisablehook", shown.append)
    handler = RaisingOnValue(error_class)
    listener = subs.QevVimoDpSubscriptionDouble(handler, DOUBLE)
    with pytest.raises(BaseException) as raised:
        dp.subscribe(listener, True)
    assert raised.type is error_class and str(raised.value) == "raised by the handler"
    frames = [(frame.name, frame.filename) for frame in traceback.extract_tb(raised.tb)]
    assert ("new_value", __file__) in frames
    assert shown == []  # raised to the caller, not also shown as unraisable
    assert [c[0] for c in handler.calls] == ["new_value"]

    # Later values reach a listener of the same object, and not the failed one: once the witness
    # has the second value, the first one has been handed to every listener of the object.
    witness = Recorder()
    dp.subscribe(subs.QevVimoDpSubscriptionDouble(witness, DOUBLE))
    assert write_until_heard(second_object(uri), witness, 1.0, 2.0)
    assert [c[0] for c in handler.calls] == ["new_value"]

    # The data point object holds no reference to the listener: dropping ours frees its handler.
    handler_ref = weakref.ref(handler)
    del handler, listener, raised
    gc.collect()
    assert handler_ref() is None


def test_failing_handler(redis, long_report_interval):
    uri, dp = double_point(redis, "failing")
    handler = Failing()
    # On the subscription thread a failure is logged and later messages still arrive.
    listener = subs.QevVimoDpSubscriptionDouble(handler, DOUBLE)
    writer = second_object(uri)
    with unraisables() as shown:
        dp.subscribe(listener)
        assert write_until_heard(writer, handler, 4.0, 5.0)
        dp.unsubscribe(listener)
        wait_until_quiet(dp, lambda: writer.write_value(6.0), "new_value")
    # Shown with its traceback once, however often it raised.
    assert [(u.exc_type, str(u.exc_value)) for u in shown] == [(ValueError, "handler failed")]
    assert shown[0].exc_traceback is not None


def test_a_listener_that_keeps_raising_is_shown_once_then_summarised(redis, long_report_interval):
    uri, dp = double_point(redis, "summarised")
    handler = Failing()
    listener = subs.QevVimoDpSubscriptionDouble(handler, DOUBLE)
    writer = second_object(uri)
    about_it = lambda record: record.levelno == logging.WARNING and uri.string() in record.getMessage()
    collector = Collector(about_it)
    logging.getLogger("QevVimoDataPoint").addHandler(collector)
    value = lambda v: lambda c: c[0] == "new_value" and c[1].get_value() == v
    try:
        with unraisables() as shown:
            dp.subscribe(listener)
            arrived = threading.Event()
            assert repeat_until(lambda: writer.write_value(1.0) or (
                arrived.set() if handler.wait_for(value(1.0), 0) else None), arrived)
            for v in range(2, 6):
                writer.write_value(float(v))
            # Once a later message on another channel was handled, so was every raise before it.
            marker_uri, marker_dp = double_point(redis, "summarisedmarker")
            wait_until_quiet(marker_dp, lambda: second_object(marker_uri).write_value(1.0), "new_value")
            # Only new_value raises; deletions of other tests' data points reach every listener.
            raised = sum(1 for c in list(handler.calls) if c[0] == "new_value")
            assert raised >= 5
            # Past the interval, the subscription thread reports those counted: no further raise
            # is needed for that.
            ext.set_listener_failure_report_interval(0)
            deadline = time.monotonic() + 20
            while len(collector.matching) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            dp.unsubscribe(listener)
            wait_until_quiet(dp, lambda: writer.write_value(7.0), "new_value")
    finally:
        logging.getLogger("QevVimoDataPoint").removeHandler(collector)
    assert [(u.exc_type, str(u.exc_value)) for u in shown] == [(ValueError, "handler failed")]
    assert [r.getMessage() for r in collector.matching] == [
        f"Listener NewValue for data point uri:{uri.string()} failed. What: ValueError: handler failed",
        f"Listener NewValue for data point uri:{uri.string()} failed {raised - 1} more times since the last report. "
        "Last what: ValueError: handler failed"]


def test_listeners_raising_more_often_than_the_interval_are_shown_once(redis, advance_report_clock):
    # Two listeners raise on every value, more often than the report interval, while the
    # subscription thread sweeps between their calls: each is shown with its traceback and logged in
    # full once, then only summarised, and its summaries count every later raise. The reports'
    # clock moves a quarter interval once both were called with a value, so any two raises of one
    # listener are less than an interval apart however long a busy machine takes between them.
    interval = 10.0
    uri, dp = double_point(redis, "keepsraising")
    handlers = [RaisingOnValue(ValueError, "first failed"), RaisingOnValue(ValueError, "second failed")]
    listeners = [subs.QevVimoDpSubscriptionDouble(handler, DOUBLE) for handler in handlers]
    writer = second_object(uri)
    prefix = f"Listener NewValue for data point uri:{uri.string()} failed"
    full = {handler.text: f"{prefix}. What: ValueError: {handler.text}" for handler in handlers}
    summary = re.compile(re.escape(prefix) + r" (\d+) more times since the last report\. Last what: ValueError: (.+)")
    collector = Collector(lambda record: record.levelno == logging.WARNING and record.getMessage().startswith(prefix))

    def reports(records, text):
        """The full lines and the summarised counts of the handler that raises `text`."""
        messages = [r.getMessage() for r in records]
        summaries = [m for m in map(summary.fullmatch, messages) if m and m[2] == text]
        return messages.count(full[text]), [int(m[1]) for m in summaries]

    def all_reported(records):
        return all(full_lines + sum(counts) >= raised[text]
                   for text in raised for full_lines, counts in [reports(records, text)])

    logging.getLogger("QevVimoDataPoint").addHandler(collector)
    previous = ext.set_listener_failure_report_interval(interval)
    try:
        with unraisables() as shown:
            for listener in listeners:
                dp.subscribe(listener)
            arrived = threading.Event()
            assert repeat_until(lambda: writer.write_value(1.0) or (
                arrived.set() if handlers[1].wait_for(lambda c: c[0] == "new_value", 0) else None), arrived)
            for value in range(2, 14):
                advance_report_clock(interval / 4)
                writer.write_value(float(value))
                for handler in handlers:
                    assert handler.wait_for(lambda c: c[0] == "new_value" and c[1].get_value() == value), value
            # Each was summarised twice while they raised (the lines reach Python on a thread of the
            # module; the clock stands still from here on, so no further summary falls due).
            assert collector.wait_until(
                lambda records: all(len(reports(records, h.text)[1]) >= 2 for h in handlers))
            for listener in listeners:
                dp.unsubscribe(listener)
            wait_until_quiet(dp, lambda: writer.write_value(20.0), "new_value")
            # Only new_value raises; deletions of other tests' data points reach every listener.
            raised = {h.text: sum(1 for c in list(h.calls) if c[0] == "new_value") for h in handlers}
            # The rest of the counts come once the interval is over, from the subscription thread.
            ext.set_listener_failure_report_interval(0)
            assert collector.wait_until(all_reported)
    finally:
        ext.set_listener_failure_report_interval(previous)
        logging.getLogger("QevVimoDataPoint").removeHandler(collector)
    assert sorted((u.exc_type, str(u.exc_value)) for u in shown) == [(ValueError, "first failed"),
                                                                     (ValueError, "second failed")]
    assert all(u.exc_traceback is not None for u in shown)
    for text, count in raised.items():
        full_lines, counts = reports(collector.matching, text)
        assert full_lines == 1, text
        assert 1 + sum(counts) == count, text


def test_stale_value_on_the_timer_thread(redis):
    uri, dp = double_point(redis, "stale", max_age=2)
    recorder = Recorder()
    # Fresh when subscribed (a value already stale then is told on the subscribing thread).
    dp.write_value(0.75)
    dp.subscribe(subs.QevVimoDpSubscriptionDouble(recorder, DOUBLE))
    call = recorder.wait_for(lambda c: c[0] == "value_stale", timeout=15)
    assert call is not None and call[1] == uri
    assert threading.get_ident() not in recorder.threads


class FailingStale(Recorder):
    def value_stale(self, uri):
        self._record("value_stale", uri)
        raise ValueError("stale handler failed")


def test_failing_stale_handler_leaves_the_timer_thread_running(redis):
    failing = FailingStale()
    _, first = double_point(redis, "stalefail", max_age=1)
    listener = subs.QevVimoDpSubscriptionDouble(failing, DOUBLE)
    with unraisables() as shown:
        first.subscribe(listener)
        assert failing.wait_for(lambda c: c[0] == "value_stale", timeout=15) is not None
        # The same timer thread (one per value type) still reports the next stale value.
        recorder = Recorder()
        _, second = double_point(redis, "staleafter", max_age=1)
        second.subscribe(subs.QevVimoDpSubscriptionDouble(recorder, DOUBLE))
        assert recorder.wait_for(lambda c: c[0] == "value_stale", timeout=15) is not None
        first.unsubscribe(listener)
        wait_until_quiet(first, None, "value_stale")
    assert [(u.exc_type, str(u.exc_value)) for u in shown] == [(ValueError, "stale handler failed")]


STALE_SUBSCRIBER = """
import os, sys, threading
import QevConfigClientPyB as cc, QevVimoPyB as vimo
host, port = os.environ["VIMO_TEST_REDIS"].rsplit(":", 1)
provider = vimo.QevVimoRedisDataPointProvider(vimo.QevVimoConfigClass(), host, int(port))
vimo.QevVimoProviderFactory.register_regular_data_point_provider(0, provider)
vimo.QevVimoProviderFactory.register_pub_sub_data_point_provider(provider)
provider.start_subscription()
class Handler:
    def __init__(self, on_stale=None):
        self.on_stale, self.stale = on_stale, threading.Event()
    def new_value(self, value, uri): pass
    def value_changed(self, uri): pass
    def dp_removed(self, uri): pass
    def value_stale(self, uri):
        act, self.on_stale = self.on_stale, None
        if act: act()
        self.stale.set()
def listener(handler):
    return vimo.subs.QevVimoDpSubscriptionDouble(handler, cc.QevBasicDataType.DOUBLE)
first, second = (provider.get_data_point(cc.Uri(u), vimo.ReadPolicy()) for u in sys.argv[1:3])
added = Handler()
acting = Handler(lambda: first.subscribe(listener(added), True))
first.subscribe(listener(acting))
if not acting.stale.wait(20): sys.exit(3)
other = Handler()
second.subscribe(listener(other))
sys.exit(0 if other.stale.wait(20) and added.stale.wait(20) else 4)
"""


def test_a_stale_handler_may_subscribe_to_its_data_point(redis):
    # From value_stale another listener subscribes to the same data point; the timer thread goes on
    # (a data point of the same value type gets its notice, and so does the new listener) and the
    # process exits.
    uri, _ = double_point(redis, "stalesubscribe", max_age=1)
    other_uri, _ = double_point(redis, "staleother", max_age=1)
    result = subprocess.run([sys.executable, "-c", STALE_SUBSCRIBER, uri.string(), other_uri.string()],
                            env=dict(os.environ), timeout=60, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


class SubscribingOnce(Recorder):
    """A handler that, on its first call of `method`, subscribes `listener` with the immediate
    answer to `data_point`, and keeps how long that subscribe took."""

    def __init__(self, method, data_point, listener):
        super().__init__()
        self.method, self.data_point, self.listener = method, data_point, listener
        self.entered = threading.Event()
        self.took = None

    def _record(self, *call):
        if call[0] == self.method and not self.entered.is_set():
            self.entered.set()
            start = time.monotonic()
            self.data_point.subscribe(self.listener, True)
            self.took = time.monotonic() - start
        super()._record(*call)


@pytest.mark.parametrize("target_live", [True, False], ids=["target_live", "target_not_live"])
@pytest.mark.parametrize("method", ["new_value", "value_stale"])
def test_subscribe_from_a_callback_never_holds_the_subscription_thread(redis, method, target_live):
    # From new_value (on the subscription thread) and value_stale (handed to it) a listener
    # subscribes another one to a second object of a target data point whose channel is live
    # already or not yet. That subscribe waits for nothing only the subscription thread could
    # deliver (an older build waited 5 s), other data points' values go on arriving, and the added
    # listener gets its answer, then the target's later values, in order.
    trigger_uri, trigger = double_point(redis, "subscribing", max_age=1 if method == "value_stale" else None)
    target_uri, target = double_point(redis, "subscribedto")
    _, other = double_point(redis, "meanwhile")
    if target_live:
        target.subscribe(subs.QevVimoDpSubscriptionDouble(Recorder(), DOUBLE))
    added, meanwhile = Recorder(), Recorder()
    other.subscribe(subs.QevVimoDpSubscriptionDouble(meanwhile, DOUBLE))
    handler = SubscribingOnce(method, second_object(target_uri), subs.QevVimoDpSubscriptionDouble(added, DOUBLE))
    trigger.subscribe(subs.QevVimoDpSubscriptionDouble(handler, DOUBLE))
    if method == "new_value":
        writer = second_object(trigger_uri)
        assert repeat_until(lambda: writer.write_value(1.0), handler.entered)
    assert handler.entered.wait(20)
    other.write_value(2.0)
    assert meanwhile.wait_for(lambda c: c[0] == "new_value" and c[1].get_value() == 2.0) is not None
    assert handler.wait_for(lambda c: c[0] == method, timeout=20) is not None
    assert handler.took < 2.5

    # Values written until the added listener hears one (its channel may go live only now), then
    # three more: each of those once, in order, after the answer and whatever came before them.
    written = iter(float(v) for v in range(1, 1000))
    heard = threading.Event()
    assert repeat_until(lambda: target.write_value(next(written)) or (
        heard.set() if added.wait_for(lambda c: c[0] == "new_value" and c[1].get_value() >= 1.0, 0) else None), heard)
    then = [next(written) for _ in range(3)]
    for value in then:
        target.write_value(value)
    assert added.wait_for(lambda c: c[0] == "new_value" and c[1].get_value() == then[-1]) is not None
    values = [c[1].get_value() for c in list(added.calls) if c[0] == "new_value"]
    assert values[0] == 0.5  # the immediate answer
    assert values[1:] == sorted(set(values[1:])) and values[-3:] == then


def test_notification_deletion_and_metadata_callbacks(redis):
    uri, dp = double_point(redis, "notify", notification_only=True)
    recorder = Recorder()
    dp.subscribe(subs.QevVimoDpSubscriptionDouble(recorder, DOUBLE))
    writer = second_object(uri)
    changed = threading.Event()
    assert repeat_until(lambda: writer.write_value(6.0) or (
        changed.set() if recorder.wait_for(lambda c: c[0] == "value_changed", 0) else None), changed)
    # The handler has no metadata methods: those announcements are skipped ...
    name = "PyListennotify"
    redis.publish("METADATA_UPDATE", f"1 {name}")
    redis.publish("DELETED_DPS", f"2 {uri.string()}".encode())
    assert recorder.wait_for(lambda c: c[0] == "dp_removed" and c[1] == uri) is not None
    assert all(c[0] in ("value_changed", "dp_removed", "new_value") for c in recorder.calls)
    # ... until the handler gets them.
    recorder.metadata_modified = lambda n: recorder._record("metadata_modified", n)
    recorder.metadata_changed = lambda u, n: recorder._record("metadata_changed", u, n)
    redis.publish("METADATA_UPDATE", f"3 {name}")
    assert recorder.wait_for(lambda c: c == ("metadata_modified", name)) is not None
    redis.publish("METADATA_UPDATE", f"4 {name} {uri.string()}")
    assert recorder.wait_for(lambda c: c == ("metadata_changed", uri, name)) is not None


class RaisingEverything(Everything):
    """Records every call about its data point, then raises from it."""

    def __init__(self, uri):
        super().__init__()
        self.uri = uri

    def _record(self, *call):
        super()._record(*call)
        if call[0] != "dp_removed" or call[1] == self.uri:  # other tests delete their data points too
            raise ValueError(f"{call[0]} broke")


# Per handler method: the library callback it stands for, the data point's options, and what makes
# the library call it (None: time alone, the value written at creation goes stale).
ISOLATION_CASES = {
    "new_value": ("NewValue", {}, lambda uri, name, redis: second_object(uri).write_value(7.0)),
    "value_changed": ("ValueChanged", {"notification_only": True},
                      lambda uri, name, redis: second_object(uri).write_value(8.0)),
    "value_stale": ("ValueStale", {"max_age": 1}, None),
    "dp_removed": ("DpRemoved", {}, lambda uri, name, redis: redis.publish("DELETED_DPS", f"1 {uri.string()}".encode())),
    "metadata_modified": ("MetadataModified", {}, lambda uri, name, redis: redis.publish("METADATA_UPDATE", f"1 {name}")),
    "metadata_changed": ("MetadataChanged", {},
                         lambda uri, name, redis: redis.publish("METADATA_UPDATE", f"1 {name} {uri.string()}")),
}


@pytest.mark.parametrize("method", ISOLATION_CASES)
def test_a_raising_listener_keeps_no_other_from_its_news(redis, method, long_report_interval):
    callback, options, trigger = ISOLATION_CASES[method]
    label = "isolated" + method.replace("_", "")
    uri, dp = double_point(redis, label, **options)
    good, raising = Everything(), [RaisingEverything(uri), RaisingEverything(uri)]
    about_it = lambda c: c[0] == method and (method != "dp_removed" or c[1] == uri)
    warning = f"Listener {callback} for data point uri:{uri.string()} failed. What: ValueError: {method} broke"
    collector = Collector(lambda record: record.levelno == logging.WARNING and record.getMessage() == warning)
    logged = collector.matching
    logging.getLogger("QevVimoDataPoint").addHandler(collector)
    listeners = [subs.QevVimoDpSubscriptionDouble(handler, DOUBLE) for handler in (raising[0], good, raising[1])]
    fire = trigger and (lambda: trigger(uri, "PyListen" + label, redis))
    try:
        with unraisables() as shown:
            for listener in listeners:
                dp.subscribe(listener)
            if fire is None:
                assert good.wait_for(about_it, timeout=20) is not None
            else:
                arrived = threading.Event()
                assert repeat_until(lambda: fire() or (arrived.set() if good.wait_for(about_it, 0) else None), arrived)
            for handler in raising:
                assert handler.wait_for(about_it) is not None
            # The raising ones' failures are shown and logged after they recorded their calls.
            ours = lambda: [u for u in shown if getattr(u.object, "__self__", None) in raising]
            deadline = time.monotonic() + 20
            while (len(ours()) < len(raising) or len(logged) < len(raising)) and time.monotonic() < deadline:
                time.sleep(0.05)
            # Quiet before the hook is restored: a raise still under way would reach the next test's.
            for listener in (listeners[0], listeners[2]):
                dp.unsubscribe(listener)
            wait_until_quiet(dp, fire, method)
    finally:
        for listener in listeners:
            dp.unsubscribe(listener)
        logging.getLogger("QevVimoDataPoint").removeHandler(collector)
    # Each raising listener's failure is shown as Python shows an exception nobody can catch, and
    # logged, once, however often it raised (triggers may be repeated until the channel is live).
    assert len(ours()) == len(raising) and len(logged) == len(raising)
    assert {id(u.object.__self__) for u in ours()} == {id(handler) for handler in raising}
    for unraisable in ours():
        assert unraisable.exc_type is ValueError and str(unraisable.exc_value) == f"{method} broke"
        assert unraisable.object.__name__ == method and unraisable.exc_traceback is not None


WRITER = """
import os, sys, time
import QevConfigClientPyB as cc, QevVimoPyB as vimo
host, port = os.environ["VIMO_TEST_REDIS"].rsplit(":", 1)
provider = vimo.QevVimoRedisDataPointProvider(vimo.QevVimoConfigClass(), host, int(port))
vimo.QevVimoProviderFactory.register_regular_data_point_provider(0, provider)
vimo.QevVimoProviderFactory.register_pub_sub_data_point_provider(provider)
dp = provider.get_data_point(cc.Uri(sys.argv[1]), vimo.ReadPolicy())
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    dp.write_value(1.0)
"""



def test_interpreter_exit_while_notifications_flow(redis, tmp_path):
    uri, _ = double_point(redis, "exit")
    script = tmp_path / "listen.py"
    script.write_text(textwrap.dedent(f"""
        import os, sys, threading
        import QevConfigClientPyB as cc, QevVimoPyB as vimo
        host, port = os.environ["VIMO_TEST_REDIS"].rsplit(":", 1)
        vimo.QevVimoGlobal.get_vimo_db_configuration().db_subscriber_socket_timeout_ms = 250
        provider = vimo.QevVimoRedisDataPointProvider(vimo.QevVimoConfigClass(), host, int(port))
        vimo.QevVimoProviderFactory.register_regular_data_point_provider(0, provider)
        vimo.QevVimoProviderFactory.register_pub_sub_data_point_provider(provider)
        provider.start_subscription()
        count = 0
        enough = threading.Event()
        class Handler:
            def new_value(self, value, uri):
                global count
                count += 1
                if count >= 20:
                    enough.set()
            def value_changed(self, uri): pass
            def value_stale(self, uri): pass
            def dp_removed(self, uri): pass
        dp = provider.get_data_point(cc.Uri("{uri.string()}"), vimo.ReadPolicy())
        listener = vimo.subs.QevVimoDpSubscriptionDouble(Handler(), cc.QevBasicDataType.DOUBLE)
        dp.subscribe(listener)
        print("subscribed", flush=True)
        sys.exit(0 if enough.wait(20) else 3)
    """))
    env = dict(os.environ)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, uri.string()], env=env)
    try:
        result = subprocess.run([sys.executable, str(script)], env=env, timeout=60, capture_output=True, text=True)
    finally:
        writer.kill()
        writer.wait()
    assert result.returncode == 0, result.stdout + result.stderr


def test_dropping_a_data_point_while_its_stale_listener_waits_for_the_interpreter(redis, tmp_path):
    # The data point's destructor takes its timer mutex. Python drops its reference while the
    # timer thread waits for the interpreter lock in the listener call: neither may wait for the
    # other for ever.
    uri, _ = double_point(redis, "drop", max_age=1)
    script = tmp_path / "drop.py"
    script.write_text(textwrap.dedent(f"""
        import os, random, time
        import QevConfigClientPyB as cc, QevVimoPyB as vimo
        host, port = os.environ["VIMO_TEST_REDIS"].rsplit(":", 1)
        provider = vimo.QevVimoRedisDataPointProvider(vimo.QevVimoConfigClass(), host, int(port))
        vimo.QevVimoProviderFactory.register_regular_data_point_provider(0, provider)
        stale = []
        class Handler:
            def new_value(self, value, uri): pass
            def value_changed(self, uri): pass
            def value_stale(self, uri): stale.append(uri)
            def dp_removed(self, uri): pass
        numbers = [random.random() for _ in range(2_000_000)]
        for _ in range(3):
            dp = provider.get_data_point(cc.Uri("{uri.string()}"), vimo.ReadPolicy())
            dp.write_value(1.0)
            written = time.monotonic()
            dp.subscribe(vimo.subs.QevVimoDpSubscriptionDouble(Handler(), cc.QevBasicDataType.DOUBLE))
            time.sleep(max(0.0, written + 0.95 - time.monotonic()))
            sorted(numbers)  # holds the interpreter lock past the moment the value turns stale
            del dp
        print("stale calls", len(stale))
    """))
    result = subprocess.run([sys.executable, str(script)], env=dict(os.environ), timeout=60, capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stdout + result.stderr
