"""A program that ends while daemon threads are inside calls of the module (which give the
interpreter lock up) or inside listener calls ends with its own exit status, and the runtime
prints nothing. So does one whose listener still computes in Python after the wait at exit (the
interpreter ends that thread as it finalises)."""
import contextlib
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import create_data_point, meta, new_uri

# The program: a data point of the in-memory provider, or one of the Redis test server that the test
# created in its store and keeps writing to (its URI the first argument); daemon threads and
# listeners started by the case, each counting its calls; once every one has made as many as the
# case needs, the program ends as told. A program whose calls never got going ends with status 7.
PROGRAM = """
import os, sys, threading, time
import QevConfigClientPyB as cc, QevVimoPyB as vimo, vimo_pytest_ext as ext
vimo.QevVimoGlobal.set_write_enabled(True)
if "{world}" == "redis":
    vimo.QevVimoGlobal.get_vimo_db_configuration().db_subscriber_socket_timeout_ms = 250
    host, port = os.environ["VIMO_TEST_REDIS"].rsplit(":", 1)
    provider = vimo.QevVimoRedisDataPointProvider(vimo.QevVimoConfigClass(), host, int(port))
    provider.start_subscription()
else:
    provider = vimo.QevVimoInMemoryDataPointProvider(vimo.QevVimoConfigClass())
vimo.QevVimoProviderFactory.register_regular_data_point_provider(0, provider)
vimo.QevVimoProviderFactory.register_pub_sub_data_point_provider(provider)
if "{world}" == "redis":
    uri = cc.Uri(sys.argv[1])
    dp = provider.get_data_point(uri, vimo.ReadPolicy())
else:
    md = vimo.meta.MdVimoNumberDOUBLE()
    md.set_instance_name("PyExit")
    vimo.QevVimoUtil.save_or_update_metadata(md)
    uri = vimo.QevVimoUtil.make_vimo_uri(cc.Uri("qev.vimo:///pyexit/dp"))
    info = vimo.QevVimoDataPointInfo()
    info.set_uri(uri.string())
    info.set_metadata_instance_name("PyExit")
    ext.save_data_point_node(uri, info, False)
    dp = provider.create_data_point(uri, md, info)

counts = {{}}
changed = threading.Condition()
def count(name):
    with changed:
        counts[name] = counts.get(name, 0) + 1
        changed.notify_all()
def start(name, call, threads=2):
    def loop(name):
        while True:
            call()
            count(name)
    for i in range(threads):
        counts[name + str(i)] = 0
        threading.Thread(target=loop, args=(name + str(i),), daemon=True).start()
class Handler:
    def __init__(self, name, action, away):
        self.name, self.action, self.away = name, action, away
    def new_value(self, value, uri):
        if self.away and threading.current_thread() is threading.main_thread():
            return  # a value the subscribing thread hands over: only calls on other threads act
        count(self.name)  # first: the program may end amid the action
        self.action()
    def value_changed(self, uri): pass
    def value_stale(self, uri): pass
    def dp_removed(self, uri): pass
def listen(name, action=lambda: None, away=False):
    counts[name] = 0
    dp.subscribe(vimo.subs.QevVimoDpSubscriptionDouble(Handler(name, action, away), cc.QevBasicDataType.DOUBLE))
def compute():  # in Python, for far longer than the wait at exit (5 s)
    end = time.monotonic() + 120
    while time.monotonic() < end:
        pass
class Computed(Exception):
    def __str__(self):
        compute()
        return "computed"
def raise_computed():
    raise Computed()

{case}
with changed:
    if not changed.wait_for(lambda: min(counts.values()) >= {calls}, 30):
        print("calls made:", counts)
        sys.exit(7)
{end}
"""

# Per case: the world and what the program's daemon threads and listeners do. In the Redis world the
# test writes to the data point all along, so listeners are called on the subscription thread.
CASES = {
    "write_value": ("in_memory", 'start("write", lambda: dp.write_value(1.0))'),
    "read_value": ("in_memory", 'start("read", dp.read_value)'),
    "data point released": ("in_memory", 'start("get", lambda: provider.get_data_point(uri, vimo.ReadPolicy()))'),
    "global setting": ("in_memory", 'start("setting", vimo.QevVimoGlobal.get_value_size_limit_externaldb)'),
    "listener on the writing thread": ("in_memory", 'listen("listener"); start("write", lambda: dp.write_value(1.0))'),
    "listener on the subscription thread": ("redis", 'listen("listener")'),
    # Module calls for a good part of the time between two values: the exit often comes amid them.
    "listener calling the module": ("redis", 'listen("listener", lambda: [dp.get_type() for _ in range(200)])'),
    "write_value to Redis": ("redis", 'listen("listener"); start("write", lambda: dp.write_value(2.0))'),
}
# Per case: the world and the listener that is still computing after the wait at exit, on the
# subscription thread or on a daemon thread that writes (in its handler method, in the text of the
# error it raised, in the hook that shows that error); the program ends once it is called. Its calls
# on the main thread (values handed over by the subscribe) return at once.
COMPUTING = {
    "in the handler": ("redis", 'listen("listener", compute, away=True)'),
    "in the handler on a writing thread": ("in_memory", 'listen("listener", compute, away=True); '
                                           'threading.Thread(target=dp.write_value, args=(1.0,), daemon=True).start()'),
    "in the text of its error": ("redis", 'listen("listener", raise_computed, away=True)'),
    "in the hook showing its error": (
        "redis", 'sys.unraisablehook = lambda unraisable: compute(); listen("listener", lambda: 1 / 0, away=True)'),
}
# How the program ends, and the status it ends with.
ENDS = [("sys.exit(3)", 3), ("", 0)]
RUNS = 10  # per case: where the threads are at the moment of exit varies
AT_ONCE = 5


@contextlib.contextmanager
def writing(redis):
    """A Redis data point that a thread of the test writes to until the block ends; yields its URI."""
    uri = new_uri("exit")
    dp = create_data_point(redis, uri, meta.MdVimoNumberDOUBLE(), "PyExit")
    stop = threading.Event()

    def write():
        deadline = time.monotonic() + 600
        while not stop.wait(0.001) and time.monotonic() < deadline:
            dp.write_value(1.0)

    writer = threading.Thread(target=write)
    writer.start()
    try:
        yield uri.string()
    finally:
        stop.set()
        writer.join()


def run_programs(world, code, folder, argument, calls=3, at_once=AT_ONCE):
    """Runs the program RUNS times, `at_once` at a time, each ending once every counter reached
    `calls`; returns (expected status, status, stdout, stderr) of each run."""
    results = []
    for first in range(0, RUNS, at_once):
        batch = []
        for i in range(first, min(first + at_once, RUNS)):
            end, status = ENDS[i % len(ENDS)]
            script = folder / f"run{i}.py"
            script.write_text(textwrap.dedent(PROGRAM.format(world=world, case=code, end=end, calls=calls)))
            env = dict(os.environ)
            if world == "in_memory":  # a store of its own: the program saves its metadata there
                env["QEV_CONFIG_DIR"] = str(folder / f"store{i}")
            batch.append((status, subprocess.Popen([sys.executable, str(script), argument], env=env,
                                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        for status, process in batch:
            try:
                out, err = process.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                out, err = process.communicate()
            results.append((status, process.returncode, out, err))
    return results


def run_case(world, code, request, folder, **options):
    if world == "redis":
        with writing(request.getfixturevalue("redis")) as uri:
            return run_programs(world, code, folder, uri, **options)
    return run_programs(world, code, folder, "", **options)


def assert_own_ends(results):
    # Nothing on standard error: no "terminate called", "Fatal Python error" or library warning.
    for status, returncode, out, err in results:
        assert (returncode, err) == (status, ""), out + err


@pytest.mark.parametrize("case", CASES)
def test_program_ends_with_its_own_status_while_daemon_threads_call_the_module(case, request, tmp_path):
    world, code = CASES[case]
    assert_own_ends(run_case(world, code, request, tmp_path))


# Each run waits the whole wait at exit: all of them at once.
@pytest.mark.parametrize("case", COMPUTING)
def test_program_ends_with_its_own_status_while_a_listener_computes_past_the_wait(case, request, tmp_path):
    world, code = COMPUTING[case]
    assert_own_ends(run_case(world, code, request, tmp_path, calls=1, at_once=RUNS))
